#ifndef KZ_FLASH_GEOMETRY_H
#define KZ_FLASH_GEOMETRY_H

#include <QHash>
#include <QtGlobal>

// The flash geometry that a chip's device information describes, decoded the
// same way for both links: the storage device code mapped to a storage type,
// the flash id through the remap table, the flash size, and the block size.
// Each link asks the device in its own way, then calls decode() and takes over
// what it needs. Pure functions; any thread.
namespace kz_flash_geometry {

// Storage types after mapping. Any other reported code stays as it is, so a
// StorageType may hold values that have no name here.
enum class StorageType : uint {
    None = 0, // no storage device
    Units = 2, // codes 0x10 to 0x12: on USB a storage of unit count x unit size
    Flash = 3, // code 0x16
    LargeBlockFlash = 4, // code 0x17: 128 KiB blocks
    SizedById = 5, // the flash id is the flash size
    SizedByIdWhole = 6, // as 5; the whole flash is one CRC chunk (USB) or read page (UART)
};

// How a storage of type 2 is sized: by unit count and unit size (USB), or
// like any flash by the id's exponent (UART).
enum class UnitsRule { CountAndSize, Exponent };

// Why a report gives no usable geometry; each link has its own text for each.
enum class Fault {
    None,
    NoStorage, // device code 0
    IdZero, // flash id 0 after the remap
    WrongId, // size exponent (the id's low byte) below 0x10 or above 31
};

constexpr uint kBlockSize = 65536;
constexpr uint kLargeBlockSize = 131072;

// What the device reported.
struct Report
{
    uint code = 0; // storage device code
    uint flashId = 0;
    uint unitSize = 0; // storage of units only
};

// The decoded report. The fields are filled step by step: on NoStorage only
// `fault`; on IdZero also the remap fields and `flashId`; on WrongId also
// `type`; on success everything (the unit fields for a storage of units only).
struct Geometry
{
    Fault fault = Fault::None;
    StorageType type = StorageType::None;
    uint flashId = 0; // after the remap
    bool remapped = false;
    uint reportedId = 0; // the id before the remap, when remapped
    uint flashSize = 0; // 0 for a storage of units
    uint blockSize = kBlockSize;
    uint unitCount = 0;
    uint unitSize = 0;
    quint64 capacity = 0; // unitCount x unitSize

    bool largeBlocks() const { return blockSize == kLargeBlockSize; }
    // Type, flash id and flash size through the pointers that are not null.
    void copyOut(uint *storageType, uint *id, uint *size) const;
};

// 0x10 to 0x12 -> 2, 0x16 -> 3, 0x17 -> 4, any other code as it is.
StorageType storageTypeFor(uint code);

// Decodes a report. `remap` maps reported flash ids to the ids used.
Geometry decode(const Report &report, const QHash<uint, uint> &remap, UnitsRule unitsRule);

} // namespace kz_flash_geometry

#endif // KZ_FLASH_GEOMETRY_H
