#ifndef KZ_FIXTURE_WRITER_H
#define KZ_FIXTURE_WRITER_H

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

// Builds firmware-format fixtures byte by byte for the tests: heads sealed
// with the CRC and the fixed head key, key blocks, record chains, app-area
// records, older-format files, loader containers and flash-filesystem
// layouts. Independent of the image builders.
class kz_fixture_writer
{
public:
    typedef QPair<QString, QByteArray> NamedData;

    // ---- primitives
    static QByteArray le16(quint16 v);
    static QByteArray le32(quint32 v);
    static void putU16(QByteArray &data, int pos, quint16 v);
    static void putU32(QByteArray &data, int pos, quint32 v);
    static quint16 crc16(const QByteArray &data);
    // A plain 32-byte file head (0xFF-filled, then the given fields: data
    // CRC at 2, offset at 4, length at 8, type at 12, last-entry flag at 14,
    // NUL-padded name at 16; head CRC not set).
    static QByteArray fileHead(const QString &name, quint8 type, quint32 offset, quint32 length,
                               quint16 dataCrc, quint16 last);
    // A plain 32-byte flash head (0xFF-filled, then burner size at 2, version
    // at 3, flash size at 8, chip code at 12).
    static QByteArray flashHead(quint8 version, quint32 flashSize, quint8 chipCode,
                                quint8 burnerSize = 0);
    // The 32 bytes of a head with its CRC-16 over bytes 2..31 set at 0 and,
    // when asked, scrambled with the fixed head key at address 0.
    static QByteArray seal(QByteArray head, bool scramble = true);
    // A flash head whose VID (bytes 4..7), byte 14 and PID (16..31) are
    // stored plain and every other byte scrambled once.
    static QByteArray sealPlainIds(const QByteArray &head);
    // Scrambles data in 32-byte blocks at running addresses from address.
    static QByteArray scrambleBlocks(quint16 key, const QByteArray &data, quint32 address = 0);
    static QByteArray pad(QByteArray data, int size, char fill = static_cast<char>(0xFF));

    // ---- key block, tail record, configuration
    static QByteArray keyBlock(quint16 key, quint32 seed = 0x1357);
    static QByteArray tailInfo(quint16 key, const QByteArray &chipName);
    static QByteArray packedRecord(const QByteArray &name, const QByteArray &value);
    // "ykp_config.ini" data: key block, its CRC, 0xFF to byte 48, packed records.
    static QByteArray ykpConfigData(quint16 key, const QByteArray &packed);

    // Record chain of the boot loader: plain records and their stored form.
    static QByteArray chainPlain(const QVector<QByteArray> &payloads);
    static QByteArray chainStored(const QVector<QByteArray> &payloads, quint16 key);

    // ---- first-generation image
    // An app-area record: a plain head (length = 32 + payload, data CRC over
    // the payload, last-entry flag last) followed by the payload.
    static QByteArray appRecord(const QString &name, quint8 type, const QByteArray &payload,
                                quint32 offset = 32, quint16 last = 0);
    // A record whose own head (type dirType, last-entry flag last) is
    // followed by one head per file (type fileType, offsets from the record
    // start) and then the data.
    static QByteArray directoryRecord(const QString &name, const QVector<NamedData> &files,
                                      quint8 fileType = 0x02, quint8 dirType = 0x03,
                                      quint16 last = 0);
    // "RESERVED_CONFIG" record over the given areas (name, address, length).
    static QByteArray
    reservedConfigRecord(const QVector<QPair<QString, QPair<quint32, quint32>>> &areas);
    // Records one after another, each padded with 0xFF to 4 KiB.
    static QByteArray appArea(const QVector<QByteArray> &records);

    struct Gen1Options
    {
        quint16 chipKey = 0x1234;
        quint8 version = 0x00;
        quint8 chipCode = 14;
        quint32 flashSize = 0x200000;
        quint8 burnerSize = 0;
        QByteArray chipName = "VA915H"; // empty: no "pdc:" record
        QByteArray vid; // empty: no "vid:" record
        QByteArray pid; // empty: no "pid:" record
        QVector<QByteArray> ubootPayloads = {QByteArray("uboot-part-one"), QByteArray(40, 'b')};
        QByteArray packedConfig;
        bool includeYkp = true;
        QString appName = QStringLiteral("app");
        bool appEncrypted = true;
        QByteArray appArea; // plain app area
    };
    static QByteArray gen1Image(const Gen1Options &options);

    // ---- older format
    struct OldZone
    {
        QString name;
        quint32 offset;
        QByteArray stored; // bytes as stored in the file
        quint32 length; // 0: stored.size()
    };
    // Top entries (one named "cmd_zone") and nested entries inside cmd_zone.
    static QByteArray olderFormat(const QVector<OldZone> &top, const QVector<OldZone> &nested,
                                  int fileSize);
    // A typical file: top entries "uboot.boot", "cmd_zone", "main.app" (at
    // upgradeAddress) with "__zone2.zon" carrying the tail record.
    static QByteArray olderFormatFile(const QByteArray &chipName, quint16 key,
                                      quint32 upgradeAddress);
    // Stored form of a chip-key zone: first 16 bytes, then 32 KiB blocks, each at address 0.
    static QByteArray zoneStored(quint16 key, const QByteArray &plain);

    // ---- loader container
    struct LoaderEntry
    {
        quint8 type;
        quint8 flags;
        QByteArray name;
        QByteArray data;
    };
    static QByteArray loaderInfo(quint32 buildTime, const QByteArray &version);
    static QByteArray loaderContainer(const QVector<LoaderEntry> &entries, quint16 version = 1,
                                      const QByteArray &magic = QByteArray("KZFV"));

    // ---- executable image
    // A minimal 32-bit executable image: "MZ", e_lfanew and the security
    // directory entry; nothing else is looked at.
    static QByteArray peImage(int size, quint32 lfanew, quint32 tableOffset, quint32 tableSize);

    // ---- flash-filesystem layout
    // A child head of an app-area entry. Data children get offset, length
    // and CRC from their data; for reserved areas (keepFields) the head's
    // offset and length stay as given (address and length of the area).
    struct FsChild
    {
        QByteArray head; // 32 bytes
        QByteArray data;
        bool keepFields = false;
    };
    static FsChild fsChild(const QString &name, quint8 type, const QByteArray &data);
    static FsChild fsReserved(const QString &name, quint8 type, quint32 address, quint32 length,
                              const QByteArray &tag);
    // An app-area entry: its head (offset 32, length = whole entry, data CRC
    // over the bytes after it), the child heads, then the children's data.
    // With storedKey, the first child's CRC is that of its stored form at
    // area offset 0 (the root directory rule).
    static QByteArray fsEntry(const QString &name, quint8 type, const QVector<FsChild> &children,
                              quint16 last, quint8 attributes = 0,
                              const quint16 *storedKey = nullptr);
    struct FsOptions
    {
        quint16 chipKey = 0x4321;
        quint8 version = 0x80;
        quint8 chipCode = 16;
        quint32 flashSize = 0x100000;
        QByteArray vid = "ABCD";
        QByteArray pid = "PID-0001";
        bool dualBackup = false;
        quint32 dualBackupAddress = 0x80000;
        bool damageDualBackupInfo = false;
        quint8 entryAlignShift = 5;
        // Plain app-area entries (the first is the root directory); each is
        // aligned to the entry alignment. Empty: a default root with one file.
        QVector<QByteArray> entries;
    };
    static QByteArray flashFilesystem(const FsOptions &options);
};

#endif // KZ_FIXTURE_WRITER_H
