#ifndef KZ_FORMAT_FLASH_FILESYSTEM_H
#define KZ_FORMAT_FLASH_FILESYSTEM_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "kz_common.h"
#include "kz_error.h"
#include "kz_file_head.h"
#include "kz_read_budget.h"

// A file or directory met by the flash-filesystem check.
struct FlashFileNode
{
    static constexpr qint32 KIND_FILE = 1;
    static constexpr qint32 KIND_DIRECTORY = 2;

    kz_error error;
    qint32 kind = KIND_FILE;
    QString name;
    QByteArray data;
    QList<FlashFileNode> children;
    qint32 flag = 0;
};

// A reserved area described by a reserved-area head.
struct ReservedAreaItem
{
    QString name;
    QString addressText;
    QString lengthText;
    QString alignText;
    QString extra;
    quint32 address = 0;
    quint32 length = 0;
};

// Checks that an image is a consistent flash-filesystem layout and reports
// whether it carries a dual-backup area. The input is never changed.
class kz_format_flash_filesystem : public QObject, public kz_common
{
    Q_OBJECT
public:
    // Directory nodes nested deeper than this fail the check (see
    // docs/safeguards.md#formats-filesystem-bounds).
    static constexpr int MAX_DIRECTORY_DEPTH = 16;

    kz_format_flash_filesystem();
    ~kz_format_flash_filesystem() override;

    // 0 when the image checks; otherwise InvalidArgument, FutureVersion, HeadCrcWrong or
    // DataCrcWrong (also stored in the error holder with its message).
    int verify(const QByteArray &image, bool checkVersion);
    bool hasDualBackup();
    quint32 getDualBackupAddress();
    int setVid(const QString &vid);
    int setPid(const QString &pid);

    // Results of the last verify.
    quint16 getChipKey() const { return m_u16ChipKey; }
    QString getVid() const { return m_qsVid; }
    QString getPid() const { return m_qsPid; }
    quint8 getChipCode() const { return m_u8ChipCode; }
    quint32 getFlashSizeWord() const { return m_u32FlashSizeWord; }
    bool isTopAreaReserved() const { return m_bTopAreaReserved; }
    quint16 getDualBackupWord() const { return m_u16DualBackupWord; }
    QList<FlashFileNode> getBootFiles() const { return m_bootFiles; }
    QList<FlashFileNode> getFiles() const { return m_files; }
    QList<FlashFileNode> getRootDirectory() const { return m_rootDir; }
    QList<FlashFileNode> getToneDirectories() const { return m_toneDirs; }
    QList<FlashFileNode> getResourceDirectories() const { return m_resDirs; }
    QList<ReservedAreaItem> getRootReservedAreas() const { return m_rootReserved; }
    QList<ReservedAreaItem> getExtReservedAreas() const { return m_extReserved; }
    QList<ReservedAreaItem> getSdCardAreas() const { return m_sdCardAreas; }
    bool isMisaligned() const { return m_bMisaligned; }

private:
    void resetResults();
    int checkFlashHead(const QByteArray &image, bool checkVersion);
    int checkFileTable(const QByteArray &image);
    int checkAppArea(const QByteArray &image);
    int readDirectoryNode(const QString &name, const QByteArray &dir, int depth,
                          FlashFileNode *node);
    int readReservedArea(const FileHead &head, ReservedAreaItem *item);
    int fail(int code, const char *message);

    bool m_bDualBackup = false;
    quint32 m_u32DualBackupAddress = 0xFFFFFFFF;
    quint16 m_u16DualBackupWord = 0;

    quint8 m_u8BurnerSize = 0;
    quint8 m_u8ChipCode = 0;
    quint32 m_u32AreaAlign = 0;
    quint8 m_u8SpecialOpt = 0;
    quint32 m_u32FlashSizeWord = 0;
    bool m_bTopAreaReserved = false;
    QString m_qsVid;
    QString m_qsPid;

    quint16 m_u16ChipKey = 0xFFFF;
    QByteArray m_qbaConfig;
    QByteArray m_qbaConfigBody;
    quint32 m_u32ConfigBlockSize = 0;
    quint32 m_u32ConfigUnit = 0;
    quint32 m_u32ConfigFlashSize = 0;

    bool m_bAppDir = false;
    quint32 m_u32AppDirOffset = 0;
    quint32 m_u32AppDirLength = 0;
    quint32 m_u32AppDirV = 0xFFFFFFFF;
    quint32 m_u32Reserve1 = 0;
    quint32 m_u32Reserve2 = 0;
    quint32 m_u32EntryAlign = 1;
    quint32 m_u32AppDir2Offset = 0;
    quint32 m_u32AppAreaAttr = 0;
    quint32 m_u32AppAreaWord = 0;

    bool m_bKeyMac = false;
    quint32 m_u32KeyMacOffset = 0;
    quint32 m_u32KeyMacLength = 0;
    quint32 m_u32OtpOffset = 0;
    quint32 m_u32OtpLength = 0;
    quint32 m_u32OtpWord = 0;
    bool m_bBootFlag = false;

    QList<FlashFileNode> m_bootFiles;
    QList<FlashFileNode> m_files;
    QList<FlashFileNode> m_rootDir;
    QList<FlashFileNode> m_toneDirs;
    QList<FlashFileNode> m_resDirs;
    QList<ReservedAreaItem> m_rootReserved;
    QList<ReservedAreaItem> m_extReserved;
    QList<ReservedAreaItem> m_sdCardAreas;

    bool m_bVmFlag = false;
    bool m_bVmFlag2 = false;
    bool m_bMisaligned = false;

    // Bytes of directory data that the directory walk may still visit in
    // this verify; siblings sharing one range would otherwise multiply the work.
    qint64 m_i64DirectoryBudget = 0;
    // Bytes of file data that this verify may still check and copy.
    kz_read_budget m_fileDataBudget {0, 0};
};

#endif // KZ_FORMAT_FLASH_FILESYSTEM_H
