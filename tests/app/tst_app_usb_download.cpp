// End-to-end downloads over USB: the real controller in its own thread, the
// platform layer's simulated volumes and the simulated USB chip.

#include "kz_app_fixtures.h"
#include "kz_foreign_lock.h"
#include "kz_format_flash_filesystem.h"
#include "kz_format_flash_fs.h"
#include "kz_format_loader.h"
#include "kz_result.h"
#include "kz_signal_recorder.h"
#include "kz_sim_storage.h"
#include "kz_sim_usb_chip.h"
#include "kz_storage.h"
#include "kz_usbdevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

const char kLetter = 'E';
const QString kKo48Device = QStringLiteral("E:ko48uboot1.00");
const ushort kChipKey = 0x1234;
const int kWaitMs = 20000;

// The controller in a worker thread of its own, as the window runs it.
struct UsbHarness
{
    QThread thread;
    KZ_usbDevice usb;
    kz_signal_recorder rec;

    UsbHarness()
    {
        usb.moveToThread(&thread);
        rec.attach(&usb);
        thread.start();
    }
    ~UsbHarness()
    {
        thread.quit();
        thread.wait();
    }
    // The window's requests for a chosen file.
    void chooseFile(const QString &chipType, const QByteArray &loader, ushort key,
                    const QByteArray &file)
    {
        usb.setDownloadFile(QByteArray());
        usb.setChipType(chipType);
        usb.setLoader(loader);
        usb.setChipKey(key);
        usb.setDownloadFile(file);
    }
    bool arrive(const QString &device)
    {
        const int before = rec.online.size();
        usb.deviceArrived(device);
        return QTest::qWaitFor([&] { return rec.online.size() > before; }, kWaitMs)
            && rec.online.last();
    }
    QPair<int, QString> download(int timeoutMs = 60000)
    {
        return rec.download([this] { usb.startDownload(); }, timeoutMs);
    }
};

QString loaderNameOf(const QString &chipType)
{
    return chipType == QLatin1String("zy66") ? QStringLiteral("zy66loader.enc")
                                             : chipType + QStringLiteral("loader.bin");
}

// The device text the framework reports for the chip on drive kLetter.
QString deviceTextOf(const QString &chipType, bool inLoader)
{
    return QStringLiteral("%1:%2%3").arg(QChar(kLetter), chipType,
                                         inLoader ? "loader1.00" : "uboot1.00");
}

// A fault of the matrix rows of the failures table, written
// "[chip type] kind [opcode.sub ...] [n]", for example "timeout FD.07",
// "zy66 fail FB.31" or "ko25 detach FB.01 2" (ko48 when no chip type is
// named). Kinds: fail, timeout and echo make every listed command fail with
// status 31, time out (121) or echo wrongly, from the next one on; detach
// takes the chip off the bus at the nth listed command; dirty keeps the
// sector at address n from erasing blank; dropram and dropflash drop the next
// n RAM or flash writes (dropflash on a chip whose loader already runs, so
// that no RAM write comes first); corrupt garbles the next n RAM reads.
// Other texts are the table's own single-word faults.
struct UsbFault
{
    QString chipType = QStringLiteral("ko48");
    QString kind;
    QList<QPair<quint8, quint8>> commands;
    int n = 1000000; // every one, however often the link tries again

    static UsbFault parse(const QString &text)
    {
        UsbFault f;
        QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        static const QStringList chipTypes {"zy66", "ko48", "ko25", "ko78"};
        if (!words.isEmpty() && chipTypes.contains(words.first()))
            f.chipType = words.takeFirst();
        if (!words.isEmpty())
            f.kind = words.takeFirst();
        for (const QString &w : words) {
            if (w.contains(QLatin1Char('.'))) {
                f.commands.append(qMakePair(quint8(w.section('.', 0, 0).toUInt(nullptr, 16)),
                                            quint8(w.section('.', 1, 1).toUInt(nullptr, 16))));
            } else {
                f.n = w.toInt();
            }
        }
        return f;
    }
    bool startsInLoader() const { return kind == QLatin1String("dropflash"); }
    void apply(kz_sim_usb_chip &chip) const
    {
        for (const auto &c : commands) {
            if (kind == QLatin1String("fail"))
                chip.failCommand(c.first, c.second, n);
            else if (kind == QLatin1String("timeout"))
                chip.timeOutCommand(c.first, c.second, n);
            else if (kind == QLatin1String("echo"))
                chip.wrongEcho(c.first, c.second, n);
            else if (kind == QLatin1String("detach"))
                chip.detachAt(c.first, c.second, n);
        }
        if (kind == QLatin1String("dirty"))
            chip.keepSectorDirty(quint32(n));
        else if (kind == QLatin1String("dropram") || kind == QLatin1String("dropflash"))
            chip.dropWrites(n);
        else if (kind == QLatin1String("corrupt"))
            chip.corruptRamRead(n);
    }
};

} // namespace

class tst_app_usb_download : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<kz_app_sim_dir> m_simDir;

    std::unique_ptr<kz_sim_usb_chip> makeChip(kz_sim_usb_chip::Options o, char letter = kLetter)
    {
        auto chip = std::make_unique<kz_sim_usb_chip>(m_simDir->path(), letter, o);
        if (!chip->start())
            qWarning() << "chip did not start:" << chip->errorText();
        return chip;
    }

private slots:
    void init()
    {
        m_simDir = std::make_unique<kz_app_sim_dir>();
        QVERIFY(m_simDir->isValid());
    }
    void cleanup() { m_simDir.reset(); }

    void downloadThroughBootRom()
    {
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        auto chip = makeChip(o);
        chip->setFlash(0, kz_app_fixtures::pattern(3 * 4096, 7)); // old firmware

        // 4097 bytes: two sectors, the second with one byte of file.
        const QByteArray file = kz_app_fixtures::firstGenerationImage(4097);
        auto image = kz_format_flash_fs::createFormat(file);
        QVERIFY(image);
        QCOMPARE(image->unpackage(file), int(kz_result::Success));

        const QByteArray container = kz_app_fixtures::builtinLoader("ko48loader.bin");
        kz_format_loader reader;
        QCOMPARE(reader.unpackage(container), int(kz_result::Success));
        const QByteArray loader = reader.getLoader();
        QVERIFY(!loader.isEmpty());

        UsbHarness h;
        h.chooseFile("ko48", container, kChipKey, file);
        // The window's checks see the requests at once.
        QCOMPARE(h.usb.getDownloadFile(), file);
        QCOMPARE(h.usb.getChipType(), QStringLiteral("ko48"));
        QVERIFY(h.arrive(kKo48Device));
        QCOMPARE(h.usb.getDeviceText(), kKo48Device);

        const auto result = h.download();
        QCOMPARE(result.first, int(kz_result::Success));
        QCOMPARE(result.second, QStringLiteral("下载成功"));

        // The container's loader, not the container, went to RAM and ran.
        QVERIFY(chip->loaderRunning());
        QCOMPARE(chip->ram(0x1C02000, loader.size()), loader);
        const QByteArray flash = chip->flash();
        QCOMPARE(flash.left(8192), kz_app_fixtures::padded(file));
        QCOMPARE(flash.mid(8192, 4096),
                 kz_app_fixtures::pattern(3 * 4096, 7).mid(8192)); // untouched

        // Erase 0 and 25 (one report per sector), then the write from 50 to 100.
        const QList<uint> &p = h.rec.progress;
        QVERIFY(p.size() >= 4);
        QCOMPARE(p.mid(0, 2), (QList<uint> {0, 25}));
        QCOMPARE(p.at(2), 50u);
        QCOMPARE(p.last(), 100u);
        for (int i = 1; i < p.size(); ++i)
            QVERIFY2(p.at(i) >= p.at(i - 1), "progress went back");
        // Each sector once: the controller's erase; the write finds it blank.
        QCOMPARE(chip->counters().erasesOf(0), 1u);
        QCOMPARE(chip->counters().erasesOf(4096), 1u);
        QCOMPARE(chip->counters().erasesOf(8192), 0u);
    }

    void arrivalAndRemoval()
    {
        kz_sim_usb_chip::Options zy;
        zy.chipType = "zy66";
        auto zyChip = makeChip(zy, 'F');
        auto koChip = makeChip(kz_sim_usb_chip::Options(), 'G');
        const QString zyText = QStringLiteral("F:zy66uboot1.00");
        const QString koText = QStringLiteral("G:ko48uboot1.00");

        {
            // No chip type yet: any of the four chips is taken.
            UsbHarness h;
            QVERIFY(h.arrive(zyText));
            // A second volume while one is held is ignored.
            h.usb.deviceArrived(koText);
            // Empty and foreign texts remove nothing.
            h.usb.deviceRemoved(QString());
            h.usb.deviceRemoved(koText);
            QTRY_COMPARE_WITH_TIMEOUT(h.usb.getDeviceText(), zyText, kWaitMs);
            h.usb.deviceRemoved(zyText);
            QCOMPARE(h.usb.getDeviceText(), QString()); // seen at once
            QTRY_COMPARE_WITH_TIMEOUT(h.rec.online, (QList<bool> {true, false}), kWaitMs);
            // Nothing is held now: an empty text still matches nothing.
            h.usb.deviceRemoved(QString());
            QTest::qWait(100);
            QCOMPARE(h.rec.online, (QList<bool> {true, false}));
        }
        {
            // With the chip type ko48 a zy66 volume is refused, a ko48 taken.
            UsbHarness h;
            h.usb.setChipType("ko48");
            h.usb.deviceArrived(zyText);
            QVERIFY(h.arrive(koText));
            QCOMPARE(h.rec.online, QList<bool> {true});
            QCOMPARE(h.usb.getDeviceText(), koText);
        }
        {
            // A text naming a drive without a volume is refused.
            UsbHarness h;
            h.usb.deviceArrived(QStringLiteral("Q:ko48uboot1.00"));
            QVERIFY(h.arrive(koText));
            QCOMPARE(h.rec.online, QList<bool> {true});
        }
    }

    // Removals queued behind an arrival: the view read by the window ends as
    // the controller ends, holding the device unless a removal names it.
    void removalsQueuedBehindArrival_data()
    {
        QTest::addColumn<QStringList>("removals");
        QTest::addColumn<bool>("held");
        QTest::newRow("empty text") << QStringList {QString()} << true;
        QTest::newRow("another text") << QStringList {QStringLiteral("F:zy66uboot1.00")} << true;
        QTest::newRow("the arriving text") << QStringList {kKo48Device} << false;
    }

    void removalsQueuedBehindArrival()
    {
        QFETCH(QStringList, removals);
        QFETCH(bool, held);
        auto chip = makeChip(kz_sim_usb_chip::Options());

        UsbHarness h;
        QSemaphore gate;
        QMetaObject::invokeMethod(
            &h.usb, [&gate] { gate.acquire(); }, Qt::QueuedConnection);
        h.usb.deviceArrived(kKo48Device);
        for (const QString &text : removals)
            h.usb.deviceRemoved(text);
        gate.release();

        const QList<bool> online = held ? QList<bool> {true} : QList<bool> {true, false};
        QTRY_COMPARE_WITH_TIMEOUT(h.rec.online, online, kWaitMs);
        // Everything queued has run.
        QSemaphore done;
        QMetaObject::invokeMethod(
            &h.usb, [&done] { done.release(); }, Qt::QueuedConnection);
        QVERIFY(done.tryAcquire(1, kWaitMs));
        QCOMPARE(h.usb.getDeviceText(), held ? kKo48Device : QString());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code"); // INT_MIN: any non-zero code
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("flashUntouched");

        const int any = INT_MIN;
        QTest::newRow("no device") << "nodevice" << int(kz_result::NoDevice)
                                   << "错误: 没有设备在线，请先连接设备。" << true;
        QTest::newRow("drive gone")
            << "unplugged" << any << "错误: 没有设备在线，请先连接设备。" << true;
        QTest::newRow("identification") << "notready" << int(kz_result::NotReady)
                                        << "错误: 无法获取设备描述，请确认设备正常。" << true;
        QTest::newRow("future loader")
            << "future" << int(kz_result::FutureVersion) << "future" << true;
        QTest::newRow("loader refused")
            << "refused" << any << "错误: 无法启动设备，请确认芯片型号和设备匹配。" << true;
        QTest::newRow("flash size query")
            << "info" << any << "错误: 无法获取设备信息，请确认设备正常。" << true;
        QTest::newRow("capacity") << "capacity" << int(kz_result::FlashTooSmall)
                                  << "错误: 设备FLASH容量小于固件大小，无法下载。" << true;
        QTest::newRow("chip key query")
            << "keyquery" << any << "错误: 获取设备KEY失败，请确认设备正常。" << true;
        QTest::newRow("key mismatch") << "key" << int(kz_result::KeyMismatch)
                                      << "错误: 固件和样机KEY不匹配，请选择正确的固件" << true;
        QTest::newRow("erase") << "erase" << any << "错误: 擦除FLASH失败，请重试" << true;
        QTest::newRow("write") << "write" << any << "write" << false;

        // The fault matrix: one row per path to a row of the result table.
        const QString loaderFailed
            = QStringLiteral("错误: 无法启动设备，请确认芯片型号和设备匹配。");
        const QString infoFailed = QStringLiteral("错误: 无法获取设备信息，请确认设备正常。");
        const QString keyFailed = QStringLiteral("错误: 获取设备KEY失败，请确认设备正常。");
        const QString eraseFailed = QStringLiteral("错误: 擦除FLASH失败，请重试");
        const QString done = QStringLiteral("下载成功");
        // The loader into RAM, read back and started.
        QTest::newRow("RAM write fails") << "fail FB.06" << 31 << loaderFailed << true;
        QTest::newRow("RAM write times out")
            << "timeout FB.06" << int(kz_result::Timeout) << loaderFailed << true;
        QTest::newRow("zy66 RAM write fails") << "zy66 fail FB.31" << 31 << loaderFailed << true;
        QTest::newRow("zy66 RAM write times out")
            << "zy66 timeout FB.31" << int(kz_result::Timeout) << loaderFailed << true;
        QTest::newRow("RAM write dropped once")
            << "dropram 1" << int(kz_result::Success) << done << false;
        QTest::newRow("RAM writes dropped")
            << "dropram" << int(kz_result::WriteFailed) << loaderFailed << true;
        QTest::newRow("RAM read fails") << "fail FD.07" << 31 << loaderFailed << true;
        QTest::newRow("RAM read times out")
            << "timeout FD.07" << int(kz_result::Timeout) << loaderFailed << true;
        QTest::newRow("zy66 RAM read fails") << "zy66 fail FD.07" << 31 << loaderFailed << true;
        QTest::newRow("RAM read garbled once")
            << "corrupt 1" << int(kz_result::Success) << done << false;
        QTest::newRow("RAM reads garbled")
            << "corrupt" << int(kz_result::WriteFailed) << loaderFailed << true;
        QTest::newRow("start fails") << "fail FB.08" << 31 << loaderFailed << true;
        QTest::newRow("start times out")
            << "timeout FB.08" << int(kz_result::Timeout) << loaderFailed << true;
        QTest::newRow("start echoes wrongly")
            << "echo FB.08" << int(kz_result::WrongEcho) << loaderFailed << true;
        // Flash size and chip key; a CRC chunk size that cannot be asked
        // leaves 512-byte parts.
        QTest::newRow("flash size query times out")
            << "timeout FC.0A" << int(kz_result::Timeout) << infoFailed << true;
        QTest::newRow("flash size query echoes wrongly")
            << "echo FC.0A" << int(kz_result::WrongEcho) << infoFailed << true;
        QTest::newRow("chunk size query fails")
            << "fail FC.14" << int(kz_result::Success) << done << false;
        QTest::newRow("chunk size query times out")
            << "timeout FC.14" << int(kz_result::Success) << done << false;
        QTest::newRow("chunk size query echoes wrongly")
            << "echo FC.14" << int(kz_result::Success) << done << false;
        QTest::newRow("chip key query times out")
            << "timeout FC.09" << int(kz_result::Timeout) << keyFailed << true;
        QTest::newRow("chip key query echoes wrongly")
            << "echo FC.09" << int(kz_result::WrongEcho) << keyFailed << true;
        // The controller's own sector erase and its blank check.
        QTest::newRow("sector erase times out")
            << "timeout FB.01" << int(kz_result::Timeout) << eraseFailed << true;
        QTest::newRow("sector erase echoes wrongly")
            << "echo FB.01" << int(kz_result::WrongEcho) << eraseFailed << false;
        QTest::newRow("sector stays dirty")
            << "dirty 4096" << int(kz_result::CheckFailed) << eraseFailed << false;
        // A CRC query that fails is answered by reading the flash back.
        QTest::newRow("CRC query fails")
            << "fail FC.13" << int(kz_result::Success) << done << false;
        QTest::newRow("CRC query times out")
            << "timeout FC.13" << int(kz_result::Success) << done << false;
        QTest::newRow("CRC query echoes wrongly")
            << "echo FC.13" << int(kz_result::Success) << done << false;
        QTest::newRow("CRC query and flash read fail")
            << "fail FC.13 FD.05" << int(kz_result::CrcQueryFailed) << eraseFailed << false;
        // Flash writes: a failing part is verified all the same.
        QTest::newRow("flash write times out")
            << "timeout FB.04" << int(kz_result::CheckFailed) << "write" << false;
        QTest::newRow("flash write dropped once")
            << "dropflash 1" << int(kz_result::Success) << done << false;
        QTest::newRow("flash writes dropped")
            << "dropflash" << int(kz_result::CheckFailed) << "write" << false;
        // Pulled during the erase (the erase itself sees 1167) and during the
        // write (the verification's read-back fails: -12), on every chip type.
        for (const char *type : {"zy66", "ko48", "ko25", "ko78"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 unplugged during erase").arg(type)))
                << QStringLiteral("%1 detach FB.01 2").arg(type) << 1167 << eraseFailed << false;
            QTest::newRow(qPrintable(QStringLiteral("%1 unplugged during write").arg(type)))
                << QStringLiteral("%1 detach FB.04 2").arg(type) << int(kz_result::WrongEcho)
                << "write" << false;
        }
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(bool, flashUntouched);

        const UsbFault matrix = UsbFault::parse(fault);
        kz_sim_usb_chip::Options o;
        o.chipType = matrix.chipType;
        o.startInLoader = matrix.startsInLoader();
        o.chipKey = kChipKey;
        if (fault == "refused")
            o.requiredLoader = "a loader of another chip";
        auto chip = makeChip(o);
        const QByteArray before = kz_app_fixtures::pattern(64 * 1024, 3);
        chip->setFlash(0, before);

        QByteArray file = kz_app_fixtures::pattern(10000, 4);
        if (fault == "capacity")
            file = kz_app_fixtures::pattern(static_cast<int>(chip->flashSize()) + 1, 4);
        QByteArray loader = kz_app_fixtures::builtinLoader(loaderNameOf(matrix.chipType));
        if (fault == "future")
            loader = kz_app_fixtures::withContainerVersion(loader, 4);
        const QString device = deviceTextOf(matrix.chipType, o.startInLoader);

        UsbHarness h;
        h.chooseFile(matrix.chipType, loader, fault == "key" ? ushort(0x4321) : kChipKey, file);
        if (fault != "nodevice")
            QVERIFY(h.arrive(device));

        if (fault == "unplugged")
            chip->unplug();
        else if (fault == "notready")
            chip->setNotReady(1000);
        else if (fault == "info")
            chip->failCommand(0xFC, 0x0A, 1000);
        else if (fault == "keyquery")
            chip->failCommand(0xFC, 0x09, 1000);
        else if (fault == "erase")
            chip->failCommand(0xFB, 0x01, 1000);
        else if (fault == "write")
            chip->failCommand(0xFB, 0x04, 1000);
        matrix.apply(*chip);

        // The chip answers every command at once, faults included: the whole
        // download takes well under a second.
        const auto result = h.download(kWaitMs);
        if (code == INT_MIN)
            QVERIFY2(result.first != kz_result::Success && result.first != INT_MIN,
                     qPrintable(result.second));
        else
            QCOMPARE(result.first, code);

        if (message == "future") {
            const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
            QCOMPARE(result.second,
                     QStringLiteral("ERROR: The loader file is a future version, please update %1")
                         .arg(exe));
        } else if (message == "write") {
            QCOMPARE(result.second, QStringLiteral("错误: 下载失败，错误号=%1").arg(result.first));
        } else {
            QCOMPARE(result.second, message);
        }
        // A chip pulled during the download comes back as another attachment.
        const bool detached = !chip->isAttached();
        if (flashUntouched) {
            if (fault == "unplugged")
                chip->plug();
            QCOMPARE(chip->flash().left(before.size()), before);
        }

        // One result, and success only with the file in flash.
        QVERIFY(h.rec.settle(&h.usb));
        QCOMPARE(h.rec.finished.size(), 1);
        if (result.first == 0)
            QCOMPARE(chip->flash().left(file.size()), file);

        // The next download on the chip made healthy succeeds: on the same
        // attachment, or after the framework reported a pulled chip gone and
        // back.
        chip->clearFaults();
        if (detached) {
            h.usb.deviceRemoved(device);
            QVERIFY(h.rec.settle(&h.usb));
            if (!chip->isAttached())
                chip->plug();
        }
        if (h.usb.getDeviceText().isEmpty())
            QVERIFY(h.arrive(device));
        const uint64_t attachments = chip->counters().attachments;
        const QByteArray good = kz_app_fixtures::pattern(10000, 5);
        h.chooseFile(matrix.chipType,
                     o.requiredLoader.isEmpty()
                         ? kz_app_fixtures::builtinLoader(loaderNameOf(matrix.chipType))
                         : o.requiredLoader,
                     kChipKey, good);
        const auto again = h.download(kWaitMs);
        QCOMPARE(again, qMakePair(0, QStringLiteral("下载成功")));
        QCOMPARE(chip->flash().left(good.size()), good);
        QCOMPARE(chip->counters().attachments, attachments);
        QVERIFY(h.rec.settle(&h.usb));
        QCOMPARE(h.rec.finished.size(), 2);
    }

    void dualBackupErase_data()
    {
        QTest::addColumn<QString>("chipType");
        QTest::addColumn<bool>("withBackup");
        QTest::addColumn<quint32>("backupAddress");
        QTest::addColumn<bool>("backupErased");

        QTest::newRow("ko25 backup inside flash") << "ko25" << true << quint32(0x80000) << true;
        QTest::newRow("ko78 backup inside flash") << "ko78" << true << quint32(0x7F000) << true;
        QTest::newRow("ko25 backup beyond flash") << "ko25" << true << quint32(0x200000) << false;
        QTest::newRow("ko25 without backup") << "ko25" << false << quint32(0) << false;
    }

    void dualBackupErase()
    {
        QFETCH(QString, chipType);
        QFETCH(bool, withBackup);
        QFETCH(quint32, backupAddress);
        QFETCH(bool, backupErased);

        const QByteArray file
            = kz_app_fixtures::flashFilesystemImage(6000, withBackup, backupAddress);
        kz_format_flash_filesystem layout;
        QCOMPARE(layout.verify(file, false), int(kz_result::Success));
        QCOMPARE(layout.hasDualBackup(), withBackup);

        kz_sim_usb_chip::Options o;
        o.chipType = chipType;
        o.chipKey = kChipKey;
        auto chip = makeChip(o);
        const QString device = QStringLiteral("E:%1uboot1.00").arg(chipType);
        const QString loaderName = chipType + "loader.bin";

        UsbHarness h;
        h.chooseFile(chipType, kz_app_fixtures::builtinLoader(loaderName), kChipKey, file);
        QVERIFY(h.arrive(device));
        chip->clearLog();
        // The window shows a success: the terminal says what was left out,
        // by default.
        if (withBackup && !backupErased)
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("USB download: dual-backup address 0x%1 "
                                                           "lies beyond the flash, not erased")
                                                .arg(backupAddress, 0, 16)));
        const auto result = h.download();
        QCOMPARE(result.first, int(kz_result::Success));
        QCOMPARE(chip->flash().left(file.size()), file);

        // The first sector erase of the download.
        quint32 firstErase = 0xFFFFFFFF;
        for (const auto &entry : chip->log()) {
            if (entry.operation == 2 && entry.cdb[0] == 0xFB && entry.cdb[1] == 0x01) {
                firstErase = qFromBigEndian<quint32>(entry.cdb.data() + 2);
                break;
            }
        }
        QCOMPARE(firstErase, backupErased ? backupAddress : 0u);
        if (withBackup)
            QCOMPARE(chip->counters().erasesOf(backupAddress & ~0xFFFu), backupErased ? 1u : 0u);
    }

    void resetReattaches()
    {
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        o.reattachDelayMs = 100;
        auto chip = makeChip(o);
        const QByteArray file = kz_app_fixtures::pattern(5000, 9);

        UsbHarness h;
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48loader.bin"), kChipKey, file);
        QVERIFY(h.arrive(kKo48Device));
        QCOMPARE(h.download().first, int(kz_result::Success));

        h.usb.resetChip();
        QTRY_COMPARE_WITH_TIMEOUT(chip->counters().resets, uint64_t(1), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(chip->counters().attachments >= 2 && chip->isAttached(), kWaitMs);
        QVERIFY(!chip->loaderRunning());

        // The framework reports the volume away and back.
        h.usb.deviceRemoved(kKo48Device);
        QTRY_COMPARE_WITH_TIMEOUT(h.rec.online, (QList<bool> {true, false}), kWaitMs);
        QVERIFY(h.arrive(kKo48Device));
        QCOMPARE(h.rec.online, (QList<bool> {true, false, true}));
        const auto again = h.download();
        QCOMPARE(again.first, int(kz_result::Success));
        QVERIFY(chip->loaderRunning());
        QCOMPARE(chip->counters().commandCount(0xFB, 0x08), uint64_t(2));
    }

    void otherDeviceInThePlaceGetsNothing()
    {
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        auto first = makeChip(o);
        UsbHarness h;
        const QByteArray file = kz_app_fixtures::firstGenerationImage(5000);
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48loader.bin"), kChipKey, file);
        QVERIFY(h.arrive(kKo48Device));

        // The chip goes and another takes its letter; nobody reports the removal.
        first->stop();
        first.reset();
        auto other = makeChip(o);
        QVERIFY(other->isAttached());
        const auto result = h.download();
        QCOMPARE(result,
                 qMakePair(int(kz_result::NoDevice),
                           QStringLiteral("错误: 没有设备在线，请先连接设备。")));
        const kz_sim_usb_chip::Counters counters = other->counters();
        QVERIFY(counters.commands.empty()); // identified only, by the probe that takes it
        QCOMPARE(other->flash(), QByteArray(int(other->flashSize()), char(0xFF)));

        // The stale device is forgotten and the chip now on the letter taken
        // at once, without a removal of the old one or an arrival of its own.
        QCOMPARE(h.rec.online, (QList<bool> {true, false, true}));
        QCOMPARE(h.usb.getDeviceText(), kKo48Device);
        QCOMPARE(h.download().first, int(kz_result::Success));
        QCOMPARE(other->flash().left(file.size()), file);
    }

    void volumeLockedByAnotherProcessGetsNothing()
    {
        // Another process of the tool downloads to this chip: this one leaves
        // it alone, and takes it once the other let go.
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        auto chip = makeChip(o);
        const QByteArray before = kz_app_fixtures::pattern(16 * 1024, 6);
        chip->setFlash(0, before);
        UsbHarness h;
        const QByteArray file = kz_app_fixtures::firstGenerationImage(5000);
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48loader.bin"), kChipKey, file);
        QVERIFY(h.arrive(kKo48Device));
        const QString socket = kz_storage::queryDosDevice(QLatin1Char(kLetter));
        QVERIFY(!socket.isEmpty());
        const QString lockFile = kz_sim_storage::lockFilePath(socket);
        QVERIFY(QDir().mkpath(QFileInfo(lockFile).path()));
        {
            KZ_ForeignLock other(lockFile);
            QVERIFY(other.held());
            QCOMPARE(h.download(),
                     qMakePair(
                         int(kz_storage::ErrorBusy),
                         QStringLiteral("错误: 设备%1正被其他程序使用，请稍后重试。").arg(socket)));
            QVERIFY(chip->counters().commands.empty());
            QCOMPARE(chip->flash().left(before.size()), before);
        }
        QCOMPARE(h.download().first, int(kz_result::Success));
        QCOMPARE(chip->flash().left(file.size()), file);
    }

    void stopRequestEndsHungDownload()
    {
        kz_sim_usb_chip::Options o;
        o.chipKey = kChipKey;
        auto chip = makeChip(o);
        chip->hangCommand(0xFB, 0x01, 1000000); // every sector erase
        QElapsedTimer stopping;
        qint64 stopMs = 0;
        {
            UsbHarness h;
            h.usb.setCommandTimeoutSeconds(1);
            h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48loader.bin"), kChipKey,
                         kz_app_fixtures::firstGenerationImage(64 * 1024));
            QVERIFY(h.arrive(kKo48Device));
            h.usb.startDownload();
            QVERIFY(QTest::qWaitFor([&] { return chip->counters().commandCount(0xFB, 0x01) > 0; },
                                    kWaitMs));
            // As the window's destructor does it. Without the request the
            // controller would go on for 20 attempts of 16 sectors, a second each.
            stopping.start();
            h.usb.requestStop();
            h.thread.quit();
            h.thread.wait();
            stopMs = stopping.elapsed();
            QCoreApplication::sendPostedEvents();
            QCOMPARE(h.rec.finished.size(), 1);
            QCOMPARE(h.rec.finished.first().first, int(kz_result::Stopped));
            QCOMPARE(h.rec.finished.first().second, QStringLiteral("错误: 擦除FLASH失败，请重试"));
        }
        // One command's time-out (1 s) and the simulated link's grace; nowhere near 20 s.
        QVERIFY2(stopMs < 10000, qPrintable(QString::number(stopMs)));
        QCOMPARE(chip->counters().commandCount(0xFB, 0x01), uint64_t(1));
    }
};

QTEST_GUILESS_MAIN(tst_app_usb_download)
#include "tst_app_usb_download.moc"
