#ifndef KZ_DEVICE_NOTIFIER_H
#define KZ_DEVICE_NOTIFIER_H

#include <QObject>

// Device-change notification: volume arrival and removal by drive-letter mask
// (bit 0 = 'A', bit 25 = 'Z') and changes of the device tree (serial ports
// appearing or going away). Signals are emitted in the thread the notifier
// lives in (the GUI thread), and only while it is enabled; it starts disabled.
//
// Real backend: the udev monitor (whole USB disks sd<x>; partitions and media
// changes are not reported; a tty added or removed is a device-tree change).
// When the monitor cannot be made or enabled, or udevd is not running (its
// source then delivers nothing), it polls sysfs instead, about once a second:
// USB whole disks appearing in or going from /sys/block (a disk that went and
// came back between two polls, under the same name and sysfs path, is told
// by its diskseq, else by its device node's inode: a removal and an arrival),
// and entries of /sys/class/tty changing. The trace names the source in use.
// Simulated backend: $KZ_SIM_DIR/usb/<L> sockets appearing and disappearing,
// entries of $KZ_SIM_DIR/tty changing.
class kz_device_notifier : public QObject
{
    Q_OBJECT

public:
    explicit kz_device_notifier(QObject *parent = nullptr);
    ~kz_device_notifier() override;

    bool isEnabled() const;

    // Drive letters of a mask from 'A' upwards; bits above 25 are ignored.
    static QString lettersFromMask(quint32 u32Mask);

    // Simulated backend: delay with which changes of the directories are
    // gathered into one report (default 50 ms).
    void setCoalesceIntervalMs(int ms);

    // Real backend: whether the udev monitor may be used (default true; false
    // polls sysfs, for tests with a fake tree) and the poll interval (1000 ms).
    void setUdevMonitorAllowed(bool allowed);
    void setPollIntervalMs(int ms);

    // The source the running backend listens to: "udev", "sysfs poll",
    // "simulation", or empty while disabled.
    QString source() const;

public slots:
    // On: starts listening; what is present now is the starting point and is
    // not reported. Off: stops listening; nothing is reported afterwards, not
    // even changes that were already seen but not yet reported.
    void setEnabled(bool bEnabled);

signals:
    void volumeArrival(quint32 u32UnitMask);
    void volumeRemoval(quint32 u32UnitMask);
    void deviceTreeChanged();

private:
    class Backend;
    class UdevBackend;
    class SimBackend;
    class PollBackend;
    Backend *m_backend = nullptr; // child of this notifier
    int m_coalesceMs = 50;
    bool m_udevAllowed = true;
    int m_pollMs = 1000;
    QString m_source;
};

#endif // KZ_DEVICE_NOTIFIER_H
