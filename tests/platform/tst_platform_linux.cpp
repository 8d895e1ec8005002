/*
 * Tests the Linux storage, directory, serial-port, signal, capability and desktop helpers against
 * a fake device tree and real kernel objects. The shared temporary directory holds a fake /dev of
 * plain files and a fake sysfs tree. useFakeSystem points the kz_linux_storage seams at them, and
 * each test that changes the seams sets a default Seams() again before it ends, so later tests
 * start clean. The anonymous-namespace helpers check results through the kernel rather than the
 * code under test: a thread with capabilities dropped, lstat on created directories, and
 * /proc/self/fd for descriptors the process still holds.
 */
#include "kz_capabilities.h"
#include "kz_desktop.h"
#include "kz_fake_sysfs.h"
#include "kz_file_size_limit.h"
#include "kz_linux_storage.h"
#include "kz_private_dir.h"
#include "kz_quit_signals.h"
#include "kz_serial_ports.h"
#include "kz_storage.h"

#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/capability.h>
#include <pty.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// Runs work on a thread of its own without effective capabilities, so that
// root meets file modes as any other user does (the thread ends with them).
QString withoutCapabilities(const std::function<QString()> &work)
{
    QString result;
    // The lambda captures result by reference; join() below finishes the thread before result is
    // read, so its write is seen.
    std::thread thread([&] {
        // Version 3 of the capability interface splits the 64 capability bits over two 32-bit data
        // structures, hence the array of two.
        __user_cap_header_struct header {};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        __user_cap_data_struct sets[2] = {};
        if (::syscall(SYS_capget, &header, sets) != 0) {
            result = QStringLiteral("capget failed");
            return;
        }
        // Only the effective sets are cleared. The raw capset syscall changes the calling thread
        // alone, so the test's other threads keep their capabilities.
        sets[0].effective = sets[1].effective = 0;
        if (::syscall(SYS_capset, &header, sets) != 0) {
            result = QStringLiteral("capset failed");
            return;
        }
        // work runs on this same thread, so its file operations are checked against mode bits and
        // ownership only.
        result = work();
    });
    thread.join();
    return result;
}

// Empty when path is a directory of the user's, mode 0700, in which a file
// can be made, and remove() leaves nothing there; else what is wrong.
QString privateAndUsable(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("no directory made");
    // cleanPath removes the trailing '/' that create and createUnique paths carry, so lstat names
    // the directory itself.
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    struct stat st
    {
    };
    // lstat does not follow a link, so a symlink at the name fails S_ISDIR. The 07777 mask keeps
    // the setuid, setgid and sticky bits, so any of those fails the 0700 test too.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 07777) != 0700)
        return QStringLiteral("%1: mode %2").arg(path).arg(st.st_mode & 07777, 0, 8);
    // O_EXCL makes the open fail if "file" already exists, so success means this call created it.
    const int fd
        = ::open((native + "/file").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("%1: no file can be made in it: %2").arg(path, strerror(errno));
    ::close(fd);
    // remove must take the directory with the file just made in it; lstat still succeeding means
    // something was left.
    if (!kz_private_dir::remove(path) || ::lstat(native.constData(), &st) == 0)
        return QStringLiteral("%1: left behind").arg(path);
    return QString();
}

// The access modes (O_RDONLY, O_RDWR, ...) of this process's descriptors
// open on the file at path, as it stands now.
QList<int> accessModesOn(const QString &path)
{
    QList<int> modes;
    struct stat node
    {
    };
    // stat follows links, so a path that is a symlink is matched by the device and inode of its
    // target.
    if (::stat(QFile::encodeName(path).constData(), &node) != 0)
        return modes;
    // /proc/self/fd holds one entry per descriptor open in this process, named by its number.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return modes;
    while (dirent *e = ::readdir(dir)) {
        // atoi gives 0 for "." and "..", which is why names starting with '.' are skipped below.
        const int fd = std::atoi(e->d_name);
        struct stat st
        {
        };
        // The descriptor opendir itself holds appears in the listing and is skipped.
        if (e->d_name[0] == '.' || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0)
            continue;
        if (st.st_dev == node.st_dev && st.st_ino == node.st_ino)
            modes << (::fcntl(fd, F_GETFL) & O_ACCMODE);
    }
    ::closedir(dir);
    return modes;
}
} // namespace

// Each private slot is one test case, run by QTest in the order declared. State shared between
// cases lives in the m_tmp tree and in the process-wide seams.
class tst_platform_linux : public QObject
{
    Q_OBJECT

private:
    // QTemporaryDir replaces the XXXXXX with unique characters. This one directory holds dev/,
    // sys/ and fakesys/ for every test that uses it.
    QTemporaryDir m_tmp {QDir::tempPath() + QStringLiteral("/kzpl-XXXXXX")};

    static bool writeFile(const QString &path, const QByteArray &data)
    {
        // mkpath makes any missing parent directories. The result is true only when the file
        // opened and every byte was written.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    }

    // A regular file standing for /dev/<name> under the fake device root.
    QString fakeDisk(const QString &name)
    {
        // 512 zero bytes give the fake disk a size; the backend takes it only because
        // acceptRegularFiles is set.
        const QString path = m_tmp.path() + "/dev/" + name;
        return writeFile(path, QByteArray(512, '\0')) ? path : QString();
    }

    // The real backend pointed at the fake /dev and /sys of this test.
    void useFakeSystem(std::function<int(kz_linux_storage::Call, int)> fault = nullptr)
    {
        // acceptRegularFiles lets plain files stand for device nodes. fault, when set, is asked on
        // each backend call and returns an errno to inject, or 0 for none. These seams stay in
        // force until a default Seams() is set.
        kz_linux_storage::Seams seams;
        seams.devRoot = m_tmp.path() + "/dev";
        seams.sysfsRoot = m_tmp.path() + "/fakesys";
        seams.acceptRegularFiles = true;
        seams.fault = std::move(fault);
        kz_linux_storage::setSeams(seams);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // KZ_SIM_DIR steers the serial-port listing, so a value inherited from the environment is
        // cleared before any test runs.
        qunsetenv("KZ_SIM_DIR");
    }

    // Rows with a letter cover the two long-path prefixes, a lower-case letter raised to upper
    // case, a trailing backslash, and /dev/sd<letter> with or without the /dev/ part. Partitions,
    // two-letter disk names, other disk kinds, two letters, a digit and the empty string give no
    // letter.
    void lettersAndDevices_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("letter");
        // In C++ source "\\\\?\\e:" is the text \\?\e:.
        QTest::newRow("\\\\?\\e:") << "\\\\?\\e:"
                                   << "E";
        QTest::newRow("\\\\.\\A:") << "\\\\.\\A:"
                                   << "A";
        QTest::newRow("Z:") << "Z:"
                            << "Z";
        QTest::newRow("C:\\") << "C:\\"
                              << "C";
        QTest::newRow("/dev/sdb") << "/dev/sdb"
                                  << "B";
        QTest::newRow("sdz") << "sdz"
                             << "Z";
        QTest::newRow("partition") << "/dev/sdb1"
                                   << "";
        QTest::newRow("27th disk") << "/dev/sdaa"
                                   << "";
        QTest::newRow("other disk kind") << "/dev/hda"
                                         << "";
        QTest::newRow("two letters") << "EE:"
                                     << "";
        QTest::newRow("digit") << "1:"
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void lettersAndDevices()
    {
        QFETCH(QString, path);
        QFETCH(QString, letter);
        // A null QChar means no letter; it is compared as an empty string so rows can write "".
        const QChar c = kz_storage::letterFromPath(path);
        QCOMPARE(c.isNull() ? QString() : QString(c), letter);
        if (!letter.isEmpty()) {
            // Each letter must also map to /dev/sd plus its lower case and back again. For
            // example, B gives /dev/sdb, which gives B.
            const QString dev = kz_linux_storage::devicePathForLetter(c);
            QCOMPARE(dev, "/dev/sd" + letter.toLower());
            QCOMPARE(kz_linux_storage::letterForDevice(dev), c);
        }
    }

    void nonLettersHaveNoDevice()
    {
        // The lower-case letter is accepted and gives the same device as the upper-case one.
        QCOMPARE(kz_linux_storage::devicePathForLetter(QLatin1Char('b')),
                 QStringLiteral("/dev/sdb"));
        // '@' comes just before 'A' in ASCII and '[' just after 'Z', so these probe the two ends
        // of the range; the third is a non-ASCII character.
        QVERIFY(kz_linux_storage::devicePathForLetter(QLatin1Char('@')).isEmpty());
        QVERIFY(kz_linux_storage::devicePathForLetter(QChar(0x00C4)).isEmpty());
        // queryDosDevice gives an empty result for a non-letter and records ErrorInvalidParameter
        // for lastError.
        QVERIFY(kz_storage::queryDosDevice(QLatin1Char('[')).isEmpty());
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorInvalidParameter));
    }

    void sysfsDescriptor()
    {
        // "sys" is kept apart from the "fakesys" tree that useFakeSystem points at, so this test's
        // disks don't show through the seams.
        const QString root = m_tmp.path() + "/sys";
        kz_fake_sysfs sys(root);
        // addDisk takes the disk name, its SCSI device path, its USB device path (empty for none),
        // the vendor file and the model file. Both files end in a newline, as sysfs writes them.
        QVERIFY(sys.addDisk(
            "sdb", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0",
            "devices/pci0000:00/0000:00:14.0/usb1/1-2", "zy66    \n", "uboot1.00       \n"));
        QVERIFY(sys.addDisk("sda", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                            QString(), "ATA     \n", "Some Disk 1TB\n"));
        QVERIFY(sys.addDisk(
            "sdc", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host7/target7:0:0/7:0:0:0",
            "devices/pci0000:00/0000:00:14.0/usb2/2-1", QByteArray(),
            "a model name longer than sixteen\n"));

        kz_storage_handle::Descriptor d;
        // 0 means success; d is filled in place and reused for each disk below.
        QCOMPARE(kz_linux_storage::readSysfsDescriptor(root, "sdb", d), 0);
        QCOMPARE(d.busType, quint8(kz_storage_handle::BusTypeUsb));
        // The vendor id is stored as 8 characters and a NUL (9 bytes), and the product id follows
        // at +9 as 16 characters and a NUL. The trailing newline is not kept.
        QCOMPARE(d.data.mid(int(d.vendorIdOffset), 9), QByteArray("zy66    \0", 9));
        QCOMPARE(d.data.mid(int(d.vendorIdOffset) + 9, 17), QByteArray("uboot1.00       \0", 17));

        QCOMPARE(kz_linux_storage::readSysfsDescriptor(root, "sda", d), 0);
        QVERIFY(d.busType != kz_storage_handle::BusTypeUsb);
        // "Some Disk 1TB" has 13 characters and is padded with 3 spaces up to 16.
        QCOMPARE(d.data.mid(int(d.vendorIdOffset) + 9, 17), QByteArray("Some Disk 1TB   \0", 17));

        // Missing vendor file: blank vendor; an overlong model is cut to 16.
        QCOMPARE(kz_linux_storage::readSysfsDescriptor(root, "sdc", d), 0);
        QCOMPARE(d.busType, quint8(kz_storage_handle::BusTypeUsb));
        // The missing vendor file becomes 8 spaces.
        QCOMPARE(d.data.mid(int(d.vendorIdOffset), 9), QByteArray("        \0", 9));
        // Cutting at 16 leaves "a model name lon": "a", space, "model", space, "name", space,
        // "lon" count 1+1+5+1+4+1+3 = 16.
        QCOMPARE(d.data.mid(int(d.vendorIdOffset) + 9, 17), QByteArray("a model name lon\0", 17));

        // A disk with no sysfs entry gives ErrorFileNotFound rather than an empty descriptor.
        QCOMPARE(kz_linux_storage::readSysfsDescriptor(root, "sdd", d),
                 int(kz_storage::ErrorFileNotFound));
    }

    void usbPortOfDisk()
    {
        // A chip behind a hub's port 3, one on root port 4 of bus 2, a disk
        // on no USB bus, and one whose sysfs entry is gone.
        const QString root = m_tmp.path() + "/fakesys";
        // Removing the tree first drops disks that earlier tests left under fakesys, so only the
        // four below exist.
        QDir(root).removeRecursively();
        kz_fake_sysfs sys(root);
        const QString hub = "devices/pci0000:00/0000:00:14.0/usb1/1-1";
        QVERIFY(sys.addDisk("sdc", hub + "/1-1.3/1-1.3:1.0/host6/target6:0:0/6:0:0:0",
                            hub + "/1-1.3", "zy66    \n", "uboot1.00       \n"));
        // The hub, its interface and the chip's interface are on the usb bus too.
        for (const QString &dir : {hub, hub + "/1-1:1.0", hub + "/1-1.3/1-1.3:1.0"})
            QVERIFY(QDir().mkpath(root + "/" + dir)
                    && QFile::link(root + "/bus/usb", root + "/" + dir + "/subsystem"));
        QVERIFY(sys.addDisk(
            "sdd", "devices/pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host7/target7:0:0/7:0:0:0",
            "devices/pci0000:00/0000:00:14.0/usb2/2-4", "ko48    \n", "uboot1.00       \n"));
        QVERIFY(sys.addDisk("sda", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                            QString(), "ATA     \n", "Some Disk 1TB\n"));
        QVERIFY(sys.addDisk(
            "sdb", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host8/target8:0:0/8:0:0:0",
            "devices/pci0000:00/0000:00:14.0/usb1/1-2", "ko25    \n", "uboot1.00       \n"));
        // sdb is added and then removed, so its sysfs entry is gone when queried.
        QVERIFY(sys.removeDisk("sdb"));

        QCOMPARE(kz_linux_storage::usbPortOf(root, "sdc"), QStringLiteral("1-1.3"));
        QCOMPARE(kz_linux_storage::usbPortOf(root, "sdd"), QStringLiteral("2-4"));
        QCOMPARE(kz_linux_storage::usbPortOf(root, "sda"), QString());
        QCOMPARE(kz_linux_storage::usbPortOf(root, "sdb"), QString());
        // sdz was never added.
        QCOMPARE(kz_linux_storage::usbPortOf(root, "sdz"), QString());

        // kz_storage::usbPort goes through the seams, so letters resolve to /dev/sd<letter> in the
        // fakesys tree. A lower-case letter works, and '[' is not a letter.
        useFakeSystem();
        QCOMPARE(kz_storage::usbPort('C'), QStringLiteral("1-1.3"));
        QCOMPARE(kz_storage::usbPort('d'), QStringLiteral("2-4"));
        QCOMPARE(kz_storage::usbPort('A'), QString());
        QCOMPARE(kz_storage::usbPort('['), QString());
        // Setting default seams again keeps later tests off this tree.
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
        QDir(root).removeRecursively();
    }

    void sgIoErrors_data()
    {
        // Each row gives the errno of the ioctl, the host and driver status words, and the error
        // code expected back.
        QTest::addColumn<int>("ioctlErrno");
        QTest::addColumn<int>("host");
        QTest::addColumn<int>("driver");
        QTest::addColumn<int>("error");
        // A non-zero ioctl errno decides the code alone. With errno 0, a non-zero host or driver
        // status decides it, and driver 0x08 alone is mapped to 0. Time-outs from the host, the
        // driver and the ioctl all give 121; EPERM and EACCES both give 5; no connect and ENODEV
        // both give 1167.
        QTest::newRow("done") << 0 << 0 << 0 << 0;
        QTest::newRow("check condition with sense") << 0 << 0 << 0x08 << 0;
        QTest::newRow("host time-out") << 0 << 0x03 << 0 << 121;
        QTest::newRow("driver time-out") << 0 << 0 << 0x06 << 121;
        QTest::newRow("host no connect") << 0 << 0x01 << 0 << 1167;
        QTest::newRow("host error") << 0 << 0x07 << 0 << 31;
        QTest::newRow("driver error") << 0 << 0 << 0x04 << 31;
        QTest::newRow("ioctl time-out") << ETIMEDOUT << 0 << 0 << 121;
        QTest::newRow("not permitted") << EPERM << 0 << 0 << 5;
        QTest::newRow("no access") << EACCES << 0 << 0 << 5;
        QTest::newRow("device gone") << ENODEV << 0 << 0 << 1167;
        QTest::newRow("no medium") << ENOMEDIUM << 0 << 0 << 21;
        QTest::newRow("bad argument") << EINVAL << 0 << 0 << 87;
        QTest::newRow("i/o error") << EIO << 0 << 0 << 1117;
    }

    void sgIoErrors()
    {
        QFETCH(int, ioctlErrno);
        QFETCH(int, host);
        QFETCH(int, driver);
        QFETCH(int, error);
        QCOMPARE(kz_linux_storage::errorFromSgIo(ioctlErrno, host, driver), error);
    }

    void openRefusesWhatIsNoDisk()
    {
        int error = 0;
        // /dev/null exists but is no disk, and it is refused with the same ErrorFileNotFound as a
        // path that is absent. open reports through its out parameter, while createFile reports
        // through lastError.
        QVERIFY(kz_linux_storage::open("/dev/null", error) == nullptr);
        QCOMPARE(error, int(kz_storage::ErrorFileNotFound));
        QVERIFY(kz_linux_storage::open(m_tmp.path() + "/absent", error) == nullptr);
        QCOMPARE(error, int(kz_storage::ErrorFileNotFound));
        QVERIFY(kz_storage::createFile("/dev/null") == nullptr);
        QCOMPARE(kz_storage::lastError(), int(kz_storage::ErrorFileNotFound));
    }

    // A chip's disk is opened read-only and its generic node read-write; the
    // lock is on the disk, the commands go to the generic node.
    void openTwoNodesAndLockTheDisk()
    {
        kz_fake_sysfs sys(m_tmp.path() + "/fakesys");
        // The disk and its generic node sg4 are listed in sysfs, with "21:4" as the device number
        // recorded for the node.
        QVERIFY(sys.addUsbDisk("sde", 5, "ko48    \n", "uboot1.00       \n"));
        QVERIFY(sys.addGenericNode("sde", "sg4", "21:4"));
        // Both nodes are plain files under the fake /dev; useFakeSystem below lets them pass as
        // devices.
        const QString disk = fakeDisk("sde");
        const QString generic = fakeDisk("sg4");
        QVERIFY(!disk.isEmpty() && !generic.isEmpty());
        useFakeSystem();
        int commandFd = -1;
        int interfaceId = 0;
        // The current seams are copied and extended, so the fake roots set just above stay in
        // force alongside the sgIo stub.
        kz_linux_storage::Seams seams = kz_linux_storage::seams();
        // The stub takes the place of the SG_IO ioctl. It records which descriptor and interface
        // id it got, and reports clean statuses with no residue, so passThrough should give 0.
        seams.sgIo = [&](int fd, sg_io_hdr &io) {
            commandFd = fd;
            interfaceId = io.interface_id;
            io.status = io.host_status = io.driver_status = 0;
            io.resid = 0;
            return 0;
        };
        kz_linux_storage::setSeams(seams);

        // "\\\\?\\E:" is the text \\?\E:, letter E, so the disk is /dev/sde.
        std::unique_ptr<kz_storage_handle> handle = kz_storage::createFile("\\\\?\\E:");
        QVERIFY(handle);
        // Exactly one descriptor is open on each node, and the access modes differ.
        QCOMPARE(accessModesOn(disk), QList<int> {O_RDONLY});
        QCOMPARE(accessModesOn(generic), QList<int> {O_RDWR});
        QCOMPARE(static_cast<kz_linux_storage *>(handle.get())->genericNodePath(), generic);
        QCOMPARE(kz_storage::genericNodeName("E:"), generic);
        quint8 reply[16] = {};
        kz_storage_handle::ScsiRequest request;
        // Any command byte does here: the stub ignores the CDB.
        request.cdb[0] = 0xFB;
        request.buffer = reply;
        request.length = sizeof(reply);
        QCOMPARE(handle->passThrough(request), 0);
        struct stat onCommand
        {
        }, genericNode {};
        // The descriptor the command went to has the generic node's inode, so commands go there
        // and not to the disk.
        QCOMPARE(::fstat(commandFd, &onCommand), 0);
        QCOMPARE(::stat(QFile::encodeName(generic).constData(), &genericNode), 0);
        QCOMPARE(onCommand.st_ino, genericNode.st_ino);
        // SG_IO requires an interface_id of 'S'.
        QCOMPARE(interfaceId, int('S'));

        // A second, independent open of the disk. flock locks belong to the open file description,
        // so this descriptor competes with the handle's lock.
        const int other = ::open(QFile::encodeName(disk).constData(), O_RDONLY);
        QVERIFY(other >= 0);
        QCOMPARE(handle->lock(), 0);
        // The handle holds an exclusive lock, so both an exclusive and a shared request from the
        // other descriptor fail at once.
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
        QCOMPARE(::flock(other, LOCK_SH | LOCK_NB), -1);
        handle->unlock();
        // After unlock, the other descriptor takes the exclusive lock, which the handle's next
        // lock call must then wait on.
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        // Held by another: busy after the short wait.
        QCOMPARE(handle->lock(), int(kz_storage::ErrorBusy));
        ::flock(other, LOCK_UN);
        QCOMPARE(handle->lock(), 0);
        handle.reset(); // closing ends the lock, and closes both nodes
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        // Closing the handle left no descriptor open on either node.
        QVERIFY(accessModesOn(disk).isEmpty());
        QVERIFY(accessModesOn(generic).isEmpty());
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
    }

    // Which disks get their generic node opened, and what a missing or
    // refused node gives. Only a chip on USB has its node opened at all.
    void genericNode_data()
    {
        QTest::addColumn<QByteArray>("vendor");
        QTest::addColumn<QByteArray>("model");
        QTest::addColumn<bool>("usb");
        // Rows with an empty listed column add no sg entry in sysfs.
        QTest::addColumn<QString>("listed"); // "dev" of the node in sysfs; empty: none listed
        // "file" is a plain file; "denied" and "busy" are plain files whose open is refused by the
        // fault seam with EACCES or EBUSY; "absent" makes nothing; a /dev path makes a symlink to
        // that device.
        QTest::addColumn<QString>("node"); // file, absent, denied, or a device it links to
        QTest::addColumn<int>("error");
        const QByteArray boot = "uboot1.00       \n";
        // A chip vendor with either its boot-ROM or its loader model is accepted and opens the
        // node.
        QTest::newRow("chip in its boot ROM") << QByteArray("ko48    \n") << boot << true << "21:1"
                                              << "file" << 0;
        QTest::newRow("chip in its loader")
            << QByteArray("zy66    \n") << QByteArray("loader1.00      \n") << true << "21:1"
            << "file" << 0;
        // Whether the node is missing from sysfs or only from /dev, the error is the same
        // ErrorNoGenericNode.
        QTest::newRow("no generic node (sg not loaded)")
            << QByteArray("ko25    \n") << boot << true << ""
            << "absent" << int(kz_storage::ErrorNoGenericNode);
        QTest::newRow("listed, no device node")
            << QByteArray("ko78    \n") << boot << true << "21:1"
            << "absent" << int(kz_storage::ErrorNoGenericNode);
        QTest::newRow("node without access") << QByteArray("ko48    \n") << boot << true << "21:1"
                                             << "denied" << int(kz_storage::ErrorGenericNodeDenied);
        // Bystanders give ErrorNotSupported before the node is tried. That covers other vendors or
        // models, a vendor that only starts with a chip vendor, and chip texts on a disk not on
        // USB.
        QTest::newRow("bystander: system disk")
            << QByteArray("ATA     \n") << QByteArray("Some Disk 1TB\n") << false << "21:1"
            << "file" << int(kz_storage::ErrorNotSupported);
        QTest::newRow("bystander: USB stick")
            << QByteArray("Generic \n") << QByteArray("Flash Disk      \n") << true << "21:1"
            << "file" << int(kz_storage::ErrorNotSupported);
        QTest::newRow("bystander: chip vendor, other product")
            << QByteArray("ko48    \n") << QByteArray("Flash Disk      \n") << true << "21:1"
            << "file" << int(kz_storage::ErrorNotSupported);
        QTest::newRow("bystander: longer vendor")
            << QByteArray("ko48x   \n") << boot << true << "21:1"
            << "file" << int(kz_storage::ErrorNotSupported);
        QTest::newRow("bystander: chip texts off USB")
            << QByteArray("ko48    \n") << boot << false << "21:1"
            << "file" << int(kz_storage::ErrorNotSupported);
        // A real character device at the node: its number must be the listed one.
        QTest::newRow("node is the listed device")
            << QByteArray("ko48    \n") << boot << true << "1:3"
            << "/dev/null" << 0;
        // The link is a real device, but its number differs from the listed 21:1, so the open is
        // refused as not connected.
        QTest::newRow("node is another device")
            << QByteArray("ko48    \n") << boot << true << "21:1"
            << "/dev/null" << int(kz_storage::ErrorDeviceNotConnected);
        // Another program holds the node with O_EXCL: the open gives EBUSY.
        QTest::newRow("node held exclusively") << QByteArray("ko48    \n") << boot << true << "21:1"
                                               << "busy" << int(kz_storage::ErrorBusy);
    }

    void genericNode()
    {
        QFETCH(QByteArray, vendor);
        QFETCH(QByteArray, model);
        QFETCH(bool, usb);
        QFETCH(QString, listed);
        QFETCH(QString, node);
        QFETCH(int, error);
        // Each row gets its own temporary tree, so files and links from one row can't reach
        // another.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        kz_fake_sysfs sys(tmp.path() + "/sys");
        QVERIFY(usb ? sys.addUsbDisk("sdb", 3, vendor, model)
                    : sys.addDisk("sdb",
                                  "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                                  QString(), vendor, model));
        if (!listed.isEmpty())
            QVERIFY(sys.addGenericNode("sdb", "sg1", listed.toLatin1()));
        // The disk node exists in every row; only the generic node varies.
        QVERIFY(writeFile(tmp.path() + "/dev/sdb", QByteArray(512, '\0')));
        const QString generic = tmp.path() + "/dev/sg1";
        // For "denied" and "busy" the plain file exists; the refusal comes from the fault seam,
        // not from file modes.
        if (node == "file" || node == "denied" || node == "busy")
            QVERIFY(writeFile(generic, QByteArray()));
        else if (node.startsWith("/dev/"))
            QVERIFY(QFile::link(node, generic));

        // Every open of the generic node, as the kernel sees it.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // Only rows with a plain file at the node are watched; a symlink to /dev/null would report
        // opens made by others.
        const bool watched = node == "file" || node == "denied";
        if (watched)
            QVERIFY(::inotify_add_watch(watch, QFile::encodeName(generic).constData(), IN_OPEN)
                    >= 0);
        int genericOpens = 0;
        kz_linux_storage::Seams seams;
        seams.devRoot = tmp.path() + "/dev";
        seams.sysfsRoot = sys.root();
        seams.acceptRegularFiles = true;
        // The fault counts each attempt to open the generic node and injects the row's errno, if
        // any; all other calls proceed.
        seams.fault = [&](kz_linux_storage::Call call, int) {
            if (call != kz_linux_storage::Call::OpenGeneric)
                return 0;
            ++genericOpens;
            return node == "denied" ? EACCES : node == "busy" ? EBUSY : 0;
        };
        kz_linux_storage::setSeams(seams);

        std::unique_ptr<kz_storage_handle> handle = kz_storage::createFile("B:");
        QCOMPARE(kz_storage::lastError(), error);
        QCOMPARE(bool(handle), error == 0);
        // Every row but the bystanders counts as a chip.
        const bool chip = error != int(kz_storage::ErrorNotSupported);
        // A node that is not there, or not the listed device, is not opened.
        const bool nodeListed = chip && !listed.isEmpty() && node != "absent"
            && error != int(kz_storage::ErrorDeviceNotConnected);
        QCOMPARE(genericOpens, nodeListed ? 1 : 0);
        if (watched) {
            char events[4096];
            // The watch is non-blocking, so read returns at once and gives bytes only if an
            // IN_OPEN event was queued. A "denied" row must show none, which shows the injected
            // error stops the real open.
            const bool opened = ::read(watch, events, sizeof(events)) > 0;
            QCOMPARE(opened, error == 0);
        }
        ::close(watch);
        // What the controller names in its message.
        QCOMPARE(kz_storage::genericNodeName("B:"), listed.isEmpty() ? QString() : generic);
        handle.reset();
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
    }

    void probeAndIdentityWithoutOpening()
    {
        kz_fake_sysfs sys(m_tmp.path() + "/fakesys");
        // Vendor and model are given without padding; the descriptor check below compares only the
        // first 4 bytes.
        QVERIFY(sys.addUsbDisk("sdf", 6, "ko48\n", "uboot1.00\n"));
        // Only a disk name and node name are given here, with no device number.
        QVERIFY(sys.addGenericNode("sdf", "sg2"));
        QVERIFY(!fakeDisk("sdf").isEmpty() && !fakeDisk("sg2").isEmpty());
        int opens = 0;
        // The fault counts plain disk opens and injects nothing, so the counter shows whether a
        // query touched the disk.
        useFakeSystem([&opens](kz_linux_storage::Call call, int) {
            opens += call == kz_linux_storage::Call::Open;
            return 0;
        });
        kz_storage_handle::Descriptor d;
        // The descriptor and identity come from sysfs alone, as the zero count below shows.
        QCOMPARE(kz_storage::queryDescriptor(QLatin1Char('F'), d), 0);
        QCOMPARE(d.busType, quint8(kz_storage_handle::BusTypeUsb));
        QCOMPARE(d.data.mid(int(d.vendorIdOffset), 4), QByteArray("ko48"));
        const kz_storage_handle::Identity before = kz_storage::identityOf(QLatin1Char('F'));
        QVERIFY(!before.isNull());
        // The identity path is the disk's SCSI device path in sysfs.
        QVERIFY(before.path.endsWith("/host6/target6:0:0/6:0:0:0"));
        QCOMPARE(opens, 0);
        // No sdg exists, so G gives ErrorFileNotFound and a null identity.
        QCOMPARE(kz_storage::queryDescriptor(QLatin1Char('G'), d),
                 int(kz_storage::ErrorFileNotFound));
        QVERIFY(kz_storage::identityOf(QLatin1Char('G')).isNull());

        // The open handle is the same attachment...
        std::unique_ptr<kz_storage_handle> handle = kz_storage::createFile("F:");
        QVERIFY(handle);
        // createFile opens the disk once, and its identity matches the one read without opening.
        QCOMPARE(opens, 1);
        QVERIFY(handle->identity() == before);
        handle.reset();
        // ...another disk under the name is not: a new node, or another device path.
        QVERIFY(sys.addUsbDisk("sdf", 7, "ko48\n", "uboot1.00\n"));
        QVERIFY(kz_storage::identityOf(QLatin1Char('F')) != before);
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
    }

    void senseData_data()
    {
        QTest::addColumn<QByteArray>("sense");
        QTest::addColumn<bool>("decoded");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("asc");
        QTest::addColumn<int>("ascq");
        QByteArray fixed(18, '\0');
        fixed[0] = char(0xF0); // valid bit set, current error
        // In fixed format the sense key is the low nibble of byte 2, here 6.
        fixed[2] = 0x06;
        // ASC sits at byte 12 and ASCQ at byte 13.
        fixed[12] = 0x29;
        fixed[13] = 0x00;
        QByteArray descriptor(8, '\0');
        // Response code 0x72 is descriptor format; the key, ASC and ASCQ are bytes 1, 2 and 3,
        // giving 5, 0x20 and 1.
        descriptor[0] = 0x72;
        descriptor[1] = 0x05;
        descriptor[2] = 0x20;
        descriptor[3] = 0x01;
        QTest::newRow("fixed, unit attention (power on or reset)")
            << fixed << true << 6 << 0x29 << 0;
        // The first 8 bytes keep the sense key but not bytes 12 and 13, so the row still decodes
        // with ASC and ASCQ of 0.
        QTest::newRow("fixed, cut before ASC") << fixed.left(8) << true << 6 << 0 << 0;
        QTest::newRow("descriptor, illegal request") << descriptor << true << 5 << 0x20 << 1;
        QTest::newRow("no sense data") << QByteArray() << false << 0 << 0 << 0;
        // 0x7F is neither a fixed (0x70/0x71) nor a descriptor (0x72/0x73) response code, so
        // nothing is decoded.
        QTest::newRow("vendor format") << QByteArray("\x7F\x06\x29", 3) << false << 0 << 0 << 0;
    }

    void senseData()
    {
        QFETCH(QByteArray, sense);
        // The outputs start at 0xFF, so rows that expect 0 show that decodeSense writes all three
        // even when it fails or the data is cut short.
        quint8 key = 0xFF, asc = 0xFF, ascq = 0xFF;
        QTEST(kz_linux_storage::decodeSense(reinterpret_cast<const quint8 *>(sense.constData()),
                                            sense.size(), key, asc, ascq),
              "decoded");
        QTEST(int(key), "key");
        QTEST(int(asc), "asc");
        QTEST(int(ascq), "ascq");
    }

    void privateDirIsExclusive()
    {
        const QString path = m_tmp.path() + "/run_1/";
        // A umask of 0777 would strip every bit from a plain mkdir; the 0700 found below shows
        // create sets the mode itself.
        const mode_t old = ::umask(0777);
        const int rc = kz_private_dir::create(path);
        ::umask(old);
        QCOMPARE(rc, 0);
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(m_tmp.path() + "/run_1").constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(st.st_uid, ::geteuid());

        // Whatever already sits at the name is refused, and left as it was.
        QCOMPARE(kz_private_dir::create(path), int(kz_private_dir::ErrorAlreadyExists));
        const QString planted = m_tmp.path() + "/planted";
        QVERIFY(QDir().mkpath(planted));
        // A symlink to a real directory is refused too, and not followed: run_2 stays a link.
        QVERIFY(QFile::link(planted, m_tmp.path() + "/run_2"));
        QCOMPARE(kz_private_dir::create(m_tmp.path() + "/run_2"),
                 int(kz_private_dir::ErrorAlreadyExists));
        QVERIFY(QFileInfo(m_tmp.path() + "/run_2").isSymLink());
        // A missing parent gives ErrorFileNotFound, not a new tree.
        QCOMPARE(kz_private_dir::create(m_tmp.path() + "/nowhere/run"),
                 int(kz_storage::ErrorFileNotFound));

        // A unique name skips taken numbers.
        QList<quint32> numbers {1, 2, 3};
        const QString fresh = kz_private_dir::createUnique(
            m_tmp.path(), "run", [&numbers] { return numbers.takeFirst(); });
        QCOMPARE(fresh, m_tmp.path() + "/run_3/");
    }

    // Another user who made every name the generator can give (a directory,
    // a link, a file) does not keep the directory from being made.
    void privateDirWhenEveryNameIsTaken()
    {
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString root = parent.path();
        // run_1 is a directory, run_2 a link and run_3 a file: every number the generator below
        // can give, since next++ % 3 + 1 cycles through 1, 2, 3.
        QVERIFY(QDir().mkdir(root + "/run_1"));
        QVERIFY(QFile::link(root + "/run_1", root + "/run_2"));
        QFile file(root + "/run_3");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QStringList taken = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        quint32 next = 0;
        const mode_t old = ::umask(0777);
        // The last argument allows 16 tries. next ending at 16 shows the generator was asked
        // exactly that often before the fallback name was used.
        const QString fresh = kz_private_dir::createUnique(
            root, "run", [&next] { return next++ % 3 + 1; }, 16);
        ::umask(old);
        QCOMPARE(next, 16u);
        QVERIFY(fresh.startsWith(root + "/run_"));
        QVERIFY(fresh.endsWith('/'));
        const QString name = QDir(fresh).dirName();
        QVERIFY2(!taken.contains(name), qPrintable(name));
        // The name is "run_" (4 characters) plus 6 more that none of the taken names has.
        QCOMPARE(name.size(), 4 + 6);
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(fresh.chopped(1)).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(st.st_uid, ::geteuid());
        // The names taken are left as they were, and each call makes its own.
        QVERIFY(QFileInfo(root + "/run_2").isSymLink());
        // One try with 1 hits the taken run_1, so this call falls back as well, and its name must
        // differ from the first.
        const QString second = kz_private_dir::createUnique(
            root, "run", [] { return 1u; }, 1);
        QVERIFY(!second.isEmpty() && second != fresh);
        QVERIFY(kz_private_dir::remove(fresh) && kz_private_dir::remove(second));

        // Nothing is made where no directory can be.
        QVERIFY(
            kz_private_dir::createUnique(root + "/missing", "run", [] { return 1u; }).isEmpty());
    }

    // A umask that takes the owner's bits gives every kind of per-run
    // directory mode 0700 all the same: a checked name, the next free number,
    // and a random name once every number is taken.
    void privateDirWhateverTheUmask_data()
    {
        QTest::addColumn<int>("mask");
        // Each row sets a different umask before the three kinds of directory are made.
        QTest::newRow("0777") << 0777;
        QTest::newRow("0477") << 0477;
        QTest::newRow("0077") << 0077;
    }

    void privateDirWhateverTheUmask()
    {
        QFETCH(int, mask);
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString root = parent.path();
        // taken_1 makes the "taken" call below use up its 2 tries and fall back.
        QVERIFY(QDir().mkdir(root + "/taken_1"));
        // umask is per process, so setting it here also applies inside the thread
        // withoutCapabilities starts.
        const mode_t old = ::umask(mode_t(mask));
        // Without capabilities, root is held to the 0700 mode, so the test file that
        // privateAndUsable makes proves the owner can write.
        const QString error = withoutCapabilities([&root] {
            QStringList errors;
            const int rc = kz_private_dir::create(root + "/run_1/");
            errors << (rc == 0 ? privateAndUsable(root + "/run_1/")
                               : QStringLiteral("create: %1").arg(rc));
            // next_7 is free, so the first number is used.
            errors << privateAndUsable(
                kz_private_dir::createUnique(root, "next", [] { return 7u; }));
            errors << privateAndUsable(kz_private_dir::createUnique(
                root, "taken", [] { return 1u; }, 2));
            // privateAndUsable gives an empty string on success; only failures are kept and
            // joined.
            errors.removeAll(QString());
            return errors.join(QLatin1String("; "));
        });
        ::umask(old);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Nothing but the name taken beforehand is left.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList {"taken_1"});
    }

    void privateDirRemovalFollowsNoLink()
    {
        const QString outside = m_tmp.path() + "/outside";
        QVERIFY(writeFile(outside + "/keep.txt", "keep"));
        const QString dir = m_tmp.path() + "/run_rm";
        QCOMPARE(kz_private_dir::create(dir), 0);
        QVERIFY(writeFile(dir + "/help/a.pdf", "x"));
        // A link inside the directory points at the outside directory; removal must delete the
        // link and leave its target alone.
        QVERIFY(QFile::link(outside, dir + "/help/link"));
        QVERIFY(kz_private_dir::remove(dir + "/"));
        QVERIFY(!QFileInfo::exists(dir));
        QVERIFY(QFileInfo::exists(outside + "/keep.txt"));
        // Removing a directory that is already gone still reports success.
        QVERIFY(kz_private_dir::remove(dir)); // nothing left: fine

        // A link in the directory's place is not removed through.
        QVERIFY(QFile::link(outside, dir));
        QVERIFY(!kz_private_dir::remove(dir));
        QVERIFY(QFileInfo::exists(outside + "/keep.txt"));
    }

    void simulatedSerialPortsOpen()
    {
        const QString sim = m_tmp.path() + "/sim";
        QVERIFY(QDir().mkpath(sim + "/tty"));
        int master = -1, slave = -1;
        char name[128] = {};
        // openpty gives a master and slave pair; name is the path of the slave terminal.
        QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::close(slave);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        QVERIFY(QFile::link(QString::fromLocal8Bit(name), sim + "/tty/chipB"));
        // A dangling link stands for a chip that is gone and must not be listed.
        QVERIFY(QFile::link(sim + "/tty/absent", sim + "/tty/chipA")); // chip gone
        // A plain file is not listed either.
        QVERIFY(writeFile(sim + "/tty/notes", "x"));

        qputenv("KZ_SIM_DIR", sim.toLocal8Bit());
        const QList<kz_serial_ports::Port> ports = kz_serial_ports::availablePorts();
        qunsetenv("KZ_SIM_DIR");
        QCOMPARE(ports.size(), 1);
        // portName is the link under the simulation directory, not the pty path it points to.
        QCOMPARE(ports[0].portName, sim + "/tty/chipB");
        QCOMPARE(ports[0].description, QStringLiteral("Simulated chip"));

        // The listed name opens with a serial port as it stands.
        QSerialPort port;
        port.setPortName(ports[0].portName);
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        QVERIFY(port.write("hi", 2) == 2 && port.waitForBytesWritten(1000));
        QByteArray got;
        // QTRY_VERIFY evaluates the expression again on each retry, running the event loop between
        // tries until the timeout; bytes build up in got across calls.
        QTRY_VERIFY([&] {
            char buf[8];
            const ssize_t n = ::read(master, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, int(n));
            return got.size() >= 2;
        }());
        QCOMPARE(got, QByteArray("hi"));
        // Everything written has left the port's kernel queue; a handle that
        // is no terminal, or none, cannot tell.
        QCOMPARE(kz_serial_ports::pendingOutput(port.handle()), 0);
        QCOMPARE(kz_serial_ports::pendingOutput(-1), kz_serial_ports::PendingUnknown);
        QFile plain(sim + "/tty/notes");
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(kz_serial_ports::pendingOutput(plain.handle()), kz_serial_ports::PendingUnknown);
        port.close();
        ::close(master);
    }

    void quitSignalsThroughThePipe()
    {
        // A handler of the process's own, to be back when the object goes.
        static volatile sig_atomic_t ownHandlerSaw = 0;
        struct sigaction own = {};
        own.sa_handler = [](int signalNumber) { ownHandlerSaw = signalNumber; };
        sigemptyset(&own.sa_mask);
        struct sigaction before;
        // before keeps the earlier handling so it can be restored at the end.
        QCOMPARE(::sigaction(SIGHUP, &own, &before), 0);

        {
            kz_quit_signals quit;
            QVERIFY(quit.isActive());
            // A second object made while one is alive is inactive.
            QVERIFY(!kz_quit_signals().isActive()); // one object at a time
            QSignalSpy requested(&quit, &kz_quit_signals::quitRequested);
            // raise delivers the signal before returning, but quitRequested is emitted later from
            // the event loop, which QTRY_COMPARE runs.
            QCOMPARE(::raise(SIGHUP), 0);
            QTRY_COMPARE(requested.count(), 1);
            QCOMPARE(requested.at(0).at(0).toInt(), int(SIGHUP));
            // The process's own handler is not called while the object handles SIGHUP.
            QCOMPARE(int(ownHandlerSaw), 0);

            // Both written before the loop reads: one request, named by the first.
            QCOMPARE(::raise(SIGTERM), 0);
            QCOMPARE(::raise(SIGINT), 0);
            QTRY_COMPARE(requested.count(), 2);
            QCOMPARE(requested.at(1).at(0).toInt(), int(SIGTERM));
        }

        // Once the object is gone, the own handler is back and sees the signal directly.
        QCOMPARE(::raise(SIGHUP), 0);
        QCOMPARE(int(ownHandlerSaw), int(SIGHUP));
        QCOMPARE(::sigaction(SIGHUP, &before, nullptr), 0);
    }

    // While the object lives, a write past the file-size limit fails with
    // EFBIG instead of ending the process; the handling before comes back.
    void fileSizeSignalCaughtWhileHandled()
    {
        // A disposition of SIG_IGN from whoever started the test would stay.
        struct sigaction before = {};
        // SIGXFSZ is set to SIG_DFL and the inherited handling saved, to be put back at the end.
        before.sa_handler = SIG_DFL;
        sigemptyset(&before.sa_mask);
        struct sigaction inherited;
        QCOMPARE(::sigaction(SIGXFSZ, &before, &inherited), 0);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray path = QFile::encodeName(dir.filePath("limited"));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        ssize_t written = 0;
        int error = 0;
        {
            kz_quit_signals quit;
            struct sigaction during;
            QCOMPARE(::sigaction(SIGXFSZ, nullptr, &during), 0);
            // While kz_quit_signals lives, SIGXFSZ goes to a real handler, not the default action
            // that ends the process.
            QVERIFY(during.sa_handler != SIG_DFL && during.sa_handler != SIG_IGN);
            // The file size is limited to 10 bytes while limited lives.
            const KZ_FileSizeLimit limited(10, KZ_FileSizeLimit::KeepSignal);
            // With the limit, 10 of the 16 bytes are written. The next write, at offset 10, fails
            // with EFBIG and raises SIGXFSZ, which the handler catches.
            written = ::write(fd, "0123456789abcdef", 16); // cut at the limit
            if (written >= 0)
                written = ::write(fd, "x", 1);
            // errno is read at once, before the destructors at the end of the scope can change it.
            error = errno;
        }
        ::close(fd);
        QCOMPARE(written, ssize_t(-1));
        QCOMPARE(error, EFBIG);
        QCOMPARE(QFileInfo(dir.filePath("limited")).size(), qint64(10));
        struct sigaction after;
        QCOMPARE(::sigaction(SIGXFSZ, nullptr, &after), 0);
        // Once the object is gone, the handling is SIG_DFL again, as set before it was made.
        QVERIFY(after.sa_handler == SIG_DFL);
        QCOMPARE(::sigaction(SIGXFSZ, &inherited, nullptr), 0);
    }

    // A process of another user than root that holds capabilities in every
    // set, the ambient one too: none is left after the drop.
    void capabilitiesDropped()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to give a process of another user capabilities");
        int out[2];
        QCOMPARE(::pipe(out), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Only system calls from here: the test's other threads are gone.
            ::close(out[0]);
            // CAP_NET_RAW is bit 13 and CAP_SYS_RAWIO bit 17, so held is 0x2000 + 0x20000 =
            // 0x22000.
            const quint32 held = (1u << CAP_SYS_RAWIO) | (1u << CAP_NET_RAW);
            __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
            // The first structure holds the effective, permitted and inheritable sets of
            // capabilities 0 to 31; the second, for 32 to 63, stays empty.
            __user_cap_data_struct sets[2] = {{held, held, held}, {0, 0, 0}};
            // PR_SET_KEEPCAPS keeps the permitted set when the ids change from root to 65534. The
            // group is changed before the user, while that is still allowed. capset then restores
            // the effective set, which the uid change cleared. An ambient capability can be raised
            // only if it is both permitted and inheritable.
            const bool ready = ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0
                && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0
                && ::syscall(SYS_capset, &header, sets) == 0
                && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_RAWIO, 0, 0) == 0;
            // copyStatus copies one read of up to 8192 bytes of /proc/self/status into the pipe,
            // and exits with 4 on a short write.
            const auto copyStatus = [&out] {
                char buffer[8192];
                const int in = ::open("/proc/self/status", O_RDONLY);
                const ssize_t n = in >= 0 ? ::read(in, buffer, sizeof(buffer)) : -1;
                if (n > 0 && ::write(out[1], buffer, size_t(n)) != n)
                    ::_exit(4);
                ::close(in);
            };
            copyStatus(); // before
            const bool dropped = ready && kz_capabilities::dropAll();
            copyStatus(); // after
            ::_exit(!ready ? 2 : dropped ? 0 : 1);
        }
        ::close(out[1]);
        QByteArray text;
        char buffer[4096];
        // The read ends at end of file, which comes when the child exits: the parent closed its
        // own write end above.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
            text.append(buffer, int(n));
        ::close(out[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // "CapInh:\t<hex>" of the two copies, before and after.
        QStringList lines;
        // CapBnd is left out; the other Cap lines, before and after, are compared.
        for (const QByteArray &line : text.split('\n')) {
            if (line.startsWith("Cap") && !line.startsWith("CapBnd"))
                lines << QString::fromLatin1(line);
        }
        // Before the drop, 0x22000 is in the inheritable, permitted and effective sets, and only
        // CAP_SYS_RAWIO (0x20000) is ambient. After it, every set is zero.
        QCOMPARE(lines,
                 (QStringList {"CapInh:\t0000000000022000", "CapPrm:\t0000000000022000",
                               "CapEff:\t0000000000022000", "CapAmb:\t0000000000020000",
                               "CapInh:\t0000000000000000", "CapPrm:\t0000000000000000",
                               "CapEff:\t0000000000000000", "CapAmb:\t0000000000000000"}));
    }

    void desktopSeam()
    {
        QStringList opened;
        kz_desktop::Opener previous = kz_desktop::setOpener([&opened](const QString &p) {
            opened << p;
            return p.endsWith(".pdf");
        });
        QVERIFY(!previous);
        QVERIFY(kz_desktop::openDocument("/tmp/help/manual.pdf"));
        QVERIFY(!kz_desktop::openDocument("/tmp/help/other.doc"));
        // Both paths reach the opener, whatever it returns.
        QCOMPARE(opened, (QStringList {"/tmp/help/manual.pdf", "/tmp/help/other.doc"}));
        QVERIFY(kz_desktop::setOpener(previous));
    }
};

// QTEST_GUILESS_MAIN gives a QCoreApplication whose event loop the QTRY macros and QSignalSpy rely
// on.
QTEST_GUILESS_MAIN(tst_platform_linux)
#include "tst_platform_linux.moc"
