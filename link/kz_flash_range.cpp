/*
 * Cuts flash ranges into the units the links use. padToSectors widens a write to whole sectors,
 * filling or reading the padding, and yields the sector-aligned image that writeInUnits expects.
 * writeInUnits splits that image by planWrite into a tail in sectors and a body in the unit
 * writeUnit allows. eraseUnit picks an erase unit and readPieces reads in fixed pieces.
 */
#include "kz_flash_range.h"

#include "kz_result.h"

namespace kz_flash_range {

SectorPadding sectorPadding(uint address, uint length, uint sectorSize)
{
    SectorPadding p;
    p.head = address % sectorSize;
    p.address = address - p.head;
    // The 64-bit sum keeps head plus length from wrapping. Example: address 0x1234, length 0x100,
    // sector 0x1000 give head 0x234, address 0x1000, rest 0x334 and tail 0xCCC.
    const uint rest = uint((quint64(p.head) + length) % sectorSize);
    // A range that already ends on a boundary gets no tail, not a full extra sector.
    p.tail = rest ? sectorSize - rest : 0;
    return p;
}

bool padToSectors(QByteArray &image, uint &address, uint sectorSize, bool fill, char fillByte,
                  const ReadFlash &read)
{
    const SectorPadding p = sectorPadding(address, uint(image.size()), sectorSize);
    auto bytes = [&](uint at, uint length, QByteArray &out) {
        if (fill) {
            out = QByteArray(int(length), fillByte);
            return true;
        }
        return read(out, at, length) == 0 && uint(out.size()) == length;
    };
    address = p.address;
    if (p.head) {
        QByteArray front;
        if (!bytes(p.address, p.head, front))
            return false;
        image.prepend(front);
    }
    if (p.tail) {
        QByteArray back;
        // The head is already prepended, so the aligned address plus the image size is the end of
        // the data, where the tail is read.
        if (!bytes(p.address + uint(image.size()), p.tail, back))
            return false;
        image.append(back);
    }
    return true;
}

uint writeUnit(const UnitRule &rule, uint address, uint length)
{
    const bool blocks
        = rule.blocksAllowed && length >= kMinBlockRange && address % rule.blockAlignment == 0;
    return blocks ? rule.blockSize : rule.sectorSize;
}

WritePlan planWrite(const UnitRule &rule, uint address, uint length)
{
    WritePlan plan;
    plan.length = length;
    const quint64 end = quint64(address) + length;
    // The first unit choice uses the full length. Example: 0x10000 blocks allowed, address 0,
    // length 0x11000 give cut 0x1000, a tail at 0x10000 and a body of 0x10000.
    const uint cut = uint(end % writeUnit(rule, address, length));
    if (cut) {
        plan.tailAddress = uint(end - cut);
        plan.tailLength = cut;
        plan.length = length - cut;
    }
    // Chosen again because the shortened body may be below kMinBlockRange, or 0 when a larger
    // block swallows the range. With 0x20000 blocks and length 0x18000, everything becomes tail.
    plan.unit = writeUnit(rule, address, plan.length);
    return plan;
}

int writeInUnits(const UnitRule &rule, uint address, const QByteArray &image,
                 const WriteAligned &write)
{
    const WritePlan plan = planWrite(rule, address, uint(image.size()));
    if (plan.tailLength) {
        QByteArray tail = image.right(int(plan.tailLength));
        // The tail goes out in sectors, which relies on the image being sector-aligned so the tail
        // is whole sectors.
        const int rc = write(plan.tailAddress, rule.sectorSize, tail);
        if (rc != 0)
            return rc;
    }
    // With an empty body the tail write was the only one.
    if (plan.length == 0)
        return 0;
    QByteArray rest = image.left(int(plan.length));
    return write(address, plan.unit, rest);
}

EraseUnit eraseUnit(uint address, uint length, uint blockSize, uint sectorSize, uint pageSize)
{
    auto fits = [address, length](uint size) { return address % size == 0 && length % size == 0; };
    // Block is tried before sector and page. Example: address 0x20000, length 0x10000, 0x20000
    // blocks and 0x1000 sectors give Sector.
    if (fits(blockSize))
        return {EraseKind::Block, blockSize, 65536};
    if (fits(sectorSize))
        return {EraseKind::Sector, sectorSize, 4096};
    if (fits(pageSize))
        return {EraseKind::Page, pageSize, 256};
    return {};
}

int readPieces(QByteArray &data, quint64 start, quint64 total, uint piece, char *buffer,
               const ReadPiece &read, const Progress &progress)
{
    // A zero piece would keep the loop from advancing and would also be a divisor; with zero total
    // there is nothing to read.
    if (piece == 0)
        return total == 0 ? 0 : int(kz_result::InvalidArgument);
    quint64 pieces = 0;
    for (quint64 at = start; at < start + total; at += piece) {
        const int rc = read(uint(at), piece, buffer);
        if (rc != 0)
            return rc;
        data.append(buffer, int(piece));
        ++pieces;
        // Example: total 1024 and piece 256 report 25, 50, 75 and 100.
        progress(uint(pieces * piece * 100 / total));
    }
    return 0;
}

} // namespace kz_flash_range
