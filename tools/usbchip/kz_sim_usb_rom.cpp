// Simulated USB chip, boot ROM: the RAM that its write and read commands
// reach (which bytes were written and read back), the check of a loader
// before its start, the zy66 RAM-read keystream.
#include "kz_sim_usb_chip_p.h"

using kz_sim_usb::kRamPage;

void kz_sim_usb_chip::Impl::ramWrite(uint32_t address, const uint8_t *data, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        RamPage &p = ram[a / kRamPage];
        p.data[a % kRamPage] = data[i];
        p.written.set(a % kRamPage);
        p.readBack.reset(a % kRamPage);
    }
}

void kz_sim_usb_chip::Impl::ramRead(uint32_t address, uint8_t *out, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        auto it = ram.find(a / kRamPage);
        if (it == ram.end()) {
            out[i] = 0;
            continue;
        }
        out[i] = it->second.data[a % kRamPage];
        if (it->second.written.test(a % kRamPage))
            it->second.readBack.set(a % kRamPage);
    }
}

bool kz_sim_usb_chip::Impl::loaderAcceptable(uint32_t address) const
{
    QByteArray image;
    for (uint32_t a = address;; ++a) {
        auto it = ram.find(a / kRamPage);
        if (it == ram.end() || !it->second.written.test(a % kRamPage))
            break;
        if (!it->second.readBack.test(a % kRamPage))
            return false;
        image.append(char(it->second.data[a % kRamPage]));
        if (a == 0xFFFFFFFFu)
            break;
    }
    if (image.isEmpty())
        return false;
    if (!options.requiredLoader.isEmpty())
        return image.startsWith(options.requiredLoader);
    return true;
}

void kz_sim_usb_chip::xorKeystream(uint32_t seed, uint8_t *data, uint32_t length)
{
    // Park-Miller minimal standard generator, Schrage's decomposition.
    int32_t state = int32_t(seed & 0x7FFFFFFF);
    for (uint32_t i = 0; i < length; ++i) {
        const int32_t hi = state / 127773;
        const int32_t lo = state % 127773;
        state = 16807 * lo - 2836 * hi;
        if (state < 0)
            state += 2147483647;
        data[i] ^= uint8_t(state);
    }
}
