// Incremental flash writing over a scrambled link to the simulated chip:
// which sectors are erased and written, in which order, and the final check.
#include "kz_result.h"
#include "kz_uart_test_rig.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using Fault = kz_sim_uart_chip::Fault;
using Entry = kz_sim_uart_chip::LogEntry;

namespace {

QByteArray image(int sectors, int seed)
{
    QByteArray data(sectors * 4096, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 13 + seed * 101 + (i >> 12)) & 0xFF);
    return data;
}

// "E<sector>" for an erase, "W<sector>" per written sector, in order.
QStringList eraseWriteOrder(const std::vector<Entry> &log)
{
    QStringList out;
    for (const Entry &e : log) {
        if (e.code == 0x13)
            out << QStringLiteral("E%1").arg(e.address / 4096);
        else if (e.code == 0x18 && e.address % 4096 == 0)
            out << QStringLiteral("W%1").arg(e.address / 4096);
    }
    return out;
}

QList<uint> values(const QSignalSpy &spy)
{
    QList<uint> out;
    for (const auto &args : spy)
        out << args.at(0).toUInt();
    return out;
}

} // namespace

class tst_uart_flash_write : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void identicalDataWritesNothing();
    void rangeAtZeroLastSectorDiffers();
    void rangeElsewhereRewritesOnlyChangedSectors();
    void blankSectorIsWrittenWithoutErase();
    void partialSectorsAreFilled();
    void finalCrcMismatch();
    void writePieces();
    void timingModel();
    void timingModelBothDirections_data();
    void timingModelBothDirections();
    void invalidData();

private:
    // A running loader, keys exchanged and geometry read, as before a download.
    bool ready(const kz_sim_uart_chip::Options &options = kz_sim_uart_chip::Options());
    kz_uart_test_rig *rig = nullptr;
};

void tst_uart_flash_write::init()
{
    rig = new kz_uart_test_rig;
}

void tst_uart_flash_write::cleanup()
{
    delete rig;
    rig = nullptr;
}

bool tst_uart_flash_write::ready(const kz_sim_uart_chip::Options &options)
{
    if (!rig->startLoader(options))
        return false;
    if (rig->port->utUpSwapKey(true) != 0)
        return false;
    if (rig->port->readDeviceID(nullptr, nullptr, nullptr) != 0)
        return false;
    rig->chip->clearLog();
    rig->chip->resetCounters();
    return true;
}

void tst_uart_flash_write::identicalDataWritesNothing()
{
    QVERIFY(ready());
    const QByteArray data = image(4, 1);
    rig->chip->setFlash(0x10000, data);
    QSignalSpy progress(rig->port.get(), &kz_serial_port::sendWriteProgress);

    QCOMPARE(rig->port->writeFlash(data, 0x10000, true, char(0xFF)), int(kz_result::Success));
    const auto c = rig->chip->counters();
    QCOMPARE(c.commandCount(0x1a), 1u);
    QCOMPARE(c.commandCount(0x1b), 1u);
    QCOMPARE(c.commandCount(0x13), 0u);
    QCOMPARE(c.commandCount(0x18), 0u);
    QCOMPARE(values(progress), (QList<uint> {12, 25, 37, 50, 100}));
    QCOMPARE(rig->port->getErrorCode(), int(kz_result::Success));
}

// Sector 0 is erased before anything else and written last.
void tst_uart_flash_write::rangeAtZeroLastSectorDiffers()
{
    QVERIFY(ready());
    const QByteArray data = image(4, 2);
    QByteArray old = data;
    old[3 * 4096 + 10] = char(~old[3 * 4096 + 10]);
    rig->chip->setFlash(0, old);
    QSignalSpy output(rig->port.get(), &kz_serial_port::sendOutputMessage);
    QSignalSpy progress(rig->port.get(), &kz_serial_port::sendWriteProgress);

    QCOMPARE(rig->port->writeFlash(data, 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(eraseWriteOrder(rig->chip->commandLog()), (QStringList {"E0", "E3", "W3", "W0"}));
    QCOMPARE(rig->chip->flash().left(data.size()), data);
    QStringList texts;
    for (const auto &args : output)
        texts << args.at(0).toString();
    QCOMPARE(texts,
             (QStringList {"Erase Sector: ", "0 ", "3 ", "\n", "Write Sector:", "3 ", "0 ", "\n"}));
    QCOMPARE(values(progress).last(), 100u);
}

void tst_uart_flash_write::rangeElsewhereRewritesOnlyChangedSectors()
{
    QVERIFY(ready());
    const QByteArray data = image(5, 3);
    QByteArray old = data;
    old[1 * 4096] = char(~old[1 * 4096]);
    old[3 * 4096 + 4095] = char(~old[3 * 4096 + 4095]);
    rig->chip->setFlash(0x20000, old);

    QCOMPARE(rig->port->writeFlash(data, 0x20000, true, char(0xFF)), int(kz_result::Success));
    // Flash sectors 0x21 and 0x23, highest first.
    QCOMPARE(eraseWriteOrder(rig->chip->commandLog()), (QStringList {"E35", "E33", "W35", "W33"}));
    QCOMPARE(rig->chip->flash().mid(0x20000, data.size()), data);
}

void tst_uart_flash_write::blankSectorIsWrittenWithoutErase()
{
    QVERIFY(ready());
    const QByteArray data = image(2, 4);
    rig->chip->setFlash(0x8000, data.left(4096)); // the second sector stays erased
    QCOMPARE(rig->port->writeFlash(data, 0x8000, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(eraseWriteOrder(rig->chip->commandLog()), (QStringList {"W9"}));
    QCOMPARE(rig->chip->flash().mid(0x8000, data.size()), data);
}

void tst_uart_flash_write::partialSectorsAreFilled()
{
    QVERIFY(ready());
    rig->chip->fillFlash(0x00);
    const QByteArray data(0x200, 'k');
    QCOMPARE(rig->port->writeFlash(data, 0x1100, true, char(0xFF)), int(kz_result::Success));
    const auto log = rig->chip->commandLog();
    QCOMPARE(log.front().code, uint8_t(0x1a));
    QCOMPARE(log.front().address, 0x1000u);
    QCOMPARE(log.front().length, 4096u);
    const QByteArray flash = rig->chip->flash();
    QCOMPARE(flash.mid(0x1000, 0x100), QByteArray(0x100, char(0xFF)));
    QCOMPARE(flash.mid(0x1100, 0x200), data);
    QCOMPARE(flash.mid(0x1300, 0xD00), QByteArray(0xD00, char(0xFF)));
    QCOMPARE(flash.at(0x0FFF), '\0');
    QCOMPARE(flash.at(0x2000), '\0');
}

void tst_uart_flash_write::finalCrcMismatch()
{
    QVERIFY(ready());
    const QByteArray data = image(2, 5);
    rig->chip->injectFault(0x1b, Fault::WrongCrc, 1);
    QSignalSpy output(rig->port.get(), &kz_serial_port::sendOutputMessage);
    QCOMPARE(rig->port->writeFlash(data, 0x4000, true, char(0xFF)),
             int(kz_result::WriteCheckFailed));
    QCOMPARE(rig->port->getErrorCode(), int(kz_result::WriteCheckFailed));
    // Every frame was acknowledged and the flash holds the data.
    QCOMPARE(rig->chip->counters().writeFrames, 2u);
    QCOMPARE(rig->chip->flash().mid(0x4000, data.size()), data);
    const QString last = output.last().at(0).toString();
    QVERIFY2(last.startsWith(QStringLiteral("ERROR: Wrong CRC after writing, 0x")),
             qPrintable(last));

    // A second run finds every sector in place and only checks.
    rig->chip->resetCounters();
    QCOMPARE(rig->port->writeFlash(data, 0x4000, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(rig->chip->counters().commandCount(0x18), 0u);
}

void tst_uart_flash_write::writePieces()
{
    kz_sim_uart_chip::Options o;
    o.bufferSize = 18 + 1000;
    QVERIFY(ready(o));
    const QByteArray data = image(1, 6);
    QCOMPARE(rig->port->writeFlash(data, 0x3000, true, char(0xFF)), int(kz_result::Success));
    QList<uint> lengths;
    for (const Entry &e : rig->chip->commandLog())
        if (e.code == 0x18)
            lengths << e.length;
    QCOMPARE(lengths, (QList<uint> {1000, 1000, 1000, 1000, 96}));
    QCOMPARE(rig->chip->flash().mid(0x3000, 4096), data);
}

// The chip's optional timing model makes the same write take at least the
// modelled erase and program time (without wire time, which would outlast
// it anyway; timingModelBothDirections has that).
void tst_uart_flash_write::timingModel()
{
    QVERIFY(ready());
    const QByteArray data = image(2, 7);
    rig->chip->setFlash(0x6000, image(2, 8));
    kz_sim_uart_chip::Timing t;
    t.enabled = true;
    t.wireTime = false;
    t.sectorEraseUs = 20000; // 2 erases: 40 ms
    t.programUsPerPage = 1000; // 2 x 16 pages: 32 ms
    rig->chip->setTiming(t);
    QElapsedTimer timer;
    timer.start();
    const int r = rig->port->writeFlash(data, 0x6000, true, char(0xFF));
    QVERIFY2(r == 0, qPrintable(rig->port->getErrorMessage()));
    QVERIFY2(timer.elapsed() >= 72, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rig->chip->flash().mid(0x6000, data.size()), data);
    // Both sectors written, nothing else. A frame whose acknowledgement
    // outlasts the rig's short wait goes again (as the write allows) and
    // programs the same bytes.
    QStringList written = eraseWriteOrder(rig->chip->commandLog()).filter(QStringLiteral("W"));
    written.removeDuplicates();
    written.sort();
    QCOMPARE(written, (QStringList {"W6", "W7"}));
}

void tst_uart_flash_write::timingModelBothDirections_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("sectors");
    QTest::newRow("115200 baud") << 115200 << 3;
    // A 4 KiB frame takes longer on the wire than the acknowledgement polls.
    QTest::newRow("50000 baud") << 50000 << 2;
}

// With wire time in both directions, the protocol's own waits hold: the chip
// answers each frame only after its last byte arrived at the modelled time,
// and no exchange times out.
void tst_uart_flash_write::timingModelBothDirections()
{
    QFETCH(int, baud);
    QFETCH(int, sectors);
    kz_sim_uart_chip::Options o;
    o.startInLoader = true;
    o.loaderBaud = uint32_t(baud);
    o.timing.enabled = true;
    o.timing.wireTime = true;
    o.timing.sectorEraseUs = 20000;
    o.timing.programUsPerPage = 700;
    o.timing.crcUsPerKiB = 20;
    QVERIFY(rig->start(o));
    rig->port->setTiming(kz_serial_port::Timing()); // the protocol's waits
    QCOMPARE(rig->port->utUpSwapKey(true), int(kz_result::Success));
    QCOMPARE(rig->port->readDeviceID(nullptr, nullptr, nullptr), int(kz_result::Success));
    const QByteArray data = image(sectors, 9);
    rig->chip->setFlash(0x10000, image(sectors, 10));
    rig->chip->resetCounters();

    QElapsedTimer timer;
    timer.start();
    const int r = rig->port->writeFlash(data, 0x10000, true, char(0xFF));
    const double elapsedS = double(timer.nsecsElapsed()) / 1e9;
    QVERIFY2(r == 0, qPrintable(rig->port->getErrorMessage()));
    QCOMPARE(rig->chip->flash().mid(0x10000, data.size()), data);

    const auto c = rig->chip->counters();
    QCOMPARE(c.commandCount(0x18), uint64_t(sectors)); // no frame sent twice
    QCOMPARE(c.commandCount(0x13), uint64_t(sectors));
    QCOMPARE(c.noiseBytes, 0u);
    QVERIFY(c.bytesReceived > uint64_t(data.size()));
    const double wireS = double(c.bytesReceived + c.bytesSent) * 10 / baud;
    const double flashS = (sectors * 20000 + sectors * 16 * 700 + 2 * sectors * 4 * 20) / 1e6;
    QVERIFY2(elapsedS >= wireS, qPrintable(QString::number(elapsedS)));
    QVERIFY2(std::abs(double(c.modelledUs) / 1e6 - (wireS + flashS)) < 0.01,
             qPrintable(QString::number(c.modelledUs)));
}

void tst_uart_flash_write::invalidData()
{
    kz_serial_port port;
    QCOMPARE(port.writeFlash(QByteArray(), 0, true, char(0xFF)), int(kz_result::InvalidArgument));
    QCOMPARE(port.getErrorMessage(), QStringLiteral("ERROR: Invalid data"));
}

QTEST_GUILESS_MAIN(tst_uart_flash_write)
#include "tst_uart_flash_write.moc"
