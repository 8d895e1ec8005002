// Flash writing: unit walk, skip of matching units, erase on difference,
// head-last parts, verification and the CRC byte-order flip.

#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_usb_scsi_tq98.h"
#include "kz_util.h"
#include "usb_sim_fixture.h"

#include <QHash>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>

namespace {

struct Writer
{
    // Starts the simulated chip with the given options; the default is the loader profile, the one
    // the other tests describe as a chip whose loader already runs, so flash commands work without
    // a RAM download first.
    explicit Writer(const kz_sim_usb_chip::Options &options = UsbSim::loaderOptions())
        : sim(options)
    {
    }
    // Opens drive E, reads the internal name, then asks for the online device, stopping at the
    // first non-zero result. Only after all three succeed are the write settings set and the
    // simulator's log and counters cleared, so each test sees just the traffic of its own writes.
    bool connect()
    {
        QString name;
        if (!sim.started() || c.open('E') != 0 || c.queryInternalName(name, true) != 0
            || c.getOnlineDevice(nullptr, nullptr, nullptr) != 0)
            return false;
        // Forced erase is off, so a unit is erased only when it differs; the erase counts the
        // tests check depend on this.
        c.setForceEraseBeforeWrite(false);
        // Progress for a write spans 50 to 100; unitWalk and paddedTail check both ends of this
        // range.
        c.u32ProgressStart = 50;
        c.u32ProgressEnd = 100;
        sim.chip->clearLog();
        sim.chip->resetCounters();
        return true;
    }
    // Turns each logged transfer with opcode 0xFB and sub-command 0x04 into a pair of target
    // address and length. The pairs stay in log order, so tests can check the order in which units
    // and parts reach the flash.
    std::vector<std::pair<uint32_t, uint32_t>> writes() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto &e : sim.transfers(0xFB, 0x04))
            out.emplace_back(UsbSim::address(e), e.length);
        return out;
    }
    UsbSim sim;
    kz_usb_scsi_tq98 c;
};

// Collects the output messages in order, leaving out the "." entries, so a test compares only the
// headers, unit numbers and line ends.
QStringList messages(const QSignalSpy &spy)
{
    QStringList out;
    for (const auto &args : spy)
        if (args.at(0).toString() != QLatin1String(".")) // one per erased unit
            out << args.at(0).toString();
    return out;
}

// Takes the first argument of each progress signal, in the order the signals came.
QList<uint> progress(const QSignalSpy &spy)
{
    QList<uint> out;
    for (const auto &args : spy)
        out << args.at(0).toUInt();
    return out;
}

// Appends 0xFF bytes up to a total of to bytes; for example, 100 bytes of data padded to 4096 get
// 3996 bytes of 0xFF. The value of to must be at least data.size().
QByteArray padded(const QByteArray &data, int to)
{
    return data + QByteArray(to - data.size(), char(0xFF));
}

// length bytes of 0xFF with two of them changed so that the CRC-16 stays
// that of blank flash. CRC-16/XMODEM is linear: a change moves the CRC by the
// CRC of the change alone, so two changes with the same CRC cancel out.
QByteArray blankCrcPart(int length)
{
    const QByteArray blank(length, char(0xFF));
    const quint16 blankCrc = kz_util::crc16(blank);
    // shiftOf gives the CRC change caused by XOR-ing the byte at pos with change. change runs from
    // 1 to 255, so the changed byte always differs from 0xFF.
    auto shiftOf = [&](int pos, int change) {
        QByteArray b = blank;
        b[pos] = char(0xFF ^ change);
        return quint16(kz_util::crc16(b) ^ blankCrc);
    };
    // Maps every CRC shift that a change of byte 0 can cause to that change. A repeated shift
    // keeps the change inserted last, and any one of them will do.
    QHash<quint16, int> atZero;
    for (int change = 1; change < 256; ++change)
        atZero.insert(shiftOf(0, change), change);
    // Searches positions from 1 upward for a change whose shift equals one reachable at byte 0.
    // Applying both changes together brings the CRC back to blankCrc, and the first pair found is
    // returned.
    for (int pos = 1; pos < length; ++pos) {
        for (int change = 1; change < 256; ++change) {
            const auto found = atZero.constFind(shiftOf(pos, change));
            if (found == atZero.constEnd())
                continue;
            QByteArray b = blank;
            b[0] = char(0xFF ^ found.value());
            b[pos] = char(0xFF ^ change);
            return b;
        }
    }
    // Empty when no pair cancels; the caller checks for this before using the result.
    return QByteArray();
}

// Counts the writes whose start address lies in [from, to). Lengths are ignored, so a write that
// starts below from and runs into the range is not counted.
int writesWithin(const std::vector<std::pair<uint32_t, uint32_t>> &writes, uint32_t from,
                 uint32_t to)
{
    return int(std::count_if(writes.begin(), writes.end(),
                             [&](const auto &w) { return w.first >= from && w.first < to; }));
}

} // namespace

class tst_usb_flash_write : public QObject
{
    Q_OBJECT
private slots:
    void unitWalk();
    void paddedTail();
    void matchingUnitSkipped();
    void blankUnitsNotErased();
    void keepsNeighboursWithoutFill();
    void crcByteOrderFlip();
    void verificationGivesUp();
    void headLastParts();
    void largeChunkParts();
    void blockAlignment_data();
    void blockAlignment();
    void invalidData();
};

void tst_usb_flash_write::unitWalk()
{
    Writer w;
    QVERIFY(w.connect());
    w.sim.chip->fillFlash(0x00); // nothing matches: every unit erased and written
    QSignalSpy out(&w.c, &kz_usb_scsi_common::sendOutputMessage);
    QSignalSpy prog(&w.c, &kz_usb_scsi_common::sendWriteProgress);
    // 204800 bytes are three 64 KiB blocks plus 8 KiB, so the part past 192 KiB goes as sectors 48
    // and 49, with the walk running from the top down.
    const QByteArray file = patternData(200 * 1024);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));

    // Units 196K, 192K (sectors), then blocks 128K, 64K, 0.
    QCOMPARE(messages(out),
             (QStringList {"Write sector:", "49 ", "48 ", "\n", "Write block:", "2 ", "1 ", "0 ",
                           "\n"}));
    QCOMPARE(w.sim.chip->flash().left(file.size()), file);
    // The file ends exactly on a sector boundary (0x32000), so no fill goes past it and the byte
    // at 204800 keeps the 0x00 set by fillFlash.
    QCOMPARE(w.sim.chip->flash().at(file.size()), '\0');
    const auto writes = w.writes();
    // The walk starts at the highest sector, 0x31000 = 49 × 4096, and sends it as one 4096-byte
    // write.
    QCOMPARE(writes.front(), std::make_pair(0x31000u, 4096u));
    QCOMPARE(writes.back(), std::make_pair(0u, 512u)); // the head reaches the flash last
    const QList<uint> p = progress(prog);
    QCOMPARE(p.first(), 50u);
    QCOMPARE(p.last(), 100u);
    // Progress never goes back while it climbs from 50 to 100.
    QVERIFY(std::is_sorted(p.begin(), p.end()));
    // Erased on difference: one erase per written sector.
    QCOMPARE(w.sim.chip->counters().erasesOf(0x31000), 1u);
    QCOMPARE(w.sim.chip->counters().erasesOf(0x0), 1u);
}

void tst_usb_flash_write::paddedTail()
{
    Writer w;
    QVERIFY(w.connect());
    QSignalSpy prog(&w.c, &kz_usb_scsi_common::sendWriteProgress);
    // 100 bytes cover only part of sector 0; the rest of that sector is written with the 0xFF
    // fill, and with a single unit, progress goes straight from 50 to 100.
    const QByteArray small = patternData(100);
    QCOMPARE(w.c.writeFlash(small, 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(progress(prog), (QList<uint> {50, 100}));
    QCOMPARE(w.sim.chip->flash().left(4096), padded(small, 4096));

    w.sim.chip->fillFlash(0x00);
    // 70000 bytes end inside sector 17, which spans 69632 to 73727. So 18 sectors are covered, and
    // the last 3728 bytes of sector 17 come out as 0xFF.
    const QByteArray file = patternData(70000, 2);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(w.sim.chip->flash().left(18 * 4096), padded(file, 18 * 4096));
}

void tst_usb_flash_write::matchingUnitSkipped()
{
    Writer w;
    QVERIFY(w.connect());
    // Three 64 KiB blocks. Only block 1 (65536 to 131071) already holds its part of the file; the
    // rest of the flash is 0x00.
    const QByteArray file = patternData(3 * 65536, 4);
    w.sim.chip->fillFlash(0x00);
    w.sim.chip->setFlash(65536, file.mid(65536, 65536)); // the middle block already holds it
    QSignalSpy out(&w.c, &kz_usb_scsi_common::sendOutputMessage);
    QSignalSpy prog(&w.c, &kz_usb_scsi_common::sendWriteProgress);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(messages(out), (QStringList {"Write block:", "2 ", "0 ", "\n"}));
    // One progress step per unit, the skipped block included. The values match 50 + 50·k/3
    // truncated for k = 1 and 2, which gives 66 and 83.
    QCOMPARE(progress(prog), (QList<uint> {50, 66, 83, 100}));
    // No write starts inside the block that already matched.
    for (const auto &wr : w.writes())
        QVERIFY(wr.first < 65536 || wr.first >= 2 * 65536);
    QCOMPARE(w.sim.chip->counters().erasesOf(65536), 0u);
    // Block 2 differed from the 0x00 flash, so it was erased exactly once before its write.
    QCOMPARE(w.sim.chip->counters().erasesOf(2 * 65536), 1u);
    QCOMPARE(w.sim.chip->flash().left(file.size()), file);

    // Rewriting the same image costs CRC queries only.
    w.sim.chip->clearLog();
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    QVERIFY(w.writes().empty());
}

// A unit whose parts all read blank is written without an erase. One whose
// parts only have the blank CRC-16 is then caught by the verification, erased
// and written again; one with a part that does not read blank after a blank
// first part (past where the comparison stopped) is erased before its write.
void tst_usb_flash_write::blankUnitsNotErased()
{
    Writer w;
    QVERIFY(w.connect());
    constexpr int block = 65536;
    constexpr int part = 8192; // the simulated chip's CRC chunk
    // An 8 KiB part that differs from blank flash yet has its CRC-16. The next three checks
    // confirm both properties before the test relies on the part.
    const QByteArray looksBlank = blankCrcPart(part);
    QVERIFY(!looksBlank.isEmpty());
    // The forged part must equal kz_crypto::blank_crc16 for its length, which is the value it is
    // compared against here.
    QCOMPARE(kz_util::crc16(looksBlank), kz_crypto::blank_crc16(part));
    QVERIFY(looksBlank != QByteArray(part, char(0xFF)));
    // Block 0 is covered with eight copies, so every part of it passes a CRC-only blank check
    // although no byte pattern reads as all 0xFF.
    for (int offset = 0; offset < block; offset += part)
        w.sim.chip->setFlash(uint32_t(offset), looksBlank);
    // Block 2 gets real data only in its fourth part, at 2·65536 + 3·8192, behind three blank
    // parts. Block 1 is left untouched.
    w.sim.chip->setFlash(2 * block + 3 * part, patternData(part, 9));

    const QByteArray file = patternData(3 * block, 10);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    QCOMPARE(w.sim.chip->flash().left(file.size()), file);
    const auto &counters = w.sim.chip->counters();
    QCOMPARE(counters.erasesOf(0), 1u); // after the failed verification
    QCOMPARE(counters.erasesOf(block), 0u);
    QCOMPARE(counters.erasesOf(2 * block), 1u);
    // The blank unit and the one erased first are written once, part by part
    // (the part at 64 KiB as two, its head last).
    QCOMPARE(writesWithin(w.writes(), block, 2 * block), block / part + 1);
    QCOMPARE(writesWithin(w.writes(), 2 * block, 3 * block), block / part);
}

void tst_usb_flash_write::keepsNeighboursWithoutFill()
{
    Writer w;
    QVERIFY(w.connect());
    // Three sectors of known data around the target, so any change outside 0x1010 to 0x1073 would
    // show.
    const QByteArray before = patternData(0x3000, 7);
    w.sim.chip->setFlash(0, before);
    const QByteArray data = patternData(100, 8);
    // With the third argument false, the rest of sector 0x1000 must keep its old bytes instead of
    // being filled; only the 100 bytes at 0x1010 change.
    QCOMPARE(w.c.writeFlash(data, 0x1010, false, 0), int(kz_result::Success));
    QByteArray expected = before;
    expected.replace(0x1010, 100, data);
    QCOMPARE(w.sim.chip->flash().left(0x3000), expected);
}

void tst_usb_flash_write::crcByteOrderFlip()
{
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    // The simulated chip sends its CRC low byte first, while the writer starts out expecting the
    // high byte first.
    o.crcHighByteFirst = false;
    Writer w(o);
    QVERIFY(w.connect());
    // Before the first write the writer still expects the high byte first.
    QVERIFY(w.c.crcHighByteFirst());
    const QByteArray file = patternData(8192, 5);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    // After a successful write against the low-byte-first chip, the flag has flipped to match it.
    QVERIFY(!w.c.crcHighByteFirst());
    QCOMPARE(w.sim.chip->flash().left(8192), file);

    // The flag keeps its value: the next write goes through at once (the
    // sector at 64 KiB as two parts, its head last).
    w.sim.chip->clearLog();
    QCOMPARE(w.c.writeFlash(patternData(4096, 6), 0x10000, true, char(0xFF)),
             int(kz_result::Success));
    // Exactly two writes leaves no room for a repeat spent on the old byte order.
    QCOMPARE(int(w.writes().size()), 2);
    QVERIFY(!w.c.crcHighByteFirst());
}

void tst_usb_flash_write::verificationGivesUp()
{
    Writer w;
    QVERIFY(w.connect());
    // The chip drops far more writes than the writer will try, so the sector can never verify.
    w.sim.chip->dropWrites(1000);
    // 4096 bytes at 0x8000 is one sector sent as one part, so each attempt shows up as one logged
    // write.
    QCOMPARE(w.c.writeFlash(patternData(4096), 0x8000, true, char(0xFF)),
             int(kz_result::CheckFailed));
    QCOMPARE(w.c.getErrorMessage(), QStringLiteral("ERROR: Failed to verify data, error code=-18"));
    QCOMPARE(int(w.writes().size()), 21); // the first write and 20 repeats
}

void tst_usb_flash_write::headLastParts()
{
    Writer w;
    QVERIFY(w.connect());
    const QByteArray data = patternData(600);
    // 600 bytes are split into the first 512 and a tail of 88; the tail at 512 goes first and the
    // head at 0 goes last.
    QCOMPARE(w.c.writeFlashBuffer(0, 600, data.constData(), 0), int(kz_result::Success));
    QCOMPARE(w.writes(), (std::vector<std::pair<uint32_t, uint32_t>> {{512, 88}, {0, 512}}));

    w.sim.chip->fillFlash(0xFF);
    w.sim.chip->clearLog();
    // The first 4096 bytes are blank and the next 4096 bytes carry data.
    QByteArray blankHead = QByteArray(4096, char(0xFF)) + patternData(8192 - 4096);
    QCOMPARE(w.c.writeFlashBuffer(0, 8192, blankHead.constData(), 0), int(kz_result::Success));
    // The split is the 512-byte head, then 512 to 4607 as 4096 bytes, then 4608 to 8191 as 3584
    // bytes, sent from the top down. The blank head is still written.
    QCOMPARE(w.writes(),
             (std::vector<std::pair<uint32_t, uint32_t>> {{4608, 3584}, {512, 4096}, {0, 512}}));
    QCOMPARE(w.sim.chip->flash().left(8192), blankHead);
}

void tst_usb_flash_write::largeChunkParts()
{
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    o.storageDeviceCode = 0x17; // 128 KiB blocks
    // The chip's CRC chunk equals the 128 KiB block, yet the next check shows that no single
    // transfer exceeds 64 KiB.
    o.crcChunkSize = 0x20000;
    Writer w(o);
    QVERIFY(w.connect());
    w.sim.chip->fillFlash(0x00);
    QSignalSpy out(&w.c, &kz_usb_scsi_common::sendOutputMessage);
    const QByteArray file = patternData(0x40000, 9);
    QCOMPARE(w.c.writeFlash(file, 0, true, char(0xFF)), int(kz_result::Success));
    // Two 128 KiB blocks, numbered 1 and 0, walked from the top down.
    QCOMPARE(messages(out), (QStringList {"Write block:", "1 ", "0 ", "\n"}));
    QCOMPARE(w.sim.chip->flash().left(file.size()), file);
    // Every logged transfer, not only the writes, is at most 65536 bytes long.
    for (const auto &e : w.sim.chip->log())
        QVERIFY(e.length <= 65536);
    // 64 KiB parts travel with a length field of 0.
    bool sawFull = false;
    for (const auto &e : w.sim.transfers(0xFB, 0x04))
        sawFull |= e.length == 65536 && e.cdb[6] == 0 && e.cdb[7] == 0;
    QVERIFY(sawFull);
}

void tst_usb_flash_write::blockAlignment_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("address");
    QTest::addColumn<QString>("header");
    // Each row gives a storage device code, a start address and the first header expected. Code
    // 0x17 gives 128 KiB blocks, as in largeChunkParts.
    QTest::newRow("64 KiB blocks at 64 KiB") << 0x01 << 0x10000u << "Write block:";
    // At 0x10000 with 128 KiB blocks the start is not on a block boundary, and the walk reports
    // sectors instead.
    QTest::newRow("128 KiB blocks at 64 KiB: sectors") << 0x17 << 0x10000u << "Write sector:";
    QTest::newRow("128 KiB blocks at 128 KiB") << 0x17 << 0x20000u << "Write block:";
}

void tst_usb_flash_write::blockAlignment()
{
    QFETCH(int, code);
    QFETCH(uint, address);
    QFETCH(QString, header);
    kz_sim_usb_chip::Options o = UsbSim::loaderOptions();
    o.storageDeviceCode = uint8_t(code);
    Writer w(o);
    QVERIFY(w.connect());
    w.sim.chip->fillFlash(0x00);
    QSignalSpy out(&w.c, &kz_usb_scsi_common::sendOutputMessage);
    const QByteArray file = patternData(0x20000, 10);
    QCOMPARE(w.c.writeFlash(file, address, true, char(0xFF)), int(kz_result::Success));
    const QStringList m = messages(out);
    QCOMPARE(m.first(), header);
    // unit is the block size when blocks are walked, otherwise 4096. The message count is then one
    // number per unit in 0x20000 bytes, plus the header and the line end.
    const uint unit = header == QLatin1String("Write block:") ? w.c.blockSize() : 4096;
    QCOMPARE(m.count(QStringLiteral("\n")), 1);
    QCOMPARE(m.size(), 2 + int(0x20000 / unit));
    // The first number is the highest unit. For code 0x17 at 0x10000 with 4 KiB sectors this is
    // 0x30000 / 4096 − 1 = 47; for 128 KiB blocks at 0x20000 it is 0x40000 / 0x20000 − 1 = 1.
    QCOMPARE(m.at(1), QStringLiteral("%1 ").arg((address + 0x20000) / unit - 1));
    QCOMPARE(w.sim.chip->flash().mid(int(address), file.size()), file);
}

void tst_usb_flash_write::invalidData()
{
    Writer w;
    QVERIFY(w.connect());
    // An empty image is refused with InvalidArgument and its own message.
    QCOMPARE(w.c.writeFlash(QByteArray(), 0, true, char(0xFF)), int(kz_result::InvalidArgument));
    QCOMPARE(w.c.getErrorMessage(), QStringLiteral("ERROR: Invalid data"));
    QByteArray empty;
    // With a length of 4096 but an empty buffer, writeFlashAlinged fails on the buffer's size,
    // with a message of its own.
    QCOMPARE(w.c.writeFlashAlinged(0, 4096, empty), int(kz_result::InvalidArgument));
    QCOMPARE(w.c.getErrorMessage(), QStringLiteral("ERROR: The length of data is 0"));
    // Neither refused call produced a flash write.
    QVERIFY(w.writes().empty());
}

QTEST_GUILESS_MAIN(tst_usb_flash_write)
#include "tst_usb_flash_write.moc"
