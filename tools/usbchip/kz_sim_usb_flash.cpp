// Simulated USB chip, flash model: NOR flash (erase sets 0xFF, programming
// ANDs) of the size the device information describes; a range that runs
// past the end reads 0xFF there.
#include "kz_sim_usb_chip_p.h"

#include <algorithm>
#include <cstring>

using kz_sim_usb::kSectorSize;

namespace {

// Upper bound on any flash size, whether it comes from the options or is derived; 64 MiB.
constexpr uint32_t kMaxFlash = 64u * 1024 * 1024;

// Maps 0x10, 0x11 and 0x12 to 2, 0x16 to 3 and 0x17 to 4, and returns every other code unchanged,
// so a raw code can itself match a type tested below.
uint32_t storageTypeOf(uint8_t code)
{
    switch (code) {
    case 0x10:
    case 0x11:
    case 0x12:
        return 2;
    case 0x16:
        return 3;
    case 0x17:
        return 4;
    default:
        return code;
    }
}

} // namespace

uint32_t kz_sim_usb_chip::Impl::blockSize() const
{
    // Type 4 gets 128 KiB blocks; every other type gets 64 KiB.
    return storageTypeOf(options.storageDeviceCode) == 4 ? 131072u : 65536u;
}

uint32_t kz_sim_usb_chip::Impl::derivedFlashSize() const
{
    // An explicit size takes precedence over the device information, but is still capped at
    // kMaxFlash.
    if (options.flashSize)
        return std::min(options.flashSize, kMaxFlash);
    const uint32_t type = storageTypeOf(options.storageDeviceCode);
    uint64_t size = 0;
    // Type 2 multiplies flashId by unitSize, types 5 and 6 take flashId as a byte count, and any
    // other type uses a low byte from 0x10 to 0x1F as a power of two, e.g. 0x18 gives 1 << 24 = 16
    // MiB.
    if (type == 2)
        size = uint64_t(options.flashId) * options.unitSize;
    else if (type == 5 || type == 6)
        size = options.flashId;
    else if ((options.flashId & 0xFF) >= 0x10 && (options.flashId & 0xFF) < 32)
        size = uint64_t(1) << (options.flashId & 0xFF);
    // No usable size, or one above the cap, falls back to 1 MiB.
    if (size == 0 || size > kMaxFlash)
        size = 1024 * 1024;
    return uint32_t(size);
}

void kz_sim_usb_chip::Impl::eraseRange(uint32_t address, uint32_t size)
{
    // Clamped to the flash end in 64 bits, so an address at or past the end erases nothing.
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(address) + size, flash.size()));
    for (uint32_t a = address; a < end; ++a)
        flash[a] = 0xFF;
    // Counts every sector the range touches, starting from the aligned sector that holds address.
    for (uint32_t s = address & ~(kSectorSize - 1); s < end; s += kSectorSize) {
        ++counters.sectorErases[s];
        for (uint32_t dirty : dirtySectors)
            if (dirty == s)
                flash[s] = 0x00;
    }
}

QByteArray kz_sim_usb_chip::Impl::flashRange(uint32_t address, uint32_t length) const
{
    // Pre-filled with 0xFF, so any part past the flash end keeps that value: address = size - 2
    // with length 4 copies 2 bytes and leaves 2 bytes at 0xFF.
    QByteArray out(int(length), char(0xFF));
    const uint64_t end = std::min<uint64_t>(uint64_t(address) + length, flash.size());
    if (address < end)
        memcpy(out.data(), flash.data() + address, size_t(end - address));
    return out;
}
