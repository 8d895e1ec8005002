// Boot handshake and loader push over a pseudo-terminal: the header on the
// wire, the answer search, the baud-rate stages and their failures.
#include "kz_result.h"
#include "kz_uart_test_rig.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

class tst_uart_boot : public QObject
{
    Q_OBJECT

private slots:
    void headerOnTheWireAndNoAnswer();
    void handshakeAndLoaderStart_data();
    void handshakeAndLoaderStart();
    void loaderThatNeverAnswers();
    void startAnswerAtAnotherRateIsLost();
    void pushAgainAfterResetAndNoise();
    void inWorkerThread();
    void stopEndsTheExchanges_data();
    void stopEndsTheExchanges();
    void closedPort();
    void baudSetters();
};

// Nobody answers on a bare pseudo-terminal: every header goes out unchanged,
// 20 of them, then the push gives up.
void tst_uart_boot::headerOnTheWireAndNoAnswer()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QCOMPARE(::grantpt(master), 0);
    QCOMPARE(::unlockpt(master), 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(master));

    kz_serial_port port;
    port.setTiming(kz_uart_test_rig::fastTiming());
    port.setBootAnswerWait(20);
    QCOMPARE(port.openPort(slave), int(kz_result::Success));

    QByteArray loader;
    for (int i = 0; i < 64; ++i)
        loader.append(char(i));
    // Computed independently: sync pattern, address 0x1000000, length 64,
    // CRC-16/XMODEM of the loader and of bytes 5..14, baud code 10,
    // CRC-8/MAXIM of bytes 1..19.
    const QByteArray golden = QByteArray::fromHex("00C33C5AA50000000140000000F52B4CAB000A00E1");
    QCOMPARE(port.bootHeader(loader, 0x1000000, 0, 10, 0), golden);

    QCOMPARE(port.pushLoader(loader, 0x1000000, 0, 10, 0), int(kz_result::Failed));
    QCOMPARE(port.getErrorCode(), int(kz_result::Failed));
    QCOMPARE(port.getErrorMessage(), QStringLiteral("ERROR: No ack data received"));
    QCOMPARE(port.baudRate(), 9600);

    // The pseudo-terminal hands written bytes over in the background: wait
    // (bounded) for the twenty headers, then for silence.
    QByteArray wire;
    char buffer[4096];
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const int waitMs
            = wire.size() < 20 * 21 ? int(std::max<qint64>(0, 10000 - waited.elapsed())) : 50;
        pollfd p {master, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            break;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        wire.append(buffer, int(n));
    }
    QCOMPARE(wire.size(), 20 * 21);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(wire.mid(i * 21, 21), golden);
    port.closePort();
    ::close(master);
}

void tst_uart_boot::handshakeAndLoaderStart_data()
{
    QTest::addColumn<int>("strayBytes");
    QTest::addColumn<int>("baudCode");
    QTest::addColumn<bool>("timed"); // wire time both ways, a 12000-byte loader
    QTest::newRow("plain answers, 100000 baud") << 0 << 10 << false;
    QTest::newRow("stray bytes before answers, 200000 baud") << 7 << 20 << false;
    // The loader's wire time (1.2 s) is longer than the start-answer polls.
    QTest::newRow("timing model, 100000 baud") << 0 << 10 << true;
}

void tst_uart_boot::handshakeAndLoaderStart()
{
    QFETCH(int, strayBytes);
    QFETCH(int, baudCode);
    QFETCH(bool, timed);
    kz_sim_uart_chip::Options o;
    o.strayBytes = strayBytes;
    o.timing.enabled = timed;
    kz_uart_test_rig rig;
    QVERIFY(rig.start(o));
    const uint rate = uint(baudCode) * 10000;
    rig.port->setLoaderBaudrate(rate);
    rig.port->setRunBaudrate(rate);
    // The rig's short answer wait is for a chip that answers at once; with
    // the wire modelled, the answer takes most of it: the protocol's wait.
    if (timed)
        rig.port->setBootAnswerWait(300);

    const QByteArray loader
        = timed ? kz_uart_test_rig::loaderImage().repeated(4) : kz_uart_test_rig::loaderImage();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(rig.port->pushLoader(loader, 0x1000000, 0, uchar(baudCode), 0),
             int(kz_result::Success));
    if (timed) {
        // The start answer comes after the loader's last byte arrived and
        // the start pause.
        const qint64 loaderUs = qint64(loader.size()) * 10 * 1000000 / rate;
        QVERIFY2(timer.nsecsElapsed() / 1000 >= loaderUs + 100000,
                 qPrintable(QString::number(timer.elapsed())));
        // The chip heard one header and the loader. A header that the host
        // sent again after its answer wait ran out (as the handshake allows)
        // came when the chip listened at the loader's rate: noise.
        const auto c = rig.chip->counters();
        QCOMPARE(c.bytesReceived - c.noiseBytes, uint64_t(21 + loader.size()));
        QCOMPARE(c.noiseBytes % 21, uint64_t(0));
    }
    QCOMPARE(rig.port->getErrorCode(), int(kz_result::Success));
    QCOMPARE(rig.port->baudRate(), qint32(rate));
    QCOMPARE(rig.chip->hostBaud(), rate);
    QCOMPARE(rig.chip->state(), kz_sim_uart_chip::State::Loader);
    QCOMPARE(rig.chip->listeningBaud(), rate);
    QCOMPARE(rig.chip->loaderImage(), loader);
    QCOMPARE(rig.chip->loaderAddress(), 0x1000000u);
    QCOMPARE(rig.chip->counters().headers, 1u);
    if (strayBytes)
        QVERIFY(rig.chip->counters().strayBytesSent >= uint64_t(2 * strayBytes));

    // The loader answers commands at that rate.
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
}

void tst_uart_boot::loaderThatNeverAnswers()
{
    kz_sim_uart_chip::Options o;
    o.loaderNeverStarts = true;
    kz_uart_test_rig rig;
    QVERIFY(rig.start(o));
    const QByteArray loader = kz_uart_test_rig::loaderImage();
    QCOMPARE(rig.port->pushLoader(loader, 0x1000000, 0, 10, 0), int(kz_result::Failed));
    QCOMPARE(rig.port->getErrorMessage(), QStringLiteral("ERROR: Failed to start device"));
    // The handshake itself succeeded and the whole image arrived (the chip
    // may take the last bytes after the host has given up).
    QCOMPARE(rig.chip->counters().headers, 1u);
    QTRY_COMPARE(rig.chip->counters().loadersReceived, 1u);
    QCOMPARE(rig.chip->loaderImage(), loader);
    QCOMPARE(rig.chip->counters().loaderStarts, 0u);
}

// The loader answers at the header's rate; a host listening at another run
// rate hears only noise.
void tst_uart_boot::startAnswerAtAnotherRateIsLost()
{
    // The host leaves the loader rate as soon as the loader is written; the
    // chip may see the loader's bytes only after that.
    kz_sim_uart_chip::Options o;
    o.loaderAtAnyRate = true;
    kz_uart_test_rig rig;
    QVERIFY(rig.start(o));
    rig.port->setLoaderBaudrate(100000);
    rig.port->setRunBaudrate(57600);
    QCOMPARE(rig.port->pushLoader(kz_uart_test_rig::loaderImage(), 0x1000000, 0, 10, 0),
             int(kz_result::Failed));
    QCOMPARE(rig.port->getErrorMessage(), QStringLiteral("ERROR: Failed to start device"));
    // The chip starts its loader on its own clock, maybe after the host has
    // given up on the answer.
    QTRY_COMPARE(rig.chip->counters().loaderStarts, 1u);
    QCOMPARE(rig.port->baudRate(), 57600);
}

// A chip back in its ROM takes the loader again: after a reset at once,
// and a running loader once it has heard only noise for a second.
void tst_uart_boot::pushAgainAfterResetAndNoise()
{
    kz_sim_uart_chip::Options o;
    o.startInLoader = true;
    kz_uart_test_rig rig;
    QVERIFY(rig.start(o));
    const QByteArray loader = kz_uart_test_rig::loaderImage();
    rig.port->setBootAnswerWait(100); // 20 headers outlast the 1 s fallback

    QCOMPARE(rig.port->pushLoader(loader, 0x1000000, 0, 10, 0), int(kz_result::Success));
    QCOMPARE(rig.chip->counters().loaderStarts, 1u);
    QVERIFY(rig.chip->counters().noiseBytes > 0);

    QCOMPARE(rig.port->chipReset(0), int(kz_result::Success));
    QCOMPARE(rig.chip->state(), kz_sim_uart_chip::State::Rom);
    QCOMPARE(rig.port->pushLoader(loader, 0x1000000, 0, 10, 0), int(kz_result::Success));
    QCOMPARE(rig.chip->counters().loaderStarts, 2u);
    QCOMPARE(rig.port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
}

// As the controller uses it: created in one thread, opened and driven in
// its worker thread with blocking waits.
void tst_uart_boot::inWorkerThread()
{
    kz_uart_test_rig rig;
    QVERIFY(rig.start(kz_sim_uart_chip::Options()));
    rig.port->closePort();
    QThread worker;
    worker.start();
    rig.port->moveToThread(&worker);
    int opened = -1, pushed = -1, swapped = -1, identified = -1;
    const QString name = rig.chip->portPath();
    kz_serial_port *port = rig.port.get();
    QMetaObject::invokeMethod(
        port,
        [&] {
            opened = port->openPort(name);
            pushed = port->pushLoader(kz_uart_test_rig::loaderImage(), 0x1000000, 0, 10, 0);
            port->setBaudRate(100000);
            port->clear();
            swapped = port->utUpSwapKey(true);
            identified = port->readDeviceID(nullptr, nullptr, nullptr);
            port->closePort();
            port->moveToThread(QCoreApplication::instance()->thread());
        },
        Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
    QCOMPARE(opened, int(kz_result::Success));
    QCOMPARE(pushed, int(kz_result::Success));
    QCOMPARE(swapped, int(kz_result::Success));
    QCOMPARE(identified, int(kz_result::Success));
    QVERIFY(rig.chip->linkKey() != QByteArray(4, '\0'));
}

// A stop request that comes while the link works: what the chip has heard
// when it comes is all it ever hears, and every later step ends at once.
// The steps are the controller's (push, key exchange, identity) and a read
// and a write that retry when unanswered.
void tst_uart_boot::stopEndsTheExchanges_data()
{
    QTest::addColumn<QString>("stopWhen"); // what the chip heard: "" at once, or a counter
    QTest::addColumn<int>("dropped"); // command whose answers are dropped, 0 none
    QTest::addColumn<int>("landing"); // step during which the stop comes
    QTest::addColumn<uint>("loaders"); // loader images the chip received
    QTest::addColumn<QList<int>>("heard"); // command codes, in order

    QTest::newRow("before the push") << "" << 0 << 0 << 0u << QList<int> {};
    QTest::newRow("handshake answered") << "header" << 0 << 0 << 0u << QList<int> {};
    QTest::newRow("loader started") << "start" << 0 << 0 << 1u << QList<int> {};
    QTest::newRow("key exchange heard") << "0x03" << 0 << 1 << 1u << QList<int> {0x03};
    QTest::newRow("unanswered read")
        << "0x19" << 0x19 << 3 << 1u << QList<int> {0x03, 0x01, 0x07, 0x19};
    QTest::newRow("unanswered write")
        << "0x18" << 0x18 << 4 << 1u << QList<int> {0x03, 0x01, 0x07, 0x19, 0x18};
}

void tst_uart_boot::stopEndsTheExchanges()
{
    QFETCH(QString, stopWhen);
    QFETCH(int, dropped);
    QFETCH(int, landing);
    QFETCH(uint, loaders);
    QFETCH(QList<int>, heard);

    kz_uart_test_rig rig;
    QVERIFY(rig.start(kz_sim_uart_chip::Options()));
    if (dropped != 0)
        rig.chip->injectFault(uchar(dropped), kz_sim_uart_chip::Fault::DropAnswer, -1);
    kz_sim_uart_chip *chip = rig.chip.get();
    rig.port->setStopCheck([chip, stopWhen] {
        const kz_sim_uart_chip::Counters c = chip->counters();
        if (stopWhen == QLatin1String("header"))
            return c.headers >= 1;
        if (stopWhen == QLatin1String("start"))
            return c.loaderStarts >= 1;
        if (stopWhen.startsWith(QLatin1String("0x")))
            return c.commandCount(uint8_t(stopWhen.toUInt(nullptr, 16))) >= 1;
        return true;
    });

    kz_serial_port &port = *rig.port;
    QList<int> results;
    results << port.pushLoader(kz_uart_test_rig::loaderImage(), 0x1000000, 0, 10, 0);
    port.setBaudRate(100000);
    port.clear();
    results << port.utUpSwapKey(true);
    results << port.readDeviceID(nullptr, nullptr, nullptr);
    char buffer[256] = {};
    results << port.readFlashBuffer(0, sizeof buffer, buffer);
    results << port._writeFlashBuffer(0x1000, sizeof buffer, buffer);

    for (int step = 0; step < results.size(); ++step) {
        if (step < landing)
            QCOMPARE(results.at(step), int(kz_result::Success));
        else if (step > landing || stopWhen.isEmpty())
            QCOMPARE(results.at(step), int(kz_result::Stopped));
    }
    QTest::qWait(300); // anything still under way would reach the chip
    const kz_sim_uart_chip::Counters c = chip->counters();
    QCOMPARE(c.headers, uint64_t(stopWhen.isEmpty() ? 0 : 1));
    QCOMPARE(c.loadersReceived, uint64_t(loaders));
    if (stopWhen.isEmpty())
        QCOMPARE(c.bytesReceived, uint64_t(0));
    QList<int> codes;
    for (const kz_sim_uart_chip::LogEntry &e : chip->commandLog())
        codes << e.code;
    QCOMPARE(codes, heard);
}

void tst_uart_boot::closedPort()
{
    kz_serial_port port;
    QCOMPARE(port.pushLoader(QByteArray("x"), 0, 0, 10, 0), int(kz_result::DeviceNotOpen));
    QCOMPARE(port.getErrorMessage(), QStringLiteral("ERROR: Device is not opened"));
    QCOMPARE(port.utUpSwapKey(true), int(kz_result::DeviceNotOpen));
    QCOMPARE(port.getErrorMessage(), QStringLiteral("ERROR: device is not opened"));
    QCOMPARE(port.utUpSwapKey(false), int(kz_result::Success));

    // A port that does not open: the serial port's own error value and text.
    const int r = port.openPort(QStringLiteral("/nonexistent/ttyNONE"));
    QVERIFY(r > 0);
    QCOMPARE(port.getErrorCode(), r);
    QVERIFY(!port.getErrorMessage().isEmpty());
    QVERIFY(port.openPortName().isEmpty());

    kz_uart_test_rig rig;
    QVERIFY(rig.start(kz_sim_uart_chip::Options()));
    const QString name = rig.chip->portPath();
    QCOMPARE(rig.port->openPortName(), name);
    QCOMPARE(rig.port->closePort(), int(kz_result::Success));
    QVERIFY(rig.port->openPortName().isEmpty());
    QCOMPARE(rig.port->closePort(), int(kz_result::DeviceNotOpen));
}

void tst_uart_boot::baudSetters()
{
    kz_serial_port port;
    QCOMPARE(port.loaderBaudrate(), 100000u);
    QCOMPARE(port.runBaudrate(), 100000u);
    port.setLoaderBaudrate(0);
    port.setRunBaudrate(0);
    QCOMPARE(port.loaderBaudrate(), 100000u);
    QCOMPARE(port.runBaudrate(), 100000u);
    port.setLoaderBaudrate(200000);
    port.setRunBaudrate(0);
    QCOMPARE(port.loaderBaudrate(), 200000u);
    QCOMPARE(port.runBaudrate(), 100000u);
}

QTEST_GUILESS_MAIN(tst_uart_boot)
#include "tst_uart_boot.moc"
