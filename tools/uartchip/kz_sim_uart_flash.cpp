// Simulated UART chip, flash model: NOR flash (erase sets 0xFF, programming
// ANDs) of the size the identity answer describes, its erase units and CRCs.
#include "kz_sim_uart_chip_p.h"

#include "kz_sim_check.h"

#include <cstring>

using kz_sim_uart::kStatusBadRange;

namespace {

constexpr uint32_t kMaxFlashModel = 64u << 20; // largest flash the model holds

// Flash size the identity answer describes (the host's rule); 0 when it
// describes none.
uint32_t describedFlashSize(uint16_t storageType, uint32_t flashId)
{
    if (storageType == 5 || storageType == 6)
        return flashId;
    const uint32_t exponent = flashId & 0xFF;
    if (exponent < 0x10 || exponent >= 0x20)
        return 0;
    return uint32_t(65536ull << (exponent - 16));
}

bool isBlockType4(uint16_t storageType)
{
    return storageType == 0x17 || storageType == 4;
}

} // namespace

uint32_t kz_sim_uart_chip::Impl::blockSize() const
{
    return isBlockType4(options.storageType) ? 131072 : 65536;
}

void kz_sim_uart_chip::Impl::resizeFlash()
{
    uint32_t size = options.flashSize;
    if (size == 0)
        size = describedFlashSize(options.storageType, options.flashId);
    if (size == 0 || size > kMaxFlashModel)
        size = 1u << 20;
    flash.assign(size, 0xFF);
}

bool kz_sim_uart_chip::Impl::rangeInFlash(uint32_t address, uint32_t length) const
{
    return uint64_t(address) + length <= flash.size();
}

uint16_t kz_sim_uart_chip::Impl::flashCrc(uint32_t address, uint32_t length)
{
    counters.crcKiB += (uint64_t(length) + 1023) / 1024;
    addBusy(int64_t(options.timing.crcUsPerKiB) * ((length + 1023) / 1024));
    return kz_sim_check::crc16(flash.data() + address, length);
}

uint16_t kz_sim_uart_chip::Impl::erase(uint8_t code, uint32_t address)
{
    uint32_t unitSize = code == 0x12 ? blockSize() : code == 0x13 ? 4096 : 256;
    if (address % unitSize != 0 || !rangeInFlash(address, unitSize))
        return kStatusBadRange;
    std::memset(flash.data() + address, 0xFF, unitSize);
    if (code == 0x12) {
        ++counters.blockErases;
        addBusy(options.timing.blockEraseUs);
    } else if (code == 0x13) {
        ++counters.sectorErases;
        addBusy(options.timing.sectorEraseUs);
    } else {
        ++counters.pageErases;
        addBusy(options.timing.pageEraseUs);
    }
    return 0;
}
