#ifndef KZ_CHIP_CATALOGUE_H
#define KZ_CHIP_CATALOGUE_H

#include <QString>
#include <QStringList>
#include <QVector>

class kz_usb_scsi_common;

// The chip types the tool serves, one row each: everything the file intake,
// the two download controllers and the window know of a chip. Adding a chip
// type is adding a row, plus a USB device class where its protocol differs.
//
// The table is built once on first use and never changes; every function
// may be called from any thread. Rows are returned by pointer into the
// table and stay valid for the life of the program.
class kz_chip_catalogue
{
public:
    struct Chip
    {
        // Chip type text ("ko48"); compared case-sensitively.
        QString name;
        // ChipCode of the flash head of its images, or NoChipCode when its
        // files come in the older format only.
        int chipCode;
        // Loader file names (current directory first, then ":/loader/").
        QString usbLoader;
        QString serialLoader;
        // RAM address the USB loader is written to and started at.
        quint32 usbLoaderAddress;
        // Older-format chip names that mean this chip: the first four
        // characters of the tail record's name, compared in any case.
        QStringList olderNamePrefixes;
        // A USB download first erases the dual-backup sector that the file's
        // flash-filesystem layout names.
        bool eraseDualBackup;
        // A new chip device of the USB controller, without parent; the caller
        // owns it.
        kz_usb_scsi_common *(*makeUsbDevice)();
    };

    static constexpr int NoChipCode = -1;
    // Where the serial loader goes: the same address for every chip type.
    static constexpr quint32 SerialLoaderAddress = 0x1000000;

    // Rows in table order (the order of the controllers' devices and of the
    // window's loader images).
    static const QVector<Chip> &chips();
    // The row of a chip type text, of a flash-head chip code, or of an
    // older-format chip name; null when there is none.
    static const Chip *byName(const QString &name);
    static const Chip *byChipCode(int chipCode);
    static const Chip *byOlderName(const QString &chipName);
    // Whether a USB volume is a chip, and of which type, by its
    // identification text (case-sensitive): with a chip type text, its row
    // when the text begins with it; without one, the first row whose name
    // the text contains. Null when it is no chip (of that type).
    static const Chip *byVolume(const QString &identification, const QString &chipType = QString());
};

#endif // KZ_CHIP_CATALOGUE_H
