#ifndef KZ_FORMAT_FLASH_ZYXX_H
#define KZ_FORMAT_FLASH_ZYXX_H

#include <QByteArray>
#include <QList>
#include <QString>

#include "kz_package_format_common.h"

// Reader of the older flash format of the zy66 and ko48 chips.
class kz_format_flash_zyxx : public KZ_PACKAGE_FORMAT_COMMON
{
    Q_OBJECT
public:
    // A named zone of the file; only a ".res" zone has children.
    struct Zone
    {
        QString name;
        QByteArray data;
        QList<Zone> children;
    };

    explicit kz_format_flash_zyxx(QObject *parent = nullptr);
    ~kz_format_flash_zyxx() override;

    // True when the "__zone2.zon" zone holds a valid tail record; the chip
    // name and chip key are then set. The file is not changed.
    bool findTailInfo(const QByteArray &file);
    // Splits the file into zones and descrambles them: 0 or kz_result::InvalidArgument.
    int unpackage(QByteArray m_qbaBinaryData) override;

    QList<Zone> getZones() const { return m_zones; }
    quint16 getZoneKey() const { return m_u16ZoneKey; }

private:
    // Descrambles [start, start + length) of the binary member with the zone key.
    void descrambleZone(quint32 start, quint32 length);

    QList<Zone> m_zones;
    quint16 m_u16ZoneKey = 0xFFFF;
    QByteArray m_qbaBinaryData;
};

#endif // KZ_FORMAT_FLASH_ZYXX_H
