#ifndef KZ_FILE_INTAKE_H
#define KZ_FILE_INTAKE_H

#include "kz_chip_catalogue.h"
#include "kz_result.h"

#include <QByteArray>
#include <QString>

// What a chosen firmware file means for the two download controllers: which
// format it is, the chip row it selects, the chip key, the upgrade address
// and which controllers get the file. No widgets and no controllers: the
// window applies the result (MainWindow::fileContentNotify).
//
// Flash images (first or second generation, dual backup) with a known chip
// code go to the USB controller only; a file that is no such image is tried
// as the older format, which both controllers take. A refused file, also
// an empty one, leaves both controllers without a file. Stateless; the format
// objects live only inside each call. Any thread.
class kz_file_intake
{
public:
    // An older-format file too short for the address block: an upgrade
    // address that no chip reports inside a file.
    static constexpr quint32 NoUpgradeAddress = 0xFFFFFFFF;
    // The file chooser's filter for firmware files (kz_chosen_file): the
    // lower-case ".bin" suffix.
    static QString fileFilter() { return QStringLiteral("*.bin"); }

    struct Result
    {
        // 0: the file is taken; otherwise the window's error code.
        int code = kz_result::UnknownChip;
        // Shown in the window's message box; empty: nothing is shown.
        QString message;
        // The chip the file selects (chip type and loaders for both
        // controllers, chipKey for the USB controller); null: none.
        const kz_chip_catalogue::Chip *chip = nullptr;
        quint16 chipKey = 0;
        // The controllers that get the file; the UART controller also gets
        // upgradeAddress.
        bool usbFile = false;
        bool serialFile = false;
        quint32 upgradeAddress = 0;
    };

    // The flash-image step: the format factory's image object reads the
    // file and its flash head's chip code names the chip. Code 0, the
    // reader's own code, or kz_result::UnknownChip.
    static Result readFlashImage(const QByteArray &content);
    // The older-format step for a file the flash-image step refused with
    // imageCode: the tail record's chip name names the chip. Without a tail
    // record the result keeps imageCode; another chip name gives
    // kz_result::OtherChipName.
    static Result readOlderFormat(const QByteArray &content, int imageCode);
    // The whole decision: an empty file is refused (kz_result::UnknownChip,
    // with the invalid-program message); any other file goes through the
    // flash-image step and, when it refuses the file, the older-format step.
    static Result examine(const QByteArray &content);

    // Upgrade address of an older-format file: the 32 bytes at offset 96
    // descrambled with the fixed head key at address 0, little-endian u32 at
    // their byte 4; NoUpgradeAddress for a file without the whole block.
    static quint32 upgradeAddressOf(const QByteArray &file);
};

#endif // KZ_FILE_INTAKE_H
