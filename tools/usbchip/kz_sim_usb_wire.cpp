// Simulated USB chip, the wire: the volume socket (bound under a temporary
// name, then renamed into place), the identify and transfer requests and
// their replies, the bus time of the timing model, the serving thread.
#include "kz_sim_usb_chip_p.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using kz_sim_usb::kStatusNotReady;

namespace {

// Loops until exactly length bytes arrive, retrying on EINTR; EOF or any other error returns false
// with a partial fill.
bool readExact(int fd, void *buffer, size_t length)
{
    auto *p = static_cast<uint8_t *>(buffer);
    while (length) {
        const ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// Mirror of readExact; MSG_NOSIGNAL makes a peer that has gone report an error instead of raising
// SIGPIPE.
bool writeExact(int fd, const void *buffer, size_t length)
{
    auto *p = static_cast<const uint8_t *>(buffer);
    while (length) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

void appendLe32(QByteArray &out, uint32_t v)
{
    uint8_t b[4];
    qToLittleEndian<quint32>(v, b);
    out.append(reinterpret_cast<const char *>(b), 4);
}

} // namespace

// Writes one byte to the wake pipe so the poll in run returns; run drains it and rereads the
// request flags.
void kz_sim_usb_chip::Impl::poke() const
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
}

bool kz_sim_usb_chip::Impl::attach()
{
    // Binds under a per-process, per-call temporary name and renames it onto path() only after
    // listen succeeds, so a client never finds the final name without a listening socket behind
    // it.
    QDir().mkpath(simDir + QStringLiteral("/usb"));
    const QString temp = QStringLiteral("%1/.usb%2-%3-%4.sock")
                             .arg(simDir)
                             .arg(QChar(letter))
                             .arg(::getpid())
                             .arg(++tempCounter);
    const QByteArray tempPath = QFile::encodeName(temp);
    const QByteArray finalPath = QFile::encodeName(path());
    sockaddr_un addr {};
    // Uses >= because sun_path needs room for the terminating zero that the zeroed addr supplies
    // after memcpy.
    if (size_t(tempPath.size()) >= sizeof(addr.sun_path)
        || size_t(finalPath.size()) >= sizeof(addr.sun_path)) {
        std::lock_guard<std::mutex> lock(m);
        error = QStringLiteral("socket path too long: %1").arg(path());
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::lock_guard<std::mutex> lock(m);
        error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, tempPath.constData(), size_t(tempPath.size()));
    ::unlink(tempPath.constData());
    // Any failure closes the socket and removes the temporary name; errno is captured first
    // because close and unlink may change it.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0
        || ::rename(tempPath.constData(), finalPath.constData()) != 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        ::unlink(tempPath.constData());
        std::lock_guard<std::mutex> lock(m);
        error = QStringLiteral("cannot serve %1: %2").arg(path(), why);
        return false;
    }
    listenFd = fd;
    std::lock_guard<std::mutex> lock(m);
    // The vendor string is capped at 8 bytes and the product at 16, with defaults that depend on
    // whether the loader is running.
    identVendor = options.vendorText.isEmpty() ? options.chipType.toLatin1().left(8)
                                               : options.vendorText.left(8);
    identProduct = !options.productText.isEmpty() ? options.productText.left(16)
                                                  : QByteArray(loader ? "loader1.00" : "uboot1.00");
    attached = true;
    ++counters.attachments;
    // Wakes threads waiting on cv for the attached state.
    cv.notify_all();
    return true;
}

// Goes off the bus: the socket and every connection close; RAM is lost.
void kz_sim_usb_chip::Impl::detach()
{
    // Removes the final socket name before closing, so new clients fail to connect rather than
    // reaching a dead path.
    if (listenFd >= 0) {
        ::unlink(QFile::encodeName(path()).constData());
        ::close(listenFd);
        listenFd = -1;
    }
    for (const Connection &c : connections)
        ::close(c.fd);
    connections.clear();
    std::lock_guard<std::mutex> lock(m);
    attached = false;
    loader = false;
    // Clearing RAM also drops the written and read-back marks that loaderAcceptable relies on.
    ram.clear();
    cv.notify_all();
}

// Fixed latency plus transfer time: with 100 us latency at 1,000,000 bytes per second, 4096 bytes
// take 100 + 4096 = 4196 us; a rate of zero leaves only the latency.
uint64_t kz_sim_usb_chip::Impl::busDelayUs(uint64_t bytes) const
{
    const Timing &t = options.timing;
    uint64_t us = t.commandLatencyUs;
    if (t.busBytesPerSecond)
        us += bytes * 1000000ull / t.busBytesPerSecond;
    return us;
}

// Serves one request; false when the connection is to be closed.
// *resetAfter: a reset was answered; *detachNow: the chip leaves the bus
// without an answer.
bool kz_sim_usb_chip::Impl::serve(Connection &c, bool *resetAfter, bool *detachNow)
{
    uint8_t op = 0;
    if (!readExact(c.fd, &op, 1))
        return false;
    // Identify: the reply is a 32-bit status, then, only on success, the bus type and the
    // length-prefixed vendor and product strings; each pending notReady turns one identify into a
    // not-ready answer.
    if (op == 1) {
        QByteArray out;
        int32_t status = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            ++counters.identifies;
            if (notReady > 0) {
                --notReady;
                status = kStatusNotReady;
            }
            LogEntry e;
            e.connection = c.id;
            e.operation = 1;
            e.status = status;
            if (options.keepLog)
                log.push_back(e);
            appendLe32(out, uint32_t(status));
            if (status == 0) {
                out.append(char(options.busType));
                out.append(char(identVendor.size()));
                out.append(identVendor);
                out.append(char(identProduct.size()));
                out.append(identProduct);
            }
        }
        return writeExact(c.fd, out.constData(), size_t(out.size()));
    }
    if (op != 2)
        return false;
    // Transfer header: 16-byte command block, direction byte, 32-bit length, then a 32-bit
    // time-out at offset 21.
    uint8_t head[16 + 1 + 4 + 4];
    if (!readExact(c.fd, head, sizeof(head)))
        return false;
    const uint8_t *cdb = head;
    const uint8_t direction = head[16];
    const uint32_t length = qFromLittleEndian<quint32>(head + 17);
    // A length above 16 MiB closes the connection instead of allocating for it.
    if (length > 16u * 1024 * 1024)
        return false;
    QByteArray dataOut;
    // Direction 0 carries host data that follows the header; other directions send nothing more.
    if (direction == 0 && length) {
        dataOut.resize(int(length));
        if (!readExact(c.fd, dataOut.data(), length))
            return false;
    }
    Reply r;
    bool timed = false;
    {
        std::lock_guard<std::mutex> lock(m);
        r = process(cdb, direction, length, dataOut);
        // A failed command returns no data, and a read never returns more than the host asked for.
        if (r.status != 0)
            r.data.clear();
        if (direction == 1 && r.data.size() > int(length))
            r.data.truncate(int(length));
        // Faults are keyed by the first two command bytes; each noData count blanks one successful
        // read.
        auto fit = faults.find(uint16_t((cdb[0] << 8) | cdb[1]));
        if (direction == 1 && r.status == 0 && fit != faults.end() && fit->second.noData > 0) {
            --fit->second.noData;
            r.data.clear();
        }
        counters.bytesFromChip += uint64_t(r.data.size());
        LogEntry e;
        e.connection = c.id;
        e.operation = 2;
        memcpy(e.cdb.data(), cdb, 16);
        e.direction = direction;
        e.length = length;
        e.status = r.status;
        if (options.keepLog)
            log.push_back(e);
        // The log entry is kept, but no reply is written; run detaches after the loop.
        if (r.detachNow) {
            *detachNow = true;
            return true;
        }
        timed = options.timing.enabled;
        if (timed) {
            // Bus time covers bytes in both directions and is added to any delay the command
            // itself asked for.
            r.delayUs += busDelayUs(uint64_t(dataOut.size()) + uint64_t(r.data.size()));
            counters.modelledUs += r.delayUs;
        }
    }
    if (r.hang) // the host gives up on the command after its time-out
        r.delayUs = uint64_t(qFromLittleEndian<quint32>(head + 21)) * 1000000u;
    if ((timed || r.hang) && r.delayUs)
        std::this_thread::sleep_for(std::chrono::microseconds(r.delayUs));
    QByteArray out;
    appendLe32(out, uint32_t(r.status));
    // The count is the bytes read for direction 1 and the bytes received otherwise, which is 0 for
    // any direction that sent none.
    appendLe32(out, r.status == 0 ? uint32_t(direction == 1 ? r.data.size() : dataOut.size()) : 0u);
    if (r.status == 0 && direction == 1)
        out.append(r.data);
    *resetAfter = r.resetAfter;
    return writeExact(c.fd, out.constData(), size_t(out.size()));
}

void kz_sim_usb_chip::Impl::run()
{
    for (;;) {
        bool doDetach = false;
        bool doAttach = false;
        {
            std::lock_guard<std::mutex> lock(m);
            // Flags are read and cleared under the lock, so each detach or attach request is acted
            // on once.
            if (stopRequested)
                break;
            doDetach = wantDetach;
            doAttach = wantAttach;
            wantDetach = wantAttach = false;
        }
        // Detach runs before attach, so setting both flags cycles the socket in one pass.
        if (doDetach) {
            reattachPending = false;
            detach();
        }
        if (doAttach && listenFd < 0) {
            reattachPending = false;
            attach();
        }
        if (reattachPending && std::chrono::steady_clock::now() >= reattachAt) {
            reattachPending = false;
            attach();
        }

        // The order here, wake pipe, then the listener if present, then the connections, is what
        // the index walk after poll relies on.
        std::vector<pollfd> fds;
        fds.push_back({wake[0], POLLIN, 0});
        if (listenFd >= 0)
            fds.push_back({listenFd, POLLIN, 0});
        for (const Connection &c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        int timeoutMs = -1;
        if (reattachPending) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                reattachAt - std::chrono::steady_clock::now());
            // One extra millisecond keeps poll from returning just before reattachAt is due; with
            // nothing pending, -1 waits until woken.
            timeoutMs = int(std::max<int64_t>(0, left.count()) + 1);
        }
        const int n = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
        // A real poll error leaves the loop and ends with the detach below.
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        size_t i = 0;
        if (fds[i++].revents) {
            char buf[64];
            [[maybe_unused]] ssize_t got = ::read(wake[0], buf, sizeof(buf));
        }
        if (listenFd >= 0 && fds[i++].revents & POLLIN) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // The new connection is appended after the fds snapshot, so it is first polled on
                // the next pass and does not disturb the k - first mapping.
                connections.push_back({fd, nextConnectionId++});
                std::lock_guard<std::mutex> lock(m);
                ++counters.connections;
            }
        }
        bool reset = false;
        bool pulled = false;
        const size_t first = i;
        std::vector<int> closed;
        // Serving stops at the first reset or pull, because detach closes every connection anyway.
        for (size_t k = first; k < fds.size() && !reset && !pulled; ++k) {
            if (!fds[k].revents)
                continue;
            Connection &c = connections[k - first];
            bool resetAfter = false;
            if (!serve(c, &resetAfter, &pulled))
                closed.push_back(c.fd);
            reset = resetAfter;
        }
        // Closed descriptors are removed only after the loop, so the indices used while serving
        // stay valid.
        for (int fd : closed) {
            ::close(fd);
            for (size_t k = 0; k < connections.size(); ++k)
                if (connections[k].fd == fd) {
                    connections.erase(connections.begin() + long(k));
                    break;
                }
        }
        // Pulled off the bus: detach with no reattach scheduled.
        if (pulled) {
            reattachPending = false;
            detach();
            continue;
        }
        // After an answered reset, detach and come back after reattachDelayMs, which is read under
        // the lock.
        if (reset) {
            detach();
            int delay = 0;
            {
                std::lock_guard<std::mutex> lock(m);
                delay = options.reattachDelayMs;
            }
            reattachPending = true;
            reattachAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        }
    }
    detach();
}
