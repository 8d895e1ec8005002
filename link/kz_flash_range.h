#ifndef KZ_FLASH_RANGE_H
#define KZ_FLASH_RANGE_H

#include <QByteArray>
#include <QtGlobal>

#include <functional>

// How both links cut a flash range into the units they write, erase and read:
// sector padding of a write, the write unit and the part written first, the
// erase unit, and the piece loop of a read. What differs per link comes in as
// parameters (the unit rule, the flash read, the unit writer). The planning
// functions are pure; the others call only the callbacks they are given. Any
// thread; nothing is kept between calls.
namespace kz_flash_range {

constexpr uint kMinBlockRange = 65536; // the shortest range written in blocks

// --- writing --------------------------------------------------------------------

// A range widened to whole sectors: `address` rounded down, `head` bytes in
// front of the data and `tail` bytes behind it up to the next sector boundary.
struct SectorPadding
{
    uint address = 0;
    uint head = 0;
    uint tail = 0;
};
SectorPadding sectorPadding(uint address, uint length, uint sectorSize);

// A flash read as the links offer it: 0 and `length` bytes in data, or the
// link's code.
using ReadFlash = std::function<int(QByteArray &data, uint address, uint length)>;

// Widens image (the data for address) to whole sectors: the head is put in
// front and the tail behind, each as fillByte repeated when fill is set, else
// read from the flash (the head first). Moves address down to the sector.
// False when a read fails or returns fewer bytes (the read's own code and
// text stay with the link); image and address are then partly widened.
bool padToSectors(QByteArray &image, uint &address, uint sectorSize, bool fill, char fillByte,
                  const ReadFlash &read);

// When a write of a sector-aligned range uses blocks: the link allows them
// (its CRC chunk or page size), the range is at least kMinBlockRange long and
// its address is a multiple of blockAlignment. Otherwise sectors.
struct UnitRule
{
    bool blocksAllowed = false;
    uint blockSize = 65536;
    uint blockAlignment = 65536;
    uint sectorSize = 4096;
};
uint writeUnit(const UnitRule &rule, uint address, uint length);

// A sector-aligned range cut at the last boundary of its write unit: the
// part past it (tailLength bytes at tailAddress, 0 when the range ends on a
// boundary) is written first in sectors, then `length` bytes from the address
// in `unit`, chosen again for that length.
struct WritePlan
{
    uint tailAddress = 0;
    uint tailLength = 0;
    uint length = 0;
    uint unit = 0;
};
WritePlan planWrite(const UnitRule &rule, uint address, uint length);

// A link's aligned write of data (a whole number of units from address).
using WriteAligned = std::function<int(uint address, uint unitSize, QByteArray &data)>;

// Writes a sector-aligned image as planWrite cuts it; the first failing
// write's code ends it, else the last write's code.
int writeInUnits(const UnitRule &rule, uint address, const QByteArray &image,
                 const WriteAligned &write);

// --- erasing --------------------------------------------------------------------

enum class EraseKind { Block, Sector, Page, None };

// The largest unit that both address and length are multiples of, block
// before sector before page; None when no unit fits. `indexUnit` divides an
// address into the index that erase messages show: 64 KiB for blocks also
// where blocks are 128 KiB.
struct EraseUnit
{
    EraseKind kind = EraseKind::None;
    uint size = 0;
    uint indexUnit = 0;
};
EraseUnit eraseUnit(uint address, uint length, uint blockSize, uint sectorSize, uint pageSize);

// --- reading --------------------------------------------------------------------

// One piece read into buffer: 0 or the link's code.
using ReadPiece = std::function<int(uint address, uint length, char *buffer)>;
using Progress = std::function<void(uint percent)>;

// Reads the pieces of `piece` bytes that cover total bytes from start into
// buffer (which holds one piece), appending each whole piece to data (the
// last one whole even where it passes the end); after each piece progress
// gets pieces x piece x 100 / total. The first failing piece ends the loop
// with its code; data keeps the pieces before it.
int readPieces(QByteArray &data, quint64 start, quint64 total, uint piece, char *buffer,
               const ReadPiece &read, const Progress &progress);

} // namespace kz_flash_range

#endif // KZ_FLASH_RANGE_H
