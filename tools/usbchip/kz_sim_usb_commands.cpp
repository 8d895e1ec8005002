// Simulated USB chip, command blocks: the injected faults, the boot ROM's RAM
// commands (kept by the loader), the loader's commands and the reset.
#include "kz_sim_usb_chip_p.h"

#include "kz_constants.h"
#include "kz_sim_check.h"

#include <QtEndian>

using kz_sim_usb::kSectorSize;
using kz_sim_usb::kStatusNotConnected;
using kz_sim_usb::kStatusNotFunctioning;
using kz_sim_usb::kStatusTimeout;

namespace {

constexpr uint8_t kOpRead = 0xFD;
constexpr uint8_t kOpWrite = 0xFB;
constexpr uint8_t kOpControl = 0xFC;

constexpr uint32_t kPageSize = 256;

// The chip-key words go out scrambled with the key-word key, low byte first.
void scrambleKeyWord(uint16_t word, uint8_t *low, uint8_t *high)
{
    uint8_t pair[2] = {uint8_t(word), uint8_t(word >> 8)};
    kz_sim_check::linkScramble(pair, 2, kz_const::USB_CHIP_KEY_WORD_KEY);
    *low = pair[0];
    *high = pair[1];
}

// 16-bit length field: 0 stands for 65536.
uint32_t length16(const uint8_t *cdb)
{
    const uint32_t v = (uint32_t(cdb[6]) << 8) | cdb[7];
    return v ? v : 65536u;
}

} // namespace

kz_sim_usb_chip::Impl::Reply kz_sim_usb_chip::Impl::process(const uint8_t *cdb, uint8_t direction,
                                                            uint32_t hostLength,
                                                            const QByteArray &dataOut)
{
    Reply r;
    const uint8_t op = cdb[0];
    const uint8_t sub = cdb[1];
    const uint16_t id = uint16_t((op << 8) | sub);
    ++counters.commands[id];
    counters.bytesToChip += uint64_t(dataOut.size());

    if (detachCountdown > 0 && id == detachCommand && --detachCountdown == 0) {
        r.detachNow = true;
        r.status = kStatusNotConnected;
        attached = false; // going off the bus, the command unanswered
        cv.notify_all();
        return r;
    }

    auto fit = faults.find(id);
    if (fit != faults.end()) {
        CommandFaults &f = fit->second;
        if (f.timeout > 0) {
            --f.timeout;
            r.status = kStatusTimeout;
            return r;
        }
        if (f.hang > 0) {
            --f.hang;
            r.status = kStatusTimeout;
            r.hang = true;
            return r;
        }
        if (f.fail > 0) {
            --f.fail;
            r.status = f.failStatus;
            return r;
        }
    }

    const bool replyType
        = (op == kOpControl) || (op == kOpWrite && sub != 0x04 && sub != 0x06 && sub != 0x31);
    if (replyType && (direction != 1 || hostLength < 16)) {
        r.status = kStatusNotFunctioning;
        return r;
    }
    uint8_t reply[16] = {};
    reply[0] = op;
    reply[1] = sub;
    const uint32_t address = qFromBigEndian<quint32>(cdb + 2);
    const Timing &t = options.timing;
    bool handled = false;

    // The boot ROM's RAM commands stay with the started loader, so a host
    // that still sees "uboot1.00" can push and start the loader again.
    {
        const uint8_t ramWriteSub = isZy66() ? 0x31 : 0x06;
        if (op == kOpWrite && sub == ramWriteSub) {
            const uint32_t len = length16(cdb);
            if (direction != 0 || uint32_t(dataOut.size()) != len) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            const auto *p = reinterpret_cast<const uint8_t *>(dataOut.constData());
            const uint16_t expected = uint16_t(cdb[9] | (cdb[10] << 8));
            if (dropWrites > 0)
                --dropWrites;
            else if (kz_sim_check::crc16(p, len) == expected)
                ramWrite(address, p, len);
            return r;
        }
        if (op == kOpRead && sub == 0x07) {
            const uint32_t len = length16(cdb);
            if (direction != 1 || hostLength != len) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            r.data.resize(int(len));
            auto *p = reinterpret_cast<uint8_t *>(r.data.data());
            ramRead(address, p, len);
            if (isZy66())
                xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, p, len);
            if (corruptRam > 0 && len > 0) {
                --corruptRam;
                p[len / 2] ^= 0x5A;
            }
            return r;
        }
        if (op == kOpWrite && sub == 0x08) {
            if (!loaderAcceptable(address)) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            loader = true;
            handled = true;
        }
    }
    if (loader && !handled) {
        switch (id) {
        case 0xFC0A:
            reply[2] = options.storageDeviceCode;
            qToLittleEndian<quint32>(options.flashId, reply + 4);
            qToLittleEndian<quint32>(options.unitSize, reply + 8);
            handled = true;
            break;
        case 0xFC14:
            qToBigEndian<quint32>(options.crcChunkSize, reply + 2);
            handled = true;
            break;
        case 0xFC13: {
            const uint32_t len = length16(cdb);
            if (address >= flash.size()) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            const QByteArray range = flashRange(address, len);
            const uint16_t crc = kz_sim_check::crc16(
                reinterpret_cast<const uint8_t *>(range.constData()), size_t(range.size()));
            reply[2] = uint8_t(crc >> 8);
            reply[3] = uint8_t(crc);
            r.delayUs += uint64_t(t.crcUsPerKiB) * len / 1024;
            handled = true;
            break;
        }
        case 0xFB00:
        case 0xFB01:
        case 0xFB42: {
            const uint32_t unit = sub == 0x00 ? blockSize() : sub == 0x01 ? kSectorSize : kPageSize;
            if (address >= flash.size()) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            eraseRange(address & ~(unit - 1), unit);
            r.delayUs += sub == 0x00 ? t.blockEraseUs
                : sub == 0x01        ? t.sectorEraseUs
                                     : t.pageEraseUs;
            handled = true;
            break;
        }
        case 0xFB04: {
            const uint32_t len = length16(cdb);
            if (direction != 0 || uint32_t(dataOut.size()) != len
                || uint64_t(address) + len > flash.size()) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            const auto *p = reinterpret_cast<const uint8_t *>(dataOut.constData());
            const uint16_t crc = kz_sim_check::crc16(p, len);
            const uint16_t sent = options.crcHighByteFirst ? uint16_t((cdb[9] << 8) | cdb[10])
                                                           : uint16_t(cdb[9] | (cdb[10] << 8));
            if (dropWrites > 0) {
                --dropWrites;
            } else if (crc == sent) {
                if (cdb[11])
                    eraseRange(address & ~(kSectorSize - 1),
                               ((address + len + kSectorSize - 1) & ~(kSectorSize - 1))
                                   - (address & ~(kSectorSize - 1)));
                for (uint32_t i = 0; i < len; ++i)
                    flash[address + i] &= p[i];
            }
            r.delayUs += uint64_t(t.programUsPerPage) * ((len + kPageSize - 1) / kPageSize);
            return r;
        }
        case 0xFD05: {
            const uint32_t len = length16(cdb);
            if (direction != 1 || hostLength != len || address >= flash.size()) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            r.data = flashRange(address, len);
            return r;
        }
        case 0xFC09: {
            if (((cdb[2] << 8) | cdb[3]) != kz_const::USB_CHIP_KEY_GUARD) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            const uint16_t words[3] = {key, options.keyWord2, options.keyWord3};
            for (int i = 0; i < 3; ++i)
                scrambleKeyWord(words[i], &reply[7 + 2 * i], &reply[6 + 2 * i]);
            handled = true;
            break;
        }
        case 0xFC12: {
            if (!isZy66()
                && (cdb[9] != kz_const::TQ98_KEY_WRITE_BYTES[0]
                    || cdb[10] != kz_const::TQ98_KEY_WRITE_BYTES[1])) {
                r.status = kStatusNotFunctioning;
                return r;
            }
            if (options.keyWritable)
                key = uint16_t((cdb[4] << 8) | cdb[5]);
            qToBigEndian<quint32>(options.keyWriteAnswer, reply + 2);
            handled = true;
            break;
        }
        case 0xFC17:
            handled = true;
            break;
        default:
            break;
        }
    }
    if (!handled && id == 0xFC0C) {
        reply[2] = options.resetStatus;
        r.resetAfter = true;
        attached = false; // going off the bus once the answer is out
        cv.notify_all();
        ++counters.resets;
        handled = true;
    }
    if (!handled) {
        r.status = kStatusNotFunctioning;
        return r;
    }
    if (fit != faults.end() && fit->second.wrongEcho > 0) {
        --fit->second.wrongEcho;
        reply[1] ^= 0xFF;
    }
    r.data = QByteArray(reinterpret_cast<const char *>(reply), 16);
    return r;
}
