// The USB controller on the real Linux backend, pointed at a fake /dev (regular
// files for the disk and its generic node) and a fake sysfs tree: what a user
// without access rights sees, the lock a download and a reset hold, and the
// handles they leave. The platform
// layer's fault hook stands in for the kernel's refusals; where a chip must
// answer, its SG_IO seam hands each request to a simulated chip, answered as
// the kernel reports a USB disk's answers.

#include "kz_app_fixtures.h"
#include "kz_fake_sysfs.h"
#include "kz_linux_storage.h"
#include "kz_result.h"
#include "kz_signal_recorder.h"
#include "kz_sim_storage.h"
#include "kz_sim_usb_chip.h"
#include "kz_trace.h"
#include "kz_usbdevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDevice = QStringLiteral("E:ko48uboot1.00");
const ushort kChipKey = 0x1234;

// Writes a regular file standing for a whole disk; false when it cannot.
bool makeNode(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QByteArray(512, '\0')) == 512;
}

// A new file under the same name: another inode (made beside the old one,
// then renamed over it), as a new attachment's device node.
bool replaceNode(const QString &path)
{
    return makeNode(path + ".new")
        && ::rename(QFile::encodeName(path + ".new").constData(),
                    QFile::encodeName(path).constData())
        == 0;
}

// The process's descriptors open on the file (device and inode) of st.
int descriptorsOn(const struct stat &node)
{
    int count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    const int own = ::dirfd(dir);
    while (dirent *e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        struct stat st
        {
        };
        if (e->d_name[0] == '.' || fd == own || ::fstat(fd, &st) != 0)
            continue;
        if (st.st_dev == node.st_dev && st.st_ino == node.st_ino)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// The kernel's side of SG_IO for a simulated chip: each request goes to the
// chip's socket; a refused command comes back as CHECK CONDITION (ILLEGAL
// REQUEST) with no data, a chip that is gone as DID_NO_CONNECT. Runs in the
// controller's thread.
class ChipBehindSgIo
{
public:
    explicit ChipBehindSgIo(const QString &socket)
        : m_socket(socket)
    {
    }

    std::atomic<bool> unplugged {false};
    // The chip answers no reset command: the kernel reports each as timed
    // out once the request's time-out has passed.
    std::atomic<bool> silentReset {false};
    // Called with the command block before the chip sees it.
    std::function<void(const uchar *cdb)> onCommand;

    int answer(sg_io_hdr &io)
    {
        io.status = io.masked_status = 0;
        io.host_status = io.driver_status = 0;
        io.sb_len_wr = 0;
        io.resid = 0;
        if (onCommand)
            onCommand(io.cmdp);
        if (silentReset && io.cmdp[0] == 0xFC && io.cmdp[1] == 0x0C) {
            QThread::msleep(io.timeout);
            io.host_status = 0x03; // DID_TIME_OUT
            return 0;
        }
        int error = 0;
        if (!m_chip && !unplugged)
            m_chip.reset(kz_sim_storage::open(m_socket, error));
        if (unplugged || !m_chip) {
            io.host_status = 0x01; // DID_NO_CONNECT
            return 0;
        }
        kz_storage_handle::ScsiRequest r;
        r.cdbLength = io.cmd_len;
        memcpy(r.cdb, io.cmdp, io.cmd_len);
        r.direction = io.dxfer_direction == SG_DXFER_TO_DEV ? kz_storage_handle::DataOut
                                                            : kz_storage_handle::DataIn;
        r.buffer = static_cast<quint8 *>(io.dxferp);
        r.length = io.dxfer_len;
        r.timeoutSeconds = io.timeout / 1000;
        const int rc = m_chip->passThrough(r);
        if (rc == 0) {
            io.resid = int(r.resid);
        } else if (rc == 31) {
            io.status = 0x02;
            io.masked_status = 0x01;
            io.driver_status = 0x08; // DRIVER_SENSE
            static const uchar sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20};
            memcpy(io.sbp, sense, qMin<size_t>(sizeof(sense), io.mx_sb_len));
            io.sb_len_wr = uchar(qMin<size_t>(sizeof(sense), io.mx_sb_len));
            io.resid = int(io.dxfer_len);
        } else if (rc == 121) {
            io.host_status = 0x03; // DID_TIME_OUT
        } else {
            io.host_status = 0x01;
            m_chip.reset(); // the connection is gone (a reset detaches the chip)
        }
        return 0;
    }

private:
    QString m_socket;
    std::unique_ptr<kz_sim_storage> m_chip;
};

// A simulated ko48 in its boot ROM behind the fake disk /dev/sde and its
// generic node /dev/sg1, and the controller in a worker thread with the
// chip's file chosen.
struct LinuxChip
{
    QTemporaryDir tmp;
    QString simDir;
    QString node;
    struct stat nodeStat
    {
    };
    struct stat genericStat
    {
    };
    std::unique_ptr<kz_fake_sysfs> sys;
    std::unique_ptr<kz_sim_usb_chip> chip;
    std::unique_ptr<ChipBehindSgIo> bridge;
    QThread thread;
    KZ_usbDevice usb;
    kz_signal_recorder rec;
    std::atomic<int> openErrno {0}; // each open of a disk fails with it

    bool setUp()
    {
        char pattern[] = "/tmp/kzl.XXXXXX";
        simDir = QString::fromLocal8Bit(mkdtemp(pattern));
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        o.reattachDelayMs = 100;
        chip.reset(new kz_sim_usb_chip(simDir, 'E', o));
        bridge.reset(new ChipBehindSgIo(chip->socketPath()));
        node = tmp.path() + "/dev/sde";
        sys.reset(new kz_fake_sysfs(tmp.path() + "/sys"));
        const QString generic = tmp.path() + "/dev/sg1";
        if (!tmp.isValid() || !chip->start() || !QDir().mkpath(tmp.path() + "/dev")
            || !makeNode(node) || !makeNode(generic)
            || !sys->addUsbDisk("sde", 6, "ko48    \n", "uboot1.00       \n")
            || !sys->addGenericNode("sde", "sg1")
            || ::stat(QFile::encodeName(node).constData(), &nodeStat) != 0
            || ::stat(QFile::encodeName(generic).constData(), &genericStat) != 0)
            return false;
        kz_linux_storage::Seams seams;
        seams.devRoot = tmp.path() + "/dev";
        seams.sysfsRoot = sys->root();
        seams.acceptRegularFiles = true;
        ChipBehindSgIo *b = bridge.get();
        seams.sgIo = [b](int, sg_io_hdr &io) { return b->answer(io); };
        seams.fault = [this](kz_linux_storage::Call call, int) {
            return call == kz_linux_storage::Call::Open ? openErrno.load() : 0;
        };
        kz_linux_storage::setSeams(seams);

        usb.moveToThread(&thread);
        rec.attach(&usb);
        thread.start();
        usb.setChipType("ko48");
        usb.setLoader(kz_app_fixtures::builtinLoader("ko48loader.bin"));
        usb.setChipKey(kChipKey);
        usb.setDownloadFile(kz_app_fixtures::firstGenerationImage(5000));
        usb.deviceArrived(kDevice);
        return QTest::qWaitFor([&] { return !rec.online.isEmpty(); }, 20000)
            && rec.online == QList<bool> {true};
    }

    ~LinuxChip()
    {
        thread.quit();
        thread.wait();
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
        chip.reset();
        QDir(simDir).removeRecursively();
    }

    // Descriptors open on the disk or its generic node.
    int openDescriptors() const { return descriptorsOn(nodeStat) + descriptorsOn(genericStat); }
};

// The debug output of every thread, kept while an object of this lives.
class DebugOutput
{
public:
    DebugOutput()
    {
        QMutexLocker lock(&s_mutex);
        s_lines.clear();
        s_previous = qInstallMessageHandler(&DebugOutput::handle);
    }
    ~DebugOutput() { qInstallMessageHandler(s_previous); }
    static QString text()
    {
        QMutexLocker lock(&s_mutex);
        return s_lines.join(QLatin1Char('\n'));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            QMutexLocker lock(&s_mutex);
            s_lines.append(message);
        }
        if (s_previous)
            s_previous(type, context, message);
    }
    static QMutex s_mutex;
    static QStringList s_lines;
    static QtMessageHandler s_previous;
};

QMutex DebugOutput::s_mutex;
QStringList DebugOutput::s_lines;
QtMessageHandler DebugOutput::s_previous = nullptr;

// The trace log on, into a file of its own, while an object of this lives;
// make it before the controller's thread, so that the thread has ended when
// the log goes off.
class TraceLog
{
public:
    bool open() { return m_dir.isValid() && g_trace.openLogFile(path()) == 0; }
    QString text() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    ~TraceLog()
    {
        // The lines still queued are written first; a file that cannot be
        // made turns the log off.
        QCoreApplication::sendPostedEvents(&g_trace);
        g_trace.openLogFile(m_dir.filePath(QStringLiteral("off/trace.txt")));
    }

private:
    QString path() const { return m_dir.filePath(QStringLiteral("trace.txt")); }
    QTemporaryDir m_dir;
};

} // namespace

class tst_app_usb_linux : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qunsetenv("KZ_SIM_DIR"); }
    void cleanup() { kz_linux_storage::setSeams(kz_linux_storage::Seams()); }

    // Each access a download lacks has its own message, naming the node and
    // the README section.
    void refusedAccessIsNamed_data()
    {
        QTest::addColumn<QString>("refused"); // disk, generic (no access), missing, busy, command
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // %1 the disk, %2 its generic node
        QTest::newRow("no read access to the disk")
            << "disk" << 5
            << QStringLiteral(
                   "错误: 无权读取设备%1。请按README“Access to USB chips”为芯片安装udev"
                   "规则（TAG+=\"uaccess\"），执行udevadm control --reload后重新插拔设备。");
        QTest::newRow("no read-write access to the generic node")
            << "generic" << 19
            << QStringLiteral(
                   "错误: 无权读写设备%1的SCSI通用节点%2。请按README“Access to USB chips”为芯片"
                   "安装udev规则（TAG+=\"uaccess\"），执行udevadm control "
                   "--reload后重新插拔设备。");
        QTest::newRow("no generic node (sg not loaded)")
            << "missing" << 20
            << QStringLiteral("错误: 设备%1没有SCSI通用节点（sg驱动未加载）。请按README“Access to "
                              "USB chips”执行sudo modprobe sg后重新插拔设备。");
        QTest::newRow("generic node held by another program")
            << "busy" << 170 << QStringLiteral("错误: 设备%1正被其他程序使用，请稍后重试。");
        QTest::newRow("command refused on the generic node")
            << "command" << 5
            << QStringLiteral(
                   "错误: 系统拒绝了发往设备%1的厂商命令。请参阅README“Access to USB chips”。");
    }

    void refusedAccessIsNamed()
    {
        QFETCH(QString, refused);
        QFETCH(int, code);
        QFETCH(QString, message);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString disk = tmp.path() + "/dev/sde";
        const QString generic = tmp.path() + "/dev/sg3";
        QVERIFY(QDir().mkpath(tmp.path() + "/dev"));
        QVERIFY(makeNode(disk) && makeNode(generic));
        kz_fake_sysfs sys(tmp.path() + "/sys");
        QVERIFY(sys.addUsbDisk("sde", 6, "ko48    \n", "uboot1.00       \n"));
        if (refused != "missing")
            QVERIFY(sys.addGenericNode("sde", "sg3", "21:3"));

        const int other = ::open(QFile::encodeName(disk).constData(), O_RDONLY);
        QVERIFY(other >= 0);
        std::atomic<int> opens {0}, commands {0}, lockedDuringCommand {0};
        kz_linux_storage::Seams seams;
        seams.devRoot = tmp.path() + "/dev";
        seams.sysfsRoot = sys.root();
        seams.acceptRegularFiles = true;
        seams.fault = [&, refused](kz_linux_storage::Call call, int) {
            switch (call) {
            case kz_linux_storage::Call::Open:
                ++opens;
                return refused == "disk" ? EACCES : 0;
            case kz_linux_storage::Call::OpenGeneric:
                return refused == "generic" ? EACCES : refused == "busy" ? EBUSY : 0;
            case kz_linux_storage::Call::SgIo:
                break;
            }
            if (commands++ == 0) {
                // Another program's try while the download runs.
                const bool held = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                lockedDuringCommand = held ? 1 : 2;
            }
            return EPERM;
        };
        kz_linux_storage::setSeams(seams);

        QThread thread;
        KZ_usbDevice usb;
        kz_signal_recorder rec;
        usb.moveToThread(&thread);
        rec.attach(&usb);
        thread.start();
        usb.setChipType("ko48");
        usb.setLoader(kz_app_fixtures::builtinLoader("ko48loader.bin"));
        usb.setDownloadFile(kz_app_fixtures::firstGenerationImage(5000));

        // Accepted from sysfs, without opening the drive.
        usb.deviceArrived("E:ko48uboot1.00");
        QVERIFY(QTest::qWaitFor([&] { return !rec.online.isEmpty(); }, 20000));
        QCOMPARE(rec.online, QList<bool> {true});
        QCOMPARE(opens.load(), 0);

        const auto result = rec.download([&] { usb.startDownload(); }, 60000);
        QCOMPARE(result.first, code);
        QCOMPARE(result.second, message.arg(disk, generic));
        QCOMPARE(opens.load(), 1);
        if (refused != "command") {
            QCOMPARE(commands.load(), 0);
        } else {
            QVERIFY(commands.load() > 1); // the attempts of the first command
            QCOMPARE(lockedDuringCommand.load(), 1);
        }
        // The lock ends with the download, and nothing stays open.
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        struct stat genericStat
        {
        };
        QCOMPARE(::stat(QFile::encodeName(generic).constData(), &genericStat), 0);
        QCOMPARE(descriptorsOn(genericStat), 0);
        thread.quit();
        thread.wait();
    }

    void handlesLastOnlyWhileInUse()
    {
        LinuxChip h;
        QVERIFY(h.setUp());
        // The reset is sent while the disk is locked against everyone else.
        std::atomic<int> lockedAtReset {0};
        const QByteArray node = QFile::encodeName(h.node);
        h.bridge->onCommand = [&](const uchar *cdb) {
            if (cdb[0] != 0xFC || cdb[1] != 0x0C)
                return;
            const int other = ::open(node.constData(), O_RDONLY);
            const bool held = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(other);
            lockedAtReset = held ? 1 : 2;
        };

        const auto result = h.rec.download([&] { h.usb.startDownload(); });
        QCOMPARE(result.first, int(kz_result::Success));
        QCOMPARE(h.openDescriptors(), 0); // closed before the result is reported

        h.usb.resetChip();
        QTRY_COMPARE_WITH_TIMEOUT(h.chip->counters().resets, uint64_t(1), 20000);
        QCOMPARE(lockedAtReset.load(), 1);
        QTRY_COMPARE(h.openDescriptors(), 0);

        // A failed download leaves nothing open either.
        h.usb.setChipKey(kChipKey + 1);
        QVERIFY(h.chip->waitAttached(20000));
        const auto failed = h.rec.download([&] { h.usb.startDownload(); });
        QCOMPARE(failed.first, int(kz_result::KeyMismatch));
        QCOMPARE(h.openDescriptors(), 0);
    }

    void removedDiskIsLetGoOf()
    {
        LinuxChip h;
        QVERIFY(h.setUp());
        // The cable is pulled at the first sector erase: the node and the
        // sysfs entry go, and the open handle answers DID_NO_CONNECT.
        std::atomic<bool> pulled {false};
        const QString node = h.node;
        kz_fake_sysfs *sys = h.sys.get();
        ChipBehindSgIo *bridge = h.bridge.get();
        h.bridge->onCommand = [&, node, sys, bridge](const uchar *cdb) {
            if (pulled || cdb[0] != 0xFB || cdb[1] != 0x01)
                return;
            bridge->unplugged = true;
            QFile::remove(node);
            sys->removeDisk("sde");
            pulled = true;
        };
        h.usb.startDownload();
        QTRY_VERIFY_WITH_TIMEOUT(pulled.load(), 20000);
        h.usb.deviceRemoved(kDevice); // as the device-change notification reports it
        QTRY_COMPARE_WITH_TIMEOUT(h.openDescriptors(), 0, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(h.rec.online, (QList<bool> {true, false}), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(h.rec.finished.size(), 1, 20000);
        QCOMPARE(h.rec.finished.first().first, 1167);
        QCOMPARE(h.openDescriptors(), 0);
    }

    // A disk that another took the letter of, refused: its arrival came while
    // the old one was held and was dropped; the disk there is probed at once.
    void refusedDiskGivesWayToTheDiskThere()
    {
        LinuxChip h;
        QVERIFY(h.setUp());
        QVERIFY(replaceNode(h.node)); // another attachment; its removal goes unseen
        h.usb.deviceArrived(kDevice);
        std::atomic<int> commands {0};
        h.bridge->onCommand = [&](const uchar *) { ++commands; };

        const auto refused = h.rec.download([&] { h.usb.startDownload(); });
        QCOMPARE(refused,
                 qMakePair(int(kz_result::NoDevice),
                           QStringLiteral("错误: 没有设备在线，请先连接设备。")));
        QCOMPARE(commands.load(), 0);
        // Online again before the refusal was reported, with no arrival.
        QCOMPARE(h.rec.online, (QList<bool> {true, false, true}));
        QCOMPARE(h.usb.getDeviceText(), kDevice);
        QCOMPARE(h.openDescriptors(), 0);
        QCOMPARE(h.rec.download([&] { h.usb.startDownload(); }).first, int(kz_result::Success));
        QVERIFY(commands.load() > 0);
    }

    void silentChipGetsOneReset()
    {
        LinuxChip h;
        QVERIFY(h.setUp());
        h.usb.setCommandTimeoutSeconds(1);
        QCOMPARE(h.rec.download([&] { h.usb.startDownload(); }).first, int(kz_result::Success));
        std::atomic<int> resets {0};
        h.bridge->onCommand = [&](const uchar *cdb) {
            if (cdb[0] == 0xFC && cdb[1] == 0x0C)
                ++resets;
        };
        h.bridge->silentReset = true;

        h.usb.resetChip();
        // Twenty attempts would hold the worker for 20 time-outs.
        QVERIFY(h.rec.settle(&h.usb, 10000));
        QCOMPARE(resets.load(), 1);
        QCOMPARE(h.openDescriptors(), 0);
        const int other = ::open(QFile::encodeName(h.node).constData(), O_RDONLY);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }

    // A reset after a success that is not sent: nothing reaches the chip, and
    // the reason, naming the disk, is in the trace log and the debug output.
    void unsentResetLeavesItsReason_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("reason"); // %1: the disk
        QTest::newRow("no access") << "open"
                                   << "USB reset: not sent to %1: it does not open (error 5)";
        QTest::newRow("locked by another")
            << "lock"
            << "USB reset: not sent to %1: another program holds its lock (error 170)";
        QTest::newRow("another disk took the name")
            << "identity"
            << "USB reset: not sent to %1: another disk than the one written took its name";
        QTest::newRow("removed and another attached")
            << "reattached"
            << "USB reset: not sent to %1: the chip held now (E:ko48uboot1.00) is another "
               "attachment than the one written";
    }

    void unsentResetLeavesItsReason()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);
        TraceLog trace;
        QVERIFY(trace.open());
        DebugOutput output;
        LinuxChip h;
        QVERIFY(h.setUp());
        QCOMPARE(h.rec.download([&] { h.usb.startDownload(); }).first, int(kz_result::Success));

        int other = -1;
        if (fault == "open") {
            h.openErrno = EACCES;
        } else if (fault == "lock") {
            other = ::open(QFile::encodeName(h.node).constData(), O_RDONLY);
            QVERIFY(other >= 0);
            QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        } else {
            QVERIFY(replaceNode(h.node));
            if (fault == "reattached") {
                // Between the success and the reset, as the notification reports it.
                h.usb.deviceRemoved(kDevice);
                h.usb.deviceArrived(kDevice);
            }
        }
        h.usb.resetChip();
        QVERIFY(h.rec.settle(&h.usb));
        const QString line = reason.arg(h.node);
        QVERIFY2(DebugOutput::text().contains(line), qPrintable(DebugOutput::text()));
        QTRY_VERIFY2(trace.text().contains(line), qPrintable(line));
        QCOMPARE(h.chip->counters().resets, uint64_t(0));
        if (other >= 0)
            ::close(other);
        h.openErrno = 0;
        struct stat now
        {
        };
        QCOMPARE(::stat(QFile::encodeName(h.node).constData(), &now), 0);
        QCOMPARE(descriptorsOn(now), 0);

        // The chip on the letter stays, or is again, online and takes the
        // next download.
        const bool newDisk = fault == "identity" || fault == "reattached";
        QCOMPARE(h.rec.online, newDisk ? (QList<bool> {true, false, true}) : (QList<bool> {true}));
        QCOMPARE(h.rec.download([&] { h.usb.startDownload(); }).first, int(kz_result::Success));
    }
};

QTEST_GUILESS_MAIN(tst_app_usb_linux)
#include "tst_app_usb_linux.moc"
