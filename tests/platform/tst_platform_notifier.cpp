#include "fake_chip.h"
#include "kz_device_notifier.h"
#include "kz_fake_sysfs.h"
#include "kz_linux_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_platform_notifier : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir {QDir::tempPath() + QStringLiteral("/kzpn-XXXXXX")};
    QList<int> m_fds;
    QStringList m_events; // "+E", "-E", "tree" in the order reported

    QString usb(const QString &letter = QString()) const
    {
        return m_dir.path() + QStringLiteral("/usb") + (letter.isEmpty() ? "" : "/" + letter);
    }
    QString tty() const { return m_dir.path() + QStringLiteral("/tty"); }

    void attach(const QString &letter)
    {
        const int fd = makeListeningSocket(m_dir.path(), usb(letter));
        QVERIFY(fd >= 0);
        m_fds.append(fd);
    }
    void detach(const QString &letter) { QVERIFY(QFile::remove(usb(letter))); }

    void record(kz_device_notifier &n)
    {
        connect(&n, &kz_device_notifier::volumeArrival, this,
                [this](quint32 m) { m_events << "+" + kz_device_notifier::lettersFromMask(m); });
        connect(&n, &kz_device_notifier::volumeRemoval, this,
                [this](quint32 m) { m_events << "-" + kz_device_notifier::lettersFromMask(m); });
        connect(&n, &kz_device_notifier::deviceTreeChanged, this,
                [this] { m_events << QStringLiteral("tree"); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("KZ_SIM_DIR", m_dir.path().toLocal8Bit());
    }

    void init()
    {
        QVERIFY(QDir(usb()).removeRecursively() && QDir(tty()).removeRecursively());
        QVERIFY(QDir().mkpath(usb()) && QDir().mkpath(tty()));
        m_events.clear();
    }

    void cleanup()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

    void lettersFromMask_data()
    {
        QTest::addColumn<quint32>("mask");
        QTest::addColumn<QString>("letters");
        QTest::newRow("none") << 0u << "";
        QTest::newRow("A") << 1u << "A";
        QTest::newRow("Z") << (1u << 25) << "Z";
        QTest::newRow("C,E,Y in order") << ((1u << 24) | (1u << 2) | (1u << 4)) << "CEY";
        QTest::newRow("high bits ignored") << 0xFC000001u << "A";
    }

    void lettersFromMask()
    {
        QFETCH(quint32, mask);
        QFETCH(QString, letters);
        QCOMPARE(kz_device_notifier::lettersFromMask(mask), letters);
    }

    void arrivalAndRemovalOfALetter()
    {
        attach("B"); // present before listening: the starting point, never reported
        kz_device_notifier n;
        record(n);
        n.setEnabled(true);
        QVERIFY(n.isEnabled());
        attach("E");
        QTRY_COMPARE(m_events, QStringList {"+E"});
        detach("E");
        QTRY_COMPARE(m_events, (QStringList {"+E", "-E"}));
        // A file that is not a socket, or a name that is no letter, is no volume.
        QFile f(usb("F"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        attach("ab");
        QTest::qWait(700);
        QCOMPARE(m_events, (QStringList {"+E", "-E"}));
    }

    void severalLettersInOneReport()
    {
        kz_device_notifier n;
        n.setCoalesceIntervalMs(200);
        record(n);
        n.setEnabled(true);
        attach("F");
        attach("C");
        QTRY_COMPARE(m_events, QStringList {"+CF"});
    }

    void reattachIsRemovalThenArrival()
    {
        attach("G");
        kz_device_notifier n;
        n.setCoalesceIntervalMs(200);
        record(n);
        n.setEnabled(true);
        detach("G");
        attach("G");
        QTRY_VERIFY(m_events.contains("+G"));
        QCOMPARE(m_events, (QStringList {"-G", "+G"}));
    }

    void reattachUnderTheSameInode()
    {
        // A chip that resets removes its socket and makes a new one, which the
        // file system may give the inode number of the old one. Seen only
        // after the fact (a busy event loop), that is still a removal and an
        // arrival. The same inode is put back here through a second link.
        attach("P");
        kz_device_notifier n;
        record(n);
        n.setEnabled(true);
        const QByteArray socket = QFile::encodeName(usb("P"));
        const QByteArray parked = QFile::encodeName(m_dir.path() + QStringLiteral("/.parked"));
        struct stat before
        {
        };
        QCOMPARE(::lstat(socket.constData(), &before), 0);
        QCOMPARE(::link(socket.constData(), parked.constData()), 0);
        detach("P");
        QThread::msleep(50); // the chip is away for a while
        QCOMPARE(::rename(parked.constData(), socket.constData()), 0);
        struct stat after
        {
        };
        QCOMPARE(::lstat(socket.constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QTRY_COMPARE(m_events, (QStringList {"-P", "+P"}));
    }

    void ttyChangesAreTreeChanges()
    {
        kz_device_notifier n;
        record(n);
        n.setEnabled(true);
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), tty() + QStringLiteral("/chip0")));
        QTRY_COMPARE(m_events, QStringList {"tree"});
        QVERIFY(QFile::remove(tty() + QStringLiteral("/chip0")));
        QTRY_COMPARE(m_events, (QStringList {"tree", "tree"}));
    }

    void directoriesAppearingLater()
    {
        QVERIFY(QDir(usb()).removeRecursively());
        kz_device_notifier n;
        record(n);
        n.setEnabled(true);
        QVERIFY(QDir().mkpath(usb()));
        attach("H");
        QTRY_COMPARE(m_events, QStringList {"+H"});
    }

    void switchedOffReportsNothing()
    {
        kz_device_notifier n;
        record(n);
        n.setEnabled(true);
        attach("J"); // seen, but switched off before the report is due
        n.setEnabled(false);
        QVERIFY(!n.isEnabled());
        attach("K");
        detach("J");
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), tty() + QStringLiteral("/chip1")));
        QTest::qWait(800);
        QCOMPARE(m_events, QStringList());

        // On again: what is there now is the new starting point.
        n.setEnabled(true);
        attach("L");
        QTRY_COMPARE(m_events, QStringList {"+L"});
    }

    void switchingOffInsideAReportStopsIt()
    {
        attach("M");
        kz_device_notifier n;
        n.setCoalesceIntervalMs(200);
        record(n);
        connect(&n, &kz_device_notifier::volumeRemoval, &n, [&n] { n.setEnabled(false); });
        n.setEnabled(true);
        detach("M");
        attach("N");
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), tty() + QStringLiteral("/chip2")));
        QTRY_COMPARE(m_events, QStringList {"-M"});
        QTest::qWait(700);
        QCOMPARE(m_events, QStringList {"-M"});
    }

    void sysfsPollWithoutUdev()
    {
        // The real backend on a fake sysfs tree, udev not to be used.
        qunsetenv("KZ_SIM_DIR");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        kz_fake_sysfs sys(tmp.path() + "/sys");
        QVERIFY(sys.addUsbDisk("sdb", 6, "ko48\n", "uboot1.00\n"));
        QVERIFY(sys.addDisk("sda", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                            QString(), "ATA\n", "Disk\n"));
        QVERIFY(QDir().mkpath(sys.root() + "/class/tty/ttyS0"));
        kz_linux_storage::Seams seams;
        seams.sysfsRoot = sys.root();
        kz_linux_storage::setSeams(seams);

        kz_device_notifier n;
        n.setUdevMonitorAllowed(false);
        n.setPollIntervalMs(20);
        record(n);
        n.setEnabled(true);
        QCOMPARE(n.source(), QStringLiteral("sysfs poll"));
        QTest::qWait(100);
        QVERIFY(m_events.isEmpty()); // what is there at the start is not reported

        QVERIFY(sys.addUsbDisk("sdc", 7, "ko25\n", "uboot1.00\n"));
        QVERIFY(sys.addDisk("sdd", "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0",
                            QString(), "ATA\n", "Disk\n")); // not USB: never reported
        QTRY_COMPARE(m_events, QStringList {"+C"});
        QVERIFY(sys.removeDisk("sdb"));
        QTRY_COMPARE(m_events, (QStringList {"+C", "-B"}));
        // Another disk under a known name between two polls: gone, then come.
        QVERIFY(sys.addUsbDisk("sdc", 8, "ko25\n", "uboot1.00\n"));
        QTRY_COMPARE(m_events, (QStringList {"+C", "-B", "-C", "+C"}));
        QVERIFY(QDir().mkpath(sys.root() + "/class/tty/ttyUSB0"));
        QTRY_COMPARE(m_events.size(), 5);
        QCOMPARE(m_events.last(), QStringLiteral("tree"));

        n.setEnabled(false);
        QVERIFY(n.source().isEmpty());
        QVERIFY(sys.removeDisk("sdc"));
        QTest::qWait(100);
        QCOMPARE(m_events.size(), 5);
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
        qputenv("KZ_SIM_DIR", m_dir.path().toLocal8Bit());
    }

    void sysfsPollSeesReattachmentUnderTheSamePath()
    {
        // Once nothing holds the old disk, a chip that re-attaches gets its
        // name, device number and SCSI host back: the same sysfs path. Gone
        // and back between two polls, it is still a removal and an arrival.
        qunsetenv("KZ_SIM_DIR");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        kz_fake_sysfs sys(tmp.path() + "/sys");
        const QString dev = tmp.path() + "/dev";
        // A node made beside the old one and renamed over it: another inode.
        auto makeNode = [&](const QString &name) {
            QFile::remove(dev + "/" + name + ".new");
            QFile f(dev + "/" + name + ".new");
            if (!f.open(QIODevice::WriteOnly) || f.write("disk", 4) != 4)
                return false;
            f.close();
            return ::rename(QFile::encodeName(dev + "/" + name + ".new").constData(),
                            QFile::encodeName(dev + "/" + name).constData())
                == 0;
        };
        QVERIFY(QDir().mkpath(dev));
        QVERIFY(sys.addUsbDisk("sdb", 6, "ko48\n", "uboot1.00\n"));
        QVERIFY(sys.setDiskSeq("sdb", 11));
        QVERIFY(makeNode("sdb"));
        QVERIFY(sys.addUsbDisk("sdc", 7, "ko25\n", "uboot1.00\n")); // a kernel before diskseq
        QVERIFY(makeNode("sdc"));
        kz_linux_storage::Seams seams;
        seams.sysfsRoot = sys.root();
        seams.devRoot = dev;
        kz_linux_storage::setSeams(seams);

        kz_device_notifier n;
        n.setUdevMonitorAllowed(false);
        n.setPollIntervalMs(20);
        record(n);
        n.setEnabled(true);
        QTest::qWait(100);
        QVERIFY(m_events.isEmpty()); // unchanged disks are not reported

        // Both steps run without returning to the event loop: no poll between.
        QVERIFY(sys.removeDisk("sdb"));
        QVERIFY(sys.addUsbDisk("sdb", 6, "ko48\n", "uboot1.00\n"));
        QVERIFY(sys.setDiskSeq("sdb", 12));
        QTRY_COMPARE(m_events, (QStringList {"-B", "+B"}));

        QVERIFY(sys.removeDisk("sdc"));
        QVERIFY(sys.addUsbDisk("sdc", 7, "ko25\n", "uboot1.00\n"));
        QVERIFY(makeNode("sdc"));
        QTRY_COMPARE(m_events, (QStringList {"-B", "+B", "-C", "+C"}));
        QTest::qWait(100);
        QCOMPARE(m_events.size(), 4);

        n.setEnabled(false);
        kz_linux_storage::setSeams(kz_linux_storage::Seams());
        qputenv("KZ_SIM_DIR", m_dir.path().toLocal8Bit());
    }
};

QTEST_GUILESS_MAIN(tst_platform_notifier)
#include "tst_platform_notifier.moc"
