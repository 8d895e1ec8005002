// Simulated USB chip, the class: set-up, start and stop, plugging, accessors
// and fault injection; the chip itself is Impl (kz_sim_usb_chip_p.h) in the
// files of its sections.
#include "kz_sim_usb_chip.h"

#include "kz_sim_usb_chip_p.h"

#include <QChar>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

using kz_sim_usb::kRamPage;
using kz_sim_usb::kSectorSize;

// Commands are counted under the key (opcode << 8) | sub, so FB.04 is looked up as 0xFB04; a
// command never seen counts 0.
uint64_t kz_sim_usb_chip::Counters::commandCount(uint8_t opcode, uint8_t sub) const
{
    const auto it = commands.find(uint16_t((opcode << 8) | sub));
    return it == commands.end() ? 0 : it->second;
}

// Any address inside a sector finds that sector's count: 0x1234 is masked down to 0x1000 before
// the lookup.
uint32_t kz_sim_usb_chip::Counters::erasesOf(uint32_t sectorAddress) const
{
    const auto it = sectorErases.find(sectorAddress & ~(kSectorSize - 1));
    return it == sectorErases.end() ? 0 : it->second;
}

// Delegates with default Options, i.e. a ko48 that attaches in its boot ROM.
kz_sim_usb_chip::kz_sim_usb_chip(const QString &simDir, char letter)
    : kz_sim_usb_chip(simDir, letter, Options())
{
}

// Only records the set-up; nothing is attached or served until start().
kz_sim_usb_chip::kz_sim_usb_chip(const QString &simDir, char letter, const Options &options)
    : d(new Impl)
{
    d->simDir = simDir;
    // The letter is upper-cased here, so 'e' serves as 'E'; start() checks the range only after
    // this.
    d->letter = char(QChar(letter).toUpper().toLatin1());
    d->options = options;
    d->loader = options.startInLoader;
    d->key = options.chipKey;
    // Flash starts erased (all 0xFF) at the size derived from the options, as NOR flash reads
    // after an erase.
    d->flash.assign(d->derivedFlashSize(), 0xFF);
}

kz_sim_usb_chip::~kz_sim_usb_chip()
{
    stop();
}

// A second start() on a running chip succeeds without doing anything.
bool kz_sim_usb_chip::start()
{
    if (d->running)
        return true;
    if (d->letter < 'A' || d->letter > 'Z') {
        d->error = QStringLiteral("drive letter must be A..Z");
        return false;
    }
    // The wake pipe must exist before attach() and the thread, since poke() from stop, plug and
    // unplug reaches the serving thread through it.
    if (::pipe2(d->wake, O_CLOEXEC) != 0) {
        d->error = QStringLiteral("pipe failed");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->stopRequested = false;
        // Each start begins in the configured state, so a chip that had entered the loader before
        // a stop comes back in its boot ROM unless startInLoader is set.
        d->loader = d->options.startInLoader;
    }
    // On a failed attach the pipe is closed again and running stays false, so a later start() can
    // retry cleanly; the error text is left as attach() set it.
    if (!d->attach()) {
        ::close(d->wake[0]);
        ::close(d->wake[1]);
        d->wake[0] = d->wake[1] = -1;
        return false;
    }
    d->running = true;
    // The thread reaches the state through d, which lives until the destructor, and that calls
    // stop() and joins first.
    d->thread = std::thread([this] { d->run(); });
    return true;
}

// The stop flag is set under the mutex and then poked, so the serving thread wakes from its wait,
// sees it and returns before join().
void kz_sim_usb_chip::stop()
{
    if (!d->running)
        return;
    {
        std::lock_guard<std::mutex> lock(d->m);
        d->stopRequested = true;
    }
    d->poke();
    d->thread.join();
    ::close(d->wake[0]);
    ::close(d->wake[1]);
    d->wake[0] = d->wake[1] = -1;
    d->running = false;
}

bool kz_sim_usb_chip::isRunning() const
{
    return d->running;
}

QString kz_sim_usb_chip::errorText() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->error;
}

QString kz_sim_usb_chip::socketPath() const
{
    return d->path();
}

// Only asks the serving thread to detach, then waits at most 5 seconds for attached to drop; on
// time-out it returns without an error.
void kz_sim_usb_chip::unplug()
{
    if (!d->running)
        return;
    std::unique_lock<std::mutex> lock(d->m);
    d->wantDetach = true;
    d->poke();
    d->cv.wait_for(lock, std::chrono::seconds(5), [this] { return !d->attached; });
}

// Mirror of unplug(): asks for an attach and waits up to 5 seconds for attached to become true.
void kz_sim_usb_chip::plug()
{
    if (!d->running)
        return;
    std::unique_lock<std::mutex> lock(d->m);
    d->wantAttach = true;
    d->poke();
    d->cv.wait_for(lock, std::chrono::seconds(5), [this] { return d->attached; });
}

bool kz_sim_usb_chip::isAttached() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->attached;
}

// Returns at once with true when already attached; otherwise true as soon as a notify finds
// attached set, false once timeoutMs runs out.
bool kz_sim_usb_chip::waitAttached(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->m);
    return d->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return d->attached; });
}

bool kz_sim_usb_chip::loaderRunning() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->loader;
}

QByteArray kz_sim_usb_chip::flash() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return QByteArray(reinterpret_cast<const char *>(d->flash.data()), int(d->flash.size()));
}

// Bytes that would land past the end of the flash are dropped silently; an address beyond the end
// writes nothing.
void kz_sim_usb_chip::setFlash(uint32_t address, const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(d->m);
    for (int i = 0; i < data.size() && uint64_t(address) + uint32_t(i) < d->flash.size(); ++i)
        d->flash[address + uint32_t(i)] = uint8_t(data[i]);
}

void kz_sim_usb_chip::fillFlash(uint8_t value)
{
    std::lock_guard<std::mutex> lock(d->m);
    std::fill(d->flash.begin(), d->flash.end(), value);
}

uint32_t kz_sim_usb_chip::flashSize() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return uint32_t(d->flash.size());
}

// RAM is kept in 4096-byte pages created on first write; bytes of a page never written read as 0,
// and a range may span several pages.
QByteArray kz_sim_usb_chip::ram(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(d->m);
    QByteArray out(int(length), 0);
    for (uint32_t i = 0; i < length; ++i) {
        auto it = d->ram.find((address + i) / kRamPage);
        if (it != d->ram.end())
            out[int(i)] = char(it->second.data[(address + i) % kRamPage]);
    }
    return out;
}

uint16_t kz_sim_usb_chip::chipKey() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->key;
}

// Takes effect from the next FB.04, since flashWriteCommand reads the option on each command.
void kz_sim_usb_chip::setCrcHighByteFirst(bool highFirst)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->options.crcHighByteFirst = highFirst;
}

void kz_sim_usb_chip::setTiming(const Timing &timing)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->options.timing = timing;
}

// Setting a count replaces any earlier count for the same command; status defaults to 31 through
// the header's default argument.
void kz_sim_usb_chip::failCommand(uint8_t opcode, uint8_t sub, int times, int32_t status)
{
    std::lock_guard<std::mutex> lock(d->m);
    auto &f = d->faults[uint16_t((opcode << 8) | sub)];
    f.fail = times;
    f.failStatus = status;
}

void kz_sim_usb_chip::hangCommand(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].hang = times;
}

void kz_sim_usb_chip::timeOutCommand(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].timeout = times;
}

void kz_sim_usb_chip::wrongEcho(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].wrongEcho = times;
}

void kz_sim_usb_chip::deliverNothing(uint8_t opcode, uint8_t sub, int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults[uint16_t((opcode << 8) | sub)].noData = times;
}

void kz_sim_usb_chip::setNotReady(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->notReady = times;
}

void kz_sim_usb_chip::keepSectorDirty(uint32_t address)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->dirtySectors.push_back(address & ~(kSectorSize - 1));
}

void kz_sim_usb_chip::dropWrites(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->dropWrites = times;
}

void kz_sim_usb_chip::corruptRamRead(int times)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->corruptRam = times;
}

// n is clamped at 0, and a countdown of 0 disables the fault, so detachAt(op, sub, 0) cancels an
// earlier one.
void kz_sim_usb_chip::detachAt(uint8_t opcode, uint8_t sub, int n)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->detachCommand = uint16_t((opcode << 8) | sub);
    d->detachCountdown = std::max(0, n);
}

// detachCommand keeps its value, but with the countdown at 0 process() never checks it.
void kz_sim_usb_chip::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults.clear();
    d->detachCountdown = 0;
    d->notReady = d->dropWrites = d->corruptRam = 0;
    d->dirtySectors.clear();
}

kz_sim_usb_chip::Counters kz_sim_usb_chip::counters() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->counters;
}

std::vector<kz_sim_usb_chip::LogEntry> kz_sim_usb_chip::log() const
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->log;
}

void kz_sim_usb_chip::clearLog()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->log.clear();
}

// Counters are zeroed as a whole, including the per-command and per-sector maps.
void kz_sim_usb_chip::resetCounters()
{
    std::lock_guard<std::mutex> lock(d->m);
    d->counters = Counters();
}
