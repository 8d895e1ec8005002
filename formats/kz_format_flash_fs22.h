#ifndef KZ_FORMAT_FLASH_FS22_H
#define KZ_FORMAT_FLASH_FS22_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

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
    // Reads a second-generation image: 0 when it reads, -1 otherwise.
    int unpackage(QByteArray m_qbaBinaryData) override;

protected:
    // For the dual-backup subclass: the same member set with its own defaults.
    kz_format_flash_fs22(bool dualBackup, QObject *parent);

    // Reader steps.
    int readHeadTable(QVector<FileHead> &heads, QVector<QByteArray> &data);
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
    virtual int readAppDirectoryEntry(const FileHead &head, const QByteArray &data);
    int readAppArea(const QByteArray &data);
    int readAppDirectory(const QByteArray &data, QVector<DirEntry> &list);
    int readResDirectory(const QByteArray &data, QVector<DirEntry> &list);
    int readSubDirectory(const QByteArray &data, QVector<DirEntry> &list, int depth = 1);
    int readToneFile(QByteArray data, QVector<DirEntry> &list);
    int readReservedArea(const QByteArray &data);
    int readExApi(const FileHead &head, const QByteArray &data);
    int checkEntry(const FileHead &record, const QByteArray &data);
    int classifyRecord(const FileHead &record);
    void readReservedRecord(const FileHead &record);
    void addReservedItems(const FileHead &record);
    int makeReservedOpt();
    int addDirEntry(const FileHead &head, const QByteArray &data, QVector<DirEntry> &list);

    // Nesting level of the directory walkers, one per class.
    virtual int &appDirectoryLevel();
    virtual int &resDirectoryLevel();

    // Decoded image, never longer than the image itself.
    void appendDecoded(const QByteArray &bytes);
    void padDecodedTo(qint64 size);
    void padDecodedBy(qint64 count);

    // Message on the debug output, translated in the object's class context.
    QString tr2(const char *text) const;
    void printError(const QString &text) const;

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

private:
    // Bytes of sub-directory data the walk may still visit in this read;
    // records sharing one range would otherwise multiply the work.
    qint64 m_i64SubDirBudget = 0;

    int walkDirectory(const QByteArray &data, QVector<DirEntry> &list, bool appDirectory);
    int rangeError(const QString &name) const;
};

#endif // KZ_FORMAT_FLASH_FS22_H
