#ifndef KZ_SIM_UART_CHIP_P_H
#define KZ_SIM_UART_CHIP_P_H

#include "kz_sim_uart_chip.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// What the source files of kz_sim_uart_chip share: the chip's state (Impl),
// the values that more than one of them uses. Only those files include it.
// The serving thread (serve) takes `mutex` for each turn of the chip, the
// accessors of kz_sim_uart_chip take it too.
namespace kz_sim_uart {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRomBaud = 9600;
constexpr uint8_t kSync = 0xFC;
constexpr uint16_t kStatusRefused = 0x26;
constexpr uint16_t kStatusBadRange = 0x10;
constexpr uint16_t kStatusBadData = 0x11;
constexpr uint16_t kStatusUnknown = 0x15;
constexpr uint32_t kMaxLoader = 1u << 20; // RAM the boot ROM accepts
constexpr int kIdlePollMs = 5; // baud sampling while idle

} // namespace kz_sim_uart

struct kz_sim_uart_chip::Impl
{
    using Clock = kz_sim_uart::Clock;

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

    // A loader command as its handlers see it, and what they make of it: the
    // answer's block and status, the data units or the read's data frame
    // that follow the answer, the reset after it.
    struct Command
    {
        const uint8_t *cmd = nullptr; // the frame's 16-byte block
        uint8_t code = 0;
        uint32_t address = 0;
        uint32_t length = 0;
        bool refused = false;
        uint8_t block[16] = {};
        uint16_t status = 0;
        QByteArray dataFrame; // the read's data frame, plain
        std::vector<uint16_t> units; // values of the data units
        bool isRead = false;
        bool resetAfter = false;
    };

    QString simDir;
    QString name;
    Options options;

    mutable std::mutex mutex;
    std::thread thread;
    std::atomic<bool> running {false};
    std::atomic<bool> stopRequested {false};
    // The serving thread is in a turn: reading, stepping or writing.
    std::atomic<bool> inTurn {false};
    int masterFd = -1;
    int slaveFd = -1;
    QString linkPath;
    QString error;

    // Chip state (under mutex).
    State state = State::Rom;
    uint32_t rate = kz_sim_uart::kRomBaud; // listening and answering rate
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
    // waitSettled's test, under mutex.
    bool settled() const;

    void addLog(const LogEntry &e)
    {
        if (log.size() < 200000)
            log.push_back(e);
    }

    // kz_sim_uart_wire.cpp: the chip's bytes at the wire's pace, the serving thread.
    QByteArray strayPrefix();
    void send(const QByteArray &bytes, int64_t extraDelayUs = 0);
    void sendAnswer(const QByteArray &answer, int64_t extraDelayUs = 0);
    QByteArray garble(const QByteArray &bytes);
    void writeAll(const QByteArray &bytes);
    void leaveLine();
    void serve();

    // kz_sim_uart_rom.cpp: boot ROM, loader image and start, return to the ROM.
    void backToRom(Clock::time_point now);
    void enterLoader(uint32_t baud, Clock::time_point now);
    void onBytes(const QByteArray &bytes, uint32_t baudBefore, uint32_t baudAfter,
                 Clock::time_point now);
    void onRomBytes(const QByteArray &bytes, Clock::time_point now);
    void onHeader(const uint8_t *h, Clock::time_point now);
    void onLoaderBytes(const QByteArray &bytes, Clock::time_point now);
    void onTick(Clock::time_point now);

    // kz_sim_uart_commands.cpp: loader commands, acknowledgements, the link key.
    bool takeFault(uint8_t code, Fault fault);
    static bool frameValid(const uint8_t *f);
    void processCommands(Clock::time_point now);
    QByteArray ackFrame(const uint8_t block[16], bool badCheck) const;
    QByteArray unit(uint16_t value) const;
    void onCommand(const uint8_t *frame, bool scrambled, Clock::time_point now);
    void startWrite(const uint8_t *frame, Command &c, LogEntry &e, bool scrambled,
                    Clock::time_point now);
    void ackCommand(Command &c);
    void readCommand(Command &c);
    void crcCommand(Command &c);
    bool answer(const uint8_t *frame, uint8_t block[16], uint16_t status, LogEntry &e,
                bool mayDerive);
    void finishWrite();

    // kz_sim_uart_flash.cpp: the flash model (NOR erase and programming, CRCs).
    uint32_t blockSize() const;
    void resizeFlash();
    bool rangeInFlash(uint32_t address, uint32_t length) const;
    uint16_t flashCrc(uint32_t address, uint32_t length);
    uint16_t erase(uint8_t code, uint32_t address);

    // kz_sim_uart_timing.cpp: the timing model and the chip's steps.
    int64_t byteNs(uint32_t baud) const;
    void addBusy(int64_t us);
    void receive(const QByteArray &bytes, uint32_t baudBefore, uint32_t baudAfter,
                 Clock::time_point now);
    void endStep();
    void deliver(Clock::time_point now);
    void step(Clock::time_point now);
    int64_t nextEventNs(Clock::time_point now) const;
    void releaseHeld(Clock::time_point now);
};

#endif // KZ_SIM_UART_CHIP_P_H
