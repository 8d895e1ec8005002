#include "fake_chip.h"

#include <QFile>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Loops because recv may return fewer bytes than asked; returns false on end of stream (0) or
// error, which ends the session in serve().
bool readAll(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    size_t n = size_t(data.size());
    while (n > 0) {
        // MSG_NOSIGNAL makes a vanished peer give an error instead of SIGPIPE; on any failure the
        // rest of the reply is silently dropped.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        p += r;
        n -= size_t(r);
    }
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}
} // namespace

int makeListeningSocket(const QString &dir, const QString &socketPath)
{
    // The counter keeps temporary names distinct between calls in one process, so chips started at
    // once do not collide.
    static std::atomic<int> counter {0};
    const QByteArray tmp
        = QFile::encodeName(dir + QStringLiteral("/.bind%1").arg(counter.fetch_add(1)));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The check uses >= so the zero-initialised address keeps a terminating NUL after the copied
    // path.
    if (fd < 0 || size_t(tmp.size()) >= sizeof(addr.sun_path))
        return -1;
    std::memcpy(addr.sun_path, tmp.constData(), size_t(tmp.size()));
    ::unlink(tmp.constData());
    // bind and listen happen under the temporary name, and rename then moves the socket into
    // place, so a client never finds the path before it is listening.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0
        || ::rename(tmp.constData(), QFile::encodeName(socketPath).constData()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool FakeChip::start(const QString &dir, const QString &socketPath)
{
    m_listen = makeListeningSocket(dir, socketPath);
    if (m_listen < 0)
        return false;
    m_path = socketPath;
    m_acceptThread = std::thread([this] {
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_stopping is read under the mutex, so a connection accepted while stop() runs is
            // closed instead of getting a thread that would never be joined.
            if (m_stopping) {
                ::close(fd);
                return;
            }
            ++m_opened;
            m_fds.push_back(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    });
    return true;
}

void FakeChip::stop()
{
    if (m_listen < 0)
        return;
    // The path is unlinked first so no new client finds it; shutting down the listening socket
    // makes the blocked accept fail, which ends the accept thread.
    m_stopping = true;
    ::unlink(QFile::encodeName(m_path).constData());
    ::shutdown(m_listen, SHUT_RDWR);
    m_acceptThread.join();
    ::close(m_listen);
    m_listen = -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shutting down each connection makes its blocked recv return, so every serve thread leaves
    // its loop and can be joined.
    for (int fd : m_fds)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread &t : m_threads)
        t.join();
    for (int fd : m_fds)
        ::close(fd);
    m_threads.clear();
    m_fds.clear();
}

QList<QByteArray> FakeChip::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeChip::serve(int fd)
{
    char op = 0;
    while (readAll(fd, &op, 1)) {
        // Identify reply: little-endian 32-bit status, then only when it is 0 the bus byte, the
        // vendor and the product, each text after a one-byte length.
        if (op == 1) {
            const int status = identifyStatus;
            QByteArray out = le32(quint32(status));
            if (status == 0)
                out += char(bus) + (char(vendor.size()) + vendor) + char(product.size()) + product;
            writeAll(fd, out);
            continue;
        }
        if (op != 2)
            break;
        // Header layout: byte 16 is the direction (0 means data out) and bytes 17–20 are the
        // little-endian length; the record keeps the op byte in front.
        char head[25];
        if (!readAll(fd, head, sizeof(head)))
            break;
        const bool dataOutDir = head[16] == 0;
        const quint32 length = qFromLittleEndian<quint32>(head + 17);
        QByteArray request = QByteArray(1, op) + QByteArray(head, sizeof(head));
        if (dataOutDir && length) {
            QByteArray data(int(length), '\0');
            if (!readAll(fd, data.data(), length))
                break;
            request += data;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(request);
        }
        const int mode = reply;
        // Hang records the request but never answers; the loop goes back to waiting for the next
        // op.
        if (mode == Hang)
            continue;
        if (mode == CloseBeforeReply)
            break;
        const int status = transferStatus;
        QByteArray payload;
        // For data out the reported count is the request length unless reportedOut is set; for
        // example, with the default 0xFFFFFFFF and a length of 512, the reply says 512.
        quint32 transferred = dataOutDir ? (reportedOut == 0xFFFFFFFF ? length : reportedOut) : 0;
        if (!dataOutDir && status == 0) {
            payload = dataIn.left(int(length));
            transferred = quint32(payload.size());
        }
        QByteArray out = le32(quint32(status)) + le32(transferred) + payload;
        // Without payload the reply is 8 bytes, so 5 are sent: the full status and one byte of the
        // count, then the connection closes.
        if (mode == CloseMidReply)
            out.truncate(out.size() / 2 + 1);
        writeAll(fd, out);
        if (mode == CloseMidReply)
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ++m_closed;
}
