#include "kz_sim_uart_chip.h"

#include "kz_constants.h"
#include "kz_sim_check.h"
#include "kz_sim_uart_baud.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRomBaud = 9600;
constexpr int kHeaderLength = 21;
constexpr int kFrameLength = 18;
constexpr uint8_t kSync = 0xFC;
constexpr uint16_t kStatusRefused = 0x26;
constexpr uint16_t kStatusBadRange = 0x10;
constexpr uint16_t kStatusBadData = 0x11;
constexpr uint16_t kStatusUnknown = 0x15;
constexpr uint32_t kMaxLoader = 1u << 20; // RAM the boot ROM accepts
constexpr uint32_t kMaxFlashModel = 64u << 20; // largest flash the model holds
constexpr uint32_t kMaxRead = 128u << 10; // largest read the loader serves
constexpr int kIdlePollMs = 5; // baud sampling while idle
constexpr int kPendingDataIdleMs = 300; // a write whose data stops is dropped
constexpr int64_t kOutputPieceNs = 10000000; // the chip's bytes leave in pieces of this wire time
constexpr int kHeldUnreadMs = 1000; // a held output goes out anyway once left unread this long
constexpr int kHeldPollMs = 1; // how often a held output looks whether the host has read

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

uint64_t kz_sim_uart_chip::Counters::commandCount(uint8_t code) const
{
    auto it = commands.find(code);
    return it == commands.end() ? 0 : it->second;
}

struct kz_sim_uart_chip::Impl
{
    // One piece of output, written to the host at `due` (when its last byte
    // has left on the modelled wire), sent at `baud`.
    struct Output
    {
        Clock::time_point due;
        QByteArray bytes;
        uint32_t baud = 0;
    };

    // Host bytes on their way: byte i has arrived at start + (i + 1) * byteNs.
    // The host's rates are the ones read with the bytes.
    struct Incoming
    {
        QByteArray bytes;
        int taken = 0; // bytes already handed to the chip
        Clock::time_point start;
        int64_t byteNs = 0;
        uint32_t baudBefore = 0;
        uint32_t baudAfter = 0;
    };

    struct FaultEntry
    {
        uint8_t code;
        Fault fault;
        int times;
    };

    // Output that waits until the host has read everything sent before it
    // (the read's data frame): a pseudo-terminal keeps bytes for a host
    // that reads late, so the pause after them must start once it has read.
    struct Held
    {
        bool active = false;
        QByteArray bytes;
        int64_t delayUs = 0; // after the host has read
        bool written = false; // everything before it is written
        Clock::time_point since; // since then
    };

    // A write command waiting for its data bytes.
    struct PendingWrite
    {
        bool active = false;
        uint8_t block[16] = {};
        uint32_t length = 0;
        QByteArray data;
        uint16_t status = 0;
        bool scrambled = false;
        Clock::time_point last;
    };

    QString simDir;
    QString name;
    Options options;

    mutable std::mutex mutex;
    std::thread thread;
    std::atomic<bool> running {false};
    std::atomic<bool> stopRequested {false};
    int masterFd = -1;
    int slaveFd = -1;
    QString linkPath;
    QString error;

    // Chip state (under mutex).
    State state = State::Rom;
    uint32_t rate = kRomBaud; // listening and answering rate
    QByteArray romBuffer;
    QByteArray loaderBuffer;
    QByteArray loaderImage;
    uint32_t loaderAddress = 0;
    uint32_t loaderLength = 0;
    uint16_t loaderCrc = 0;
    Clock::time_point lastValid;
    Clock::time_point startAt;
    bool noiseRun = false;
    Clock::time_point noiseSince;
    QByteArray commandBuffer;
    PendingWrite pendingWrite;
    Held held;
    uint8_t key[4] = {};
    bool armed = false;
    std::vector<uint8_t> flash;
    uint16_t chipKey = 0;
    std::vector<FaultEntry> faults;
    uint8_t detachCode = 0;
    int detachCountdown = 0; // 0: no detach fault
    bool detachNow = false; // leave the line once the due bytes are out
    Counters counters;
    std::vector<LogEntry> log;
    uint32_t lastHostBaud = 0;
    uint32_t garbleState = 0x1234567;
    uint32_t strayIndex = 0;
    int64_t busyUs = 0; // modelled flash time of the current step
    std::deque<Output> outputs; // in the order of their due times
    std::deque<Incoming> incoming;
    Clock::time_point clock; // time of the step being processed
    Clock::time_point inputFree; // the host's last byte read so far arrives then
    Clock::time_point outputFree; // the chip's last byte scheduled so far leaves then
    Clock::time_point chipFree; // the chip takes up input again then

    bool keySet() const { return key[0] | key[1] | key[2] | key[3]; }

    void addLog(const LogEntry &e)
    {
        if (log.size() < 200000)
            log.push_back(e);
    }

    uint32_t blockSize() const { return isBlockType4(options.storageType) ? 131072 : 65536; }

    // Wire time of one byte (10 bits) at baud; 0 when not modelled.
    int64_t byteNs(uint32_t baud) const
    {
        if (!options.timing.enabled || !options.timing.wireTime || baud == 0)
            return 0;
        return int64_t(10) * 1000000000 / baud;
    }

    void addBusy(int64_t us)
    {
        if (options.timing.enabled) {
            busyUs += us;
            counters.modelledUs += uint64_t(us);
        }
    }

    // Consumes one count of a fault for code; true when it applies.
    bool takeFault(uint8_t code, Fault fault)
    {
        for (auto &f : faults) {
            if (f.code == code && f.fault == fault && f.times != 0) {
                if (f.times > 0)
                    --f.times;
                return true;
            }
        }
        return false;
    }

    QByteArray strayPrefix()
    {
        static const uint8_t pattern[] = {0x06, 0x4B, kSync, 0x00, 0x5A, 0xA5, 0x4F, 0x06};
        QByteArray out;
        for (int i = 0; i < options.strayBytes; ++i)
            out.append(char(pattern[strayIndex++ % sizeof pattern]));
        counters.strayBytesSent += uint64_t(out.size());
        return out;
    }

    // Schedules bytes after the step's flash work, the extra delay and the
    // output scheduled before them.
    void send(const QByteArray &bytes, int64_t extraDelayUs = 0)
    {
        const Clock::time_point start
            = std::max(clock, outputFree) + std::chrono::microseconds(busyUs + extraDelayUs);
        busyUs = 0;
        const int64_t perByte = byteNs(rate);
        const int piece
            = perByte > 0 ? int(std::max<int64_t>(1, kOutputPieceNs / perByte)) : bytes.size();
        for (int at = 0; at < bytes.size(); at += piece) {
            const int n = std::min(piece, bytes.size() - at);
            Output o;
            o.due = start + std::chrono::nanoseconds(perByte * (at + n));
            o.bytes = bytes.mid(at, n);
            o.baud = rate;
            outputs.push_back(o);
        }
        outputFree = start + std::chrono::nanoseconds(perByte * bytes.size());
        counters.bytesSent += uint64_t(bytes.size());
        if (options.timing.enabled)
            counters.modelledUs += uint64_t(extraDelayUs + perByte * bytes.size() / 1000);
    }

    void sendAnswer(const QByteArray &answer, int64_t extraDelayUs = 0)
    {
        send(strayPrefix() + answer, extraDelayUs);
    }

    void backToRom(Clock::time_point now)
    {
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

    void enterLoader(uint32_t baud, Clock::time_point now)
    {
        state = State::Loader;
        rate = baud;
        commandBuffer.clear();
        pendingWrite.active = false;
        std::memset(key, 0, sizeof key);
        armed = false;
        noiseRun = false;
        lastValid = now;
    }

    void resizeFlash()
    {
        uint32_t size = options.flashSize;
        if (size == 0)
            size = describedFlashSize(options.storageType, options.flashId);
        if (size == 0 || size > kMaxFlashModel)
            size = 1u << 20;
        flash.assign(size, 0xFF);
    }

    // ---- input -------------------------------------------------------------

    void onBytes(const QByteArray &bytes, uint32_t baudBefore, uint32_t baudAfter,
                 Clock::time_point now)
    {
        // A pseudo-terminal does not tell when bytes were sent: bytes read
        // across a change of the host's rate may have been sent at the
        // chip's rate in between, and count as heard.
        const bool heard = baudBefore == rate || baudAfter == rate || baudBefore != baudAfter;
        if (!heard) {
            counters.noiseBytes += uint64_t(bytes.size());
            if (state == State::Loader) {
                if (!noiseRun) {
                    noiseRun = true;
                    noiseSince = now;
                } else if (now - noiseSince >= std::chrono::milliseconds(options.noiseFallbackMs)) {
                    backToRom(now);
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
            commandBuffer.append(bytes);
            break;
        case State::Loader:
            commandBuffer.append(bytes);
            processCommands(now);
            break;
        }
    }

    void onRomBytes(const QByteArray &bytes, Clock::time_point now)
    {
        romBuffer.append(bytes);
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
                continue;
            }
            romBuffer.remove(0, 1);
        }
    }

    void onHeader(const uint8_t *h, Clock::time_point now)
    {
        ++counters.headers;
        LogEntry e;
        e.kind = LogEntry::Header;
        e.address = qFromLittleEndian<quint32>(h + 5);
        e.length = qFromLittleEndian<quint32>(h + 9);
        e.baud = rate;
        addLog(e);
        const uint32_t length = qFromLittleEndian<quint32>(h + 9);
        const uint32_t baud = uint32_t(h[18]) * 10000;
        if (options.silentRom || length == 0 || length > kMaxLoader || baud == 0)
            return;
        sendAnswer(QByteArray(reinterpret_cast<const char *>(kz_const::UART_BOOT_ANSWER), 5));
        loaderAddress = qFromLittleEndian<quint32>(h + 5);
        loaderLength = length;
        loaderCrc = qFromLittleEndian<quint16>(h + 13);
        loaderBuffer.clear();
        state = State::ReceivingLoader;
        rate = baud;
        lastValid = now;
    }

    void onLoaderBytes(const QByteArray &bytes, Clock::time_point now)
    {
        const int need = int(loaderLength) - loaderBuffer.size();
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
        if (!good || options.loaderNeverStarts) {
            backToRom(now);
            return;
        }
        state = State::StartingLoader;
        startAt = now + std::chrono::milliseconds(options.loaderStartDelayMs);
        if (options.timing.enabled)
            counters.modelledUs += uint64_t(options.loaderStartDelayMs) * 1000;
        commandBuffer.clear();
    }

    // Time-driven changes: the loader start, fallbacks, dropped writes.
    void onTick(Clock::time_point now)
    {
        if (state == State::StartingLoader && now >= startAt) {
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
        if (state == State::ReceivingLoader
            && now - lastValid >= std::chrono::milliseconds(options.noiseFallbackMs))
            backToRom(now);
        if (state == State::Loader && noiseRun
            && now - noiseSince >= std::chrono::milliseconds(options.noiseFallbackMs))
            backToRom(now);
        if (pendingWrite.active
            && now - pendingWrite.last >= std::chrono::milliseconds(kPendingDataIdleMs)) {
            pendingWrite.active = false;
        }
    }

    // ---- loader commands ---------------------------------------------------

    static bool frameValid(const uint8_t *f)
    {
        return f[2] == kSync && kz_sim_check::crc16(f + 2, 16) == qFromBigEndian<quint16>(f);
    }

    void processCommands(Clock::time_point now)
    {
        for (;;) {
            if (state != State::Loader || detachNow || held.active)
                return;
            if (pendingWrite.active) {
                const int need = int(pendingWrite.length) - pendingWrite.data.size();
                const QByteArray part = commandBuffer.left(need);
                commandBuffer.remove(0, part.size());
                pendingWrite.data.append(part);
                if (!part.isEmpty())
                    pendingWrite.last = now;
                if (pendingWrite.data.size() < int(pendingWrite.length))
                    return;
                finishWrite();
                continue;
            }
            if (commandBuffer.size() < kFrameLength)
                return;
            uint8_t frame[kFrameLength];
            std::memcpy(frame, commandBuffer.constData(), kFrameLength);
            bool valid = false;
            bool scrambled = false;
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
                commandBuffer.remove(0, 1);
                continue;
            }
            commandBuffer.remove(0, kFrameLength);
            onCommand(frame, scrambled, now);
        }
    }

    QByteArray ackFrame(const uint8_t block[16], bool badCheck) const
    {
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
    QByteArray unit(uint16_t value) const
    {
        uint8_t u[4];
        qToBigEndian<quint16>(value, u);
        qToBigEndian<quint16>(uint16_t(~value), u + 2);
        QByteArray out(reinterpret_cast<const char *>(u), 4);
        if (keySet())
            kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(out.data()), 4, key);
        return out;
    }

    bool rangeInFlash(uint32_t address, uint32_t length) const
    {
        return uint64_t(address) + length <= flash.size();
    }

    uint16_t flashCrc(uint32_t address, uint32_t length)
    {
        counters.crcKiB += (uint64_t(length) + 1023) / 1024;
        addBusy(int64_t(options.timing.crcUsPerKiB) * ((length + 1023) / 1024));
        return kz_sim_check::crc16(flash.data() + address, length);
    }

    uint16_t erase(uint8_t code, uint32_t address)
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

    void onCommand(const uint8_t *frame, bool scrambled, Clock::time_point now)
    {
        const uint8_t *cmd = frame + 2;
        const uint8_t code = cmd[1];
        const uint32_t address = qFromBigEndian<quint32>(cmd + 2);
        const uint32_t length = qFromBigEndian<quint32>(cmd + 6);
        ++counters.commands[code];
        if (detachCountdown > 0 && code == detachCode && --detachCountdown == 0) {
            detachNow = true; // off the line, the command unanswered
            commandBuffer.clear();
            return;
        }

        uint8_t block[16] = {};
        block[0] = kSync;
        block[1] = code;
        const bool refused = takeFault(code, Fault::Refuse);
        uint16_t status = refused ? kStatusRefused : 0;

        LogEntry e;
        e.kind = LogEntry::Command;
        e.code = code;
        e.address = address;
        e.length = length;
        e.scrambled = scrambled;
        e.baud = rate;

        if (code == 0x18) {
            // The data bytes follow the frame; the answer waits for them.
            pendingWrite = PendingWrite();
            std::memcpy(pendingWrite.block, cmd, 16);
            pendingWrite.scrambled = scrambled;
            pendingWrite.last = now;
            if (length == 0 || length > kMaxLoader) {
                answer(frame, block, kStatusBadRange, e, false);
                return;
            }
            pendingWrite.active = true;
            pendingWrite.length = length;
            pendingWrite.status = status;
            return;
        }

        QByteArray dataFrame; // the read's data frame, plain
        std::vector<uint16_t> units; // values of the data units
        bool isRead = false;
        bool resetAfter = false;
        switch (code) {
        case 0x01:
            if (!refused) {
                qToBigEndian<quint16>(options.storageType, block + 4);
                qToBigEndian<quint32>(options.flashId, block + 6);
            }
            break;
        case 0x02:
            resetAfter = !refused;
            break;
        case 0x03:
            armed = true; // a link matter: even a refused exchange arms the chip
            break;
        case 0x04:
            if (!refused)
                qToBigEndian<quint32>(options.upgradeAddress, block + 4);
            break;
        case 0x07:
            if (!refused)
                qToBigEndian<quint32>(options.bufferSize, block + 4);
            break;
        case 0x08:
            if (!refused)
                chipKey = qFromBigEndian<quint16>(cmd + 2);
            break;
        case 0x12:
        case 0x13:
        case 0x14:
            if (!refused)
                status = erase(code, address);
            break;
        case 0x19: {
            isRead = true;
            const bool ok
                = !refused && length > 0 && length <= kMaxRead && rangeInFlash(address, length);
            if (!refused && !ok)
                status = kStatusBadRange;
            const int n = length <= kMaxRead ? int(length) : 0;
            const QByteArray bytes = ok
                ? QByteArray(reinterpret_cast<const char *>(flash.data()) + address, n)
                : QByteArray(n, '\0');
            uint8_t head[4];
            const uint16_t crc = kz_sim_check::crc16(bytes.constData(), size_t(bytes.size()));
            qToBigEndian<quint16>(crc, head);
            qToBigEndian<quint16>(uint16_t(~crc), head + 2);
            dataFrame = QByteArray(reinterpret_cast<const char *>(head), 4) + bytes;
            break;
        }
        case 0x1a: {
            const uint32_t count = uint32_t((uint64_t(length) + 4095) / 4096);
            const bool ok
                = !refused && count > 0 && count <= 16384 && rangeInFlash(address, length);
            if (!refused && !ok)
                status = kStatusBadRange;
            const bool wrong = ok && takeFault(code, Fault::WrongCrc);
            for (uint32_t i = 0; i < count && i < 16384; ++i) {
                uint16_t crc = 0;
                if (ok) {
                    const uint32_t at = address + i * 4096;
                    crc = flashCrc(at, std::min<uint32_t>(4096, address + length - at));
                    if (wrong)
                        crc ^= 0x1234;
                }
                units.push_back(crc);
            }
            break;
        }
        case 0x1b: {
            const bool ok = !refused && length > 0 && rangeInFlash(address, length);
            if (!refused && !ok)
                status = kStatusBadRange;
            uint16_t crc = 0;
            if (ok) {
                crc = flashCrc(address, length);
                if (takeFault(code, Fault::WrongCrc))
                    crc ^= 0x5A5A;
            }
            units.push_back(crc);
            break;
        }
        case 0x20:
            break;
        default:
            if (!refused)
                status = kStatusUnknown;
            break;
        }

        // The data go out under the key as it stands after the answer (which
        // may just have derived it).
        if (answer(frame, block, status, e, !isRead)) {
            QByteArray out;
            for (uint16_t v : units)
                out.append(unit(v));
            if (!out.isEmpty())
                sendAnswer(out);
            if (isRead) {
                if (keySet())
                    kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(dataFrame.data()),
                                               size_t(dataFrame.size()), key);
                held.active = true;
                held.bytes = strayPrefix() + dataFrame;
                held.delayUs = int64_t(options.readDataDelayMs) * 1000;
                held.written = false;
            }
        }
        if (resetAfter) {
            ++counters.resets;
            backToRom(now);
        }
    }

    // Sends the acknowledgement of a command (and derives the key when the
    // chip's rule says so); false when the answer is lost.
    bool answer(const uint8_t *frame, uint8_t block[16], uint16_t status, LogEntry &e,
                bool mayDerive)
    {
        const uint8_t code = block[1];
        block[2] = uint8_t(status);
        block[3] = uint8_t(status >> 8);
        if (takeFault(code, Fault::WrongEcho))
            block[1] = uint8_t(code ^ 0x80);
        const bool badCheck = takeFault(code, Fault::BadCheckValue);
        e.status = status;
        addLog(e);
        if (takeFault(code, Fault::DropAnswer))
            return false;
        QByteArray ack = ackFrame(block, badCheck);
        if (mayDerive && armed && !keySet() && !badCheck) {
            qToBigEndian<quint16>(kz_sim_check::crc16(frame, kFrameLength), key);
            qToBigEndian<quint16>(kz_sim_check::crc16(ack.constData(), size_t(ack.size())),
                                  key + 2);
            ++counters.keyDerivations;
        } else if (keySet()) {
            kz_sim_check::linkScramble(reinterpret_cast<uint8_t *>(ack.data()), size_t(ack.size()),
                                       key);
        }
        sendAnswer(ack);
        return true;
    }

    void finishWrite()
    {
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
            for (uint32_t i = 0; i < length; ++i)
                flash[address + i] &= src[i];
            ++counters.writeFrames;
            counters.bytesProgrammed += length;
            addBusy(int64_t(options.timing.programUsPerPage) * ((length + 255) / 256));
        }
        uint8_t frame[kFrameLength];
        qToBigEndian<quint16>(kz_sim_check::crc16(cmd, 16), frame);
        std::memcpy(frame + 2, cmd, 16);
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

    // ---- output ------------------------------------------------------------

    QByteArray garble(const QByteArray &bytes)
    {
        QByteArray out(bytes.size(), '\0');
        for (int i = 0; i < out.size(); ++i) {
            garbleState = garbleState * 1103515245u + 12345u;
            out[i] = char(garbleState >> 16);
        }
        return out;
    }

    void writeAll(const QByteArray &bytes)
    {
        int done = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(500);
        while (done < bytes.size() && !stopRequested) {
            const ssize_t n
                = ::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += int(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (Clock::now() >= deadline)
                return; // nobody reads: the bytes are lost, as on a wire
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // ---- timing ------------------------------------------------------------

    // Host bytes just read: on the wire after the bytes before them, at the
    // rate they were sent at (the chip's own when either sample shows it).
    void receive(const QByteArray &bytes, uint32_t baudBefore, uint32_t baudAfter,
                 Clock::time_point now)
    {
        Incoming in;
        in.bytes = bytes;
        in.baudBefore = baudBefore;
        in.baudAfter = baudAfter;
        in.byteNs = byteNs(baudBefore == rate || baudAfter == rate ? rate : baudAfter);
        in.start = std::max(now, inputFree);
        inputFree = in.start + std::chrono::nanoseconds(in.byteNs * bytes.size());
        counters.bytesReceived += uint64_t(bytes.size());
        if (options.timing.enabled)
            counters.modelledUs += uint64_t(in.byteNs * bytes.size() / 1000);
        incoming.push_back(in);
    }

    // After a step: flash work that no answer waited for keeps the chip busy,
    // and the chip takes up input once its output has left.
    void endStep()
    {
        if (busyUs > 0) {
            chipFree = std::max(clock, outputFree) + std::chrono::microseconds(busyUs);
            busyUs = 0;
        }
        chipFree = std::max(chipFree, outputFree);
    }

    // Hands the host bytes that have arrived by now to the chip, each piece
    // at the time its last byte arrived.
    void deliver(Clock::time_point now)
    {
        while (!incoming.empty() && now >= chipFree && !held.active) {
            Incoming &in = incoming.front();
            int arrived = in.bytes.size();
            if (in.byteNs > 0) {
                const int64_t elapsed
                    = std::chrono::duration_cast<std::chrono::nanoseconds>(now - in.start).count();
                arrived = int(
                    std::min<int64_t>(in.bytes.size(), std::max<int64_t>(0, elapsed) / in.byteNs));
            }
            if (arrived > in.taken) {
                const QByteArray part = in.bytes.mid(in.taken, arrived - in.taken);
                in.taken = arrived;
                clock
                    = std::max(in.start + std::chrono::nanoseconds(in.byteNs * arrived), chipFree);
                onBytes(part, in.baudBefore, in.baudAfter, clock);
                endStep();
            }
            if (in.taken < in.bytes.size())
                return;
            incoming.pop_front();
        }
    }

    // One turn of the chip at time now: arrived input, then the time-driven
    // changes; both wait while the chip is busy.
    void step(Clock::time_point now)
    {
        deliver(now);
        if (now < chipFree || held.active)
            return;
        clock = now;
        onTick(now);
        endStep();
    }

    // Time until the next thing to do, at most the idle sampling period.
    int64_t nextEventNs(Clock::time_point now) const
    {
        Clock::time_point next = now + std::chrono::milliseconds(kIdlePollMs);
        if (!outputs.empty())
            next = std::min(next, outputs.front().due);
        if (!incoming.empty()) {
            const Incoming &in = incoming.front();
            next = std::min(
                next,
                std::max(chipFree,
                         in.start + std::chrono::nanoseconds(in.byteNs * in.bytes.size())));
        }
        if (state == State::StartingLoader)
            next = std::min(next, std::max(chipFree, startAt));
        if (held.active)
            next = std::min(next, now + std::chrono::milliseconds(kHeldPollMs));
        return std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
    }

    // Sends the held output once everything before it is written and the
    // host has read it (nothing unread on the slave side), or once the host
    // has left it unread for kHeldUnreadMs; then takes up the frames that
    // came meanwhile.
    void releaseHeld(Clock::time_point now)
    {
        if (!held.active || !outputs.empty())
            return;
        if (!held.written) {
            held.written = true;
            held.since = now;
        }
        // Polling the slave side also hands over what the pseudo-terminal
        // still buffers, so no POLLIN means the host has read it all.
        pollfd p {slaveFd, POLLIN, 0};
        const bool unread = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        if (unread && now - held.since < std::chrono::milliseconds(kHeldUnreadMs))
            return;
        held.active = false;
        clock = now;
        send(held.bytes, held.delayUs);
        held.bytes.clear();
        endStep();
        processCommands(now);
        endStep();
    }

    // ---- thread ------------------------------------------------------------

    // The detach fault: the link goes, then the master side closes.
    void leaveLine()
    {
        QFile::remove(linkPath);
        std::lock_guard<std::mutex> lock(mutex);
        ::close(slaveFd);
        ::close(masterFd);
        slaveFd = masterFd = -1;
    }

    void serve()
    {
        std::vector<Output> ready;
        char buffer[4096];
        while (!stopRequested) {
            int64_t waitNs = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                waitNs = nextEventNs(Clock::now());
            }
            const timespec wait {time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
            pollfd p {masterFd, POLLIN, 0};
            const int r = ::ppoll(&p, 1, &wait, nullptr);
            QByteArray got;
            if (r > 0 && (p.revents & POLLIN)) {
                const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
                if (n > 0)
                    got = QByteArray(buffer, int(n));
            } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMs));
            }
            const uint32_t baudNow = kz_sim_uart_baud::hostBaud(masterFd);
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto now = Clock::now();
                if (!got.isEmpty())
                    receive(got, lastHostBaud, baudNow, now);
                // The rate "before" the next bytes: a sample taken while
                // nothing was pending, so that it predates their sending.
                const uint32_t sample = kz_sim_uart_baud::hostBaud(masterFd);
                int pendingBytes = 0;
                if (::ioctl(masterFd, FIONREAD, &pendingBytes) == 0 && pendingBytes == 0)
                    lastHostBaud = sample;
                releaseHeld(now);
                step(now);
                while (!outputs.empty() && outputs.front().due <= now) {
                    ready.push_back(outputs.front());
                    outputs.pop_front();
                }
            }
            for (const Output &o : ready) {
                if (stopRequested)
                    break;
                const uint32_t host = kz_sim_uart_baud::hostBaud(masterFd);
                writeAll(host == o.baud ? o.bytes : garble(o.bytes));
            }
            ready.clear();
            bool leave = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                leave = detachNow;
            }
            if (leave) {
                leaveLine();
                return;
            }
        }
    }
};

kz_sim_uart_chip::kz_sim_uart_chip(const QString &simDir, const QString &name)
    : kz_sim_uart_chip(simDir, name, Options())
{
}

kz_sim_uart_chip::kz_sim_uart_chip(const QString &simDir, const QString &name,
                                   const Options &options)
    : d(new Impl)
{
    d->simDir = simDir;
    d->name = name;
    d->options = options;
    d->chipKey = options.chipKey;
    d->resizeFlash();
    d->linkPath = QDir(simDir).filePath(QStringLiteral("tty/") + name);
}

kz_sim_uart_chip::~kz_sim_uart_chip()
{
    stop();
}

bool kz_sim_uart_chip::start()
{
    if (d->running)
        return true;
    auto fail = [this](const QString &text) {
        d->error = text;
        if (d->slaveFd >= 0)
            ::close(d->slaveFd);
        if (d->masterFd >= 0)
            ::close(d->masterFd);
        d->slaveFd = d->masterFd = -1;
        return false;
    };
    d->masterFd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (d->masterFd < 0)
        return fail(
            QStringLiteral("posix_openpt: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    if (::grantpt(d->masterFd) != 0 || ::unlockpt(d->masterFd) != 0)
        return fail(
            QStringLiteral("grantpt/unlockpt: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    char slaveName[128] = {};
    if (::ptsname_r(d->masterFd, slaveName, sizeof slaveName) != 0)
        return fail(QStringLiteral("ptsname: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    ::fcntl(d->masterFd, F_SETFL, ::fcntl(d->masterFd, F_GETFL) | O_NONBLOCK);
    // Held open so that the master never hangs up while the host has the
    // port closed; the chip never reads or configures it.
    d->slaveFd = ::open(slaveName, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (d->slaveFd < 0)
        return fail(
            QStringLiteral("open %1: %2")
                .arg(QString::fromLocal8Bit(slaveName), QString::fromLocal8Bit(strerror(errno))));

    {
        std::lock_guard<std::mutex> lock(d->mutex);
        const auto now = Clock::now();
        d->incoming.clear();
        d->outputs.clear();
        d->held = Impl::Held();
        d->clock = d->inputFree = d->outputFree = d->chipFree = now;
        d->detachNow = false;
        if (d->options.startInLoader)
            d->enterLoader(d->options.loaderBaud, now);
        else
            d->backToRom(now);
        d->log.clear();
        d->lastHostBaud = kz_sim_uart_baud::hostBaud(d->masterFd);
    }
    d->stopRequested = false;
    d->running = true;
    d->thread = std::thread([this] { d->serve(); });

    // Appear only once served: link under a temporary name, then rename.
    QDir().mkpath(QDir(d->simDir).filePath(QStringLiteral("tty")));
    const QString temp = QDir(d->simDir).filePath(QStringLiteral(".%1.tmp").arg(d->name));
    QFile::remove(temp);
    if (::symlink(slaveName, QFile::encodeName(temp).constData()) != 0
        || ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(d->linkPath).constData())
            != 0) {
        const QString text = QStringLiteral("link %1: %2")
                                 .arg(d->linkPath, QString::fromLocal8Bit(strerror(errno)));
        QFile::remove(temp);
        stop();
        d->error = text;
        return false;
    }
    return true;
}

void kz_sim_uart_chip::stop()
{
    if (!d->running)
        return;
    QFile::remove(d->linkPath);
    d->stopRequested = true;
    if (d->thread.joinable())
        d->thread.join();
    d->running = false;
    if (d->slaveFd >= 0)
        ::close(d->slaveFd);
    if (d->masterFd >= 0)
        ::close(d->masterFd);
    d->slaveFd = d->masterFd = -1;
}

bool kz_sim_uart_chip::isRunning() const
{
    return d->running;
}

QString kz_sim_uart_chip::errorText() const
{
    return d->error;
}

QString kz_sim_uart_chip::portPath() const
{
    return d->linkPath;
}

kz_sim_uart_chip::State kz_sim_uart_chip::state() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->state;
}

uint32_t kz_sim_uart_chip::listeningBaud() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->rate;
}

uint32_t kz_sim_uart_chip::hostBaud() const
{
    std::lock_guard<std::mutex> lock(d->mutex); // a detach closes the master
    if (!d->running || d->masterFd < 0)
        return 0;
    return kz_sim_uart_baud::hostBaud(d->masterFd);
}

QByteArray kz_sim_uart_chip::linkKey() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return QByteArray(reinterpret_cast<const char *>(d->key), 4);
}

QByteArray kz_sim_uart_chip::loaderImage() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->loaderImage;
}

uint32_t kz_sim_uart_chip::loaderAddress() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->loaderAddress;
}

QByteArray kz_sim_uart_chip::flash() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return QByteArray(reinterpret_cast<const char *>(d->flash.data()), int(d->flash.size()));
}

void kz_sim_uart_chip::setFlash(uint32_t address, const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (address >= d->flash.size())
        return;
    const size_t n = std::min<size_t>(size_t(data.size()), d->flash.size() - address);
    std::memcpy(d->flash.data() + address, data.constData(), n);
}

void kz_sim_uart_chip::fillFlash(uint8_t value)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    std::fill(d->flash.begin(), d->flash.end(), value);
}

uint32_t kz_sim_uart_chip::flashSize() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return uint32_t(d->flash.size());
}

uint16_t kz_sim_uart_chip::chipKey() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->chipKey;
}

uint32_t kz_sim_uart_chip::upgradeAddress() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->options.upgradeAddress;
}

void kz_sim_uart_chip::injectFault(uint8_t code, Fault fault, int times)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults.push_back({code, fault, times});
}

void kz_sim_uart_chip::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults.clear();
    d->detachCountdown = 0;
}

void kz_sim_uart_chip::detachAt(uint8_t code, int n)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->detachCode = code;
    d->detachCountdown = std::max(0, n);
}

bool kz_sim_uart_chip::isAttached() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->running && d->masterFd >= 0;
}

void kz_sim_uart_chip::setSilentRom(bool silent)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options.silentRom = silent;
}

void kz_sim_uart_chip::setLoaderNeverStarts(bool never)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options.loaderNeverStarts = never;
}

void kz_sim_uart_chip::setStrayBytes(int count)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options.strayBytes = std::max(0, count);
}

void kz_sim_uart_chip::setBufferSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options.bufferSize = size;
}

void kz_sim_uart_chip::setTiming(const Timing &timing)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->options.timing = timing;
}

kz_sim_uart_chip::Counters kz_sim_uart_chip::counters() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->counters;
}

std::vector<kz_sim_uart_chip::LogEntry> kz_sim_uart_chip::log() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->log;
}

std::vector<kz_sim_uart_chip::LogEntry> kz_sim_uart_chip::commandLog() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    std::vector<LogEntry> out;
    for (const LogEntry &e : d->log)
        if (e.kind == LogEntry::Command)
            out.push_back(e);
    return out;
}

void kz_sim_uart_chip::clearLog()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->log.clear();
}

void kz_sim_uart_chip::resetCounters()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->counters = Counters();
}
