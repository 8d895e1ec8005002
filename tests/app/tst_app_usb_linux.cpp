// The USB controller on the real Linux backend, pointed at a fake /dev (regular
// files) and a fake sysfs tree: what a user without access rights sees, and the
// lock a download holds. No SCSI device is needed; the platform layer's fault
// hook stands in for the kernel's refusals.

#include "kz_app_fixtures.h"
#include "kz_fake_sysfs.h"
#include "kz_linux_storage.h"
#include "kz_signal_recorder.h"
#include "kz_usbdevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class tst_app_usb_linux : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qunsetenv("KZ_SIM_DIR"); }
    void cleanup() { kz_linux_storage::setSeams(kz_linux_storage::Seams()); }

    void refusedAccessIsNamed_data()
    {
        QTest::addColumn<bool>("refuseOpen");
        QTest::addColumn<QString>("message");
        // %1 the device, %2 the executable.
        QTest::newRow("no read access (EACCES)")
            << true
            << QStringLiteral(
                   "错误: 无权读取设备%1。请按README“Access to USB chips”为芯片安装udev"
                   "规则（TAG+=\"uaccess\"），执行udevadm control --reload后重新插拔设备。");
        QTest::newRow("no raw-I/O right (EPERM)")
            << false
            << QStringLiteral(
                   "错误: 设备%1拒绝厂商命令（缺少cap_sys_rawio权限）。请按README“Access "
                   "to USB chips”执行sudo setcap cap_sys_rawio+ep %2，或以root身份运行。");
    }

    void refusedAccessIsNamed()
    {
        QFETCH(bool, refuseOpen);
        QFETCH(QString, message);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString disk = tmp.path() + "/dev/sde";
        QVERIFY(QDir().mkpath(tmp.path() + "/dev"));
        {
            QFile f(disk);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(QByteArray(512, '\0')) == 512);
        }
        kz_fake_sysfs sys(tmp.path() + "/sys");
        QVERIFY(sys.addUsbDisk("sde", 6, "ko48    \n", "uboot1.00       \n"));

        const int other = ::open(QFile::encodeName(disk).constData(), O_RDONLY);
        QVERIFY(other >= 0);
        std::atomic<int> opens {0}, commands {0}, lockedDuringCommand {0};
        kz_linux_storage::Seams seams;
        seams.devRoot = tmp.path() + "/dev";
        seams.sysfsRoot = sys.root();
        seams.acceptRegularFiles = true;
        seams.fault = [&, refuseOpen](kz_linux_storage::Call call, int) {
            if (call == kz_linux_storage::Call::Open) {
                ++opens;
                return refuseOpen ? EACCES : 0;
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
        QCOMPARE(result.first, 5);
        QCOMPARE(result.second, message.arg(disk, QCoreApplication::applicationFilePath()));
        QCOMPARE(opens.load(), 1);
        if (refuseOpen) {
            QCOMPARE(commands.load(), 0);
        } else {
            QVERIFY(commands.load() > 1); // the attempts of the first command
            QCOMPARE(lockedDuringCommand.load(), 1);
        }
        // The lock ends with the download.
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        thread.quit();
        thread.wait();
    }
};

QTEST_GUILESS_MAIN(tst_app_usb_linux)
#include "tst_app_usb_linux.moc"
