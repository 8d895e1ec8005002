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

// Operation codes in cdb[0]: data-in reads, data-out writes and control commands that answer with
// a 16-byte block.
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
    // Big-endian length in cdb bytes 6..7: 0x01,0x00 gives 256, 0x00,0x00 gives 65536.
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
    // Every command is counted, including ones that then fail, hang or trigger a detach.
    ++counters.commands[id];
    counters.bytesToChip += uint64_t(dataOut.size());

    // The countdown drops only on the chosen command: after detachAt(0xFB, 0x04, 3) the third
    // FB.04 takes the chip off the bus and the first two run normally.
    if (detachCountdown > 0 && id == detachCommand && --detachCountdown == 0) {
        r.detachNow = true;
        r.status = kStatusNotConnected;
        attached = false; // going off the bus, the command unanswered
        cv.notify_all();
        return r;
    }

    // Faults come after the detach check, so a command that detaches is never also failed.
    auto fit = faults.find(id);
    if (fit != faults.end() && takeFailure(fit->second, r))
        return r;

    // Control commands and writes other than the flash write and the two RAM writes answer with a
    // 16-byte block, so they need a data-in phase of at least 16 bytes; otherwise status 31 before
    // any handler runs.
    const bool replyType
        = (op == kOpControl) || (op == kOpWrite && sub != 0x04 && sub != 0x06 && sub != 0x31);
    if (replyType && (direction != 1 || hostLength < 16)) {
        r.status = kStatusNotFunctioning;
        return r;
    }
    // The address is big-endian in cdb bytes 2..5; the answer block echoes opcode and sub in bytes
    // 0..1, with the rest zero unless a handler fills it.
    Command c {cdb, direction, hostLength, dataOut, qFromBigEndian<quint32>(cdb + 2), {}};
    c.reply[0] = op;
    c.reply[1] = sub;

    // Order of dispatch: the boot ROM's commands in either state, the loader's only once it runs,
    // and the reset in both.
    Outcome outcome = romCommand(c, r);
    if (outcome == Outcome::NotHandled && loader)
        outcome = loaderCommand(id, c, r);
    if (outcome == Outcome::NotHandled && id == 0xFC0C)
        outcome = resetCommand(c, r);
    if (outcome == Outcome::NotHandled) {
        r.status = kStatusNotFunctioning;
        return r;
    }
    if (outcome == Outcome::Replied)
        return r;
    // The wrong-echo fault touches only answer blocks: sub 0x0A comes back as 0xF5. Its count is
    // not consumed by replies with data or errors.
    if (fit != faults.end() && fit->second.wrongEcho > 0) {
        --fit->second.wrongEcho;
        c.reply[1] ^= 0xFF;
    }
    r.data = QByteArray(reinterpret_cast<const char *>(c.reply), 16);
    return r;
}

// Consumes one count of the first injected failure that is due (time-out,
// hang, failure status); true when the command ends with it.
bool kz_sim_usb_chip::Impl::takeFailure(CommandFaults &f, Reply &r)
{
    // One count of one fault per command, checked in a fixed order: time-out, then hang, then
    // failure status.
    if (f.timeout > 0) {
        --f.timeout;
        r.status = kStatusTimeout;
        return true;
    }
    if (f.hang > 0) {
        --f.hang;
        r.status = kStatusTimeout;
        r.hang = true;
        return true;
    }
    if (f.fail > 0) {
        --f.fail;
        r.status = f.failStatus;
        return true;
    }
    return false;
}

// The boot ROM's RAM commands stay with the started loader, so a host
// that still sees "uboot1.00" can push and start the loader again.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::romCommand(Command &c, Reply &r)
{
    const uint8_t op = c.cdb[0];
    const uint8_t sub = c.cdb[1];
    // zy66 takes its RAM write as FB.31, the other types as FB.06.
    const uint8_t ramWriteSub = isZy66() ? 0x31 : 0x06;
    if (op == kOpWrite && sub == ramWriteSub) {
        const uint32_t len = length16(c.cdb);
        if (c.direction != 0 || uint32_t(c.dataOut.size()) != len) {
            r.status = kStatusNotFunctioning;
            return Outcome::Replied;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(c.dataOut.constData());
        // The RAM write's CRC is always low byte first, unlike the flash write's configurable
        // order.
        const uint16_t expected = uint16_t(c.cdb[9] | (c.cdb[10] << 8));
        // A dropped write spends its count before the CRC check; a dropped or mismatched write
        // still replies with status 0 and no data.
        if (dropWrites > 0)
            --dropWrites;
        else if (kz_sim_check::crc16(p, len) == expected)
            ramWrite(c.address, p, len);
        return Outcome::Replied;
    }
    if (op == kOpRead && sub == 0x07) {
        const uint32_t len = length16(c.cdb);
        if (c.direction != 1 || c.hostLength != len) {
            r.status = kStatusNotFunctioning;
            return Outcome::Replied;
        }
        r.data.resize(int(len));
        auto *p = reinterpret_cast<uint8_t *>(r.data.data());
        // Reading marks the bytes as read back, which the start's check relies on. The zy66
        // keystream goes on after the read, then the corruption fault XORs the middle byte: for
        // 512 bytes, byte 256 gets 0x5A.
        ramRead(c.address, p, len);
        if (isZy66())
            xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, p, len);
        if (corruptRam > 0 && len > 0) {
            --corruptRam;
            p[len / 2] ^= 0x5A;
        }
        return Outcome::Replied;
    }
    if (op == kOpWrite && sub == 0x08) {
        // The start is refused with 31 unless the RAM from its address passes loaderAcceptable;
        // once accepted the loader commands open up and RAM commands keep working.
        if (!loaderAcceptable(c.address)) {
            r.status = kStatusNotFunctioning;
            return Outcome::Replied;
        }
        loader = true;
        return Outcome::AnswerBlock;
    }
    return Outcome::NotHandled;
}

// The loader's commands, by operation code and sub-code.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::loaderCommand(uint16_t id, Command &c,
                                                                    Reply &r)
{
    static const struct
    {
        uint16_t id;
        Handler handler;
    } commands[] = {
        {0xFC0A, &Impl::deviceInfoCommand},    {0xFC14, &Impl::chunkSizeCommand},
        {0xFC13, &Impl::flashCrcCommand},      {0xFB00, &Impl::eraseCommand},
        {0xFB01, &Impl::eraseCommand},         {0xFB42, &Impl::eraseCommand},
        {0xFB04, &Impl::flashWriteCommand},    {0xFD05, &Impl::flashReadCommand},
        {0xFC09, &Impl::keyReadCommand},       {0xFC12, &Impl::keyWriteCommand},
        {0xFC17, &Impl::flashDataDoneCommand},
    };
    // Linear search over eleven entries; the three erase sub-codes share one handler.
    for (const auto &command : commands) {
        if (command.id == id)
            return (this->*command.handler)(c, r);
    }
    return Outcome::NotHandled;
}

// The loader's device information and CRC chunk size.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::deviceInfoCommand(Command &c, Reply &)
{
    c.reply[2] = options.storageDeviceCode;
    // Flash id and unit size go out little-endian in bytes 4..7 and 8..11.
    qToLittleEndian<quint32>(options.flashId, c.reply + 4);
    qToLittleEndian<quint32>(options.unitSize, c.reply + 8);
    return Outcome::AnswerBlock;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::chunkSizeCommand(Command &c, Reply &)
{
    qToBigEndian<quint32>(options.crcChunkSize, c.reply + 2);
    return Outcome::AnswerBlock;
}

// The loader's flash commands: CRC of a range, erase, program, read, and the
// end of the flash data, which it only acknowledges.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::flashCrcCommand(Command &c, Reply &r)
{
    const Timing &t = options.timing;
    const uint32_t len = length16(c.cdb);
    // Only the start address must lie in the flash; flashRange fills the part past the end with
    // 0xFF, so the CRC covers the full requested length.
    if (c.address >= flash.size()) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    const QByteArray range = flashRange(c.address, len);
    const uint16_t crc = kz_sim_check::crc16(reinterpret_cast<const uint8_t *>(range.constData()),
                                             size_t(range.size()));
    // CRC goes out high byte first in reply bytes 2..3.
    c.reply[2] = uint8_t(crc >> 8);
    c.reply[3] = uint8_t(crc);
    // Charged on the requested length: 8192 bytes at 40 us per KiB add 320 us.
    r.delayUs += uint64_t(t.crcUsPerKiB) * len / 1024;
    return Outcome::AnswerBlock;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::eraseCommand(Command &c, Reply &r)
{
    const Timing &t = options.timing;
    const uint8_t sub = c.cdb[1];
    // Sub 0x00 erases a block, 0x01 a 4 KiB sector, 0x42 a 256-byte page.
    const uint32_t unit = sub == 0x00 ? blockSize() : sub == 0x01 ? kSectorSize : kPageSize;
    if (c.address >= flash.size()) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    // The address is aligned down to its unit: a sector erase at 0x1234 clears 0x1000..0x1FFF.
    eraseRange(c.address & ~(unit - 1), unit);
    r.delayUs += sub == 0x00 ? t.blockEraseUs : sub == 0x01 ? t.sectorEraseUs : t.pageEraseUs;
    return Outcome::AnswerBlock;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::flashWriteCommand(Command &c, Reply &r)
{
    const Timing &t = options.timing;
    const uint32_t len = length16(c.cdb);
    // Unlike reads, the whole written range must fit inside the flash, and the data phase must
    // match the length field.
    if (c.direction != 0 || uint32_t(c.dataOut.size()) != len
        || uint64_t(c.address) + len > flash.size()) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(c.dataOut.constData());
    const uint16_t crc = kz_sim_check::crc16(p, len);
    // crcHighByteFirst selects how bytes 9..10 are read; the wrong order shows up as a CRC
    // mismatch and nothing is written.
    const uint16_t sent = options.crcHighByteFirst ? uint16_t((c.cdb[9] << 8) | c.cdb[10])
                                                   : uint16_t(c.cdb[9] | (c.cdb[10] << 8));
    if (dropWrites > 0) {
        --dropWrites;
    } else if (crc == sent) {
        // Byte 11 erases every touched sector first: address 0x0F00 with 0x200 bytes spans
        // 0x0000..0x1FFF, so two sectors are erased.
        if (c.cdb[11])
            eraseRange(c.address & ~(kSectorSize - 1),
                       ((c.address + len + kSectorSize - 1) & ~(kSectorSize - 1))
                           - (c.address & ~(kSectorSize - 1)));
        // Programming ANDs into the flash, so bits only go from 1 to 0 and writing over unerased
        // data corrupts it.
        for (uint32_t i = 0; i < len; ++i)
            flash[c.address + i] &= p[i];
    }
    // Time is charged per started page, also for dropped or mismatched writes: 300 bytes count as
    // two pages.
    r.delayUs += uint64_t(t.programUsPerPage) * ((len + kPageSize - 1) / kPageSize);
    // Replied without data or answer block means status 0, even when the CRC did not match.
    return Outcome::Replied;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::flashReadCommand(Command &c, Reply &r)
{
    const uint32_t len = length16(c.cdb);
    // The host's length must equal the length field; a start inside the flash that runs past its
    // end reads 0xFF there.
    if (c.direction != 1 || c.hostLength != len || c.address >= flash.size()) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    r.data = flashRange(c.address, len);
    return Outcome::Replied;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::flashDataDoneCommand(Command &, Reply &)
{
    return Outcome::AnswerBlock;
}

// The loader's chip-key commands: the key words read, the key written.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::keyReadCommand(Command &c, Reply &r)
{
    // The guard is big-endian in cdb bytes 2..3; any other value fails with 31.
    if (((c.cdb[2] << 8) | c.cdb[3]) != kz_const::USB_CHIP_KEY_GUARD) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    const uint16_t words[3] = {key, options.keyWord2, options.keyWord3};
    // Each word is placed high byte first: the key in reply bytes 6..7, then the other two words
    // in 8..9 and 10..11, each byte scrambled.
    for (int i = 0; i < 3; ++i)
        scrambleKeyWord(words[i], &c.reply[7 + 2 * i], &c.reply[6 + 2 * i]);
    return Outcome::AnswerBlock;
}

kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::keyWriteCommand(Command &c, Reply &r)
{
    // Non-zy66 types demand the two fixed bytes in 9..10; zy66 accepts any.
    if (!isZy66()
        && (c.cdb[9] != kz_const::TQ98_KEY_WRITE_BYTES[0]
            || c.cdb[10] != kz_const::TQ98_KEY_WRITE_BYTES[1])) {
        r.status = kStatusNotFunctioning;
        return Outcome::Replied;
    }
    // The new key is big-endian in cdb bytes 4..5; when not writable the command still answers
    // normally and the key stays.
    if (options.keyWritable)
        key = uint16_t((c.cdb[4] << 8) | c.cdb[5]);
    qToBigEndian<quint32>(options.keyWriteAnswer, c.reply + 2);
    return Outcome::AnswerBlock;
}

// The reset, answered by the boot ROM and the loader alike.
kz_sim_usb_chip::Impl::Outcome kz_sim_usb_chip::Impl::resetCommand(Command &c, Reply &r)
{
    c.reply[2] = options.resetStatus;
    r.resetAfter = true;
    // The answer block still goes out; resetAfter tells the caller to detach after sending it, and
    // the notify wakes anyone waiting on attached.
    attached = false; // going off the bus once the answer is out
    cv.notify_all();
    ++counters.resets;
    return Outcome::AnswerBlock;
}
