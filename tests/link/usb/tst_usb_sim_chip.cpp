// The simulated USB chip itself: attachment, connections, the flash model,
// refused requests, unplugging, the detach fault, the timing model and the
// executable.

#include "kz_result.h"
#include "kz_usb_scsi_common.h"
#include "kz_util.h"
#include "usb_sim_fixture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <set>

// Every slot builds its own UsbSim, so each case starts with a fresh directory and a fresh chip.
class tst_usb_sim_chip : public QObject
{
    Q_OBJECT
private slots:
    void attachesInPlace();
    void severalConnections();
    void norFlashModel();
    void refusedRequests();
    void unplugAndPlug();
    void detachAtCommand();
    void timingModel();
    void executable();
};

namespace {
// Succeeds only when every step returns 0; && short-circuits, so a failed open skips the queries,
// and deviceInfo false leaves out the device query.
bool openChip(kz_usb_scsi_common &c, bool deviceInfo = true)
{
    QString name;
    return c.open('E') == 0 && c.queryInternalName(name, true) == 0
        && (!deviceInfo || c.getOnlineDevice(nullptr, nullptr, nullptr) == 0);
}
} // namespace

void tst_usb_sim_chip::attachesInPlace()
{
    UsbSim sim;
    QVERIFY(sim.started());
    QCOMPARE(sim.chip->socketPath(), sim.dir() + QStringLiteral("/usb/E"));
    QVERIFY(QFileInfo(sim.chip->socketPath()).exists());
    // The drive socket is the only file or system entry in usb/.
    QCOMPARE(QDir(sim.dir() + QStringLiteral("/usb")).entryList(QDir::System | QDir::Files),
             QStringList {"E"});
    // No hidden .sock entries remain directly in the simulation directory once the chip is
    // attached.
    QVERIFY(
        QDir(sim.dir()).entryList(QStringList {".*.sock"}, QDir::System | QDir::Hidden).isEmpty());
    // stop() removes the socket from the filesystem.
    sim.chip->stop();
    QVERIFY(!QFileInfo::exists(sim.chip->socketPath()));
}

void tst_usb_sim_chip::severalConnections()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    // Flash is seeded through the model, not the protocol, so both reads compare against known
    // data.
    sim.chip->setFlash(0, patternData(4096));
    kz_usb_scsi_common a, b;
    QVERIFY(openChip(a));
    QVERIFY(openChip(b));
    QByteArray da, db;
    QCOMPARE(a.readFlash(da, 0, 4096), int(kz_result::Success));
    QCOMPARE(b.readFlash(db, 0, 4096), int(kz_result::Success));
    QCOMPARE(da, patternData(4096));
    QCOMPARE(db, da);
    // Each open counts as one connection, and log entries carry a connection id; two distinct ids
    // show the clients were logged apart.
    QCOMPARE(sim.chip->counters().connections, uint64_t(2));
    std::set<int> ids;
    for (const auto &e : sim.chip->log())
        ids.insert(e.connection);
    QCOMPARE(int(ids.size()), 2);
}

void tst_usb_sim_chip::norFlashModel()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(openChip(c));
    const QByteArray f0(256, char(0xF0)), x0f(256, char(0x0F));
    QCOMPARE(c.writeFlashBuffer(0x2000, 256, f0.constData(), 0), int(kz_result::Success));
    QCOMPARE(c.writeFlashBuffer(0x2000, 256, x0f.constData(), 0), int(kz_result::Success));
    // Programming 0xF0 and then 0x0F without an erase gives 0xF0 & 0x0F = 0x00, since programming
    // only clears bits.
    QCOMPARE(sim.chip->flash().mid(0x2000, 256), QByteArray(256, '\0')); // programming ANDs
    QCOMPARE(c.eraseSector(0x2000, false), int(kz_result::Success));
    // The erase sets the whole 4096-byte sector to 0xFF, not just the 256 bytes written.
    QCOMPARE(sim.chip->flash().mid(0x2000, 4096), QByteArray(4096, char(0xFF)));
    // A write with the erase flag erases the touched sectors first.
    QCOMPARE(c.writeFlashBuffer(0x2000, 256, f0.constData(), 0), int(kz_result::Success));
    // With the erase flag the sector goes to 0xFF first, so 0x0F lands as 0x0F, not 0x00; erasesOf
    // then counts the explicit erase plus this one, 2.
    QCOMPARE(c.writeFlashBuffer(0x2000, 256, x0f.constData(), 1), int(kz_result::Success));
    QCOMPARE(sim.chip->flash().mid(0x2000, 256), x0f);
    QCOMPARE(sim.chip->counters().erasesOf(0x2000), 2u);

    // A data CRC that does not match: status 0, nothing written.
    uchar cdb[16] = {0xFB, 0x04, 0x00, 0x00, 0x30, 0x00, 0x01, 0x00, 0, 0x12, 0x34};
    // Bytes 2–5 hold the big-endian address 0x3000 (as UsbSim::address reads it), and bytes 6–7
    // hold the length 0x0100, which is 256 and matches the data; bytes 9–10 carry the checksum.
    QCOMPARE(c.write(cdb, 16, reinterpret_cast<const uchar *>(f0.constData()), 256, 0x3000),
             int(kz_result::Success));
    QCOMPARE(sim.chip->flash().mid(0x3000, 256), QByteArray(256, char(0xFF)));
}

void tst_usb_sim_chip::refusedRequests()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(openChip(c));
    QByteArray buffer(0x200, '\0');
    // Length field and data phase disagree.
    uchar read[16] = {0xFD, 0x05, 0, 0, 0, 0, 0x01, 0x00};
    // Bytes 6–7 ask for 0x0100, which is 256 bytes, while the data phase is 0x200, which is 512,
    // so the chip answers 31.
    QCOMPARE(c.read(read, 16, reinterpret_cast<uchar *>(buffer.data()), 0x200, 0), 31);
    // A range starting past the end of the flash.
    uchar past[16] = {0xFD, 0x05, 0x00, 0x10, 0x00, 0x00, 0x02, 0x00};
    // The address in bytes 2–5 is 0x00100000.
    QCOMPARE(c.read(past, 16, reinterpret_cast<uchar *>(buffer.data()), 0x200, 0), 31);
    // A wrong guard value for the key read.
    uchar key[16] = {0xFC, 0x09, 0x12, 0x34};
    uchar reply[16];
    QCOMPARE(c.ioctl(key, 16, reply, 16, 0), 31);
    // The loader keeps the RAM commands, and starts only what was written and
    // read back: first nothing, then an image not yet read back.
    const uint ram = 0x1C02000;
    uchar start[16] = {0xFB, 0x08, uchar(ram >> 24), uchar(ram >> 16), uchar(ram >> 8), uchar(ram)};
    // The start is refused before anything has been written.
    QCOMPARE(c.ioctl(start, 16, reply, 16, 0), 31);
    const QByteArray image = patternData(0x200, 3);
    const quint16 crc = kz_util::crc16(image);
    uchar write[16]
        = {0xFB, 0x06, uchar(ram >> 24), uchar(ram >> 16), uchar(ram >> 8), uchar(ram), 0x02,
           0x00, 0,    uchar(crc),       uchar(crc >> 8)};
    // The checksum of the image goes low byte first into bytes 9–10, and the length 0x0200 into
    // bytes 6–7.
    QCOMPARE(c.write(write, 16, reinterpret_cast<const uchar *>(image.constData()), 0x200, 0),
             int(kz_result::Success));
    QCOMPARE(sim.chip->ram(ram, 0x200), image);
    // The image is written but not yet read back, so the start is still refused.
    QCOMPARE(c.ioctl(start, 16, reply, 16, 0), 31);
    QCOMPARE(c.readRam(ram, 0x200, buffer.data(), 1), int(kz_result::Success));
    QCOMPARE(buffer, image);
    // After readRam reads the image back, the same start succeeds.
    QCOMPARE(c.ioctl(start, 16, reply, 16, 0), int(kz_result::Success));
    QVERIFY(sim.chip->loaderRunning());
    // A read running past the end sees erased flash there.
    const uint a = sim.chip->flashSize() - 16;
    uchar tail[16]
        = {0xFD, 0x05, uchar(a >> 24), uchar(a >> 16), uchar(a >> 8), uchar(a), 0x00, 0x20};
    QCOMPARE(c.read(tail, 16, reinterpret_cast<uchar *>(buffer.data()), 0x20, 0),
             int(kz_result::Success));
    QCOMPARE(buffer.mid(16, 16), QByteArray(16, char(0xFF)));
}

void tst_usb_sim_chip::unplugAndPlug()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    sim.chip->setFlash(0, QByteArray("keep"));
    kz_usb_scsi_common c;
    QVERIFY(openChip(c));
    sim.chip->unplug();
    QVERIFY(!sim.chip->isAttached());
    QVERIFY(!QFileInfo::exists(sim.chip->socketPath()));
    // The connection opened before the unplug now gets 1167, and a fresh open gets 2 because the
    // socket is gone.
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), 1167);
    kz_usb_scsi_common other;
    QCOMPARE(other.open('E'), 2);
    sim.chip->plug();
    QVERIFY(sim.chip->isAttached());
    // The device query is skipped on this reconnect.
    QVERIFY(openChip(other, false));
    QString name;
    QCOMPARE(other.queryInternalName(name, false), int(kz_result::Success));
    QCOMPARE(name, QStringLiteral("ko48uboot1.00")); // power lost: back in the boot ROM
    QCOMPARE(sim.chip->flash().left(4), QByteArray("keep"));
}

// Off the bus at the second sector erase: that erase is neither done nor
// answered, the host sees 1167 from then on, and the chip stays away until it
// is plugged in again.
void tst_usb_sim_chip::detachAtCommand()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    const QByteArray data = patternData(2 * 4096, 5);
    sim.chip->setFlash(0, data);
    kz_usb_scsi_common c;
    QVERIFY(openChip(c));
    // The chip detaches on the second command whose CDB starts 0xFB 0x01, so eraseSector(0) still
    // goes through.
    sim.chip->detachAt(0xFB, 0x01, 2);
    QCOMPARE(c.eraseSector(0, false), int(kz_result::Success));
    QCOMPARE(c.eraseSector(4096, false), 1167);
    QVERIFY(!sim.chip->isAttached());
    QVERIFY(!QFileInfo::exists(sim.chip->socketPath()));
    // The fixture's transfers() keeps only this command's log entries; the last one records 1167.
    QCOMPARE(sim.transfers(0xFB, 0x01).back().status, 1167);
    QCOMPARE(sim.chip->flash().mid(4096, 4096), data.mid(4096)); // not erased
    QCOMPARE(sim.chip->counters().attachments, uint64_t(1)); // no re-attachment of its own

    sim.chip->plug();
    kz_usb_scsi_common again;
    QVERIFY(openChip(again, false));
    QString name;
    QCOMPARE(again.queryInternalName(name, false), int(kz_result::Success));
    QCOMPARE(name, QStringLiteral("ko48uboot1.00"));
    // The first erase, done before the detach, survives the power loss.
    QCOMPARE(sim.chip->flash().left(4096), QByteArray(4096, char(0xFF)));
}

void tst_usb_sim_chip::timingModel()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_common c;
    QVERIFY(openChip(c));
    // Each command costs 40000 µs; an erase plus its blank check is two commands, so at least 2 ×
    // 40 ms = 80 ms.
    kz_sim_usb_chip::Timing t;
    t.enabled = true;
    t.commandLatencyUs = 40000;
    sim.chip->setTiming(t);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(c.eraseSector(0, false),
             int(kz_result::Success)); // erase and its blank check: two commands
    QVERIFY(timer.elapsed() >= 80);
}

void tst_usb_sim_chip::executable()
{
#ifndef KZ_SIMCHIP_PATH
    // Runs only when the build defines KZ_SIMCHIP_PATH.
    QSKIP("kz_simchip is not built");
#else
    QProcess help;
    help.start(QStringLiteral(KZ_SIMCHIP_PATH), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("--usb"));

    char pattern[] = "/tmp/kzx.XXXXXX";
    const QString dir = QString::fromLocal8Bit(mkdtemp(pattern));
    // The executable gets no directory argument; the serving line it prints shows that it uses
    // KZ_SIM_DIR.
    qputenv("KZ_SIM_DIR", dir.toLocal8Bit());
    QProcess chip;
    chip.start(QStringLiteral(KZ_SIMCHIP_PATH),
               {QStringLiteral("--usb"), QStringLiteral("E"), QStringLiteral("--chip"),
                QStringLiteral("zy66"), QStringLiteral("--key"), QStringLiteral("0x4242"),
                QStringLiteral("--loader-running")});
    QVERIFY(chip.waitForStarted(5000));
    // Polls until a whole line can be read, for up to 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(chip.canReadLine() || chip.waitForReadyRead(100), 5000);
    QCOMPARE(chip.readLine().trimmed(),
             QByteArray("USB chip zy66 serving on ") + dir.toLocal8Bit() + "/usb/E");
    {
        // Scoped, so c is destroyed before terminate().
        kz_usb_scsi_common c;
        QVERIFY(openChip(c));
        QString name;
        QCOMPARE(c.queryInternalName(name, false), int(kz_result::Success));
        // With --chip zy66 and --loader-running, the chip reports the loader name.
        QCOMPARE(name, QStringLiteral("zy66loader1.00"));
        ushort key = 0;
        QCOMPARE(c.readChipKey(&key, nullptr, nullptr), int(kz_result::Success));
        QCOMPARE(key, ushort(0x4242));
    }
    // terminate() sends SIGTERM; a normal exit and the removed socket show the signal was handled
    // rather than fatal.
    chip.terminate();
    QVERIFY(chip.waitForFinished(5000));
    QCOMPARE(chip.exitStatus(), QProcess::NormalExit);
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/usb/E")));
    // No UsbSim fixture is used here, so the directory and the variable are cleaned up by hand.
    QDir(dir).removeRecursively();
    qunsetenv("KZ_SIM_DIR");
#endif
}

QTEST_GUILESS_MAIN(tst_usb_sim_chip)
#include "tst_usb_sim_chip.moc"
