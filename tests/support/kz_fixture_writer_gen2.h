#ifndef KZ_FIXTURE_WRITER_GEN2_H
#define KZ_FIXTURE_WRITER_GEN2_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// Writes second-generation and dual-backup flash images for the tests, byte
// by byte from the format (heads sealed with CRC-16 and the fixed head key,
// chip-key blocks, record chains), independent of the image classes.
class kz_fixture_writer_gen2
{
public:
    // A file or directory of the app or resource lists.
    struct Node
    {
        QString name;
        QByteArray data;
        bool directory = false;
        QVector<Node> children;

        static Node file(const QString &name, const QByteArray &data);
        static Node dir(const QString &name, const QVector<Node> &children);
    };

    // A 32-byte reserved record (type bit 4 set).
    struct Reserved
    {
        QString name;
        quint32 address = 0;
        quint32 length = 0;
        quint8 alignOption = 0xFF; // byte 2
        quint8 addressOption = 0xFF; // byte 3
        quint8 type = 0x12;
        quint8 option = 0x80; // byte 13
        QByteArray tag = QByteArray(4, '\xFF'); // bytes 28..31
        int lastFlag = -1; // -1: 1 for the last record of its list, else 0
    };

    struct Image
    {
        // Flash head.
        quint8 chipCode = 16;
        quint8 version = 2;
        quint8 areaAlignByte = 0x10; // AREA_ALIGN / 256
        quint8 burnerSize = 0;
        quint8 specialOpt = 0;
        quint32 flashSize = 0x200000;
        QByteArray vid = "KZV1"; // plain in bytes 4..7 (0xFF-filled)
        QByteArray pid = "KZPID-0001"; // plain in bytes 16..31
        bool scramble = true;

        // "ykp_config.ini": key block for chipKey, then the sys-cfg blob.
        quint16 chipKey = 0x1234;
        QByteArray sysCfg;
        quint8 ykpAttributes = 0xFF;

        // Boot loader, stored as one record chain under the fixed head key.
        QString ubootName = QStringLiteral("uboot.bin");
        quint8 ubootType = 0x00;
        QByteArray uboot = QByteArray(40, '\x5A');

        // App directory entry and the app area.
        quint8 appType = 0x81; // bit 7: app area scrambled with the chip key
        quint8 amongFileAlign = 0xFF; // attribute byte of the app directory entry
        quint8 reserve64KByte = 0xFF; // byte 2: 64 KiB top reserve count - 1
        quint8 reserve4KByte = 0xFF; // byte 3: 4 KiB top reserve count - 1
        quint32 entry = 32; // u32 at 4 of "app_area_head"
        quint8 internalDirAlign = 0xFF;
        QVector<Node> app;
        QVector<Reserved> appReserved; // in the table after the app entries
        int spareSlots = 0; // 0xFF slots after the reserved records
        QVector<Reserved> extReserved; // "EXT_RESERVED" area when not empty
        QVector<Node> tone; // tone areas: type 3, attribute 0, one file each
        QVector<Node> res; // one resource area per entry

        bool keyMac = true;
        QByteArray exApi; // "ex_api_bin" entry when not empty

        // Dual backup: "app_dir_head" and "app_dir_head2", BOOT_INFO blocks.
        bool dualBackup = false;
        quint16 twsVersion = 0xFFFF;

        // Bytes the format leaves free: what follows a name's NUL, the
        // attribute byte of the boot-loader head, the "key_mac" head's offset
        // and length (-1: flash size - 4096 and 4096) and last-entry flag,
        // and the backup head's line (-1: twice the image) and attributes
        // (-1: amongFileAlign).
        quint8 nameFill = 0x00;
        quint8 ubootAttributes = 0xFF;
        qint64 keyMacOffset = -1;
        qint64 keyMacLength = -1;
        quint16 keyMacLastFlag = 1;
        qint64 backupLine = -1;
        int backupAttributes = -1;

        // Changes the plain app area before it is scrambled.
        std::function<void(QByteArray &)> patchAppArea;
    };

    static QByteArray build(const Image &image);

    // Offsets of the parts in the last image that build() made.
    struct Layout
    {
        int appDirectoryHead = 0; // head-table offset of "app_dir_head"
        int appArea = 0; // image offset of the app area
        int bootInfo = -1; // image offset of the primary BOOT_INFO block
        int appAreaSize = 0;
    };
    static Layout lastLayout();

    // Primitives.
    static QByteArray head(const QString &name, quint8 type, quint32 offset, quint32 length,
                           quint16 dataCrc, quint16 lastFlag, quint8 attributes = 0xFF,
                           quint8 nameFill = 0x00);
    static void setHeadCrc(QByteArray &head32);
    static void scrambleHead(QByteArray &head32); // fixed head key at address 0
    static QByteArray flashHead(const Image &image);
    static QByteArray reservedRecord(const Reserved &r, quint16 lastFlag, quint8 nameFill = 0x00);
    static QByteArray sysCfgItem(const QByteArray &name, const QByteArray &value);
    static QByteArray sysCfgNumber(const QByteArray &name, quint32 value);
    static QByteArray ykpData(quint16 chipKey, const QByteArray &sysCfg);
    static QByteArray recordChain(const QByteArray &plain); // scrambled chain of one record
    static QByteArray appArea(const Image &image); // plain
    static quint16 crc16(const QByteArray &data);
    static void putU16(QByteArray &data, int pos, quint16 v);
    static void putU32(QByteArray &data, int pos, quint32 v);
    static quint32 u32(const QByteArray &data, int pos);
};

#endif // KZ_FIXTURE_WRITER_GEN2_H
