#ifndef KZ_CHIP_QUEUE_H
#define KZ_CHIP_QUEUE_H

#include "kz_attachment.h"

#include <QObject>
#include <QString>
#include <QVector>

class KZ_downloadSession;

// The USB chips a session downloads one after another. The USB controller
// holds one volume at a time; this keeps the volumes present in the order
// they arrived, each with its attachment (kz_storage::identityOf) and
// whether that attachment was served, and offers the USB controller the
// first one not served, of the chip type set and taken by the device filter,
// whenever it holds none. release() marks the held one served and gives it
// up, and the next is offered: every attachment is offered until it is
// served or the controller does not take it, once.
//
// Lives in the thread of the session, which it does not own; its volume
// reports replace the session's usbVolumeArrived/Removed on the USB channel.
class KZ_chipQueue : public QObject
{
    Q_OBJECT
public:
    explicit KZ_chipQueue(KZ_downloadSession *session, QObject *parent = nullptr);

    // Only volumes whose chip is of this type are offered (empty: none).
    void setChipType(const QString &chipType);
    // Only the volume that device names is offered: its device name
    // (kz_drive_tracker::deviceName) or its USB port (kz_storage::usbPort);
    // empty: every volume.
    void setDeviceFilter(const QString &device);
    // Whether device text `device` is a volume the filter takes.
    static bool matches(const QString &device, const QString &filter);

    // The device text the USB controller holds now; empty for none.
    QString held() const { return m_held; }

public slots:
    // A volume ("%1:%2" device text) arrived or went away.
    void volumeArrived(const QString &device);
    void volumeRemoved(const QString &device);
    // The held volume's attachment is served (downloaded, or left to another
    // process): it is given up and the next one offered. Nothing when none
    // is held.
    void release();

signals:
    // A volume that the filter takes arrived with a chip of another type.
    void otherChipType(QString device, QString chipType);

private slots:
    void chipOnline(bool online, const QString &device);

private:
    struct Volume
    {
        QString device; // "%1:%2" device text
        kz_attachment attachment;
        bool served = false; // or not taken by the controller
    };
    void offerNext();
    // The volume entry of a device text; null when not present.
    Volume *find(const QString &device);

    KZ_downloadSession *m_session;
    QString m_chipType;
    QString m_filter;
    QVector<Volume> m_volumes; // in arrival order
    QString m_offered; // offered, not yet reported online
    QString m_held;
};

#endif // KZ_CHIP_QUEUE_H
