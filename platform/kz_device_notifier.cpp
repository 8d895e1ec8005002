#include "kz_device_notifier.h"

#include "kz_attachment.h"
#include "kz_linux_storage.h"
#include "kz_log.h"
#include "kz_platform.h"
#include "kz_trace.h"

#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QMap>
#include <QPair>
#include <QSocketNotifier>
#include <QTimer>

#include <libudev.h>
#include <sys/stat.h>

// A listening backend. Reports go through the notifier's signals; a slot that
// switches the notifier off (or on again) from inside a report stops the rest
// of that report, and the stopped backend is deleted from the event loop.
class kz_device_notifier::Backend : public QObject
{
public:
    explicit Backend(kz_device_notifier *q)
        : QObject(q)
        , m_q(q)
    {
    }

    void stop() { m_stopped = true; }

protected:
    // Emits the reports in this order; false when the backend was stopped meanwhile.
    bool report(quint32 removed, quint32 arrived, bool treeChanged)
    {
        if (removed && !m_stopped)
            emit m_q->volumeRemoval(removed);
        if (arrived && !m_stopped)
            emit m_q->volumeArrival(arrived);
        if (treeChanged && !m_stopped)
            emit m_q->deviceTreeChanged();
        return !m_stopped;
    }

    kz_device_notifier *m_q;
    bool m_stopped = false;
};

// Real backend: the udev monitor on a socket notifier.
class kz_device_notifier::UdevBackend : public kz_device_notifier::Backend
{
public:
    explicit UdevBackend(kz_device_notifier *q)
        : Backend(q)
    {
        m_udev = udev_new();
        if (!m_udev) {
            m_failure = QStringLiteral("no udev context");
            return;
        }
        // Without a running udevd the "udev" source is silent.
        udev_queue *queue = udev_queue_new(m_udev);
        const bool active = queue && udev_queue_get_udev_is_active(queue) == 1;
        if (queue)
            udev_queue_unref(queue);
        if (!active) {
            m_failure = QStringLiteral("udevd is not running");
            return;
        }
        m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (!m_monitor) {
            m_failure = QStringLiteral("the udev monitor is not available");
            return;
        }
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "block", "disk");
        udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr);
        if (udev_monitor_enable_receiving(m_monitor) < 0) {
            m_failure = QStringLiteral("the udev monitor does not receive");
            return;
        }
        m_notifier
            = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { receive(); });
    }

    // Empty when the monitor listens, else why it does not.
    QString failure() const { return m_failure; }

    ~UdevBackend() override
    {
        delete m_notifier;
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        if (m_udev)
            udev_unref(m_udev);
    }

private:
    void receive()
    {
        // Always take the event off the socket: a level-triggered notifier
        // would otherwise fire again at once while the backend waits for its
        // deferred deletion.
        udev_device *dev = udev_monitor_receive_device(m_monitor);
        if (!dev)
            return;
        if (m_stopped) {
            udev_device_unref(dev);
            return;
        }
        const QByteArray action = udev_device_get_action(dev);
        const QByteArray subsystem = udev_device_get_subsystem(dev);
        const QByteArray sysname = udev_device_get_sysname(dev);
        const QByteArray devpath = udev_device_get_devpath(dev);
        udev_device_unref(dev);

        const bool added = action == "add";
        const bool removed = action == "remove";
        if (!added && !removed)
            return; // media changes and other events
        if (subsystem == "tty") {
            report(0, 0, true);
            return;
        }
        // Whole disks sd<x> under a USB device only; partitions are filtered out.
        if (subsystem != "block" || sysname.size() != 3 || !sysname.startsWith("sd")
            || sysname[2] < 'a' || sysname[2] > 'z' || !devpath.contains("/usb"))
            return;
        const quint32 bit = 1u << (sysname[2] - 'a');
        report(removed ? bit : 0, added ? bit : 0, false);
    }

    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    QString m_failure;
};

// Real backend without udev: USB whole disks in /sys/block and the entries of
// /sys/class/tty, compared with the last look at every poll.
class kz_device_notifier::PollBackend : public kz_device_notifier::Backend
{
public:
    PollBackend(kz_device_notifier *q, int intervalMs)
        : Backend(q)
        , m_root(kz_linux_storage::seams().sysfsRoot)
        , m_devRoot(kz_linux_storage::seams().devRoot)
    {
        m_poll.setInterval(intervalMs);
        connect(&m_poll, &QTimer::timeout, this, [this] { scan(true); });
        scan(false);
        m_poll.start();
    }

private:
    // Letter index -> the disk's attachment. A chip that re-attaches once
    // nothing holds the old disk gets its name, device number and SCSI host
    // back, so the very same sysfs path: only the diskseq, else the device
    // node's inode tells (kz_attachment::sameAttachment).
    QMap<int, kz_attachment> disks() const
    {
        QMap<int, kz_attachment> found;
        const QStringList names
            = QDir(m_root + QStringLiteral("/block")).entryList(QDir::AllEntries | QDir::System);
        for (const QString &name : names) {
            const QChar letter = kz_linux_storage::letterForDevice(name);
            if (letter.isNull())
                continue; // partitions, sdaa..., other kinds of disk
            bool usb = false;
            const QString device = kz_linux_storage::sysfsDevice(m_root, name, &usb);
            if (usb)
                found.insert(letter.unicode() - 'A',
                             kz_attachment::ofDisk(m_root, m_devRoot, name, device));
        }
        return found;
    }

    void scan(bool reportChanges)
    {
        if (m_stopped)
            return;
        const QMap<int, kz_attachment> now = disks();
        const QStringList ttys
            = QDir(m_root + QStringLiteral("/class/tty"))
                  .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        quint32 removed = 0, arrived = 0;
        for (auto it = m_disks.cbegin(); it != m_disks.cend(); ++it)
            if (!now.value(it.key()).sameAttachment(it.value()))
                removed |= 1u << it.key();
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (!m_disks.value(it.key()).sameAttachment(it.value()))
                arrived |= 1u << it.key();
        const bool treeChanged = ttys != m_ttys;
        m_disks = now;
        m_ttys = ttys;
        if (reportChanges)
            report(removed, arrived, treeChanged);
    }

    QString m_root;
    QString m_devRoot;
    QTimer m_poll;
    QMap<int, kz_attachment> m_disks;
    QStringList m_ttys;
};

// Simulated backend: the usb/ and tty/ directories of the simulation.
class kz_device_notifier::SimBackend : public kz_device_notifier::Backend
{
public:
    SimBackend(kz_device_notifier *q, int coalesceMs)
        : Backend(q)
        , m_root(kz_platform::simulationDir())
        , m_usbDir(kz_platform::simulatedUsbDir())
        , m_ttyDir(kz_platform::simulatedTtyDir())
    {
        m_coalesce.setSingleShot(true);
        m_coalesce.setInterval(coalesceMs);
        connect(&m_coalesce, &QTimer::timeout, this, [this] { scan(true); });
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            if (!m_coalesce.isActive())
                m_coalesce.start();
        });
        // Safety net for directories that appear later or a watcher that is short
        // of inotify resources.
        m_poll.setInterval(500);
        connect(&m_poll, &QTimer::timeout, this, [this] { scan(true); });
        scan(false);
        m_poll.start();
    }

private:
    // Name -> the entry's attachment and, for a link, its target. A socket or
    // link made anew under the same name may get the inode of the one it
    // replaces, but not its change time.
    using Snapshot = QMap<QString, QPair<kz_attachment, QString>>;

    static bool same(const QPair<kz_attachment, QString> &a, const QPair<kz_attachment, QString> &b)
    {
        return a.first.sameAttachment(b.first) && a.second == b.second;
    }

    static bool same(const Snapshot &a, const Snapshot &b)
    {
        if (a.size() != b.size())
            return false;
        for (auto it = a.cbegin(); it != a.cend(); ++it)
            if (!b.contains(it.key()) || !same(b.value(it.key()), it.value()))
                return false;
        return true;
    }

    static Snapshot read(const QString &dir, bool sockets)
    {
        Snapshot snap;
        const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                                      | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (sockets
                && (name.size() != 1 || name[0] < QLatin1Char('A') || name[0] > QLatin1Char('Z')))
                continue;
            const QString path = dir + QLatin1Char('/') + name;
            struct stat st
            {
            };
            if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
                continue;
            if (sockets && !S_ISSOCK(st.st_mode))
                continue;
            snap.insert(name,
                        qMakePair(kz_attachment::fromSimulatedStat(st, path),
                                  sockets ? QString() : QFile::symLinkTarget(path)));
        }
        return snap;
    }

    void watch(const QString &dir)
    {
        if (!m_watcher.directories().contains(dir) && QFileInfo(dir).isDir())
            m_watcher.addPath(dir);
    }

    void scan(bool reportChanges)
    {
        if (m_stopped)
            return;
        watch(m_root);
        watch(m_usbDir);
        watch(m_ttyDir);
        const Snapshot usb = read(m_usbDir, true);
        const Snapshot tty = read(m_ttyDir, false);
        quint32 removed = 0, arrived = 0;
        for (auto it = m_usb.cbegin(); it != m_usb.cend(); ++it)
            if (!same(usb.value(it.key()), it.value()))
                removed |= 1u << (it.key()[0].unicode() - 'A');
        for (auto it = usb.cbegin(); it != usb.cend(); ++it)
            if (!same(m_usb.value(it.key()), it.value()))
                arrived |= 1u << (it.key()[0].unicode() - 'A');
        const bool treeChanged = !same(tty, m_tty);
        m_usb = usb;
        m_tty = tty;
        if (reportChanges)
            report(removed, arrived, treeChanged);
    }

    QString m_root, m_usbDir, m_ttyDir;
    QFileSystemWatcher m_watcher;
    QTimer m_coalesce;
    QTimer m_poll;
    Snapshot m_usb, m_tty;
};

kz_device_notifier::kz_device_notifier(QObject *parent)
    : QObject(parent)
{
}

kz_device_notifier::~kz_device_notifier() = default; // the backend is a child

bool kz_device_notifier::isEnabled() const
{
    return m_backend != nullptr;
}

void kz_device_notifier::setCoalesceIntervalMs(int ms)
{
    m_coalesceMs = qMax(0, ms);
}

void kz_device_notifier::setEnabled(bool bEnabled)
{
    if (bEnabled == isEnabled())
        return;
    if (bEnabled) {
        QString why;
        if (kz_platform::isSimulated()) {
            m_backend = new SimBackend(this, m_coalesceMs);
            m_source = QStringLiteral("simulation");
        } else {
            if (m_udevAllowed) {
                auto *udev = new UdevBackend(this);
                why = udev->failure();
                if (why.isEmpty()) {
                    m_backend = udev;
                    m_source = QStringLiteral("udev");
                } else {
                    delete udev;
                }
            } else {
                why = QStringLiteral("the udev monitor is not to be used");
            }
            if (!m_backend) {
                m_backend = new PollBackend(this, m_pollMs);
                m_source = QStringLiteral("sysfs poll");
            }
        }
        const QString text = why.isEmpty()
            ? QStringLiteral("kz_device_notifier: device changes from the %1 source").arg(m_source)
            : QStringLiteral("kz_device_notifier: %1; device changes from a poll of %2/block "
                             "every %3 ms")
                  .arg(why, kz_linux_storage::seams().sysfsRoot)
                  .arg(m_pollMs);
        qCInfo(kzPlatform).noquote() << text;
        if (g_trace.isTraceEnabled())
            g_trace.traceText(text);
    } else {
        m_backend->stop();
        m_backend->deleteLater();
        m_backend = nullptr;
        m_source.clear();
    }
}

void kz_device_notifier::setUdevMonitorAllowed(bool allowed)
{
    m_udevAllowed = allowed;
}

void kz_device_notifier::setPollIntervalMs(int ms)
{
    m_pollMs = qMax(1, ms);
}

QString kz_device_notifier::source() const
{
    return m_source;
}

QString kz_device_notifier::lettersFromMask(quint32 u32Mask)
{
    QString letters;
    for (int i = 0; i < 26; ++i)
        if (u32Mask & (1u << i))
            letters.append(QLatin1Char(char('A' + i)));
    return letters;
}
