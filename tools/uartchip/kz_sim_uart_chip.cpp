// Simulated UART chip, the class: set-up, start and stop, accessors; the chip
// itself is Impl (kz_sim_uart_chip_p.h) in the files of its sections.
#include "kz_sim_uart_chip.h"

#include "kz_sim_uart_baud.h"
#include "kz_sim_uart_chip_p.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using kz_sim_uart::Clock;

// Looks the code up with find rather than operator[], so a code never answered or executed gives 0
// and the map gains no entry, which also keeps the method const.
uint64_t kz_sim_uart_chip::Counters::commandCount(uint8_t code) const
{
    auto it = commands.find(code);
    return it == commands.end() ? 0 : it->second;
}

// Delegates with default Options: a ko48 in its boot ROM, timing model off.
kz_sim_uart_chip::kz_sim_uart_chip(const QString &simDir, const QString &name)
    : kz_sim_uart_chip(simDir, name, Options())
{
}

kz_sim_uart_chip::kz_sim_uart_chip(const QString &simDir, const QString &name,
                                   const Options &options)
    : d(new Impl)
{
    // No serving thread exists before start(), so these fields are set without taking the mutex.
    d->simDir = simDir;
    d->name = name;
    d->options = options;
    d->chipKey = options.chipKey;
    d->resizeFlash();
    // For simDir "/s" and name "ttySIM0" this gives "/s/tty/ttySIM0", the path portPath() hands to
    // the tool.
    d->linkPath = QDir(simDir).filePath(QStringLiteral("tty/") + name);
}

kz_sim_uart_chip::~kz_sim_uart_chip()
{
    // Joins the serving thread here, in the destructor body, before the unique_ptr frees the Impl
    // that the thread reads.
    stop();
}

bool kz_sim_uart_chip::start()
{
    // A second start() while serving does nothing and leaves errorText() as it was.
    if (d->running)
        return true;
    // Closes only the descriptors already opened and sets both back to -1, so a later stop() or
    // start() never closes them twice; it returns false so each failure can end with return
    // fail(...).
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
    // The slave side cannot be opened before the master is granted and unlocked.
    if (::grantpt(d->masterFd) != 0 || ::unlockpt(d->masterFd) != 0)
        return fail(
            QStringLiteral("grantpt/unlockpt: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    // ptsname_r returns non-zero when the slave's name does not fit these 128 bytes.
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
        // The reset takes the mutex because accessors on other threads may read these fields.
        // Queued input and output, a held frame and the detach request are dropped and every time
        // mark starts at the same now; flash, chip key and counters are not reset, so they carry
        // over a detach and restart.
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
        // Records the host's rate as it stands when serving begins.
        d->lastHostBaud = kz_sim_uart_baud::hostBaud(d->masterFd);
    }
    // stop() sets stopRequested and never clears it, so it is cleared here before the thread
    // starts, or a restarted thread would see the old request.
    d->stopRequested = false;
    d->running = true;
    d->thread = std::thread([this] { d->serve(); });

    // Appear only once served: link under a temporary name, then rename.
    QDir().mkpath(QDir(d->simDir).filePath(QStringLiteral("tty")));
    const QString temp = QDir(d->simDir).filePath(QStringLiteral(".%1.tmp").arg(d->name));
    // A leftover temporary link would make symlink fail, so it is removed first; rename then
    // replaces any stale link at linkPath in one step, and the port path never names a
    // pseudo-terminal that is not yet served.
    QFile::remove(temp);
    if (::symlink(slaveName, QFile::encodeName(temp).constData()) != 0
        || ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(d->linkPath).constData())
            != 0) {
        // The message is built before QFile::remove and stop() run, since either may change errno.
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
    // The link goes first so no new opener finds it while the pseudo-terminal is being closed.
    QFile::remove(d->linkPath);
    d->stopRequested = true;
    // The descriptors are closed only after the join, so the serving thread never uses a closed
    // one; after a detach the master is already -1 and is skipped.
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
    // Checking and using masterFd under the same lock keeps the ioctl off a master that a detach
    // is closing; off the line this returns 0.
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
    // Copies the whole flash on each call, 1 MiB for the default flash id.
    return QByteArray(reinterpret_cast<const char *>(d->flash.data()), int(d->flash.size()));
}

void kz_sim_uart_chip::setFlash(uint32_t address, const QByteArray &data)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // A start past the end writes nothing; a write running past the end is cut short, e.g. 4 bytes
    // at 0xFFFFE of a 0x100000-byte flash copies 2.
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
    // Entries are appended, so several faults of one code can be pending together.
    d->faults.push_back({code, fault, times});
}

void kz_sim_uart_chip::clearFaults()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults.clear();
    // Zeroing the countdown cancels a pending detachAt; detachCode stays but is inert.
    d->detachCountdown = 0;
}

void kz_sim_uart_chip::detachAt(uint8_t code, int n)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->detachCode = code;
    // A negative n is stored as 0, the same value clearFaults() uses to cancel.
    d->detachCountdown = std::max(0, n);
}

bool kz_sim_uart_chip::isAttached() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->running && d->masterFd >= 0;
}

// Expects the caller to hold the mutex, as waitSettled() does.
bool kz_sim_uart_chip::Impl::settled() const
{
    if (!running || masterFd < 0)
        return true;
    // A command still being worked on, bytes queued to go out or a loader start pending all mean
    // the chip still has something to say.
    if (inTurn || !outputs.empty() || state == State::StartingLoader)
        return false;
    // Polling also hands over what the pseudo-terminal still buffers.
    pollfd master {masterFd, POLLIN, 0};
    // A zero-timeout poll: readable data on the master means the host wrote bytes the chip has not
    // yet taken.
    if (::poll(&master, 1, 0) > 0 && (master.revents & POLLIN))
        return false;
    if (held.active) {
        // Settled while the host has yet to read what came before the frame.
        pollfd slave {slaveFd, POLLIN, 0};
        // With a data frame held back, settled means the host has yet to read the acknowledgement,
        // so the wait is on the host; once the host has read it and the frame still waits, the
        // chip is not settled.
        return ::poll(&slave, 1, 0) > 0 && (slave.revents & POLLIN);
    }
    return incoming.empty();
}

bool kz_sim_uart_chip::waitSettled(int timeoutMs) const
{
    // A timeout of 0 or less still checks once before giving up.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            // The lock is released before the 1 ms sleep so the serving thread can make progress
            // meanwhile.
            if (d->settled())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    // A negative count is stored as 0.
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
    // Returned by value, a snapshot that later traffic does not change.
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
    // Filters a copy of the log; the log itself keeps every kind.
    for (const LogEntry &e : d->log)
        if (e.kind == LogEntry::Command)
            out.push_back(e);
    return out;
}

void kz_sim_uart_chip::clearLog()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // Clears entries only; counters need resetCounters().
    d->log.clear();
}

void kz_sim_uart_chip::resetCounters()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->counters = Counters();
}
