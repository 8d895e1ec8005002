#ifndef KZ_USB_VOLUME_WATCHER_H
#define KZ_USB_VOLUME_WATCHER_H

#include <QChar>
#include <QObject>
#include <QString>
#include <QStringList>

class kz_device_notifier;

// The USB volumes attached, as the framework window sees them, for a program
// without a window: the platform's device-change notifier and the probe of a
// drive letter's identification text (without opening the drive). Reports
// device texts "%1:%2" (drive letter, identification text) as they arrive and
// go. Lives in the thread that made it; its signals are emitted there.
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
    const QStringList &knownDevices() const { return m_known; }

    // The device text of drive letter X's volume; empty when it does not
    // identify.
    static QString probe(QChar letter);
    // The chip type (chip catalogue name) that a device text names: the first
    // row whose name its identification text contains; empty for none.
    static QString chipTypeOf(const QString &device);
    // The device of a device text to show: "/dev/sdx", or the simulated
    // volume's socket path.
    static QString deviceName(const QString &device);

signals:
    void arrived(QString device);
    void removed(QString device);

private slots:
    void volumeArrival(quint32 u32UnitMask);
    void volumeRemoval(quint32 u32UnitMask);

private:
    void probeLetter(QChar letter);

    kz_device_notifier *m_notifier = nullptr; // child
    QStringList m_known;
};

#endif // KZ_USB_VOLUME_WATCHER_H
