#ifndef KZ_FORMAT_FLASH_FS_H
#define KZ_FORMAT_FLASH_FS_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include "kz_area_view.h"
#include "kz_decoded_image.h"
#include "kz_file_head.h"
#include "kz_flash_head.h"
#include "kz_package_format_common.h"
#include "kz_read_budget.h"
#include "kz_reserved_layout.h"

// One entry of the file trees of a flash image.
struct DirEntry
{
    static constexpr quint8 KIND_FILE = 1; // a file with its data
    static constexpr quint8 KIND_DIRECTORY = 2; // a directory built from its head

    quint8 kind = 0;
    QString name;
    qint32 reserved1 = 0;
    qint32 length = 0; // size of the data given when the entry was made
    qint32 flags = 0; // directories: the head's last-entry flag
    quint8 reservedByte = 0;
    qint32 reserved2 = 0;
    QByteArray data;
    QVector<DirEntry> children;
};

// First-generation flash image, and the interface of every flash image class.
class kz_format_flash_fs : public KZ_PACKAGE_FORMAT_COMMON
{
    Q_OBJECT
public:
    typedef QPair<QString, QString> ConfigPair;

    explicit kz_format_flash_fs(QObject *parent = nullptr);
    ~kz_format_flash_fs() override;

    // Virtual operations of the image interface, in slot order after those
    // of KZ_PACKAGE_FORMAT_COMMON.
    QByteArray &getBinaryData() override;
    virtual int setUbootFiles(QVector<DirEntry> files);
    virtual int setAppFiles(QVector<DirEntry> files);
    virtual int setResFiles(QVector<DirEntry> files);
    virtual int setToneFiles(QVector<DirEntry> files);
    virtual int setExApiFiles(QVector<DirEntry> files);
    virtual QVector<DirEntry> &getUbootFiles();
    virtual QVector<DirEntry> &getUnpackedUbootFiles();
    virtual int setYkpConfigData(QByteArray data);
    virtual void setConfigChipName(QString name);
    virtual void setVid(QString vid);
    virtual void setPid(QString pid);
    virtual void setTopAreaReserved(bool reserved);
    virtual bool isTopAreaReserved();
    virtual int setChipKey(quint16 key);
    virtual void setAuxParams(qint32 value, quint64 words);
    virtual void setScrambleEnabled(bool enabled);
    virtual void setWritePartFiles(bool enabled);
    virtual void setFlashSize(qint32 size);
    virtual void setFlashSizeGiven(bool given);
    virtual int parseConfigFile(QString path, QByteArray &sysCfg);
    virtual int setConfigItem(QString item, QString value, QByteArray &sysCfg);
    virtual QByteArray getDecodedImage();
    virtual void setAppEncrypt(bool enabled);
    virtual qint32 getBtifAddress();
    virtual qint32 getBtifLength();
    virtual qint32 getVmConfigSize();
    virtual qint32 getVmConfigAddress();
    virtual qint32 getVmAddress();
    virtual qint32 getVmLength();
    virtual qint32 getFlashSize();
    virtual qint32 getBurnerConfigSize();
    virtual QVector<QByteArray> getHeadList();
    virtual QString getConfigChipName();
    virtual QString getVid();
    virtual QString getPid();
    virtual QString getErrorText();
    virtual qint32 getFormatGeneration();
    virtual void setChipCode(qint32 code);
    virtual void setAreaAlign(qint32 align);
    virtual void setErrorText(QString text);
    virtual void setType40Seen(bool seen);
    virtual quint32 *getAreaTable(); // 16 pairs of 32-bit values
    virtual QVector<FileHead> getFileHeads();
    virtual qint32 getTopReserve64K();
    virtual qint32 getTopReserve4K();
    virtual void setTopReserve64K(quint8 count);
    virtual void setTopReserve4K(quint8 count);
    virtual int getYkpConfigItems(QStringList names, QHash<QString, QByteArray> &out);
    virtual qint32 getUbootAddress();
    virtual QByteArray getYkpConfigFileData();
    virtual QVector<FileHead> getReservedAreaHeads();
    virtual QHash<QString, QByteArray> getReservedAreaMap();
    virtual QString getUbootChipName();
    virtual void setUbootChipName(QString name);

    // Static operations.
    static int getFlashHeadInfo(const QByteArray &file, quint8 *out, quint32 outSize);
    static QSharedPointer<kz_format_flash_fs> createFormat(const QByteArray &file);
    static int detectOptRecordType(QVector<FileItem> items);

    // Reader results not covered by the slots above.
    QVector<DirEntry> getAppFiles() const { return m_appFiles; }
    QVector<DirEntry> getResFiles() const { return m_resFiles; }
    QVector<DirEntry> getToneFiles() const { return m_toneFiles; }
    QByteArray getYkpConfigData() const { return m_qbaYkpConfig; }
    QList<ConfigPair> getConfigPairs() const { return m_configPairs; }
    bool isAppEncrypt() const { return m_bAppEncrypt; }
    bool isScrambleEnabled() const { return m_bScramble; }
    bool isWritePartFiles() const { return m_bWritePartFiles; }

public slots:
    // Builds an image (first-generation builder).
    int package() override;
    // Reads a first-generation image: 0 when it reads, -1 otherwise.
    int unpackage(QByteArray m_qbaBinaryData) override;

protected:
    // Reader steps, in the order unpackage runs them. The entries and the
    // app area are views of the image's bytes.
    int readHeadTable(QVector<FileHead> &heads, QMap<QString, kz_area_view> &entries);
    int readPdcRecord(const QByteArray &record);
    int readVidRecord(const QByteArray &record);
    int readPidRecord(const QByteArray &record);
    // A 32-byte record whose text starts with `prefix`: the rest of the text
    // goes to `value` and the record to the decoded image; else clears `value`.
    int readPrefixedRecord(const QByteArray &record, const char *prefix, QString &value);
    int readYkpConfig(const kz_area_view &config);
    int readAppArea(const kz_area_view &area, const QString &entryName);
    int readReservedConfig(const kz_area_view &record);
    int readToneFile(const kz_area_view &record);
    int readResDirectory(const kz_area_view &record);
    int readResFile(const kz_area_view &record);
    // While scrambling is on: the CRC-16 of data against the head's data CRC,
    // then the head CRC (headFirst: the other way round), each failing with
    // its message; dataCrcText names the data CRC message (%1: the name).
    int checkRecord(const FileHead &head, const kz_area_view &data, const char *dataCrcText,
                    bool headFirst = false);
    // A member of a tone or res directory record: its range inside record,
    // its share of budget, then checkRecord on its data (into data).
    int readMember(const kz_area_view &record, const FileHead &head, kz_read_budget &budget,
                   const char *dataCrcText, kz_area_view &data);
    int addFileItem(const FileHead &head, const QByteArray &data);
    int addDirEntry(QVector<DirEntry> &list, const QByteArray &data, const FileHead &head,
                    bool withData, const QVector<DirEntry> &children = QVector<DirEntry>());
    static QString configValueText(const QByteArray &value);
    // Appends 0xFF bytes to the decoded image up to offset, capped at the image size.
    void padDecodedImage(quint32 offset);

    // ---- first-generation builder
    // Steps in the order package() runs them. Each returns 0, or prints its
    // "ERROR: " text on the debug output and returns -1. Records inside the
    // app area carry their head CRC but are never scrambled with the fixed
    // head key; only the table heads and the pdc/vid/pid records are.

    // The parts of an image as the steps build them.
    struct BuildParts
    {
        QVector<FileHead> ubootHeads; // offsets relative to ubootData
        QByteArray ubootData; // plain
        FileHead configHead;
        QByteArray configData;
        FileHead appHead;
        QByteArray appArea; // plain, a multiple of 4 KiB
    };
    // One RESERVED_CONFIG record while it is built and placed.
    struct ReservedRecord
    {
        enum Role { ROLE_HEAD, ROLE_VM, ROLE_PROTECT, ROLE_AREA };
        enum Address { ADR_NONE, ADR_NUMBER, ADR_AUTO, ADR_FEND };
        enum Length { LEN_NONE, LEN_NUMBER, LEN_CODE };
        FileHead head; // plain; name, type and attributes set
        QString name;
        Role role = ROLE_AREA;
        Address address = ADR_NONE;
        Length length = LEN_NONE;
        quint64 addressValue = 0;
        quint64 lengthValue = 0;
        bool placed = false;
    };
    // What the layout step decided.
    struct Gen1Layout
    {
        quint16 burnerSize = 0;
        qint64 vmAddress = 0; // end of the image content
        qint64 flashSize = 0;
        qint64 reservedSize = 0; // from the lowest reserved area to the flash top
    };

    // Every file entry of tree (recursively) takes the data of the file
    // item of the same name, when there is one.
    int fillTreeFromItems(QVector<DirEntry> &tree);
    int buildUbootEntry(BuildParts &parts);
    int buildConfigEntry(BuildParts &parts);
    int buildAppArea(BuildParts &parts, quint8 typeFlags);
    int buildResArea(BuildParts &parts, quint8 typeFlags);
    // Appends a ".bak" copy of the first "bt_cfg.cfg" or "cfg_tool.bin" record.
    int addConfigBackup(QByteArray &appArea);
    int addToneFiles(QByteArray &appArea);
    // Sets bit 7 of the type of a tone file's own head and of its member
    // heads up to the last entry, with new head CRCs and data CRC.
    int flagEncrypted(QByteArray &file);
    // Makes the image from parts; appends the reserved records to the app area.
    int assembleImage(BuildParts &parts, QByteArray &image);
    int makePdcRecord(QByteArray &records);
    // -1 (without a message) when the VID or the PID is empty: no records.
    int makeVidPidRecords(QByteArray &records);
    // areaOffset: image offset of the app area. Appends the reserved records.
    // The flash size is the smallest power of two from 64 KiB that, less
    // 4 KiB when the top area is reserved, holds the image, the VM size and
    // the reserved areas; it must stay below 2 GiB. The VM area runs from
    // the end of the image to the lowest reserved area.
    int layoutConfig(QByteArray &appArea, qint64 areaOffset, quint8 typeFlags, Gen1Layout &layout);
    // Builds the records of pairs and places the areas with a fixed address,
    // the automatic ones after each of them and those that wait below the
    // first of them; without a fixed area the automatic ones are left for
    // the layout to stack below the top ("BEGIN_END") area. A "PRCT" record
    // keeps a fixed address; an automatic one starts at the end of the image,
    // and a "CODE_LEN" length is the size of the image. usedSize: image bytes
    // before the records. records comes out in image order (RESERVED_CONFIG
    // head, VM, "PRCT", the others, "BEGIN_END" last); vmSize is replaced by
    // the VM record's length; needed receives the flash space needed.
    int buildReservedRecords(const QList<ConfigPair> &pairs, qint64 usedSize, quint8 typeFlags,
                             qint64 &vmSize, QVector<ReservedRecord> &records, qint64 &needed);
    // The records of the key groups, in their order, named and typed.
    int parseReservedRecords(const QList<ConfigPair> &pairs, quint8 typeFlags,
                             QVector<ReservedRecord> &all);
    int readReservedItem(ReservedRecord &r, const kz_reserved_layout::Key &k, quint8 typeFlags);
    // The records by role: the VM record, the "PRCT" records, the areas.
    struct ReservedGroups
    {
        ReservedRecord vm;
        bool haveVm = false;
        QVector<ReservedRecord> protect;
        QVector<ReservedRecord> areas;
    };
    int groupReservedRecords(QVector<ReservedRecord> &all, ReservedGroups &groups);
    // Places areas above lowerBound (kz_reserved_layout::place, lengths as given).
    int placeReservedAreas(QVector<ReservedRecord> &areas, quint64 lowerBound,
                           kz_reserved_layout::Placement &placed);
    // Reads "ykp_config.ini" in the current directory.
    int readConfigText(quint16 &burnerSize, qint64 &vmSize, QList<ConfigPair> &reservedPairs);
    // Rewrites a number with an optional MHz, KHz, K or M unit as decimal text.
    int parseConfigNumber(const QString &key, QString &value);
    int padToneForBurner(QByteArray &appArea, quint16 burnerSize);
    int appendReservedConfig(QByteArray &appArea, const QVector<ReservedRecord> &records);
    // Heads (unsealed at the top level, offsets relative to data) and data of
    // entries; sub-directories are built by recursive calls.
    int buildDirectory(const QVector<DirEntry> &entries, quint8 typeFlags, QVector<FileHead> &heads,
                       QByteArray &data);
    // Writes data to a file made anew under name in the current directory
    // (what sat at the name, a link too, is replaced, never written through);
    // failures are ignored.
    void writePartFile(const QString &name, const QByteArray &data);

    QVector<DirEntry> m_appFiles;
    QVector<DirEntry> m_resFiles;
    QVector<DirEntry> m_toneFiles;
    QVector<DirEntry> m_exApiFiles;
    QByteArray m_qbaYkpConfig;
    QList<ConfigPair> m_configPairs;
    QByteArray m_qbaBinaryData;
    kz_decoded_image m_decodedImage;
    bool m_bAppEncrypt = true;
    qint32 m_i32BtifAddress = 0;
    qint32 m_i32BtifLength = 0;
    qint32 m_i32VmConfigAddress = 0;
    qint32 m_i32VmConfigSize = 0;
    qint32 m_i32VmAddress = 0;
    qint32 m_i32VmLength = 0;
    qint32 m_i32FlashSize = 0;
    quint16 m_u16BurnerConfigSize = 0;
    QString m_qsConfigChipName;
    QString m_qsVid;
    QString m_qsPid;
    QVector<QByteArray> m_headList;
    bool m_bTopAreaReserved = true;
    qint32 m_auxParams[3] = {0, 0, 0};
    bool m_bScramble = true;
    bool m_bWritePartFiles = false;
    qint32 m_i32ChipCode = 0;
    QString m_qsErrorText;
    bool m_bType40Seen = false;
    quint32 m_areaTable[32] = {};
    QVector<FileHead> m_fileHeads;
    quint8 m_u8TopReserve64K = 0;
    quint8 m_u8TopReserve4K = 0;
    qint32 m_i32UbootAddress = 0;
    QHash<QString, QByteArray> m_reservedAreaMap;
    QVector<FileHead> m_reservedAreaHeads;
    QString m_qsUbootChipName;
    QVector<DirEntry> m_ubootFiles;
    QVector<DirEntry> m_unpackedUbootFiles;
};

#endif // KZ_FORMAT_FLASH_FS_H
