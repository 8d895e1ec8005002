// Simulated UART chip, loader commands: the command frames (plain or under the
// link key), their acknowledgements, data units and data frames, the
// injected faults.
#include "kz_sim_uart_chip_p.h"

#include "kz_sim_check.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

using kz_sim_uart::kMaxLoader;
using kz_sim_uart::kStatusBadData;
using kz_sim_uart::kStatusBadRange;
using kz_sim_uart::kStatusRefused;
using kz_sim_uart::kStatusUnknown;
using kz_sim_uart::kSync;

namespace {

// A frame is a 2-byte big-endian CRC followed by the 16-byte block it covers, whose first byte is
// kSync.
constexpr int kFrameLength = 18;
// Lengths above this are refused, and the read's data frame then carries no data bytes, only its
// 4-byte head.
constexpr uint32_t kMaxRead = 128u << 10; // largest read the loader serves

} // namespace

// Consumes one count of a fault for code; true when it applies.
bool kz_sim_uart_chip::Impl::takeFault(uint8_t code, Fault fault)
{
    // The first entry matching code and fault decides. A negative count is never decremented, so
    // it applies every time, and a count of 0 is used up; for example, times 2 applies to two
    // commands and then no more.
    for (auto &f : faults) {
        if (f.code == code && f.fault == fault && f.times != 0) {
            if (f.times > 0)
                --f.times;
            return true;
        }
    }
    return false;
}

bool kz_sim_uart_chip::Impl::frameValid(const uint8_t *f)
{
    return f[2] == kSync && kz_sim_check::crc16(f + 2, 16) == qFromBigEndian<quint16>(f);
}

void kz_sim_uart_chip::Impl::processCommands(Clock::time_point now)
{
    // Takes as many frames as the buffer holds; it stops outside the loader, while detaching, or
    // while a read's data frame is held, so frames that follow a read wait until releaseHeld calls
    // it again.
    for (;;) {
        if (state != State::Loader || detachNow || held.active)
            return;
        if (pendingWrite.active) {
            // Write data is taken raw, never descrambled, until the length from the command is
            // reached; `last` feeds the idle drop in onTick.
            const int need = int(pendingWrite.length) - pendingWrite.data.size();
            const QByteArray part = commandBuffer.left(need);
            commandBuffer.remove(0, part.size());
            pendingWrite.data.append(part);
            if (!part.isEmpty())
                pendingWrite.last = now;
            if (pendingWrite.data.size() < int(pendingWrite.length))
                return;
            // Once the data is complete the write is answered, and parsing goes on with any frames
            // after the data.
            finishWrite();
            continue;
        }
        if (commandBuffer.size() < kFrameLength)
            return;
        uint8_t frame[kFrameLength];
        std::memcpy(frame, commandBuffer.constData(), kFrameLength);
        bool valid = false;
        bool scrambled = false;
        // The key is tried first; a frame that only checks out in plain form clears the key, so
        // both sides fall back to plain traffic.
        if (keySet()) {
            uint8_t plain[kFrameLength];
            std::memcpy(plain, frame, kFrameLength);
            kz_sim_check::linkScramble(plain, kFrameLength, key);
            if (frameValid(plain)) {
                std::memcpy(frame, plain, kFrameLength);
                valid = true;
                scrambled = true;
            }
        }
        if (!valid && frameValid(frame)) {
            valid = true;
            std::memset(key, 0, sizeof key); // the host speaks plain again
        }
        if (!valid) {
            // No frame starts here, so one byte is dropped and the search resyncs at the next
            // offset.
            commandBuffer.remove(0, 1);
            continue;
        }
        commandBuffer.remove(0, kFrameLength);
        // onCommand gets the plain copy; the buffer is already past the frame.
        onCommand(frame, scrambled, now);
    }
}

QByteArray kz_sim_uart_chip::Impl::ackFrame(const uint8_t block[16], bool badCheck) const
{
    // The acknowledgement is 20 bytes: AA 55, the block's CRC in big-endian, and the block;
    // badCheck inverts the CRC, so 0x1234 becomes 0xEDCB.
    uint8_t f[20];
    f[0] = 0xAA;
    f[1] = 0x55;
    uint16_t crc = kz_sim_check::crc16(block, 16);
    if (badCheck)
        crc ^= 0xFFFF;
    qToBigEndian<quint16>(crc, f + 2);
    std::memcpy(f + 4, block, 16);
    return QByteArray(reinterpret_cast<const char *>(f), 20);
}

// One data unit, scrambled under the current key.
QByteArray kz_sim_uart_chip::Impl::unit(uint16_t value) const
{
    // A unit is the value and its complement in big-endian, so 0x1234 gives 12 34 ED CB.
    uint8_t u[4];
    qToBigEndian<quint16>(value, u);
    qToBigEndian<quint16>(uint16_t(~value), u + 2);
    QByteArray out(reinterpret_cast<const char *>(u), 4);
    if (keySet())
        kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(out.data()), 4, key);
    return out;
}

void kz_sim_uart_chip::Impl::onCommand(const uint8_t *frame, bool scrambled, Clock::time_point now)
{
    Command c;
    // Block layout: byte 0 is sync, byte 1 the code, bytes 2..5 the address and 6..9 the length
    // (both big-endian); a write adds the data CRC at 10..11.
    c.cmd = frame + 2;
    c.code = c.cmd[1];
    c.address = qFromBigEndian<quint32>(c.cmd + 2);
    c.length = qFromBigEndian<quint32>(c.cmd + 6);
    // Counted before the detach test, so the command that detaches the line is counted too.
    ++counters.commands[c.code];
    // The countdown drops only on the matching code; with a count of 2 for 0x19, the second 0x19
    // takes the chip off the line and drops everything still buffered.
    if (detachCountdown > 0 && c.code == detachCode && --detachCountdown == 0) {
        detachNow = true; // off the line, the command unanswered
        commandBuffer.clear();
        return;
    }

    c.block[0] = kSync;
    c.block[1] = c.code;
    // The refusal is consumed before any handler runs; each handler then skips its effect but
    // still fills in units or a data frame.
    c.refused = takeFault(c.code, Fault::Refuse);
    c.status = c.refused ? kStatusRefused : 0;

    LogEntry e;
    e.kind = LogEntry::Command;
    e.code = c.code;
    e.address = c.address;
    e.length = c.length;
    e.scrambled = scrambled;
    e.baud = rate;

    switch (c.code) {
    case 0x18:
        // A write is answered later by finishWrite, or at once when its length is bad, so it skips
        // the shared answer path below.
        startWrite(frame, c, e, scrambled, now);
        return;
    case 0x19:
        readCommand(c);
        break;
    case 0x1a:
    case 0x1b:
        crcCommand(c);
        break;
    default:
        ackCommand(c);
        break;
    }

    // The data go out under the key as it stands after the answer (which
    // may just have derived it).
    if (answer(frame, c.block, c.status, e, !c.isRead)) {
        // Units go out after the acknowledgement, each one scrambled separately by unit().
        QByteArray out;
        for (uint16_t v : c.units)
            out.append(unit(v));
        if (!out.isEmpty())
            sendAnswer(out);
        // Even a refused or out-of-range read gets a data frame, filled with zeros. It is held,
        // behind strayPrefix's bytes, until the host has read the acknowledgement; releaseHeld
        // sends it.
        if (c.isRead) {
            if (keySet())
                kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(c.dataFrame.data()),
                                           size_t(c.dataFrame.size()), key);
            held.active = true;
            held.bytes = strayPrefix() + c.dataFrame;
            held.delayUs = int64_t(options.readDataDelayMs) * 1000;
            held.written = false;
        }
    }
    // The reset follows even when the answer was dropped; ackCommand sets resetAfter only for an
    // accepted 0x02.
    if (c.resetAfter) {
        ++counters.resets;
        backToRom(now);
    }
}

// The write: the data bytes follow the frame; the answer waits for them.
void kz_sim_uart_chip::Impl::startWrite(const uint8_t *frame, Command &c, LogEntry &e,
                                        bool scrambled, Clock::time_point now)
{
    // The block is kept so finishWrite can read the address and data CRC and rebuild the frame.
    pendingWrite = PendingWrite();
    std::memcpy(pendingWrite.block, c.cmd, 16);
    pendingWrite.scrambled = scrambled;
    pendingWrite.last = now;
    // A bad length is answered at once with kStatusBadRange, even when the command was refused; no
    // data is awaited, so the bytes that follow are parsed as frames.
    if (c.length == 0 || c.length > kMaxLoader) {
        answer(frame, c.block, kStatusBadRange, e, false);
        return;
    }
    pendingWrite.active = true;
    pendingWrite.length = c.length;
    // A refused status rides along: the data is still consumed, but finishWrite programs nothing.
    pendingWrite.status = c.status;
}

// The commands that the acknowledgement alone answers: the identity, the
// reset, arming the key derivation, the upgrade address and buffer size, the
// chip key, the erases; an unknown code.
void kz_sim_uart_chip::Impl::ackCommand(Command &c)
{
    switch (c.code) {
    case 0x01:
        if (!c.refused) {
            // Storage type at bytes 4..5 and flash id at 6..9; resizeFlash derives the modelled
            // flash size from these same options.
            qToBigEndian<quint16>(options.storageType, c.block + 4);
            qToBigEndian<quint32>(options.flashId, c.block + 6);
        }
        break;
    case 0x02:
        c.resetAfter = !c.refused;
        break;
    case 0x03:
        armed = true; // a link matter: even a refused exchange arms the chip
        break;
    case 0x04:
        if (!c.refused)
            qToBigEndian<quint32>(options.upgradeAddress, c.block + 4);
        break;
    case 0x07:
        if (!c.refused)
            qToBigEndian<quint32>(options.bufferSize, c.block + 4);
        break;
    case 0x08:
        if (!c.refused)
            chipKey = qFromBigEndian<quint16>(c.cmd + 2);
        break;
    case 0x12:
    case 0x13:
    case 0x14:
        if (!c.refused)
            c.status = erase(c.code, c.address);
        break;
    // 0x20 is acknowledged with status 0 and has no effect.
    case 0x20:
        break;
    default:
        if (!c.refused)
            c.status = kStatusUnknown;
        break;
    }
}

// The read: its data frame (CRC, inverted CRC, the bytes) follows the answer.
void kz_sim_uart_chip::Impl::readCommand(Command &c)
{
    c.isRead = true;
    // The data come from flash only when the length is 1..kMaxRead and the range fits in the
    // flash.
    const bool ok
        = !c.refused && c.length > 0 && c.length <= kMaxRead && rangeInFlash(c.address, c.length);
    if (!c.refused && !ok)
        c.status = kStatusBadRange;
    // When not ok, n zero bytes stand in; a length over kMaxRead gives n = 0, so only the head
    // goes out, holding the CRC of nothing.
    const int n = c.length <= kMaxRead ? int(c.length) : 0;
    const QByteArray bytes = ok
        ? QByteArray(reinterpret_cast<const char *>(flash.data()) + c.address, n)
        : QByteArray(n, '\0');
    uint8_t head[4];
    const uint16_t crc = kz_sim_check::crc16(bytes.constData(), size_t(bytes.size()));
    qToBigEndian<quint16>(crc, head);
    qToBigEndian<quint16>(uint16_t(~crc), head + 2);
    c.dataFrame = QByteArray(reinterpret_cast<const char *>(head), 4) + bytes;
}

// The CRCs: one data unit per 4 KiB of the range (0x1a), or one for the
// whole range (0x1b).
void kz_sim_uart_chip::Impl::crcCommand(Command &c)
{
    if (c.code == 0x1a) {
        // The count rounds up; length 10000 gives 3 units, the last covering 10000 - 8192 = 1808
        // bytes. The cap of 16384 units spans 64 MiB.
        const uint32_t count = uint32_t((uint64_t(c.length) + 4095) / 4096);
        const bool ok
            = !c.refused && count > 0 && count <= 16384 && rangeInFlash(c.address, c.length);
        if (!c.refused && !ok)
            c.status = kStatusBadRange;
        // The fault is consumed only for a valid range and alters every unit of the answer.
        const bool wrong = ok && takeFault(c.code, Fault::WrongCrc);
        // Without a valid range, zero units are still sent, up to the cap; a length of 0 gives
        // none.
        for (uint32_t i = 0; i < count && i < 16384; ++i) {
            uint16_t crc = 0;
            if (ok) {
                const uint32_t at = c.address + i * 4096;
                crc = flashCrc(at, std::min<uint32_t>(4096, c.address + c.length - at));
                if (wrong)
                    crc ^= 0x1234;
            }
            c.units.push_back(crc);
        }
        return;
    }
    // 0x1b always yields exactly one unit, 0 when the range is refused or bad.
    const bool ok = !c.refused && c.length > 0 && rangeInFlash(c.address, c.length);
    if (!c.refused && !ok)
        c.status = kStatusBadRange;
    uint16_t crc = 0;
    if (ok) {
        crc = flashCrc(c.address, c.length);
        if (takeFault(c.code, Fault::WrongCrc))
            crc ^= 0x5A5A;
    }
    c.units.push_back(crc);
}

// Sends the acknowledgement of a command (and derives the key when the
// chip's rule says so); false when the answer is lost.
bool kz_sim_uart_chip::Impl::answer(const uint8_t *frame, uint8_t block[16], uint16_t status,
                                    LogEntry &e, bool mayDerive)
{
    const uint8_t code = block[1];
    // Status is stored low byte first, unlike the big-endian fields of the command.
    block[2] = uint8_t(status);
    block[3] = uint8_t(status >> 8);
    // Each fault consumes one count; the log entry is written before the drop test, so a lost
    // answer is still logged.
    if (takeFault(code, Fault::WrongEcho))
        block[1] = uint8_t(code ^ 0x80);
    const bool badCheck = takeFault(code, Fault::BadCheckValue);
    e.status = status;
    addLog(e);
    // A dropped answer also keeps back the units and data frame that would follow it, and no key
    // is derived.
    if (takeFault(code, Fault::DropAnswer))
        return false;
    QByteArray ack = ackFrame(block, badCheck);
    // Derivation happens once, on the first exchange after arming whose answer has a good check.
    // Reads and writes never derive. The key is the CRC of the whole 18-byte command frame, then
    // the CRC of the 20-byte plain acknowledgement, which itself goes out unscrambled.
    if (mayDerive && armed && !keySet() && !badCheck) {
        qToBigEndian<quint16>(kz_sim_check::crc16(frame, kFrameLength), key);
        qToBigEndian<quint16>(kz_sim_check::crc16(ack.constData(), size_t(ack.size())), key + 2);
        ++counters.keyDerivations;
    } else if (keySet()) {
        kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(ack.data()), size_t(ack.size()),
                                   key);
    }
    sendAnswer(ack);
    return true;
}

void kz_sim_uart_chip::Impl::finishWrite()
{
    // Checks run in order: an earlier status stands; then the buffer must hold data plus the
    // 18-byte frame (bufferSize 4096 allows at most 4078 bytes); then the flash range; then the
    // data CRC against block bytes 10..11.
    pendingWrite.active = false;
    const uint8_t *cmd = pendingWrite.block;
    const uint32_t address = qFromBigEndian<quint32>(cmd + 2);
    const uint32_t length = pendingWrite.length;
    uint16_t status = pendingWrite.status;
    if (status == 0) {
        if (uint64_t(length) + 18 > options.bufferSize || !rangeInFlash(address, length))
            status = kStatusBadRange;
        else if (kz_sim_check::crc16(pendingWrite.data.constData(),
                                     size_t(pendingWrite.data.size()))
                 != qFromBigEndian<quint16>(cmd + 10))
            status = kStatusBadData;
    }
    if (status == 0) {
        const auto *src = reinterpret_cast<const uint8_t *>(pendingWrite.data.constData());
        // NOR programming can only clear bits, so writing over data that was not erased yields the
        // AND of old and new.
        for (uint32_t i = 0; i < length; ++i)
            flash[address + i] &= src[i];
        ++counters.writeFrames;
        counters.bytesProgrammed += length;
        // Programming time counts 256-byte pages, rounded up, so 300 bytes cost two pages.
        addBusy(int64_t(options.timing.programUsPerPage) * ((length + 255) / 256));
    }
    uint8_t frame[kFrameLength];
    qToBigEndian<quint16>(kz_sim_check::crc16(cmd, 16), frame);
    std::memcpy(frame + 2, cmd, 16);
    // A fresh block carries only sync, code and status, without the command's address fields.
    uint8_t block[16] = {};
    block[0] = kSync;
    block[1] = 0x18;
    LogEntry e;
    e.kind = LogEntry::Command;
    e.code = 0x18;
    e.address = address;
    e.length = length;
    e.scrambled = pendingWrite.scrambled;
    e.baud = rate;
    answer(frame, block, status, e, false);
}
