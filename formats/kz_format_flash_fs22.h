#ifndef KZ_FORMAT_FLASH_FS22_H
#define KZ_FORMAT_FLASH_FS22_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include "kz_file.h"
#include "kz_format_flash_fs.h"

// Second-generation flash image: flash head with plain VID and PID, a head
// table of boot loader, "ykp_config.ini" (key block and sys-cfg blob), app
// directory and optional "key_mac" and "ex_api_bin" entries, and an app area
// made of a chain of sub-areas (application directory, tone, resource and
// reserved areas).
//
// The members of the first-generation class keep their roles here (app,
// resource, tone and ex_api lists, sys-cfg blob in the packed configuration,
// reserved head list in the head list, decoded image, file-head list ...);
// the members below are the second-generation additions.
class kz_format_flash_fs22 : public kz_format_flash_fs
{
    Q_OBJECT
public:
    typedef QHash<QString, QString> ReservedItem;

    explicit kz_format_flash_fs22(QObject *parent = nullptr);
    ~kz_format_flash_fs22() override;

    int setYkpConfigData(QByteArray data) override;
    void setVid(QString vid) override;
    void setPid(QString pid) override;
    void setFlashSize(qint32 size) override;
    void setFlashSizeGiven(bool given) override;
    qint32 getFlashSize() override;
    qint32 getFormatGeneration() override;
    void setAreaAlign(qint32 align) override;
    qint32 getTopReserve64K() override;
    qint32 getTopReserve4K() override;
    qint32 getBurnerConfigSize() override;

    // Build configuration: a file of sections and "key=value;" items, or one
    // "SECTION/key" item. Both return 0, or -1 after printing the message on
    // the debug output; sysCfg receives the SYS_CFG_PARAM items.
    int parseConfigFile(QString path, QByteArray &sysCfg) override;
    int setConfigItem(QString item, QString value, QByteArray &sysCfg) override;
    // Body of the "ykp_config.ini" entry: key block, its CRC-16, sys-cfg blob.
    QByteArray getYkpConfigFileData() override;

    // The number of a configuration value: its digits with a "0x" or "0"
    // prefix taken as base, times the unit "MHz", "KHz", "K" or "M" (set in
    // *multiplier, preset by the caller to 1). *digits gets the value
    // without its unit.
    static qint32 parseNumberWithUnit(const QString &text, qint32 *multiplier, bool *ok,
                                      QString *digits = nullptr);

    // Values rebuilt by the reader (the build-configuration values).
    QVector<DirEntry> getExApiFiles() const { return m_exApiFiles; }
    QVector<ReservedItem> getReservedItems() const { return m_reservedItems; }
    QVector<QString> getReservedNames() const { return m_reservedNames; }
    QHash<QString, bool> getReservedOptionMap() const { return m_reservedOptionMap; }
    QStringList getReservedExpandNames() const { return m_reservedExpandNames; }
    qint32 getReservedSlotCount() const { return m_i32ReservedSlotCount; }
    quint8 getOptRecordForm() const { return m_u8OptRecordForm; }
    qint32 getChipCode() const { return m_i32ChipCode; }
    qint32 getAreaAlign() const { return m_i32AreaAlign; }
    quint8 getVersion() const { return m_u8Version; }
    quint8 getSpecialOpt() const { return m_u8SpecialOpt; }
    qint32 getEntry() const { return m_i32Entry; }
    qint32 getFirstDataOffset() const { return m_i32FirstDataOffset; }
    qint32 getFlashHeadAlign() const { return m_i32FlashHeadAlign; }
    qint32 getUbootHeadAlign() const { return m_i32UbootHeadAlign; }
    qint32 getInternalDirAlign() const { return m_i32InternalDirAlign; }
    qint32 getAmongFileAlign() const { return m_i32AmongFileAlign; }
    quint8 getVmAddressOption() const { return m_u8VmAddressOption; }
    bool isFlashSizeGiven() const { return m_bFlashSizeGiven; }
    bool isNeedReservedArea() const { return m_bNeedReservedArea; }
    bool isVmSeen() const { return m_bVmSeen; }
    bool isVmAtEnd() const { return m_bVmAtEnd; }
    bool isCompactSetting() const { return m_bCompactSetting; }
    bool isConfigAlignByFlash() const { return m_bConfigAlignByFlash; }
    bool isForceVmAlign() const { return m_bForceVmAlign; }
    bool isType40Seen() const { return m_bType40Seen; }
    bool isReadBack() const { return m_bReadBack; }

    // Deepest sub-directory nesting the reader follows.
    static constexpr int MAX_SUBDIR_DEPTH = 16;

public slots:
    // Builds an image from the trees, the configuration and the items into
    // the binary (getBinaryData). 0, or -1 with the message in getErrorText;
    // the binary is then unchanged. Side files ("*.part", "update_data.bin")
    // are written relative to the current directory, each a file made anew
    // (a link at the name is replaced, never written through).
    int package() override;
    // Reads a second-generation image: 0 when it reads, -1 otherwise.
    int unpackage(QByteArray m_qbaBinaryData) override;

protected:
    // For the dual-backup subclass: the same member set with its own defaults.
    kz_format_flash_fs22(bool dualBackup, QObject *parent);

    // Reader steps. The app area and its parts are views of the image's bytes.
    int readHeadTable(QVector<FileHead> &heads, QVector<kz_area_view> &data);
    // Its steps: the flash head (with VID and PID), the entry heads up to the
    // last one, the data of each entry (the "ykp_config.ini" entry's checks
    // and values in readConfigEntry).
    int readFlashHead(FileHead &flash);
    int readEntryHeads(QVector<FileHead> &heads, QVector<kz_area_view> &data);
    int readEntryData(const QVector<FileHead> &heads, QVector<kz_area_view> &data);
    int readConfigEntry(const FileHead &head, const QByteArray &entry);
    // The CRC-16 of an entry's data against its head; the message when wrong.
    int checkDataCrc(const FileHead &head, const QByteArray &entry);
    void readVidPid(const QByteArray &stored);
    int readYkpConfig(const FileHead &head, const QByteArray &data);
    int parseSysCfg();
    int readUboot(const FileHead &head, const QByteArray &data);
    virtual void findUbootAddress(const QByteArray &data);
    // Sets the address from the pu20/pu49 jump pair at 20..27; false when absent.
    bool ubootJumpAddress(const QByteArray &data);
    // The word at 22 and whether the pattern at 16 matches; false below 26 bytes.
    static bool ubootWord(const QByteArray &data, quint32 *word, bool *patternMatch);
    // The app directory entry of the head table and its app area.
    virtual int readAppDirectoryEntry(const FileHead &head, const kz_area_view &data);
    int readAppArea(const kz_area_view &data);
    int readAppDirectory(const kz_area_view &data, QVector<DirEntry> &list);
    int readResDirectory(const kz_area_view &data, QVector<DirEntry> &list);
    int readSubDirectory(const kz_area_view &data, QVector<DirEntry> &list, int depth = 1);
    int readToneFile(QByteArray data, QVector<DirEntry> &list);
    int readReservedArea(const kz_area_view &data);
    int readExApi(const FileHead &head, const QByteArray &data);
    int checkEntry(const FileHead &record, const kz_area_view &data);
    int classifyRecord(const FileHead &record);
    void readReservedRecord(const FileHead &record);
    void addReservedItems(const FileHead &record);
    int makeReservedOpt();
    int addDirEntry(const FileHead &head, const QByteArray &data, QVector<DirEntry> &list);

    // Nesting level of the directory walkers and of the directory builder,
    // one per class.
    virtual int &appDirectoryLevel();
    virtual int &resDirectoryLevel();
    virtual int &buildDirectoryLevel();

    // ------------------------------------------------------------ builder
    // What the build configuration says: the value of each key, the burner
    // size and the reserved items. The parsers read it from the members,
    // apply their items to it and store it back; the builder takes it once
    // per build.
    struct BuildConfig
    {
        bool appEncrypt = true;
        qint32 areaAlign = 4096;
        QString vid;
        QString pid;
        QString chipName;
        qint32 entry = 0;
        bool sfcEnableEcc = false;
        bool forceVmAlign = false;
        bool configAlignByFlash = false;
        qint32 flashSize = 0;
        bool flashSizeGiven = false;
        qint32 flashHeadAlign = 0;
        qint32 ubootHeadAlign = 0;
        qint32 amongFileAlign = 0;
        qint32 internalDirAlign = 0;
        quint8 specialOpt = 0;
        qint32 reservedSlotCount = 0; // RESERVED_OPT
        bool force4KAlign = false;
        bool dbUpdateData = false;
        bool compactSetting = false;
        bool needReservedArea = true;
        quint16 twsVersion = 0xFFFF; // dual-backup images
        qint32 burnerConfigSize = 0;
        QVector<ReservedItem> reservedItems;
        QStringList reservedExpandNames;
    };
    // What the reserved items say once checked (checkReservedConfig): the
    // reserved config count, the VM LEN value, whether there is a VM area
    // and the files of the areas.
    struct ReservedCheck
    {
        qint32 configCount = 0;
        qint32 vmLenValue = 0;
        bool vmSeen = true;
        QHash<QString, QByteArray> areaMap;
        bool vmLenEntry = false;
        quint64 vmLenEntryValue = 0;
    };
    // The members the configuration fills, as a value, and back.
    BuildConfig buildConfig() const;
    void setBuildConfig(const BuildConfig &config);
    // Each member with its field of the value: visit(member, field).
    template<class Object, class Config, class Visit>
    static void visitConfigFields(Object &object, Config &config, Visit visit);

    // One configuration value: the text as given, the text with a unit
    // dropped, and its number (0 when it is none).
    struct ConfigValue
    {
        QString text;
        QString numberText;
        qint32 number = 0;
        bool isNumber = false;
    };

    // Configuration (fromFile: a line of the file, else setConfigItem), on
    // the value c.
    int readConfigFile(const QString &path, QByteArray &sysCfg, BuildConfig &c);
    int applyConfigItem(const QString &section, const QString &key, const QString &value,
                        bool fromFile, QByteArray &blob, BuildConfig &c);
    // The key table; the dual-backup class has its own.
    virtual int applyConfigKey(const QString &key, const ConfigValue &value, bool fromFile,
                               BuildConfig &c);
    int parseConfigValue(const QString &key, const QString &value, ConfigValue *out) const;
    static QByteArray encodeSysCfgItem(const QString &key, const ConfigValue &value);
    static void addReservedItem(BuildConfig &c, const QString &key, const QString &text,
                                qint32 number, bool isNumber);
    void applyDefaultChipName(BuildConfig &c) const;

    // Preparation: item data into the trees, option records into the map.
    int updateTreesFromItems();
    int updateTreeFromItems(QVector<FileItem> &items, QVector<DirEntry> &tree, QString &failedName);
    void applyReservedOptions();
    void applyReservedOptions16(const QByteArray &bytes, const QVector<QString> &names);
    void applyReservedOptionsPacked(const QByteArray &bytes, const QVector<QString> &names);

    // Entries and areas.
    int buildUbootEntry(QVector<QByteArray> &data, QVector<FileHead> &heads);
    // Also checks the reserved configuration (into cfg and check).
    int buildYkpConfigEntry(QVector<QByteArray> &data, QVector<FileHead> &heads, quint16 keySeed,
                            quint8 type, BuildConfig &cfg, ReservedCheck &check);
    QByteArray ykpConfigBlock(quint16 keySeed);
    int buildAppArea(QVector<QByteArray> &data, QVector<FileHead> &heads, quint8 typeFlags);
    int buildExtReservedArea(QVector<QByteArray> &data, QVector<FileHead> &heads, quint8 typeFlags);
    int buildResAndTone(QVector<QByteArray> &data, QVector<FileHead> &heads, quint8 typeFlags);
    int buildAreaEntries(const QVector<DirEntry> &entries, QVector<FileHead> &heads,
                         QVector<QByteArray> &blocks, quint8 typeFlags, int blockAlign,
                         int tableAlign, int spareSlots);
    int buildDirectoryTable(const QVector<DirEntry> &entries, QVector<QVector<FileHead>> &headLists,
                            QVector<QVector<QByteArray>> &blockLists, quint8 typeFlags,
                            quint32 unit);
    int buildSubDirectory(const QVector<DirEntry> &entries, QVector<FileHead> &heads,
                          QByteArray &blocks, quint8 typeFlags, quint32 unit);
    int buildToneFiles(QByteArray &out, quint8 typeFlags);
    int takeNamedArea(QVector<DirEntry> &entries, QByteArray &out, quint8 typeFlags, QString name);
    // Appends the prebuilt area of entry (its head sealed again, the last
    // flag set when last) to out and applies the type flags.
    void appendArea(DirEntry &entry, bool last, QByteArray &out, quint8 typeFlags);
    static int applyTypeFlags(QByteArray &area, quint8 typeFlags);
    // Configuration keys, sections, option values, reserved names and the
    // "tone" area compare without regard to case.
    static bool is(const QString &text, const char *word);
    static bool is(const QString &text, const QString &word);
    int buildExApiEntry(FileHead &head, QByteArray &data, bool *present);
    int assembleImage(QVector<QByteArray> &data, QVector<FileHead> &heads, const BuildConfig &cfg,
                      const ReservedCheck &check);
    // Its steps: the data region before the app area (D and S, the boot
    // loader, "ykp_config.ini" and "ex_api_bin" entries with their heads
    // sealed), the "key_mac" head, the flash head, and for a dual-backup
    // image the BOOT_INFO block and the "app_dir_head2" head.
    void assembleDataRegion(FileHead &uboot, FileHead &ykp, QByteArray ubootData,
                            const QByteArray &ykpData, bool hasEx, FileHead &exHead,
                            const QByteArray &exData, QByteArray &region, quint32 &d, quint32 &s);
    FileHead buildKeyMacHead(quint64 top, bool hasEx) const;
    FlashHead buildFlashHead(quint64 top, const QByteArray &vid, const QByteArray &pid) const;
    QByteArray bootInfoBlock(const QByteArray &plainArea, const QByteArray &storedArea) const;
    FileHead buildBackupHead(quint64 line, bool last, quint8 typeFlags,
                             const quint8 reserveBytes[2]) const;
    // Writes the stored app area to "update_data.bin" ("db_update_data.bin"
    // for a dual-backup image), a file made anew: a link at the name is
    // replaced, never written through. 0, or -1 with a message naming the
    // file.
    int writeUpdateData(const QByteArray &appArea);
    // TWS version of the BOOT_INFO block (dual-backup images).
    virtual quint16 bootInfoVersion() const;

    // Layout. Each step is a function of the configuration value and of the
    // checked reserved items; what the layout decides for the object (the
    // members behind the slots) is collected in a LayoutResult, which is
    // stored in one place, also when a step fails.
    //
    // Checks the reserved items of cfg, counts the areas and reads their
    // files into check; a configuration without a VM area loses its VM
    // alignment options in cfg. Both are stored in the members, also on
    // failure.
    int checkReservedConfig(BuildConfig &cfg, ReservedCheck &check);
    int checkReservedItems(BuildConfig &cfg, ReservedCheck &check);
    // The object's reserved-check members as a value, and back; the VM LEN
    // value goes into area-table entry 0 when vmLenEntry is set.
    ReservedCheck reservedCheck() const;
    void setReservedCheck(const ReservedCheck &check);
    template<class Object, class Check, class Visit>
    static void visitReservedCheckFields(Object &object, Check &check, Visit visit);
    // The VM area's LEN: the VM LEN value (and the area table, or no VM area
    // for a length of 0).
    void takeVmLength(const BuildConfig &cfg, const QString &value, ReservedCheck &check);
    int loadReservedConfigFile(const QString &path, const QString &name, ReservedCheck &check);

    // What the layout sets in the object.
    struct LayoutResult
    {
        qint32 vmConfigAddress = 0;
        qint32 flashSize = 0;
        bool topReserveFit = false;
        qint32 vmAddress = 0;
        qint32 vmLength = 0;
        qint32 btifAddress = 0;
        qint32 btifLength = 0;
        quint32 areaTable[32] = {};
        QVector<QByteArray> headList;
        QVector<FileHead> reservedAreaHeads;
        QVector<FileHead> fileHeads;
    };
    LayoutResult layoutResult() const;
    void setLayoutResult(const LayoutResult &r);
    template<class Object, class Result, class Visit>
    static void visitLayoutFields(Object &object, Result &result, Visit visit);
    static void setAreaTableEntry(LayoutResult &r, int index, quint64 value);

    // One head per area of the key groups: "PRCT" heads, the "VM" head (kept
    // only while there is a VM area) and the others, each in their order.
    struct ReservedHeads
    {
        QVector<FileHead> prct;
        QVector<FileHead> vm;
        QVector<FileHead> others;
    };
    // The start of both layouts: the reserved heads, the BTIF area in the
    // top reserve, whether fixed areas were placed, the span of the placed
    // areas and the address of the first of them (P1, with fixed areas).
    // With them the sizes the layouts start from: the end of the data region
    // (Lq + S), of the firmware (Lq + La + B + S), the VM LEN and the minimum
    // flash use M (the firmware, extra bytes and the VM LEN; raised to the
    // end of the fixed areas).
    struct ReservedPlan
    {
        QVector<FileHead> heads;
        int topReserveBtif = -1;
        bool fixedAreas = false;
        quint64 span = 0;
        quint64 firstArea = 0;
        quint64 dataEnd = 0;
        quint64 firmwareEnd = 0;
        quint64 vmLen = 0;
        quint64 minimum = 0;
    };
    // What layoutFlash decides step by step, from the configuration and the
    // checked reserved items into the result: the plan of the reserved
    // areas, the unit u, the top reserve R, the configured VM address, the
    // growth bound, the VM length, the firmware end rounded to u and F, the
    // VM start, the flash size, the top address Y and (dual backup) the
    // line L.
    struct FlashLayout
    {
        FlashLayout(const BuildConfig &c, const ReservedCheck &k, LayoutResult &o)
            : cfg(c)
            , check(k)
            , out(o)
        {
        }
        const BuildConfig &cfg;
        const ReservedCheck &check;
        LayoutResult &out;
        ReservedPlan plan;
        quint32 unit = 0;
        quint64 reserve = 0;
        quint64 vmAddress = 0;
        quint64 growth = 0;
        quint64 vmLength = 0;
        quint64 firmwareEnd = 0;
        quint64 end = 0;
        quint64 vmStart = 0;
        quint64 flash = 0;
        quint64 top = 0;
        quint64 line = 0;
    };
    // The span, or -1. *topReserveBtif: index in heads of the BTIF area that
    // lives in the top reserve, -1 when there is none.
    qint64 buildReservedRecords(FlashLayout &l, QVector<FileHead> &heads, quint64 &minimumSize,
                                quint8 typeFlags, int *topReserveBtif);
    // The reserved-item list as (key, value) pairs, in order.
    static QVector<kz_reserved_layout::Item> reservedItemPairs(const BuildConfig &cfg);
    int parseReservedHeads(FlashLayout &l, quint8 typeFlags, ReservedHeads &parsed);
    int readReservedItem(FlashLayout &l, FileHead &head, const kz_reserved_layout::Key &k,
                         quint8 typeFlags, bool keepVm);
    // Places areas (their rounded lengths; leftOut: an index passed over)
    // above lowerBound and writes the automatic areas' addresses.
    int placeReservedAreas(const FlashLayout &l, QVector<FileHead> &areas, int leftOut,
                           quint64 lowerBound, kz_reserved_layout::Placement &placed);
    // The whole layout (the dual-backup image with its own sizing and head
    // rules): imageSize F, topAddress Y, span the span of the reserved
    // areas (dual backup: the line L).
    int layoutFlash(const BuildConfig &cfg, const ReservedCheck &check,
                    const QByteArray &dataRegion, QByteArray &appArea, quint64 &imageSize,
                    quint64 &topAddress, quint64 &span, quint64 dataStart, quint8 typeFlags);
    int runFlashLayout(FlashLayout &l, const QByteArray &dataRegion, QByteArray &appArea,
                       quint64 dataStart, quint8 typeFlags);
    int doubleFlashSize(const FlashLayout &l, quint64 &flashSize, quint64 &topAddress,
                        quint64 vmStart, quint64 span, quint64 &vmLength);
    int planReservedAreas(FlashLayout &l, const QByteArray &dataRegion, const QByteArray &appArea,
                          quint64 dataStart, quint64 extra, quint8 typeFlags);
    // Its steps: the VM length the reserved areas leave, F and the VM start;
    // the flash size and Y; the VM length; (dual backup) the given flash
    // split at the line L; the heads' addresses and lengths (collected in
    // order).
    int startFlashLayout(FlashLayout &l);
    int sizeFlash(FlashLayout &l);
    int sizeVmArea(FlashLayout &l);
    int sizeDualBackupFlash(FlashLayout &l);
    int finishFlashHeads(FlashLayout &l, QVector<FileHead> &collected);
    int finishHead(FlashLayout &l, int index, FileHead &head, quint64 &cursor, quint64 &vmEnd);
    int finishDualBackupHead(FlashLayout &l, int index, FileHead &head, quint64 &cursor);
    // Adds the top reserve R to the head's address.
    int shiftByReserve(const FlashLayout &l, FileHead &head);
    // The BTIF and AUIF values, the head lists and the FILE size check for
    // one finished head, which is then collected.
    int finishReservedHead(FlashLayout &l, FileHead &head, bool fixedAreas,
                           QVector<FileHead> &collected);
    // The last collected head ends the list; the heads go into the app area.
    int placeCollectedHeads(const FlashLayout &l, QByteArray &appArea,
                            QVector<FileHead> &collected);
    QString absoluteAddressConflict() const;
    int placeReservedRecords(const FlashLayout &l, QByteArray &appArea, QVector<FileHead> heads);
    quint64 topReserve() const; // R: the 4 KiB count, else the 64 KiB count, in bytes
    static quint64 roundedLength(const BuildConfig &cfg, quint64 length);
    int failMinimumFlashSize(const LayoutResult &out, quint64 needed);
    // The reserved area `name` passes the given flash size.
    int failOutOfMaximum(const QString &name);
    // The VM area of vmLength cannot give the top reserve of `reserve` bytes.
    int failVmBelowReserve(quint64 vmLength, quint64 reserve);
    bool alignExponentUsable(const char *key, qint32 value);

    // Stores the translated message as error text and prints it as a
    // warning; returns -1.
    int fail(const QString &text);
    void writePartFile(const char *name, const QByteArray &bytes);
    // Name field of a head: UTF-8 bytes from byte 16, a NUL, 0xFF after it.
    static void setHeadName(FileHead &head, const QString &name);
    static QString headName(const FileHead &head); // UTF-8 up to the NUL
    static QString storedHeadName(const DirEntry &entry); // of its data's first head
    static QByteArray ffBytes(quint64 count);
    void setAreaTableEntry(int index, quint64 value);
    // Entry index of an area table: the low word, then the high word.
    static void putAreaTableEntry(quint32 *table, int index, quint64 value);

    // Decoded image, never longer than the image itself.
    void appendDecoded(const QByteArray &bytes);
    void appendDecoded(const kz_area_view &bytes);
    void padDecodedTo(qint64 size);
    void padDecodedBy(qint64 count);

    // Text translated in the object's class context.
    QString tr2(const char *text) const;
    // A reader's finding while it probes a file's format: the debug output.
    void printError(const QString &text) const;
    // An error that ends a build or comes from its configuration: a warning.
    void printBuildError(const QString &text) const;

    const bool m_bDualBackup;

    QStringList m_reservedExpandNames;
    QVector<ReservedItem> m_reservedItems;
    qint32 m_i32AreaAlign = 4096;
    quint8 m_u8VmAddressOption = 0xFF;
    quint8 m_u8Version = 2;
    qint32 m_i32ReservedSlotCount = 0;
    qint32 m_i32ReservedConfigCount = 0;
    qint32 m_i32SlotOffset = 0;
    qint32 m_i32ExtReservedOffset = 0;
    qint32 m_i32VmLenValue = 0;
    qint32 m_i32FlashHeadAlign = 0;
    qint32 m_i32UbootHeadAlign = 0;
    qint32 m_i32InternalDirAlign = 0;
    qint32 m_i32AmongFileAlign = 0;
    qint32 m_i32Entry = 0;
    qint32 m_i32FirstDataOffset = 0;
    quint8 m_u8SpecialOpt = 0;
    quint8 m_u8OptRecordForm = 0;
    QVector<QString> m_reservedNames;
    QHash<QString, bool> m_reservedOptionMap;
    bool m_bSfcEnableEcc = false;
    bool m_bConfigAlignByFlash = false;
    bool m_bForceVmAlign = false;
    bool m_bReadBack = false;
    bool m_bFlashSizeGiven = false;
    bool m_bForce4KAlign = false;
    bool m_bDbUpdateData = false;
    bool m_bVmAtEnd = false;
    bool m_bCompactSetting = false;
    bool m_bNeedReservedArea = true;
    bool m_bVmSeen = true;
    QByteArray m_qbaAppAreaCopy;
    bool m_bTopReserveFit = false;
    quint16 m_u16TwsVersion = 0xFFFF; // dual-backup images
    qint32 m_i32BurnerConfigSize = 0;
    KZ_File m_file;

private:
    // Bytes of sub-directory data the walk may still visit in this read;
    // records sharing one range would otherwise multiply the work.
    qint64 m_i64SubDirBudget = 0;

    int walkDirectory(const kz_area_view &data, QVector<DirEntry> &list, bool appDirectory);
    // Takes bytes off the sub-directory budget; the message when it runs out.
    int spendSubDirBudget(qint64 bytes);
    int rangeError(const FileHead &head) const;
};

#endif // KZ_FORMAT_FLASH_FS22_H
