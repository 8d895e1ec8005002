/*
 * Holds the fixed table of chip rows and the lookups over it: by type name, by flash-head chip
 * code, by the first four characters of an older-format chip name, and by a USB volume's
 * identification text. The table is a function-local static built on the first call to chips() and
 * returned by reference, so every lookup returns a pointer into it. Each lookup scans the rows in
 * table order and returns the first match, or null.
 */
#include "kz_chip_catalogue.h"

#include "kz_flash_head.h"
#include "kz_usbdeviceko25.h"
#include "kz_usbdeviceko48.h"
#include "kz_usbdeviceko78.h"
#include "kz_usbdevicezy66.h"

namespace {

// Instantiated once per device class, giving each row a plain function pointer that creates a new
// device without a parent.
template<typename Device> kz_usb_scsi_common *makeDevice()
{
    return new Device;
}

} // namespace

const QVector<kz_chip_catalogue::Chip> &kz_chip_catalogue::chips()
{
    // A function-local static: the language initialises it once, on the first call, even when
    // several threads call at the same time.
    static const QVector<Chip> table = {
        {QStringLiteral("zy66"),
         NoChipCode,
         QStringLiteral("zy66loader.enc"),
         QStringLiteral("zy66Serialloader.enc"),
         0xF02000,
         {QStringLiteral("VU04"), QStringLiteral("zy66")},
         false,
         makeDevice<KZ_usbDeviceZy66>},
        {QStringLiteral("ko48"),
         CHIP_CODE_KO48,
         QStringLiteral("ko48loader.bin"),
         QStringLiteral("ko48Serialloader.enc"),
         0x1C02000,
         {QStringLiteral("ko48")},
         false,
         makeDevice<KZ_usbDeviceKo48>},
        {QStringLiteral("ko25"),
         CHIP_CODE_KO25,
         QStringLiteral("ko25loader.bin"),
         QStringLiteral("ko25Serialloader.enc"),
         0x1C02000,
         {},
         true,
         makeDevice<KZ_usbDeviceKo25>},
        {QStringLiteral("ko78"),
         CHIP_CODE_KO78,
         QStringLiteral("ko78loader.bin"),
         QStringLiteral("ko78Serialloader.enc"),
         0x102000,
         {},
         true,
         makeDevice<KZ_usbDeviceKo78>},
    };
    return table;
}

const kz_chip_catalogue::Chip *kz_chip_catalogue::byName(const QString &name)
{
    for (const Chip &chip : chips()) {
        if (chip.name == name)
            return &chip;
    }
    return nullptr;
}

const kz_chip_catalogue::Chip *kz_chip_catalogue::byChipCode(int chipCode)
{
    // Without this check a chip code of -1 would find the zy66 row, which has NoChipCode because
    // its files have no flash head.
    if (chipCode == NoChipCode)
        return nullptr;
    for (const Chip &chip : chips()) {
        if (chip.chipCode == chipCode)
            return &chip;
    }
    return nullptr;
}

const kz_chip_catalogue::Chip *kz_chip_catalogue::byOlderName(const QString &chipName)
{
    // Example: a name beginning "vu04" matches the zy66 row through its "VU04" prefix in any case;
    // a name shorter than four characters is compared whole and so matches no four-character
    // prefix.
    const QString prefix = chipName.left(4);
    for (const Chip &chip : chips()) {
        for (const QString &name : chip.olderNamePrefixes) {
            if (prefix.compare(name, Qt::CaseInsensitive) == 0)
                return &chip;
        }
    }
    return nullptr;
}

const kz_chip_catalogue::Chip *kz_chip_catalogue::byVolume(const QString &identification,
                                                           const QString &chipType)
{
    // With a type given, the text must begin with it, case-sensitively, and the row comes from
    // byName; a type with no row gives null even when the text begins with it.
    if (!chipType.isEmpty())
        return identification.startsWith(chipType) ? byName(chipType) : nullptr;
    // Without a type, containment anywhere in the text decides, and the first row in table order
    // wins when the text contains several names.
    for (const Chip &chip : chips()) {
        if (identification.contains(chip.name))
            return &chip;
    }
    return nullptr;
}
