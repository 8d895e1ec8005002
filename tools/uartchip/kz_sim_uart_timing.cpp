// Simulated UART chip, timing: when the host's bytes arrive and the chip takes
// them up, flash work that keeps it busy, the held data frame of a read.
#include "kz_sim_uart_chip_p.h"

#include <algorithm>

#include <poll.h>

using kz_sim_uart::kIdlePollMs;

namespace {

constexpr int kHeldUnreadMs = 1000; // a held output goes out anyway once left unread this long
constexpr int kHeldPollMs = 1; // how often a held output looks whether the host has read

} // namespace

// Wire time of one byte (10 bits) at baud; 0 when not modelled.
int64_t kz_sim_uart_chip::Impl::byteNs(uint32_t baud) const
{
    if (!options.timing.enabled || !options.timing.wireTime || baud == 0)
        return 0;
    return int64_t(10) * 1000000000 / baud;
}

void kz_sim_uart_chip::Impl::addBusy(int64_t us)
{
    if (options.timing.enabled) {
        busyUs += us;
        counters.modelledUs += uint64_t(us);
    }
}

// Host bytes just read: on the wire after the bytes before them, at the
// rate they were sent at (the chip's own when either sample shows it).
void kz_sim_uart_chip::Impl::receive(const QByteArray &bytes, uint32_t baudBefore,
                                     uint32_t baudAfter, Clock::time_point now)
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
void kz_sim_uart_chip::Impl::endStep()
{
    if (busyUs > 0) {
        chipFree = std::max(clock, outputFree) + std::chrono::microseconds(busyUs);
        busyUs = 0;
    }
    chipFree = std::max(chipFree, outputFree);
}

// Hands the host bytes that have arrived by now to the chip, each piece
// at the time its last byte arrived.
void kz_sim_uart_chip::Impl::deliver(Clock::time_point now)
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
            clock = std::max(in.start + std::chrono::nanoseconds(in.byteNs * arrived), chipFree);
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
void kz_sim_uart_chip::Impl::step(Clock::time_point now)
{
    deliver(now);
    if (now < chipFree || held.active)
        return;
    clock = now;
    onTick(now);
    endStep();
}

// Time until the next thing to do, at most the idle sampling period.
int64_t kz_sim_uart_chip::Impl::nextEventNs(Clock::time_point now) const
{
    Clock::time_point next = now + std::chrono::milliseconds(kIdlePollMs);
    if (!outputs.empty())
        next = std::min(next, outputs.front().due);
    if (!incoming.empty()) {
        const Incoming &in = incoming.front();
        next = std::min(
            next,
            std::max(chipFree, in.start + std::chrono::nanoseconds(in.byteNs * in.bytes.size())));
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
void kz_sim_uart_chip::Impl::releaseHeld(Clock::time_point now)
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
