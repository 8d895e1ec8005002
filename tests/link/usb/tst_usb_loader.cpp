// RAM load with read-back, loader start and the chip variants.

#include "kz_constants.h"
#include "kz_result.h"
#include "kz_usb_scsi_common.h"
#include "kz_usb_scsi_tq98.h"
#include "kz_usb_scsi_zy66.h"
#include "kz_util.h"
#include "usb_sim_fixture.h"

#include <QtTest>

namespace {
// Load address for the ko48 chip; kZy66Ram is the one used for zy66.
constexpr uint kKo48Ram = 0x1C02000;
constexpr uint kZy66Ram = 0xF02000;

// Opens the drive and, only if that returns 0, reads the internal name. Returns true only when
// both calls return 0.
bool openRom(kz_usb_scsi_common &c, char letter = 'E')
{
    QString name;
    return c.open(letter) == 0 && c.queryInternalName(name, true) == 0;
}

// Reads each entry's length field big-endian from command bytes 6 and 7; a 65536-byte transfer
// would read as 0 here.
std::vector<uint32_t> lengths(const std::vector<kz_sim_usb_chip::LogEntry> &entries)
{
    std::vector<uint32_t> out;
    for (const auto &e : entries)
        out.push_back((uint32_t(e.cdb[6]) << 8) | e.cdb[7]);
    return out;
}
} // namespace

class tst_usb_loader : public QObject
{
    Q_OBJECT
private slots:
    void loaderInTwoParts();
    void corruptedReadBack_data();
    void corruptedReadBack();
    void readFailureHalvesPart();
    void readBackThatDeliversNothing();
    void emptyLoader();
    void startRefused();
    void loaderPushedAgain_data();
    void loaderPushedAgain();
    void failedLoadResetsStorageType();
    void zy66ScrambledRead();
    void zy66PieceFallback();
    void zy66CrcRule();
    void tq98KeyWrite();
    void keystreamReference();
};

void tst_usb_loader::loaderInTwoParts()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    // 1000 bytes go in two 512-byte parts; the second holds 488 bytes of loader plus 24 zero
    // bytes.
    const QByteArray loader = patternData(1000, 5);
    QCOMPARE(c.runLoader(loader, kKo48Ram, 4), int(kz_result::Success));

    const auto writes = sim.transfers(0xFB, 0x06);
    QCOMPARE(int(writes.size()), 2);
    QCOMPARE(UsbSim::address(writes[0]), kKo48Ram);
    QCOMPARE(UsbSim::address(writes[1]), kKo48Ram + 512);
    QCOMPARE(writes[1].length, 512u);
    // The second part's CRC-16 covers all 512 padded bytes and is sent in command bytes 9 and 10.
    QByteArray second = loader.mid(512);
    second.append(QByteArray(24, '\0'));
    const quint16 crc = kz_util::crc16(second);
    QCOMPARE(int(writes[1].cdb[9]), crc & 0xFF); // low byte first
    QCOMPARE(int(writes[1].cdb[10]), crc >> 8);
    QCOMPARE(sim.chip->ram(kKo48Ram, 1024), loader + QByteArray(24, '\0'));
    // Each part is read back once, at its full 512 bytes.
    QCOMPARE(lengths(sim.transfers(0xFD, 0x07)), (std::vector<uint32_t> {512, 512}));
    const auto start = sim.transfers(0xFB, 0x08);
    QCOMPARE(int(start.size()), 1);
    // The start command carries runLoader's argument 4 in byte 7.
    QCOMPARE(int(start[0].cdb[7]), 4);
    QVERIFY(sim.chip->loaderRunning());
    // Right after the start, before getOnlineDevice is called, the storage type reads 0.
    QCOMPARE(c.storageType(), 0u);

    // The loader serves the flash commands.
    uint type = 0, size = 0;
    QCOMPARE(c.getOnlineDevice(&type, nullptr, &size), int(kz_result::Success));
    // The running loader reports 0x100000 bytes of flash.
    QCOMPARE(size, 0x100000u);
    ushort key = 0;
    QCOMPARE(c.readChipKey(&key, nullptr, nullptr), int(kz_result::Success));
    QCOMPARE(key, ushort(0x1234));
    // 8 bytes are written, and the byte after them reads 0xFF.
    QCOMPARE(c.writeFlash(QByteArray("firmware"), 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(sim.chip->flash().left(9), QByteArray("firmware\xFF"));
}

void tst_usb_loader::corruptedReadBack_data()
{
    QTest::addColumn<int>("corrupt");
    QTest::addColumn<int>("result");
    // One corrupted read-back costs one rewrite and the load succeeds; a second corruption ends
    // the load with WriteFailed.
    QTest::newRow("one bad read-back: one rewrite") << 1 << int(kz_result::Success);
    QTest::newRow("two bad read-backs") << 2 << int(kz_result::WriteFailed);
}

void tst_usb_loader::corruptedReadBack()
{
    QFETCH(int, corrupt);
    QFETCH(int, result);
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    sim.chip->corruptRamRead(corrupt);
    QCOMPARE(c.runLoader(patternData(1000), kKo48Ram, 4), result);
    const auto writes = sim.transfers(0xFB, 0x06);
    // Both rows log three RAM writes: the two parts, then the first part once more. After the
    // second bad read-back, no further rewrite follows.
    QCOMPARE(int(writes.size()), 3);
    QCOMPARE(UsbSim::address(writes[2]), kKo48Ram); // the first part again
    // The start command is sent only when the load succeeded.
    QCOMPARE(int(sim.transfers(0xFB, 0x08).size()), result == 0 ? 1 : 0);
    QCOMPARE(sim.chip->loaderRunning(), result == 0);
}

void tst_usb_loader::readFailureHalvesPart()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    sim.chip->failCommand(0xFD, 0x07, 20); // the first part's read fails every retry
    QCOMPARE(c.runLoader(patternData(1024), kKo48Ram, 4), int(kz_result::Success));
    const auto reads = sim.transfers(0xFD, 0x07);
    // 20 failed whole-part reads come first. Then the first part is read as two halves of 256
    // bytes at +0 and +256, and the second part whole, for 23 reads in all.
    QCOMPARE(int(reads.size()), 23);
    QCOMPARE(lengths({reads.begin() + 20, reads.end()}), (std::vector<uint32_t> {256, 256, 512}));
    QCOMPARE(UsbSim::address(reads[21]), kKo48Ram + 256);
    QCOMPARE(UsbSim::address(reads[22]), kKo48Ram + 512);
}

void tst_usb_loader::readBackThatDeliversNothing()
{
    // Every RAM read is carried out but delivers no data. The cleared scratch
    // buffer would match a loader of zeros: a read that brings nothing fails.
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    // RAM reads deliver nothing for the rest of the test.
    sim.chip->deliverNothing(0xFD, 0x07, 1000000);
    QCOMPARE(c.runLoader(QByteArray(1024, '\0'), kKo48Ram, 4), int(kz_result::ShortRead));
    QVERIFY(!sim.transfers(0xFD, 0x07).empty());
    QCOMPARE(int(sim.transfers(0xFB, 0x08).size()), 0);
    QVERIFY(!sim.chip->loaderRunning());
}

void tst_usb_loader::emptyLoader()
{
    UsbSim sim;
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    // Empty data is refused by both calls before any command reaches the chip.
    QCOMPARE(c.writeRam(kKo48Ram, QByteArray()), int(kz_result::InvalidArgument));
    QCOMPARE(c.runLoader(QByteArray(), kKo48Ram, 4), int(kz_result::InvalidArgument));
    QCOMPARE(sim.chip->counters().commands.size(), size_t(0));

    kz_usb_scsi_tq98 closed;
    // On a device that was never opened, runLoader reports DeviceNotOpen with the message below.
    QCOMPARE(closed.runLoader(patternData(16), kKo48Ram, 4), int(kz_result::DeviceNotOpen));
    QCOMPARE(closed.getErrorMessage(), QStringLiteral("ERROR: Device is not opened"));
}

void tst_usb_loader::startRefused()
{
    kz_sim_usb_chip::Options o;
    // The chip starts only this exact image; any other loader is loaded but its start is refused.
    o.requiredLoader = patternData(600, 9);
    UsbSim sim(o);
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    // A refused start returns the chip's 31 after 20 start attempts, as counted below, and the
    // message names the volume.
    QCOMPARE(c.runLoader(patternData(600, 8), kKo48Ram, 4), 31);
    QCOMPARE(c.getErrorMessage(),
             QStringLiteral("ERROR: Failed to start loader on device(%1), error code:31")
                 .arg(sim.volume('E')));
    QCOMPARE(int(sim.transfers(0xFB, 0x08).size()), 20);
    // The right image then loads and starts on the same open device.
    QCOMPARE(c.runLoader(patternData(600, 9), kKo48Ram, 4), int(kz_result::Success));
    QVERIFY(sim.chip->loaderRunning());
}

void tst_usb_loader::loaderPushedAgain_data()
{
    QTest::addColumn<QString>("chipType");
    QTest::addColumn<uint>("ram");
    QTest::addColumn<int>("ramWriteSub");
    // Each row gives the chip type, its load address and the sub-command its RAM writes use: 0x06
    // for ko48 and 0x31 for zy66.
    QTest::newRow("ko48") << QStringLiteral("ko48") << kKo48Ram << 0x06;
    QTest::newRow("zy66") << QStringLiteral("zy66") << kZy66Ram << 0x31;
}

// A second download on one attachment still reads "uboot1.00" and pushes the
// loader again; the running loader takes it and starts it.
void tst_usb_loader::loaderPushedAgain()
{
    QFETCH(QString, chipType);
    QFETCH(uint, ram);
    QFETCH(int, ramWriteSub);
    kz_sim_usb_chip::Options o;
    o.chipType = chipType;
    UsbSim sim(o);
    QVERIFY(sim.started());
    std::unique_ptr<kz_usb_scsi_common> c;
    // zy66 needs its own variant, because the plain class's RAM write is refused by it;
    // kz_usb_scsi_tq98 serves ko48.
    if (chipType == QLatin1String("zy66"))
        c.reset(new kz_usb_scsi_zy66);
    else
        c.reset(new kz_usb_scsi_tq98);
    const QByteArray first = patternData(1000, 5);
    const QByteArray second = patternData(700, 6);
    QVERIFY(openRom(*c));
    QCOMPARE(c->runLoader(first, ram, 4), int(kz_result::Success));
    QVERIFY(sim.chip->loaderRunning());
    QCOMPARE(c->getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    c->close();

    QVERIFY(openRom(*c));
    QString name;
    QCOMPARE(c->queryInternalName(name, false), int(kz_result::Success));
    QCOMPARE(name, chipType + QStringLiteral("uboot1.00"));
    QCOMPARE(c->runLoader(second, ram, 4), int(kz_result::Success));
    QCOMPARE(sim.chip->ram(ram, second.size()), second);
    // Four RAM writes in all: two parts for the 1000 bytes, then two for the 700 bytes (512 and
    // 188).
    QCOMPARE(int(sim.transfers(0xFB, uint8_t(ramWriteSub)).size()), 4);
    // One start for each load.
    QCOMPARE(int(sim.transfers(0xFB, 0x08).size()), 2);
    QCOMPARE(c->getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    // Both sessions ran on a single attachment of the simulated chip.
    QCOMPARE(sim.chip->counters().attachments, uint64_t(1));
}

void tst_usb_loader::failedLoadResetsStorageType()
{
    UsbSim sim(UsbSim::loaderOptions());
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    // With the loader profile, getOnlineDevice leaves the storage type at 1.
    QCOMPARE(c.storageType(), 1u);
    // Every RAM write fails from here on.
    sim.chip->failCommand(0xFB, 0x06, 1000);
    QCOMPARE(c.runLoader(patternData(512), kKo48Ram, 4), 31);
    QVERIFY(c.getErrorMessage().startsWith(
        QStringLiteral("ERROR: Failed to download loader to device(%1), error code=")
            .arg(sim.volume('E'))));
    // The failed load clears the storage type back to 0.
    QCOMPARE(c.storageType(), 0u);
}

void tst_usb_loader::zy66ScrambledRead()
{
    kz_sim_usb_chip::Options o;
    o.chipType = QStringLiteral("zy66");
    UsbSim sim(o);
    QVERIFY(sim.started());
    const QByteArray loader = patternData(1500, 2);

    kz_usb_scsi_common plain; // the wrong variant: sub-command 0x06 is refused
    QVERIFY(openRom(plain));
    // The plain class gets 31 back from the chip.
    QCOMPARE(plain.runLoader(loader, kZy66Ram, 4), 31);
    plain.close();

    kz_usb_scsi_zy66 c;
    QVERIFY(openRom(c));
    sim.chip->clearLog();
    // 1500 bytes take three parts (512, 512 and 476), each written and read back once.
    QCOMPARE(c.writeRam(kZy66Ram, loader), int(kz_result::Success));
    QCOMPARE(int(sim.transfers(0xFB, 0x31).size()), 3);
    QCOMPARE(int(sim.transfers(0xFD, 0x07).size()), 3);
    // On the wire the read is scrambled; one keystream from the seed per command.
    QByteArray raw(512, '\0');
    // With 1 as the last argument, readRam hands back the bytes still scrambled, as the inequality
    // below shows.
    QCOMPARE(c.readRam(kZy66Ram + 512, 512, raw.data(), 1), int(kz_result::Success));
    QVERIFY(raw != loader.mid(512, 512));
    // XOR with the keystream from the fixed seed restores the data; since XOR undoes itself, the
    // same call both scrambles and descrambles.
    xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, raw.data(), 512);
    QCOMPARE(raw, loader.mid(512, 512));
    // Starts the loader at its load address with argument 4, as runLoader does after the load.
    QCOMPARE(c.cpuRunAddr(kZy66Ram, 4), int(kz_result::Success));
    QVERIFY(sim.chip->loaderRunning());
    // The started loader still answers the RAM read, scrambled as before.
    QCOMPARE(c.readRam(kZy66Ram, 512, raw.data(), 1), int(kz_result::Success));
    xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, raw.data(), 512);
    QCOMPARE(raw, loader.left(512));
}

void tst_usb_loader::zy66PieceFallback()
{
    kz_sim_usb_chip::Options o;
    o.chipType = QStringLiteral("zy66");
    UsbSim sim(o);
    QVERIFY(sim.started());
    kz_usb_scsi_zy66 c;
    QVERIFY(openRom(c));
    // Whole-part reads fail 10 times, then pieces of 63 and 62 bytes fail too.
    sim.chip->failCommand(0xFD, 0x07, 30);
    QCOMPARE(c.runLoader(patternData(512, 4), kZy66Ram, 4), int(kz_result::Success));
    const auto all = lengths(sim.transfers(0xFD, 0x07));
    // 30 failures come first: 10 whole reads, 10 pieces of 63 bytes and 10 of 62. Then a 61-byte
    // piece succeeds and the other 451 bytes are read at once, for 32 reads.
    QCOMPARE(int(all.size()), 32);
    QCOMPARE(all[0], 512u);
    QCOMPARE(all[10], 63u);
    QCOMPARE(all[20], 62u);
    QCOMPARE(all[30], 61u);
    QCOMPARE(all[31], 451u);
    QVERIFY(sim.chip->loaderRunning());
}

void tst_usb_loader::zy66CrcRule()
{
    kz_sim_usb_chip::Options rom;
    rom.chipType = QStringLiteral("zy66");
    UsbSim sim(rom);
    QVERIFY(sim.started());
    // A second simulated chip on drive F already runs the zy66 loader and holds known flash
    // content.
    kz_sim_usb_chip::Options running = UsbSim::loaderOptions("zy66");
    kz_sim_usb_chip second(sim.dir(), 'F', running);
    QVERIFY(second.start());
    const QByteArray content = patternData(0x2000, 6);
    second.setFlash(0, content);

    kz_usb_scsi_zy66 c;
    QVERIFY(openRom(c));
    QCOMPARE(c.runLoader(patternData(512), kZy66Ram, 4), int(kz_result::Success));
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    ushort crc = 0;
    // After this session's own load the name is "zy66uboot1.00", so the CRC is asked of the device
    // through FC.13, and deviceCrc() turns true.
    QCOMPARE(c.getFlashCrc16(0, 0x1000, &crc, true),
             int(kz_result::Success)); // "zy66uboot1.00": the device answers
    QCOMPARE(sim.chip->counters().commandCount(0xFC, 0x13), uint64_t(1));
    QVERIFY(c.deviceCrc());

    // Next session: a chip whose loader already runs ("zy66loader1.00").
    QVERIFY(openRom(c, 'F'));
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    // On a chip whose loader already ran at attach, the CRC matches crc16 of the stored content,
    // and the device is never asked for it.
    QCOMPARE(c.getFlashCrc16(0, 0x1000, &crc, false), int(kz_result::Success));
    QCOMPARE(crc, kz_util::crc16(content.left(0x1000)));
    QVERIFY(!c.deviceCrc());
    // Erasing the sector at 0x1000 leaves the first 4 KiB read below unchanged.
    QCOMPARE(c.eraseSector(0x1000, false), int(kz_result::Success));
    QByteArray data;
    QCOMPARE(c.readFlash(data, 0, 0x1000), int(kz_result::Success));
    QCOMPARE(data, content.left(0x1000));
    QCOMPARE(second.counters().commandCount(0xFC, 0x13), uint64_t(0));
    // With true as the last argument on this session, the query fails with CrcQueryFailed.
    QCOMPARE(c.getFlashCrc16(0, 16, &crc, true), int(kz_result::CrcQueryFailed));
}

void tst_usb_loader::tq98KeyWrite()
{
    // loaderOptions("ko25") gives a ko25 chip with its loader running.
    UsbSim sim(UsbSim::loaderOptions("ko25"));
    QVERIFY(sim.started());
    kz_usb_scsi_tq98 c;
    QVERIFY(openRom(c));
    QCOMPARE(c.getOnlineDevice(nullptr, nullptr, nullptr), int(kz_result::Success));
    QCOMPARE(c.writeChipKey(0x9876), int(kz_result::Success));
    QCOMPARE(sim.chip->chipKey(), ushort(0x9876));
    // A correct echo leaves the key-write answer at 0.
    QCOMPARE(c.keyWriteAnswer(), 0u);
    sim.chip->wrongEcho(0xFC, 0x12, 1);
    QCOMPARE(c.writeChipKey(0x1111), int(kz_result::WrongEcho));
    // The log was not cleared, so the two transfers are one per call; a wrong echo ends the call
    // without a second FC.12.
    QCOMPARE(int(sim.transfers(0xFC, 0x12).size()), 2);
}

void tst_usb_loader::keystreamReference()
{
    // Minimal standard generator from seed 1: 16807, 282475249, 1622650073.
    char bytes[3] = {0, 0, 0};
    // Each byte is XORed with the low 8 bits of the next generator value, so zero input shows
    // those bytes directly.
    xorKeystream(1, bytes, 3);
    QCOMPARE(uchar(bytes[0]), uchar(16807 & 0xFF));
    QCOMPARE(uchar(bytes[1]), uchar(282475249 & 0xFF));
    QCOMPARE(uchar(bytes[2]), uchar(1622650073 & 0xFF));
    // The chip's generator matches.
    uint8_t chip[3] = {0, 0, 0};
    // The simulator's own generator gives the same bytes, so the chip and the test descramble
    // alike.
    kz_sim_usb_chip::xorKeystream(1, chip, 3);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(chip), 3), QByteArray(bytes, 3));
}

QTEST_GUILESS_MAIN(tst_usb_loader)
#include "tst_usb_loader.moc"
