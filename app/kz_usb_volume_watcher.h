#ifndef KZ_USB_VOLUME_WATCHER_H
#define KZ_USB_VOLUME_WATCHER_H

#include "kz_drive_tracker.h"

#include <QObject>
#include <QString>
#include <QStringList>

class kz_device_notifier;

// The USB volumes attached, for a program without a window: the platform's
// device-change notifier and the drive tracking the framework window uses.
// Reports device texts "%1:%2" (drive letter, identification text) as they
// arrive and go; a device text already known is not reported again. Lives in
// the thread that made it; its signals are emitted there.
class KZ_usbVolumeWatcher : public QObject
{
    Q_OBJECT
public:
    explicit KZ_usbVolumeWatcher(QObject *parent = nullptr);
    ~KZ_usbVolumeWatcher() override;

    // Starts listening, then reports every volume present, from 'A' up.
    void start();
    // Stops listening; nothing is reported afterwards.
    void stop();
    // Device texts reported as arrived and not yet as removed.
    const QStringList &knownDevices() const { return m_drives.knownDevices(); }

signals:
    void arrived(QString device);
    void removed(QString device);

private slots:
    void volumeArrival(quint32 u32UnitMask);
    void volumeRemoval(quint32 u32UnitMask);

private:
    void probeLetter(QChar letter);

    kz_device_notifier *m_notifier = nullptr; // child
    kz_drive_tracker m_drives;
};

#endif // KZ_USB_VOLUME_WATCHER_H
