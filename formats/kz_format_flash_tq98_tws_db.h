#ifndef KZ_FORMAT_FLASH_TQ98_TWS_DB_H
#define KZ_FORMAT_FLASH_TQ98_TWS_DB_H

#include "kz_format_flash_fs22.h"

// Dual-backup second-generation image: special option 1 in the flash head and
// two app directory entries, "app_dir_head" and its backup "app_dir_head2",
// each app area preceded by a 32-byte BOOT_INFO block. Only the primary copy
// is read.
class kz_format_flash_tq98_tws_db : public kz_format_flash_fs22
{
    Q_OBJECT
public:
    explicit kz_format_flash_tq98_tws_db(QObject *parent = nullptr);
    ~kz_format_flash_tq98_tws_db() override;

    // 16-bit TWS version of the primary BOOT_INFO block (0xFFFF: not set).
    quint16 getTwsVersion() const { return m_u16TwsVersion; }

    // As the second-generation parser, with TQ98_TWS_VERSION and without
    // FORCE_VM_ALIGN; FLASH_SIZE and TQ98_TWS_VERSION must be given.
    int parseConfigFile(QString path, QByteArray &sysCfg) override;

protected:
    void findUbootAddress(const QByteArray &data) override;
    int readAppDirectoryEntry(const FileHead &head, const kz_area_view &data) override;
    int readBootInfo(const FileHead &head);

    int &appDirectoryLevel() override;
    int &resDirectoryLevel() override;
    int &buildDirectoryLevel() override;

    int applyConfigKey(const QString &key, const ConfigValue &value, bool fromFile,
                       BuildConfig &c) override;
    quint16 bootInfoVersion() const override;
};

#endif // KZ_FORMAT_FLASH_TQ98_TWS_DB_H
