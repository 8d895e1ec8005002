#ifndef KZ_DRIVE_TRACKER_H
#define KZ_DRIVE_TRACKER_H

#include <QChar>
#include <QString>
#include <QStringList>

// The USB volumes attached, by drive letter: the probe of a letter's
// identification text (without opening the drive, on Linux from sysfs alone)
// and the device texts "%1:%2" (drive letter, identification text) known as
// arrived and not yet as removed. The window's framework and the command
// line's volume watcher both track drives with it. Not thread-safe: used by
// one thread.
class kz_drive_tracker
{
public:
    // How an arrival is recorded.
    enum Arrival {
        Always, // a notification: recorded and reported even when known
        OnceKnown, // a rescan: reported, recorded only when not yet known
        OnlyNew, // reported and recorded only when not yet known
    };

    // The device text of drive letter X's volume; empty when it does not
    // identify.
    static QString probe(QChar letter);
    // The identification text of a device text (after "X:").
    static QString identification(const QString &device);
    // The device of a device text to show: "/dev/sdx", or the simulated
    // volume's socket path; empty for an empty text.
    static QString deviceName(const QString &device);

    // Probes the letter: the device text to report, recorded as known by the
    // rule of how; empty when the letter does not identify or (OnlyNew) is
    // known already.
    QString arrival(QChar letter, Arrival how);
    // The known device texts of these letters, in the order they became
    // known; they are known no longer.
    QStringList removal(const QString &letters);
    const QStringList &knownDevices() const { return m_known; }

private:
    QStringList m_known;
};

#endif // KZ_DRIVE_TRACKER_H
