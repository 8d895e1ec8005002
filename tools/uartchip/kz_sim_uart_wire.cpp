// Simulated UART chip, the line: the chip's bytes leave at the wire's pace (and
// garbled at another rate than the host's); the serving thread reads the
// master side and samples the host's rate.
#include "kz_sim_uart_chip_p.h"

#include "kz_sim_uart_baud.h"

#include <QFile>

#include <algorithm>

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using kz_sim_uart::kIdlePollMs;
using kz_sim_uart::kSync;

namespace {

constexpr int64_t kOutputPieceNs = 10000000; // the chip's bytes leave in pieces of this wire time

} // namespace

QByteArray kz_sim_uart_chip::Impl::strayPrefix()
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
void kz_sim_uart_chip::Impl::send(const QByteArray &bytes, int64_t extraDelayUs)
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

void kz_sim_uart_chip::Impl::sendAnswer(const QByteArray &answer, int64_t extraDelayUs)
{
    send(strayPrefix() + answer, extraDelayUs);
}

QByteArray kz_sim_uart_chip::Impl::garble(const QByteArray &bytes)
{
    QByteArray out(bytes.size(), '\0');
    for (int i = 0; i < out.size(); ++i) {
        garbleState = garbleState * 1103515245u + 12345u;
        out[i] = char(garbleState >> 16);
    }
    return out;
}

void kz_sim_uart_chip::Impl::writeAll(const QByteArray &bytes)
{
    int done = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (done < bytes.size() && !stopRequested) {
        const ssize_t n = ::write(masterFd, bytes.constData() + done, size_t(bytes.size() - done));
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

// The detach fault: the link goes, then the master side closes.
void kz_sim_uart_chip::Impl::leaveLine()
{
    QFile::remove(linkPath);
    std::lock_guard<std::mutex> lock(mutex);
    ::close(slaveFd);
    ::close(masterFd);
    slaveFd = masterFd = -1;
}

void kz_sim_uart_chip::Impl::serve()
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
        inTurn = true; // before the read: the bytes are on one side or the other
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
        inTurn = false;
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
