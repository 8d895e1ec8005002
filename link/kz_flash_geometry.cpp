/*
 * Maps the reported device code to a storage type and turns the flash id into a size. It stops
 * early with a fault on a missing storage, a zero id after the remap, or a size exponent out of
 * range.
 */
#include "kz_flash_geometry.h"

namespace kz_flash_geometry {

namespace {
// 1 << 0x10 is 65536.
constexpr uint kMinExponent = 0x10; // 64 KiB
constexpr uint kMaxExponent = 31; // 2 GiB, the largest size a 32-bit field holds
} // namespace

StorageType storageTypeFor(uint code)
{
    switch (code) {
    case 0x10:
    case 0x11:
    case 0x12:
        return StorageType::Units;
    case 0x16:
        return StorageType::Flash;
    case 0x17:
        return StorageType::LargeBlockFlash;
    default:
        // Codes 2 to 6 keep their value, so a report can name SizedById or SizedByIdWhole
        // directly.
        return StorageType(code);
    }
}

Geometry decode(const Report &report, const QHash<uint, uint> &remap, UnitsRule unitsRule)
{
    Geometry g;
    if (report.code == 0) {
        g.fault = Fault::NoStorage;
        return g;
    }
    g.flashId = report.flashId;
    // The remap comes before the zero check, so an id remapped to 0 gives IdZero.
    const auto mapped = remap.constFind(report.flashId);
    if (mapped != remap.constEnd()) {
        g.remapped = true;
        g.reportedId = report.flashId;
        g.flashId = mapped.value();
    }
    if (g.flashId == 0) {
        g.fault = Fault::IdZero;
        return g;
    }
    g.type = storageTypeFor(report.code);
    // Under UnitsRule::Exponent a type 2 storage falls through to the exponent branch, like flash.
    if (g.type == StorageType::Units && unitsRule == UnitsRule::CountAndSize) {
        g.unitCount = g.flashId;
        g.unitSize = report.unitSize;
        // Widened to 64 bits: 0x10000 units of 0x10000 bytes give 4 GiB, which a uint cannot hold.
        g.capacity = quint64(g.unitCount) * g.unitSize;
    } else if (g.type == StorageType::SizedById || g.type == StorageType::SizedByIdWhole) {
        g.flashSize = g.flashId;
    } else {
        // Only the low byte counts: id 0xAB17 has exponent 0x17 = 23, so a flash size of 8 MiB.
        const uint exponent = g.flashId & 0xFF;
        if (exponent < kMinExponent || exponent > kMaxExponent) {
            g.fault = Fault::WrongId;
            return g;
        }
        g.flashSize = 1u << exponent;
    }
    g.blockSize = g.type == StorageType::LargeBlockFlash ? kLargeBlockSize : kBlockSize;
    return g;
}

void Geometry::copyOut(uint *storageType, uint *id, uint *size) const
{
    if (storageType)
        *storageType = uint(type);
    if (id)
        *id = flashId;
    if (size)
        *size = flashSize;
}

} // namespace kz_flash_geometry
