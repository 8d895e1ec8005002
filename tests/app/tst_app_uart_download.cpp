// End-to-end downloads over the UART: the real controller in its own thread,
// the real serial port on the simulated chip's pseudo-terminal.

#include "kz_app_fixtures.h"
#include "kz_node_access.h"
#include "kz_result.h"
#include "kz_serial_port.h"
#include "kz_serialportdevice.h"
#include "kz_signal_recorder.h"
#include "kz_sim_uart_chip.h"

#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

const int kWaitMs = 20000;
const quint32 kLoaderAddress = 0x1000000;

// The controller in a worker thread of its own, as the window runs it.
struct UartHarness
{
    QThread thread;
    KZ_serialportDevice uart;
    kz_signal_recorder rec;

    explicit UartHarness(int pollMs = 100)
    {
        uart.setPollIntervalMs(pollMs);
        uart.setLinkSetup([](kz_serial_port &link) {
            // Shorter waits for the failure paths; the exchanges stay as they are.
            kz_serial_port::Timing t = link.timing();
            t.drainMs = 20;
            link.setTiming(t);
            link.setRetryCount(5);
        });
        uart.moveToThread(&thread);
        rec.attach(&uart);
        thread.start();
    }
    ~UartHarness()
    {
        uart.deviceRemoved(uart.getPortName());
        thread.quit();
        thread.wait();
    }
    // The window's requests for an older-format file.
    void chooseFile(const QString &chipType, const QByteArray &loader, const QByteArray &file,
                    quint32 address, uchar baud = 10)
    {
        uart.setDownloadFile(QByteArray());
        uart.setChipType(chipType);
        uart.setLoader(loader);
        uart.setDownloadFile(file);
        uart.setCmdZoomAddress(address);
        uart.setBaudrate(baud);
    }
    bool open(const QString &port)
    {
        const int before = rec.openStatus.size();
        uart.deviceArrived(port);
        return QTest::qWaitFor([&] { return rec.openStatus.size() > before; }, kWaitMs)
            && rec.openStatus.last();
    }
    bool waitOnline(bool online)
    {
        return QTest::qWaitFor([&] { return !rec.online.isEmpty() && rec.online.last() == online; },
                               kWaitMs);
    }
    QPair<int, QString> download(int timeoutMs = 60000)
    {
        return rec.download([this] { uart.startDownload(); }, timeoutMs);
    }
};

// A fault of the matrix rows of the failures table, written
// "[chip type] kind [0xcode ...] [n]", for example "drop 0x1b" or
// "zy66 detach 0x13 2" (ko48 when no chip type is named). Kinds: drop,
// badcheck, echo, refuse and wrongcrc are the chip's faults of that name on
// every command of the listed codes; detach takes the chip off the line at
// the nth command of the code; silentrom, neverstarts and stray (n bytes)
// keep the presence poll from bringing the chip online, or try to. Other texts
// are the table's own single-word faults.
struct UartFault
{
    QString chipType = QStringLiteral("ko48");
    QString kind;
    QList<quint8> codes;
    int n = 1;

    static UartFault parse(const QString &text)
    {
        UartFault f;
        QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty() && (words.first() == "ko48" || words.first() == "zy66"))
            f.chipType = words.takeFirst();
        if (!words.isEmpty())
            f.kind = words.takeFirst();
        for (const QString &w : words) {
            if (w.startsWith(QLatin1String("0x")))
                f.codes.append(quint8(w.toUInt(nullptr, 16)));
            else
                f.n = w.toInt();
        }
        return f;
    }
    QString loaderName() const { return chipType + QStringLiteral("Serialloader.enc"); }
    // Faults of the boot ROM and the loader's start, set before the port opens.
    void applyBeforeOpening(kz_sim_uart_chip &chip) const
    {
        if (kind == QLatin1String("silentrom"))
            chip.setSilentRom(true);
        else if (kind == QLatin1String("neverstarts"))
            chip.setLoaderNeverStarts(true);
        else if (kind == QLatin1String("stray"))
            chip.setStrayBytes(n);
    }
    // Faults of the download's commands, set once the chip is online.
    void apply(kz_sim_uart_chip &chip) const
    {
        using Fault = kz_sim_uart_chip::Fault;
        static const QMap<QString, Fault> kinds {{"drop", Fault::DropAnswer},
                                                 {"badcheck", Fault::BadCheckValue},
                                                 {"echo", Fault::WrongEcho},
                                                 {"refuse", Fault::Refuse},
                                                 {"wrongcrc", Fault::WrongCrc}};
        for (quint8 code : codes) {
            if (kinds.contains(kind))
                chip.injectFault(code, kinds.value(kind), -1);
            else if (kind == QLatin1String("detach"))
                chip.detachAt(code, n);
        }
    }
    void heal(kz_sim_uart_chip &chip) const
    {
        chip.clearFaults();
        chip.setSilentRom(false);
        chip.setLoaderNeverStarts(false);
        chip.setStrayBytes(0);
    }
};

} // namespace

class tst_app_uart_download : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<kz_app_sim_dir> m_simDir;

    std::unique_ptr<kz_sim_uart_chip> makeChip(const kz_sim_uart_chip::Options &o,
                                               const QString &name = "ttySIM0")
    {
        auto chip = std::make_unique<kz_sim_uart_chip>(m_simDir->path(), name, o);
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

    void downloadOlderFormat_data()
    {
        QTest::addColumn<QString>("chipType");
        QTest::addColumn<QString>("loaderName");
        QTest::newRow("ko48") << "ko48"
                              << "ko48Serialloader.enc";
        QTest::newRow("zy66") << "zy66"
                              << "zy66Serialloader.enc";
    }

    void downloadOlderFormat()
    {
        QFETCH(QString, chipType);
        QFETCH(QString, loaderName);

        // 10000 bytes, padded to 12288; from the upgrade address 4096 on,
        // 8192 bytes go to flash address 4096.
        const QByteArray file = kz_app_fixtures::olderFormatFile(10000, 4096, 5);
        const quint32 address = kz_app_fixtures::upgradeAddressOf(file);
        QCOMPARE(address, 4096u);

        kz_sim_uart_chip::Options o;
        o.chipType = chipType;
        o.upgradeAddress = address;
        auto chip = makeChip(o);
        const QByteArray before = kz_app_fixtures::pattern(16384, 6);
        chip->setFlash(0, before);
        const QByteArray loader = kz_app_fixtures::builtinLoader(loaderName);
        QVERIFY(!loader.isEmpty());

        UartHarness h;
        h.chooseFile(chipType, loader, file, address);
        QCOMPARE(h.uart.getDownloadFile(), file); // seen at once
        QVERIFY(h.open(chip->portPath()));
        QVERIFY(h.waitOnline(true));
        QVERIFY(h.uart.isOnline());
        QCOMPARE(chip->loaderImage(), loader);
        QCOMPARE(chip->loaderAddress(), kLoaderAddress);
        QCOMPARE(chip->hostBaud(), 100000u);

        const auto result = h.download();
        QCOMPARE(result.first, int(kz_result::Success));
        QCOMPARE(result.second, QStringLiteral("下载成功"));

        const QByteArray flash = chip->flash();
        QCOMPARE(flash.mid(4096, 8192), kz_app_fixtures::padded(file).mid(4096));
        QCOMPARE(flash.left(4096), before.left(4096)); // below the upgrade address
        QCOMPARE(flash.mid(12288, 4096), before.mid(12288)); // beyond the padded file
        QVERIFY(!h.rec.progress.isEmpty());
        QCOMPARE(h.rec.progress.last(), 100u);
        for (int i = 1; i < h.rec.progress.size(); ++i)
            QVERIFY(h.rec.progress.at(i) >= h.rec.progress.at(i - 1));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code"); // INT_MIN: any non-zero code
        QTest::addColumn<QString>("message");

        const int any = INT_MIN;
        QTest::newRow("no port") << "noport" << int(kz_result::NoDevice)
                                 << "错误: 没有设备在线，请先连接设备。";
        QTest::newRow("baud 0") << "baud0" << int(kz_result::NoDevice)
                                << "错误: 波特率为0，无法连接设备，请设置正确的波特率。";
        QTest::newRow("flash size query")
            << "info" << any << "错误: 无法获取设备信息，请确认设备正常。";
        QTest::newRow("capacity") << "capacity" << int(kz_result::FlashTooSmall)
                                  << "错误: 设备FLASH容量小于固件大小，无法下载。";
        QTest::newRow("address query")
            << "addrquery" << any << "错误: 获取升级地址失败，无法下载。";
        QTest::newRow("address outside file")
            << "outside" << any << "错误: 升级地址超过固件大小，无法下载。";
        QTest::newRow("address differs") << "differs" << any << "错误：UBOOT大小不匹配，无法下载。";
        QTest::newRow("write") << "write" << any << "write";

        // The fault matrix: one row per path to a row of the result table.
        const QString noDevice = QStringLiteral("错误: 没有设备在线，请先连接设备。");
        const QString infoFailed = QStringLiteral("错误: 无法获取设备信息，请确认设备正常。");
        const QString addressFailed = QStringLiteral("错误: 获取升级地址失败，无法下载。");
        const QString done = QStringLiteral("下载成功");
        // The presence poll: no boot answer, a loader that never answers,
        // stray bytes before every answer (found by resynchronisation).
        QTest::newRow("silent boot ROM") << "silentrom" << int(kz_result::NoDevice) << noDevice;
        QTest::newRow("loader never starts")
            << "neverstarts" << int(kz_result::NoDevice) << noDevice;
        QTest::newRow("stray bytes") << "stray 7" << int(kz_result::Success) << done;
        // The flash size query; the buffer size query inside it keeps the
        // default piece size when it fails.
        QTest::newRow("flash size query unanswered")
            << "drop 0x01" << int(kz_result::Timeout) << infoFailed;
        QTest::newRow("flash size query bad check value") << "badcheck 0x01" << any << infoFailed;
        QTest::newRow("flash size query echoes wrongly")
            << "echo 0x01" << int(kz_result::WrongEcho) << infoFailed;
        QTest::newRow("buffer size query unanswered")
            << "drop 0x07" << int(kz_result::Success) << done;
        QTest::newRow("buffer size query bad check value")
            << "badcheck 0x07" << int(kz_result::Success) << done;
        QTest::newRow("buffer size query echoes wrongly")
            << "echo 0x07" << int(kz_result::Success) << done;
        QTest::newRow("buffer size query refused")
            << "refuse 0x07" << int(kz_result::Success) << done;
        QTest::newRow("address query unanswered")
            << "drop 0x04" << int(kz_result::Timeout) << addressFailed;
        QTest::newRow("address query bad check value") << "badcheck 0x04" << any << addressFailed;
        QTest::newRow("address query echoes wrongly")
            << "echo 0x04" << int(kz_result::WrongEcho) << addressFailed;
        // The write: the sector CRC list, the erase, the data frames and the
        // final CRC.
        for (const char *code : {"0x1a", "0x13", "0x18", "0x1b"}) {
            const QString c = QString::fromLatin1(code);
            QTest::newRow(qPrintable(c + " unanswered"))
                << "drop " + c << int(kz_result::Timeout) << "write";
            QTest::newRow(qPrintable(c + " bad check value")) << "badcheck " + c << any << "write";
            QTest::newRow(qPrintable(c + " echoes wrongly"))
                << "echo " + c << int(kz_result::WrongEcho) << "write";
            if (c != "0x18") // refused already above
                QTest::newRow(qPrintable(c + " refused"))
                    << "refuse " + c << int(kz_result::Failed) << "write";
        }
        // Wrong sector CRCs only make every sector rewritten; a wrong final
        // CRC fails the write.
        QTest::newRow("0x1a wrong CRCs") << "wrongcrc 0x1a" << int(kz_result::Success) << done;
        QTest::newRow("0x1b wrong CRC")
            << "wrongcrc 0x1b" << int(kz_result::WriteCheckFailed) << "write";
        // Pulled during the erase and during the write, on every chip type.
        for (const char *type : {"ko48", "zy66"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 unplugged during erase").arg(type)))
                << QStringLiteral("%1 detach 0x13 2").arg(type) << any << "write";
            QTest::newRow(qPrintable(QStringLiteral("%1 unplugged during write").arg(type)))
                << QStringLiteral("%1 detach 0x18 2").arg(type) << any << "write";
        }
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, message);

        const UartFault matrix = UartFault::parse(fault);
        QByteArray file = kz_app_fixtures::olderFormatFile(10000, 4096, 8);
        kz_sim_uart_chip::Options o;
        o.chipType = matrix.chipType;
        o.upgradeAddress = 4096;
        if (fault == "outside") {
            // An address equal to the file's length is not inside the file.
            file = kz_app_fixtures::olderFormatFile(8192, 8192, 8);
            o.upgradeAddress = 8192;
        }
        auto chip = makeChip(o);
        if (fault == "capacity")
            file = kz_app_fixtures::olderFormatFile(static_cast<int>(chip->flashSize()) + 1, 4096,
                                                    8);
        const QByteArray before = kz_app_fixtures::pattern(16384, 2);
        chip->setFlash(0, before);

        // One poll at the opening, no further poll during the test. The short
        // link waits keep the failures quick, but the handshake keeps the
        // protocol's 300 ms answer wait: after a shorter one a late answer
        // makes the host send the header again and clear the answer away,
        // and this single poll would not bring the chip online. Only a boot
        // ROM that never answers gets the short wait.
        UartHarness h(600000);
        auto silentHandshake = std::make_shared<std::atomic<bool>>(matrix.kind == "silentrom");
        h.uart.setLinkSetup([silentHandshake](kz_serial_port &link) {
            kz_app_fixtures::shortenLinkWaits(link);
            if (!*silentHandshake)
                link.setBootAnswerWait(300);
        });
        const QByteArray loader = kz_app_fixtures::builtinLoader(matrix.loaderName());
        h.chooseFile(matrix.chipType, loader, file,
                     fault == "differs" ? 0x2000 : kz_app_fixtures::upgradeAddressOf(file),
                     fault == "baud0" ? 0 : 10);
        matrix.applyBeforeOpening(*chip);
        const bool reachable
            = fault != "baud0" && matrix.kind != "silentrom" && matrix.kind != "neverstarts";
        if (fault != "noport") {
            QVERIFY(h.open(chip->portPath()));
            if (fault == "baud0") {
                QCOMPARE(chip->counters().headers, uint64_t(0)); // nothing sent at 0 baud
                QVERIFY(!h.uart.isOnline());
            } else if (!reachable) {
                QVERIFY(!h.uart.isOnline()); // nor does the poll at the opening change it
            } else {
                QVERIFY(h.waitOnline(true));
            }
        }
        if (fault == "info")
            chip->injectFault(0x01, kz_sim_uart_chip::Fault::Refuse, -1);
        else if (fault == "addrquery")
            chip->injectFault(0x04, kz_sim_uart_chip::Fault::Refuse, -1);
        else if (fault == "write")
            chip->injectFault(0x18, kz_sim_uart_chip::Fault::Refuse, -1);
        matrix.apply(*chip);

        // With the short link waits an unanswered command costs at most
        // 3 attempts of 40 polls of 20 ms (the final CRC query); 20 s is ample.
        const auto result = h.download(kWaitMs);
        if (code != 0)
            QVERIFY2(result.first != kz_result::Success && result.first != INT_MIN,
                     qPrintable(result.second));
        if (code != INT_MIN)
            QCOMPARE(result.first, code);
        if (fault == "outside" || fault == "differs")
            QVERIFY(result.first < 0);
        if (message == "write")
            QCOMPARE(result.second,
                     QStringLiteral("错误: 下载失败(2)，错误号=%1").arg(result.first));
        else
            QCOMPARE(result.second, message);
        if (fault != "write" && message != "write" && code != 0)
            QCOMPARE(chip->flash().left(before.size()), before);

        // One result, and success only with the file in flash.
        QVERIFY(h.rec.settle(&h.uart));
        QCOMPARE(h.rec.finished.size(), 1);
        const quint32 address = chip->upgradeAddress();
        if (result.first == 0)
            QCOMPARE(chip->flash().mid(int(address), file.size() - int(address)),
                     file.mid(int(address)));

        // The next download on the chip made healthy succeeds. A chip that was
        // pulled comes back on a new pseudo-terminal; a port that is not online
        // is opened again, as the window does for a new entry.
        matrix.heal(*chip);
        silentHandshake->store(false);
        const bool pulled = !chip->isAttached();
        if (pulled) {
            chip->stop();
            QVERIFY(chip->start());
        }
        const QByteArray good = kz_app_fixtures::olderFormatFile(12288 + 100, address, 9);
        h.chooseFile(matrix.chipType, loader, good, address, 10);
        if (pulled || !h.uart.isOnline()) {
            h.uart.deviceRemoved(h.uart.getPortName());
            QVERIFY(h.open(chip->portPath()));
            QVERIFY(h.waitOnline(true));
        }
        const auto again = h.download(kWaitMs);
        QCOMPARE(again, qMakePair(0, QStringLiteral("下载成功")));
        const QByteArray padded = kz_app_fixtures::padded(good);
        QCOMPARE(chip->flash().mid(int(address), padded.size() - int(address)),
                 padded.mid(int(address)));
        QVERIFY(h.rec.settle(&h.uart));
        QCOMPARE(h.rec.finished.size(), 2);
    }

    void openStatus()
    {
        kz_sim_uart_chip::Options o;
        o.silentRom = true; // a port that opens, but no chip answers
        auto chip = makeChip(o);

        UartHarness h(600000);
        h.uart.setLinkSetup([](kz_serial_port &link) {
            kz_serial_port::Timing t = link.timing();
            t.drainMs = 10;
            t.headerPauseMs = 1;
            link.setTiming(t);
            link.setBootAnswerWait(10);
        });
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48Serialloader.enc"),
                     QByteArray("x"), 0);

        // A port held by another program.
        QSerialPort other(chip->portPath());
        QVERIFY(other.open(QIODevice::ReadWrite));
        QVERIFY(!h.open(chip->portPath()));
        QCOMPARE(h.rec.openStatus, QList<bool> {false});
        QCOMPARE(chip->counters().headers, uint64_t(0));
        other.close();

        // The name stays held: a second opening without a removal fails too.
        QVERIFY(!h.open(chip->portPath()));
        h.uart.deviceRemoved(QString());
        QCOMPARE(h.uart.getPortName(), QString());
        QVERIFY(h.open(chip->portPath()));
        QCOMPARE(h.uart.getPortName(), chip->portPath());
        // The first poll ran at the opening (no other poll is due): the ROM
        // hears its headers.
        QTRY_VERIFY_WITH_TIMEOUT(chip->counters().headers > 0, kWaitMs);
        QVERIFY(h.rec.online.isEmpty());
        QVERIFY(!h.open(chip->portPath()));
    }

    // Why a port did not open, as the opening's state tells it: a port that
    // another program holds and one the process may not open both come as
    // the toolkit's PermissionError; only the second is refused access. The
    // next opening, with the cause gone, shows no failure.
    void openFailureCause_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("refused");
        QTest::newRow("held by another program")
            << "held" << int(QSerialPort::PermissionError) << false;
        QTest::newRow("node refuses this user")
            << "mode 0000" << int(QSerialPort::PermissionError) << true;
        QTest::newRow("no such port")
            << "missing" << int(QSerialPort::DeviceNotFoundError) << false;
    }

    void openFailureCause()
    {
        QFETCH(QString, cause);
        QFETCH(int, error);
        QFETCH(bool, refused);
        kz_sim_uart_chip::Options o;
        o.silentRom = true;
        auto chip = makeChip(o);
        UartHarness h;
        const QByteArray node = QFile::encodeName(QFileInfo(chip->portPath()).symLinkTarget());
        struct stat before
        {
        };
        QCOMPARE(::stat(node.constData(), &before), 0);

        QString port = chip->portPath();
        QSerialPort holder(chip->portPath());
        KZ_DacBypassOff bypass;
        // Whatever the outcome: the node's mode back, the thread's bypass too.
        std::function<void()> undo = [] {};
        struct Undo
        {
            std::function<void()> &undo;
            ~Undo() { undo(); }
        } atEnd {undo};
        if (cause == QLatin1String("held")) {
            QVERIFY(holder.open(QIODevice::ReadWrite));
            undo = [&] { holder.close(); };
        } else if (cause == QLatin1String("mode 0000")) {
            QCOMPARE(::chmod(node.constData(), 0), 0);
            bool dropped = false;
            QMetaObject::invokeMethod(
                &h.uart, [&] { dropped = bypass.drop(); }, Qt::BlockingQueuedConnection);
            undo = [&] {
                ::chmod(node.constData(), before.st_mode & 07777);
                QMetaObject::invokeMethod(
                    &h.uart, [&] { bypass.restore(); }, Qt::BlockingQueuedConnection);
            };
            QVERIFY2(dropped, "the controller thread's capabilities cannot be set");
        } else {
            port = QFileInfo(port).absolutePath() + QStringLiteral("/ttyNONE");
        }

        QVERIFY(!h.open(port));
        KZ_serialportDevice::OpeningState state = h.uart.openingState();
        QVERIFY(state.openFailed);
        QVERIFY(!state.open);
        QCOMPARE(int(state.openError), error);
        QCOMPARE(state.accessRefused, refused);
        QCOMPARE(chip->counters().headers, uint64_t(0));

        undo();
        undo = [] {};
        h.uart.deviceRemoved(QString());
        QCOMPARE(h.uart.openingState().accessRefused, false);
        QVERIFY(h.open(chip->portPath()));
        state = h.uart.openingState();
        QVERIFY(state.open);
        QVERIFY(!state.openFailed);
        QCOMPARE(state.openError, QSerialPort::NoError);
        QVERIFY(!state.accessRefused);
    }

    void noLoaderNoPush()
    {
        kz_sim_uart_chip::Options o;
        auto chip = makeChip(o);
        UartHarness h(100);
        // The port is chosen before any file: no loader yet.
        h.uart.setBaudrate(10);
        QVERIFY(h.open(chip->portPath()));
        QTest::qWait(500); // several polls
        QCOMPARE(chip->counters().headers, uint64_t(0));
        QVERIFY(h.rec.online.isEmpty());

        // The file's loader arrives at once and the next poll pushes it.
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48Serialloader.enc"),
                     QByteArray("x"), 0);
        QVERIFY(h.waitOnline(true));
        QCOMPARE(chip->counters().loaderStarts, uint64_t(1));

        // A file without a serial loader (ko25, ko78): offline at the next
        // poll once the loader stops answering, and nothing pushed after.
        h.uart.setLoader(QByteArray());
        emit h.uart.resetChip();
        QVERIFY(h.waitOnline(false));
        const uint64_t headers = chip->counters().headers;
        QTest::qWait(500);
        QCOMPARE(chip->counters().headers, headers);
        QCOMPARE(h.rec.online, (QList<bool> {true, false}));
    }

    void singlePollChain()
    {
        kz_sim_uart_chip::Options o;
        auto a = makeChip(o, "ttySIMA");
        auto b = makeChip(o, "ttySIMB");

        UartHarness h(100);
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48Serialloader.enc"),
                     QByteArray("x"), 0);
        QVERIFY(h.open(a->portPath()));
        QVERIFY(h.waitOnline(true));
        // The window's switch from one entry to another, twice over.
        for (auto *chip : {b.get(), a.get(), b.get()}) {
            h.uart.deviceRemoved(h.uart.getPortName());
            QVERIFY(h.open(chip->portPath()));
        }
        // Each opening reports the port open before its first poll.
        QTRY_VERIFY_WITH_TIMEOUT(h.uart.isOnline(), kWaitMs);
        QTest::qWait(300);

        const uint64_t aBefore = a->counters().commandCount(0x01);
        const uint64_t bBefore = b->counters().commandCount(0x01);
        QTest::qWait(1000);
        const uint64_t polls = b->counters().commandCount(0x01) - bBefore;
        // One chain polls at most about every 100 ms (fewer on a loaded
        // machine); two chains would double it.
        QVERIFY2(polls >= 1 && polls <= 13, qPrintable(QString::number(polls)));
        QCOMPARE(a->counters().commandCount(0x01), aBefore);
    }

    void resetReattaches()
    {
        kz_sim_uart_chip::Options o;
        o.upgradeAddress = 4096;
        auto chip = makeChip(o);
        const QByteArray file = kz_app_fixtures::olderFormatFile(9000, 4096, 11);

        UartHarness h(100);
        h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48Serialloader.enc"), file, 4096);
        QVERIFY(h.open(chip->portPath()));
        QVERIFY(h.waitOnline(true));
        QCOMPARE(h.download().first, int(kz_result::Success));

        // The window's reset after a download: the signal, queued to the slot.
        QMetaObject::invokeMethod(&h.uart, "resetChip", Qt::DirectConnection);
        QTRY_COMPARE_WITH_TIMEOUT(chip->counters().resets, uint64_t(1), kWaitMs);
        // Offline at the next poll, then the loader again and online.
        QTRY_COMPARE_WITH_TIMEOUT(h.rec.online, (QList<bool> {true, false, true}), kWaitMs);
        QCOMPARE(chip->counters().loaderStarts, uint64_t(2));
        QCOMPARE(h.download().first, int(kz_result::Success));
    }

    void shutdownReleasesInThread()
    {
        kz_sim_uart_chip::Options o;
        auto chip = makeChip(o);
        QStringList warnings;
        static QStringList *sink = nullptr;
        sink = &warnings;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &, const QString &msg) {
                if (type != QtDebugMsg && sink)
                    sink->append(msg);
            });
        {
            UartHarness h(50);
            h.chooseFile("ko48", kz_app_fixtures::builtinLoader("ko48Serialloader.enc"),
                         QByteArray("x"), 0);
            QVERIFY(h.open(chip->portPath()));
            QVERIFY(h.waitOnline(true));
            // The thread ends with the timer armed and the port open.
        }
        qInstallMessageHandler(previous);
        sink = nullptr;
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        // The port was closed: another program can take it.
        QSerialPort other(chip->portPath());
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
};

QTEST_GUILESS_MAIN(tst_app_uart_download)
#include "tst_app_uart_download.moc"
