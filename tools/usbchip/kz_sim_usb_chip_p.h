#ifndef KZ_SIM_USB_CHIP_P_H
#define KZ_SIM_USB_CHIP_P_H

#include "kz_sim_usb_chip.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// What the source files of kz_sim_usb_chip share: the chip's state (Impl),
// the values that more than one of them uses. Only those files include it.
// The serving thread (run) owns the sockets; the chip state is under `m`,
// which the accessors of kz_sim_usb_chip take too.
namespace kz_sim_usb {

constexpr int32_t kStatusNotReady = 21;
constexpr int32_t kStatusNotFunctioning = 31;
constexpr int32_t kStatusTimeout = 121;
constexpr int32_t kStatusNotConnected = 1167; // what the host sees of a detach

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kRamPage = 4096;

} // namespace kz_sim_usb

struct kz_sim_usb_chip::Impl
{
    struct RamPage
    {
        std::array<uint8_t, kz_sim_usb::kRamPage> data {};
        std::bitset<kz_sim_usb::kRamPage> written;
        std::bitset<kz_sim_usb::kRamPage> readBack;
    };

    struct CommandFaults
    {
        int fail = 0;
        int32_t failStatus = kz_sim_usb::kStatusNotFunctioning;
        int timeout = 0;
        int hang = 0;
        int wrongEcho = 0;
        int noData = 0; // data-in: status 0, nothing delivered
    };

    struct Reply
    {
        int32_t status = 0;
        QByteArray data;
        bool resetAfter = false;
        bool detachNow = false; // off the bus instead of an answer
        bool hang = false; // answered only after the request's own time-out
        uint64_t delayUs = 0;
    };

    // A command block as its handlers see it; `reply` is the answer block of
    // the commands that answer with one.
    struct Command
    {
        const uint8_t *cdb;
        uint8_t direction;
        uint32_t hostLength;
        const QByteArray &dataOut;
        uint32_t address;
        uint8_t reply[16];
    };

    // What a handler made of a command: not its own, the answer block to
    // send, or a reply complete as it stands (data, or an error status).
    enum class Outcome { NotHandled, AnswerBlock, Replied };
    using Handler = Outcome (Impl::*)(Command &c, Reply &r);

    struct Connection
    {
        int fd;
        int id;
    };

    QString simDir;
    char letter;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    Options options;
    bool loader = false;
    std::vector<uint8_t> flash;
    std::unordered_map<uint32_t, RamPage> ram;
    uint16_t key = 0;
    QByteArray identVendor;
    QByteArray identProduct;

    std::map<uint16_t, CommandFaults> faults;
    int notReady = 0;
    int dropWrites = 0;
    int corruptRam = 0;
    std::vector<uint32_t> dirtySectors;
    uint16_t detachCommand = 0;
    int detachCountdown = 0; // 0: no detach fault

    Counters counters;
    std::vector<LogEntry> log;

    // Requests from other threads to the serving thread.
    bool attached = false;
    bool wantDetach = false;
    bool wantAttach = false;
    bool stopRequested = false;
    QString error;

    std::thread thread;
    std::atomic<bool> running {false};
    int wake[2] = {-1, -1};
    int listenFd = -1;
    std::vector<Connection> connections;
    int nextConnectionId = 1;
    int tempCounter = 0;
    bool reattachPending = false;
    std::chrono::steady_clock::time_point reattachAt;

    QString path() const { return simDir + QStringLiteral("/usb/") + QChar(letter); }

    bool isZy66() const { return options.chipType == QLatin1String("zy66"); }

    // kz_sim_usb_wire.cpp: the volume socket, requests, bus time, serving thread.
    void poke() const;
    bool attach();
    void detach();
    uint64_t busDelayUs(uint64_t bytes) const;
    bool serve(Connection &c, bool *resetAfter, bool *detachNow);
    void run();

    // kz_sim_usb_rom.cpp: the boot ROM's RAM and its check of the loader.
    void ramWrite(uint32_t address, const uint8_t *data, uint32_t length);
    void ramRead(uint32_t address, uint8_t *out, uint32_t length);
    bool loaderAcceptable(uint32_t address) const;

    // kz_sim_usb_commands.cpp: the command blocks of the boot ROM and the loader.
    Reply process(const uint8_t *cdb, uint8_t direction, uint32_t hostLength,
                  const QByteArray &dataOut);
    bool takeFailure(CommandFaults &f, Reply &r);
    Outcome romCommand(Command &c, Reply &r);
    Outcome loaderCommand(uint16_t id, Command &c, Reply &r);
    Outcome deviceInfoCommand(Command &c, Reply &r);
    Outcome chunkSizeCommand(Command &c, Reply &r);
    Outcome flashCrcCommand(Command &c, Reply &r);
    Outcome eraseCommand(Command &c, Reply &r);
    Outcome flashWriteCommand(Command &c, Reply &r);
    Outcome flashReadCommand(Command &c, Reply &r);
    Outcome flashDataDoneCommand(Command &c, Reply &r);
    Outcome keyReadCommand(Command &c, Reply &r);
    Outcome keyWriteCommand(Command &c, Reply &r);
    Outcome resetCommand(Command &c, Reply &r);

    // kz_sim_usb_flash.cpp: the flash model (NOR erase, reads past the end).
    uint32_t blockSize() const;
    uint32_t derivedFlashSize() const;
    void eraseRange(uint32_t address, uint32_t size);
    QByteArray flashRange(uint32_t address, uint32_t length) const;
};

#endif // KZ_SIM_USB_CHIP_P_H
