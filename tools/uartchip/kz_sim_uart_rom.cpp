// Simulated UART chip, boot ROM: finds the boot header in what it hears, takes
// the loader image at the header's rate and starts it; noise, a bad image or
// a reset return the chip to the ROM.
#include "kz_sim_uart_chip_p.h"

#include "kz_constants.h"
#include "kz_sim_check.h"

#include <QtEndian>

#include <cstring>

using kz_sim_uart::kMaxLoader;
using kz_sim_uart::kRomBaud;
using kz_sim_uart::kStatusBadData;

namespace {

// Header: 0x00; the boot sync (little-endian) at 1..4; address 5..8; length 9..12; loader CRC
// 13..14; CRC16 of bytes 5..14 at 15..16; rate / 10000 at byte 18; CRC8 of bytes 1..19 at byte 20.
constexpr int kHeaderLength = 21;
// Checked in onTick; the write is then dropped without an answer.
constexpr int kPendingDataIdleMs = 300; // a write whose data stops is dropped

} // namespace

void kz_sim_uart_chip::Impl::backToRom(Clock::time_point now)
{
    // The loader image, queued outputs and any held data frame are left as they are.
    state = State::Rom;
    rate = kRomBaud;
    romBuffer.clear();
    commandBuffer.clear();
    loaderBuffer.clear();
    pendingWrite.active = false;
    std::memset(key, 0, sizeof key);
    armed = false;
    noiseRun = false;
    lastValid = now;
    LogEntry e;
    e.kind = LogEntry::BackToRom;
    e.baud = rate;
    addLog(e);
}

void kz_sim_uart_chip::Impl::enterLoader(uint32_t baud, Clock::time_point now)
{
    state = State::Loader;
    // The loader keeps answering at the rate the header set.
    rate = baud;
    commandBuffer.clear();
    pendingWrite.active = false;
    std::memset(key, 0, sizeof key);
    armed = false;
    noiseRun = false;
    lastValid = now;
}

void kz_sim_uart_chip::Impl::onBytes(const QByteArray &bytes, uint32_t baudBefore,
                                     uint32_t baudAfter, Clock::time_point now)
{
    // A pseudo-terminal does not tell when bytes were sent: bytes read
    // across a change of the host's rate may have been sent at the
    // chip's rate in between, and count as heard.
    const bool heard = baudBefore == rate || baudAfter == rate || baudBefore != baudAfter
        || (options.loaderAtAnyRate && state == State::ReceivingLoader);
    // Bytes not heard count as noise. Only in the loader does a run of them last long enough to
    // return the chip to the ROM; any heard bytes end the run.
    if (!heard) {
        counters.noiseBytes += uint64_t(bytes.size());
        if (state == State::Loader) {
            if (!noiseRun) {
                noiseRun = true;
                noiseSince = now;
            } else if (now - noiseSince >= std::chrono::milliseconds(options.noiseFallbackMs)) {
                backToRom(now);
                // The bytes that triggered the fallback are passed on to the ROM when either
                // sample shows the ROM rate, so a header among them is not lost.
                if (baudBefore == kRomBaud || baudAfter == kRomBaud)
                    onRomBytes(bytes, now);
            }
        }
        return;
    }
    noiseRun = false;
    lastValid = now;
    switch (state) {
    case State::Rom:
        onRomBytes(bytes, now);
        break;
    case State::ReceivingLoader:
        onLoaderBytes(bytes, now);
        break;
    case State::StartingLoader:
        // Bytes that arrive while the loader starts are kept; onTick replays them once it is
        // running.
        commandBuffer.append(bytes);
        break;
    case State::Loader:
        commandBuffer.append(bytes);
        processCommands(now);
        break;
    }
}

void kz_sim_uart_chip::Impl::onRomBytes(const QByteArray &bytes, Clock::time_point now)
{
    romBuffer.append(bytes);
    // Each offset is tested as a header start; on a mismatch one byte is dropped.
    while (romBuffer.size() >= kHeaderLength) {
        const auto *h = reinterpret_cast<const uint8_t *>(romBuffer.constData());
        if (h[0] == 0x00 && qFromLittleEndian<quint32>(h + 1) == kz_const::UART_BOOT_SYNC
            && kz_sim_check::crc16(h + 5, 10) == qFromLittleEndian<quint16>(h + 15)
            && kz_sim_check::crc8(h + 1, 19) == h[20]) {
            QByteArray header = romBuffer.left(kHeaderLength);
            romBuffer.remove(0, kHeaderLength);
            onHeader(reinterpret_cast<const uint8_t *>(header.constData()), now);
            if (state != State::Rom) {
                // Bytes after an accepted header are not the loader: the
                // host sends it only after the answer.
                romBuffer.clear();
                return;
            }
            // A rejected header leaves the chip in the ROM, so scanning goes on past it.
            continue;
        }
        romBuffer.remove(0, 1);
    }
}

void kz_sim_uart_chip::Impl::onHeader(const uint8_t *h, Clock::time_point now)
{
    ++counters.headers;
    LogEntry e;
    e.kind = LogEntry::Header;
    e.address = qFromLittleEndian<quint32>(h + 5);
    e.length = qFromLittleEndian<quint32>(h + 9);
    e.baud = rate;
    // Byte 18 times 10000; 92 gives 920000 baud, and 0 leaves the header unanswered.
    e.loaderBaud = uint32_t(h[18]) * 10000;
    addLog(e);
    const uint32_t length = qFromLittleEndian<quint32>(h + 9);
    const uint32_t baud = e.loaderBaud;
    // Rejected headers are logged and counted but never answered.
    if (options.silentRom || length == 0 || length > kMaxLoader || baud == 0)
        return;
    // The answer is queued before the rate switches to the header's rate.
    sendAnswer(QByteArray(reinterpret_cast<const char *>(kz_const::UART_BOOT_ANSWER), 5));
    loaderAddress = qFromLittleEndian<quint32>(h + 5);
    loaderLength = length;
    loaderCrc = qFromLittleEndian<quint16>(h + 13);
    loaderBuffer.clear();
    state = State::ReceivingLoader;
    rate = baud;
    lastValid = now;
}

void kz_sim_uart_chip::Impl::onLoaderBytes(const QByteArray &bytes, Clock::time_point now)
{
    const int need = int(loaderLength) - loaderBuffer.size();
    // Bytes beyond the announced length are discarded.
    loaderBuffer.append(bytes.left(need));
    if (loaderBuffer.size() < int(loaderLength))
        return;
    loaderImage = loaderBuffer;
    loaderBuffer.clear();
    ++counters.loadersReceived;
    const bool good
        = kz_sim_check::crc16(loaderImage.constData(), size_t(loaderImage.size())) == loaderCrc;
    LogEntry e;
    e.kind = LogEntry::LoaderLoaded;
    e.address = loaderAddress;
    e.length = loaderLength;
    e.status = good ? 0 : kStatusBadData;
    e.baud = rate;
    addLog(e);
    // A CRC mismatch, or the option that the loader never starts, returns the chip to the ROM.
    if (!good || options.loaderNeverStarts) {
        backToRom(now);
        return;
    }
    state = State::StartingLoader;
    // onTick starts the loader once startAt has passed; commands heard until then wait in
    // commandBuffer.
    startAt = now + std::chrono::milliseconds(options.loaderStartDelayMs);
    if (options.timing.enabled)
        counters.modelledUs += uint64_t(options.loaderStartDelayMs) * 1000;
    commandBuffer.clear();
}

// Time-driven changes: the loader start, fallbacks, dropped writes.
void kz_sim_uart_chip::Impl::onTick(Clock::time_point now)
{
    if (state == State::StartingLoader && now >= startAt) {
        // enterLoader clears commandBuffer and resets the rate, so both are saved and restored
        // around it; the second boot answer goes out at the loader's rate.
        const uint32_t baud = rate;
        const QByteArray early = commandBuffer;
        enterLoader(baud, now);
        ++counters.loaderStarts;
        LogEntry e;
        e.kind = LogEntry::LoaderStarted;
        e.address = loaderAddress;
        e.length = loaderLength;
        e.baud = rate;
        addLog(e);
        sendAnswer(QByteArray(reinterpret_cast<const char *>(kz_const::UART_BOOT_ANSWER), 5));
        commandBuffer = early;
        processCommands(now);
    }
    // A loader transfer that stalls for noiseFallbackMs since its last heard bytes is abandoned.
    if (state == State::ReceivingLoader
        && now - lastValid >= std::chrono::milliseconds(options.noiseFallbackMs))
        backToRom(now);
    if (state == State::Loader && noiseRun
        && now - noiseSince >= std::chrono::milliseconds(options.noiseFallbackMs))
        backToRom(now);
    // A write whose data stops for kPendingDataIdleMs is dropped silently, so the bytes after it
    // are parsed as frames.
    if (pendingWrite.active
        && now - pendingWrite.last >= std::chrono::milliseconds(kPendingDataIdleMs)) {
        pendingWrite.active = false;
    }
}
