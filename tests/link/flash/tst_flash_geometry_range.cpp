// The flash geometry and range planning that both links share: device
// information decoding, sector padding, write units and the part written
// first, erase units and the piece loop of a read.
#include "kz_flash_geometry.h"
#include "kz_flash_range.h"
#include "kz_result.h"

#include <QtTest>

using kz_flash_geometry::Fault;
using kz_flash_geometry::UnitsRule;
using kz_flash_range::EraseKind;

// Exercises the flash geometry decoder and the range planners through Qt data-driven pairs. Each
// _data slot fills a table of rows, and its matching slot fetches one row, calls one
// kz_flash_geometry or kz_flash_range function and compares the fields of what it returns. Read
// and write callbacks are lambdas over an in-memory pattern buffer. They log every call as hex
// "address+size" text, so both the order and the number of device accesses are checked, not only
// the bytes. The metatype declarations let the enums serve as table columns.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(UnitsRule)
Q_DECLARE_METATYPE(EraseKind)

namespace {

// Row sizes are written in KiB so that 200 * KiB and similar values read as the sizes they stand
// for.
constexpr uint KiB = 1024;

// Builds a unit rule whose sector size is fixed at 4096, the same sector size the other slots pass
// directly.
kz_flash_range::UnitRule rule(bool blocksAllowed, uint blockSize, uint blockAlignment)
{
    kz_flash_range::UnitRule r;
    r.blocksAllowed = blocksAllowed;
    r.blockSize = blockSize;
    r.blockAlignment = blockAlignment;
    r.sectorSize = 4096;
    return r;
}

// Deterministic contents whose i >> 8 term shifts each 256-byte run (byte 0 is 0, byte 256 is 1),
// so a copy taken from the wrong offset does not compare equal by accident.
QByteArray pattern(int length)
{
    QByteArray data(length, '\0');
    for (int i = 0; i < length; ++i)
        data[i] = char((i * 7 + (i >> 8)) & 0xFF);
    return data;
}

} // namespace

class tst_flash_geometry_range : public QObject
{
    Q_OBJECT
private slots:
    void geometry_data();
    void geometry();
    void sectorPadding_data();
    void sectorPadding();
    void padToSectors_data();
    void padToSectors();
    void planWrite_data();
    void planWrite();
    void writeInUnits();
    void eraseUnit_data();
    void eraseUnit();
    void readPieces_data();
    void readPieces();
};

// Under CountAndSize the id is a unit count and capacity is id * 512; under Exponent the id's low
// byte is log2 of the flash size. Codes 0x16 and 0x17 map to types 3 and 4, and types 5 and 6 take
// the id itself as the size.
void tst_flash_geometry_range::geometry_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<uint>("id");
    QTest::addColumn<uint>("remapTo"); // the id's remap target; 0xFFFFFFFF: not remapped
    QTest::addColumn<UnitsRule>("rule");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("flashSize");
    QTest::addColumn<uint>("blockSize");
    QTest::addColumn<quint64>("capacity");
    // Sentinel for the remapTo column, tested again in geometry() both to build the remap table
    // and to expect g.remapped.
    const uint none = 0xFFFFFFFF;
    const UnitsRule usb = UnitsRule::CountAndSize;
    const UnitsRule uart = UnitsRule::Exponent;
    // Storage codes. Type 2 is a storage of units on USB (unit size 512 in
    // every row) and a flash sized by exponent on UART.
    QTest::newRow("0x10 -> 2, units") << 0x10u << 2048u << none << usb << Fault::None << 2u << 0u
                                      << 65536u << quint64(2048 * 512);
    // Eight units of 512 bytes give a capacity of 4096.
    QTest::newRow("0x11 -> 2, units")
        << 0x11u << 8u << none << usb << Fault::None << 2u << 0u << 65536u << quint64(8 * 512);
    // Under CountAndSize a low byte of 0x0F is a valid count of 15 units, while the same byte
    // under Exponent is rejected with WrongId.
    QTest::newRow("0x12 -> 2, units, id no exponent")
        << 0x12u << 0x0Fu << none << usb << Fault::None << 2u << 0u << 65536u << quint64(15 * 512);
    // The low byte 0x18 gives 2^24 = 0x1000000 bytes; an exponent-sized flash reports zero
    // capacity.
    QTest::newRow("0x11 -> 2 by exponent, 16 MiB")
        << 0x11u << 0x00EF4018u << none << uart << Fault::None << 2u << 0x1000000u << 65536u
        << quint64(0);
    QTest::newRow("0x11 by exponent, low byte 0x0F")
        << 0x11u << 0x00EF400Fu << none << uart << Fault::WrongId << 2u << 0u << 65536u
        << quint64(0);
    QTest::newRow("0x16 -> 3") << 0x16u << 0x15u << none << usb << Fault::None << 3u << 0x200000u
                               << 65536u << quint64(0);
    QTest::newRow("0x17 -> 4, 128 KiB blocks")
        << 0x17u << 0x14u << none << usb << Fault::None << 4u << 0x100000u << 131072u << quint64(0);
    QTest::newRow("0x17 by exponent, 128 KiB blocks")
        << 0x17u << 0x00EF4014u << none << uart << Fault::None << 4u << 0x100000u << 131072u
        << quint64(0);
    QTest::newRow("code 1 stays, 1 MiB") << 0x01u << 0x00C84014u << none << usb << Fault::None << 1u
                                         << 0x100000u << 65536u << quint64(0);
    QTest::newRow("type 5: size is the id")
        << 0x05u << 123456u << none << usb << Fault::None << 5u << 123456u << 65536u << quint64(0);
    QTest::newRow("type 6: size is the id") << 0x06u << 0x00200000u << none << uart << Fault::None
                                            << 6u << 0x200000u << 65536u << quint64(0);
    // Exponent bounds.
    QTest::newRow("low byte 0x10: 64 KiB")
        << 0x03u << 0x10u << none << usb << Fault::None << 3u << 0x10000u << 65536u << quint64(0);
    // 0x1F is the top exponent accepted: 2^31 = 0x80000000.
    QTest::newRow("low byte 0x1F: 2 GiB") << 0x01u << 0x1Fu << none << uart << Fault::None << 1u
                                          << 0x80000000u << 65536u << quint64(0);
    QTest::newRow("low byte 0x0F")
        << 0x01u << 0x0Fu << none << usb << Fault::WrongId << 1u << 0u << 65536u << quint64(0);
    // 0x20 would be 2^32, one past what a uint holds.
    QTest::newRow("low byte 0x20: 2^32 does not fit")
        << 0x01u << 0x20u << none << uart << Fault::WrongId << 1u << 0u << 65536u << quint64(0);
    QTest::newRow("low byte 0xC8")
        << 0x01u << 0xC8u << none << usb << Fault::WrongId << 1u << 0u << 65536u << quint64(0);
    // Unusable reports.
    QTest::newRow("code 0: no storage")
        << 0x00u << 0x14u << none << usb << Fault::NoStorage << 0u << 0u << 65536u << quint64(0);
    // An id of 0 yields IdZero with type 0, even though code 0x11 would otherwise give type 2.
    QTest::newRow("id 0") << 0x11u << 0u << none << uart << Fault::IdZero << 0u << 0u << 65536u
                          << quint64(0);
    // The remap table.
    QTest::newRow("remapped id gives the size") << 0x01u << 0x0Fu << 0x15u << uart << Fault::None
                                                << 1u << 0x200000u << 65536u << quint64(0);
    // The remap target replaces the id before validation, so a target of 0 fails as IdZero while
    // reportedId still holds 0x14.
    QTest::newRow("remapped to 0")
        << 0x01u << 0x14u << 0u << usb << Fault::IdZero << 0u << 0u << 65536u << quint64(0);
}

void tst_flash_geometry_range::geometry()
{
    QFETCH(uint, code);
    QFETCH(uint, id);
    QFETCH(uint, remapTo);
    QFETCH(UnitsRule, rule);
    QFETCH(Fault, fault);
    QFETCH(uint, type);
    QFETCH(uint, flashSize);
    QFETCH(uint, blockSize);
    QFETCH(quint64, capacity);
    // Holds an unrelated entry in every row, so only an entry keyed by the reported id may change
    // the result.
    QHash<uint, uint> remap;
    remap.insert(0x00C84015u, 0x00C84016u); // another id: no effect
    if (remapTo != 0xFFFFFFFF)
        remap.insert(id, remapTo);
    // Every row reports units of 512 bytes; only CountAndSize rows with nonzero capacity expect
    // that size back.
    kz_flash_geometry::Report report;
    report.code = code;
    report.flashId = id;
    report.unitSize = 512;

    const kz_flash_geometry::Geometry g = kz_flash_geometry::decode(report, remap, rule);
    QCOMPARE(g.fault, fault);
    QCOMPARE(uint(g.type), type);
    // For NoStorage neither id field is checked, only fault and type.
    if (fault == Fault::NoStorage)
        return;
    QCOMPARE(g.remapped, remapTo != 0xFFFFFFFF);
    // reportedId keeps the id as sent only when a remap applied, and is 0 otherwise.
    QCOMPARE(g.reportedId, g.remapped ? id : 0u);
    QCOMPARE(g.flashId, g.remapped ? remapTo : id);
    // Rows with any other fault still check the ids above but skip the size fields.
    if (fault != Fault::None)
        return;
    QCOMPARE(g.flashSize, flashSize);
    QCOMPARE(g.blockSize, blockSize);
    // largeBlocks() is expected true exactly for the 128 KiB block size, the blockSize of 131072
    // in the 0x17 rows.
    QCOMPARE(g.largeBlocks(), blockSize == 131072);
    QCOMPARE(g.capacity, capacity);
    // Rows with zero capacity expect unitCount and unitSize of 0, so these fields are filled only
    // for unit storage.
    QCOMPARE(g.unitCount, capacity ? id : 0u);
    QCOMPARE(g.unitSize, capacity ? 512u : 0u);
}

// start is the address rounded down to 4096, head is address - start, and tail pads the end up to
// the next boundary. For 0x100 bytes at 0x1100: start 0x1000, head 0x100, end 0x1200, tail 0xE00.
void tst_flash_geometry_range::sectorPadding_data()
{
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<uint>("start");
    QTest::addColumn<uint>("head");
    QTest::addColumn<uint>("tail");
    QTest::newRow("whole sectors") << 0x2000u << 0x3000u << 0x2000u << 0u << 0u;
    QTest::newRow("100 bytes at 0") << 0u << 100u << 0u << 0u << 3996u;
    QTest::newRow("0x100 bytes at 0x1100") << 0x1100u << 0x100u << 0x1000u << 0x100u << 0xE00u;
    QTest::newRow("16 bytes at 0x1010") << 0x1010u << 16u << 0x1000u << 16u << 0xFE0u;
    QTest::newRow("ends on a boundary") << 0x1800u << 0x800u << 0x1000u << 0x800u << 0u;
    // 0xFFF + 2 ends at 0x1001, so one sector's worth of head plus a tail of 0x2000 - 0x1001 =
    // 0xFFF.
    QTest::newRow("two bytes across a boundary") << 0xFFFu << 2u << 0u << 0xFFFu << 0xFFFu;
    // The range ends exactly at 2^32, so the tail is 0 rather than a wrapped value.
    QTest::newRow("last sector of 4 GiB") << 0xFFFFF001u << 0xFFFu << 0xFFFFF000u << 1u << 0u;
}

void tst_flash_geometry_range::sectorPadding()
{
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(uint, start);
    QFETCH(uint, head);
    QFETCH(uint, tail);
    const kz_flash_range::SectorPadding p = kz_flash_range::sectorPadding(address, length, 4096);
    QCOMPARE(p.address, start);
    QCOMPARE(p.head, head);
    QCOMPARE(p.tail, tail);
    // Summed in 64 bits so that the row ending at 4 GiB does not overflow.
    QCOMPARE((quint64(p.head) + length + p.tail) % 4096, quint64(0));
}

// reads lists the expected callback calls as hex address+size. Filling makes no reads; otherwise
// the head before the data is read, then the tail after it.
void tst_flash_geometry_range::padToSectors_data()
{
    QTest::addColumn<uint>("address");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<int>("failRead"); // the read that fails (1 or 2), 0: none
    QTest::addColumn<bool>("shortRead"); // the failing read returns 0 and too few bytes
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("reads");
    QTest::newRow("fill at 0x1100") << 0x1100u << 0x100 << true << 0 << false << true << QString();
    // 16 bytes at 0x1010 need the head 0x1000+0x10 and the tail from 0x1020 up to 0x2000, which is
    // 0xfe0 bytes.
    QTest::newRow("read at 0x1010")
        << 0x1010u << 16 << false << 0 << false << true << QStringLiteral("1000+10 1020+fe0");
    QTest::newRow("read, aligned") << 0x2000u << 0x1000 << false << 0 << false << true << QString();
    QTest::newRow("read, tail only")
        << 0x2000u << 0x10 << false << 0 << false << true << QStringLiteral("2010+ff0");
    // A failed head read stops padToSectors before it asks for the tail.
    QTest::newRow("head read fails: no tail read")
        << 0x1010u << 16 << false << 1 << false << false << QStringLiteral("1000+10");
    QTest::newRow("tail read fails")
        << 0x1010u << 16 << false << 2 << false << false << QStringLiteral("1000+10 1020+fe0");
    // A read that returns 0 but delivers one byte too few still makes the whole call fail.
    QTest::newRow("short head read")
        << 0x1010u << 16 << false << 1 << true << false << QStringLiteral("1000+10");
}

void tst_flash_geometry_range::padToSectors()
{
    QFETCH(uint, address);
    QFETCH(int, length);
    QFETCH(bool, fill);
    QFETCH(int, failRead);
    QFETCH(bool, shortRead);
    QFETCH(bool, result);
    QFETCH(QString, reads);
    // 16 KiB of pattern, enough for every padded range in the rows.
    const QByteArray flash = pattern(0x4000);
    // 0xA5 differs from the fill byte 0x5A, so the expected image shows which bytes came from the
    // data.
    const QByteArray data(length, char(0xA5));
    QStringList seen;
    // The call number is compared after logging, so failRead counts from 1 and 0 never matches.
    const auto read = [&](QByteArray &out, uint at, uint size) {
        seen << QStringLiteral("%1+%2").arg(at, 0, 16).arg(size, 0, 16);
        if (seen.size() == failRead && !shortRead)
            return int(kz_result::WrongEcho);
        // The short case returns success with size - 1 bytes, so padToSectors must check the
        // length itself.
        out = flash.mid(int(at), seen.size() == failRead ? int(size) - 1 : int(size));
        return 0;
    };
    QByteArray image = data;
    // start is updated in place and is checked against the aligned address before result, so
    // failing rows must align it too.
    uint start = address;
    QCOMPARE(kz_flash_range::padToSectors(image, start, 4096, fill, char(0x5A), read), result);
    QCOMPARE(seen.join(QLatin1Char(' ')), reads);
    QCOMPARE(start, address & ~4095u);
    if (!result)
        return;
    // Expected image: fill bytes or the flash contents over the padded range, with the original
    // data laid back at offset address - start.
    QByteArray expected
        = fill ? QByteArray(image.size(), char(0x5A)) : flash.mid(int(start), image.size());
    expected.replace(int(address - start), length, data);
    QCOMPARE(image.size() % 4096, 0);
    QCOMPARE(image, expected);
}

// The tail part is written first at tailAddress, then length bytes from address in units of unit.
// For 200 KiB at 0 with 64 KiB blocks, three blocks cover 192 KiB and the last 8 KiB goes first.
void tst_flash_geometry_range::planWrite_data()
{
    QTest::addColumn<bool>("blocksAllowed");
    QTest::addColumn<uint>("blockSize");
    QTest::addColumn<uint>("alignment");
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<uint>("tailAddress");
    QTest::addColumn<uint>("tailLength");
    QTest::addColumn<uint>("restLength");
    QTest::addColumn<uint>("unit");
    QTest::newRow("one sector") << true << 65536u << 65536u << 0u << 4096u << 0u << 0u << 4096u
                                << 4096u;
    QTest::newRow("200 KiB at 0: last 8 KiB first, then 64 KiB blocks")
        << true << 65536u << 65536u << 0u << 200 * KiB << 192 * KiB << 8 * KiB << 192 * KiB
        << 65536u;
    QTest::newRow("blocks not allowed: sectors")
        << false << 65536u << 65536u << 0u << 200 * KiB << 0u << 0u << 200 * KiB << 4096u;
    QTest::newRow("below 64 KiB: sectors")
        << true << 65536u << 65536u << 0u << 60 * KiB << 0u << 0u << 60 * KiB << 4096u;
    QTest::newRow("exactly 64 KiB: one block")
        << true << 65536u << 65536u << 0x30000u << 64 * KiB << 0u << 0u << 64 * KiB << 65536u;
    // An address off the block alignment falls back to sectors for all of it, with no tail part.
    QTest::newRow("address off the block: sectors")
        << true << 65536u << 65536u << 0x1000u << 200 * KiB << 0u << 0u << 200 * KiB << 4096u;
    QTest::newRow("128 KiB blocks at 64 KiB, block alignment: sectors")
        << true << 131072u << 131072u << 0x10000u << 128 * KiB << 0u << 0u << 128 * KiB << 4096u;
    QTest::newRow("128 KiB blocks at 128 KiB")
        << true << 131072u << 131072u << 0x20000u << 128 * KiB << 0u << 0u << 128 * KiB << 131072u;
    // A length below one 128 KiB block goes entirely into the first part, leaving length 0.
    QTest::newRow("128 KiB blocks, 96 KiB at 0: all of it first")
        << true << 131072u << 131072u << 0u << 96 * KiB << 0u << 96 * KiB << 0u << 4096u;
    // A 64 KiB alignment lets 0x10000 start a 128 KiB-unit write, and the second half at 0x20000
    // is written first.
    QTest::newRow("128 KiB blocks at 64 KiB, 64 KiB alignment: unit again for the rest")
        << true << 131072u << 65536u << 0x10000u << 128 * KiB << 0x20000u << 64 * KiB << 64 * KiB
        << 131072u;
}

void tst_flash_geometry_range::planWrite()
{
    QFETCH(bool, blocksAllowed);
    QFETCH(uint, blockSize);
    QFETCH(uint, alignment);
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(uint, tailAddress);
    QFETCH(uint, tailLength);
    QFETCH(uint, restLength);
    QFETCH(uint, unit);
    const kz_flash_range::WritePlan plan
        = kz_flash_range::planWrite(rule(blocksAllowed, blockSize, alignment), address, length);
    QCOMPARE(plan.tailAddress, tailAddress);
    QCOMPARE(plan.tailLength, tailLength);
    QCOMPARE(plan.length, restLength);
    QCOMPARE(plan.unit, unit);
    // Both parts together always cover the requested length.
    QCOMPARE(plan.length + plan.tailLength, length);
    // The first-written part starts right after the rest; the 64-bit add avoids wrapping near the
    // top of the address space.
    if (plan.tailLength)
        QCOMPARE(quint64(plan.tailAddress), quint64(address) + plan.length);
}

void tst_flash_geometry_range::writeInUnits()
{
    const QByteArray image = pattern(200 * KiB);
    QStringList calls;
    QByteArray written(image.size(), '\0');
    int failAt = 0;
    // The log shows the hex address, the hex part size and the decimal unit; bytes land in written
    // relative to 0x100000.
    const auto write = [&](uint at, uint unit, QByteArray &part) {
        calls << QStringLiteral("%1+%2/%3").arg(at, 0, 16).arg(part.size(), 0, 16).arg(unit);
        if (calls.size() == failAt)
            return int(kz_result::CheckFailed);
        written.replace(int(at - 0x100000u), part.size(), part);
        return 0;
    };
    const kz_flash_range::UnitRule blocks = rule(true, 65536, 65536);

    QCOMPARE(kz_flash_range::writeInUnits(blocks, 0x100000, image, write), 0);
    // 8 KiB (0x2000) at 0x130000 with sector units comes first, then 192 KiB (0x30000) from
    // 0x100000 in 64 KiB blocks.
    QCOMPARE(calls, QStringList({"130000+2000/4096", "100000+30000/65536"}));
    QCOMPARE(written, image);

    // A failing first part ends the write; a failing second part is the result.
    calls.clear();
    failAt = 1;
    // Failure on the first call returns its code, and the second part is never written.
    QCOMPARE(kz_flash_range::writeInUnits(blocks, 0x100000, image, write),
             int(kz_result::CheckFailed));
    QCOMPARE(calls, QStringList({"130000+2000/4096"}));
    calls.clear();
    // Failure on the second call comes back as the result after both calls.
    failAt = 2;
    QCOMPARE(kz_flash_range::writeInUnits(blocks, 0x100000, image, write),
             int(kz_result::CheckFailed));
    QCOMPARE(calls.size(), 2);

    // Nothing to cut: one write of the whole image.
    calls.clear();
    failAt = 0;
    // Without blocks the plan has no tail, so one call writes all 0x32000 bytes with sector units.
    QCOMPARE(kz_flash_range::writeInUnits(rule(false, 65536, 65536), 0x100000, image, write), 0);
    QCOMPARE(calls, QStringList({"100000+32000/4096"}));
}

// Rows use 4096-byte sectors and 256-byte pages. The largest unit that both address and length fit
// is chosen, and indexUnit stays at 65536 for a 128 KiB block.
void tst_flash_geometry_range::eraseUnit_data()
{
    QTest::addColumn<uint>("address");
    QTest::addColumn<uint>("length");
    QTest::addColumn<uint>("blockSize");
    QTest::addColumn<EraseKind>("kind");
    QTest::addColumn<uint>("size");
    QTest::addColumn<uint>("indexUnit");
    QTest::newRow("two 64 KiB blocks")
        << 0x10000u << 0x20000u << 65536u << EraseKind::Block << 65536u << 65536u;
    QTest::newRow("128 KiB block, index in 64 KiB")
        << 0x20000u << 0x20000u << 131072u << EraseKind::Block << 131072u << 65536u;
    // 64 KiB is less than one 128 KiB block, so sectors are used.
    QTest::newRow("64 KiB with 128 KiB blocks: sectors")
        << 0x20000u << 0x10000u << 131072u << EraseKind::Sector << 4096u << 4096u;
    QTest::newRow("three sectors off the block")
        << 0x1000u << 0x3000u << 65536u << EraseKind::Sector << 4096u << 4096u;
    QTest::newRow("three pages off the sector")
        << 0x100u << 0x300u << 65536u << EraseKind::Page << 256u << 256u;
    QTest::newRow("sector address, page length")
        << 0x1000u << 0x300u << 65536u << EraseKind::Page << 256u << 256u;
    // 0x80 is not page-aligned, so no unit fits.
    QTest::newRow("odd multiple of 128")
        << 0x80u << 0x100u << 65536u << EraseKind::None << 0u << 0u;
    QTest::newRow("length fits no unit")
        << 0x1000u << 100u << 65536u << EraseKind::None << 0u << 0u;
}

void tst_flash_geometry_range::eraseUnit()
{
    QFETCH(uint, address);
    QFETCH(uint, length);
    QFETCH(uint, blockSize);
    QFETCH(EraseKind, kind);
    QFETCH(uint, size);
    QFETCH(uint, indexUnit);
    const kz_flash_range::EraseUnit u
        = kz_flash_range::eraseUnit(address, length, blockSize, 4096, 256);
    QCOMPARE(u.kind, kind);
    QCOMPARE(u.size, size);
    QCOMPARE(u.indexUnit, indexUnit);
}

// Progress is done * 100 / total in whole pieces, truncated. 5000 bytes in 4096-byte pieces give
// 4096*100/5000 = 81, then 8192*100/5000 = 163, past 100 because the last piece overshoots.
void tst_flash_geometry_range::readPieces_data()
{
    QTest::addColumn<uint>("start");
    QTest::addColumn<uint>("total");
    QTest::addColumn<uint>("piece");
    QTest::addColumn<int>("failAt"); // the piece that fails (1...), 0: none
    QTest::addColumn<QString>("reads");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<int>("result");
    QTest::newRow("5000 bytes in 4096-byte pieces") << 0x100u << 5000u << 4096u << 0 << "100 1100"
                                                    << "81 163" << 0;
    QTest::newRow("whole pieces") << 0u << 0x3000u << 4096u << 0 << "0 1000 2000"
                                  << "33 66 100" << 0;
    // A failing piece returns its code, reports no progress and ends the loop.
    QTest::newRow("second piece fails") << 0u << 0x3000u << 4096u << 2 << "0 1000"
                                        << "33" << int(kz_result::Timeout);
    // With total 0 nothing is read or reported, the result is 0 and data stays "kept".
    QTest::newRow("nothing to read") << 0x2000u << 0u << 0u << 0 << ""
                                     << "" << 0;
}

void tst_flash_geometry_range::readPieces()
{
    QFETCH(uint, start);
    QFETCH(uint, total);
    QFETCH(uint, piece);
    QFETCH(int, failAt);
    QFETCH(QString, reads);
    QFETCH(QString, progress);
    QFETCH(int, result);
    const QByteArray flash = pattern(0x10000);
    // Scratch space of one piece, handed to readPieces to read into.
    QByteArray buffer(int(piece), '\0');
    QStringList seenReads;
    QStringList seenProgress;
    const auto read = [&](uint at, uint length, char *into) {
        seenReads << QString::number(at, 16);
        if (seenReads.size() == failAt)
            return int(kz_result::Timeout);
        memcpy(into, flash.constData() + at, length);
        return 0;
    };
    // Nonempty at the start, so the check shows that pieces are appended after the existing bytes.
    QByteArray data("kept");
    QCOMPARE(kz_flash_range::readPieces(data, start, total, piece, buffer.data(), read,
                                        [&](uint p) { seenProgress << QString::number(p); }),
             result);
    QCOMPARE(seenReads.join(QLatin1Char(' ')), reads);
    QCOMPARE(seenProgress.join(QLatin1Char(' ')), progress);
    // Whole pieces are appended, the last one also where it passes the end.
    const int pieces = int(seenReads.size()) - (failAt ? 1 : 0);
    QCOMPARE(data, QByteArray("kept") + flash.mid(int(start), pieces * int(piece)));
}

// Runs without an application object; the slots run in declaration order.
QTEST_APPLESS_MAIN(tst_flash_geometry_range)
#include "tst_flash_geometry_range.moc"
