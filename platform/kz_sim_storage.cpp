/*
 * A volume handle that talks to a simulated device over a stream Unix socket. Each request is one
 * opcode byte with its fields. An identify reply is a 4-byte little-endian status and then the bus
 * byte and the length-prefixed vendor and product texts. A transfer sends a 26-byte header and any
 * outgoing data, then reads an 8-byte status and count and any incoming data. A transport failure
 * or a short reply sets m_broken, and every later request fails. The lock is a flock on a file in
 * a "lock" directory beside the socket's directory.
 */
#include "kz_sim_storage.h"

#include "kz_linux_storage.h"
#include "kz_storage.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <chrono>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr quint8 OP_IDENTIFY = 1;
constexpr quint8 OP_TRANSFER = 2;

qint64 nowMs()
{
    using namespace std::chrono;
    // A steady clock, so that the deadlines do not move when the wall clock is set.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

kz_sim_storage::kz_sim_storage(int fd, const QString &path)
    : m_fd(fd)
    , m_path(path)
{
}

kz_sim_storage::~kz_sim_storage()
{
    // Drops the lock file's descriptor before the socket's.
    unlock();
    if (m_fd >= 0)
        ::close(m_fd);
}

QString kz_sim_storage::lockFilePath(const QString &socketPath)
{
    const QFileInfo socket(socketPath);
    // "/sim/usb/vol1" gives "/sim" + "/lock/" + "vol1", that is "/sim/lock/vol1".
    return QFileInfo(socket.path()).path() + QStringLiteral("/lock/") + socket.fileName();
}

int kz_sim_storage::lock()
{
    // Already held: succeeds again without reopening.
    if (m_lockFd >= 0) {
        kz_storage::setLastError(0);
        return 0;
    }
    const QString file = lockFilePath(m_path);
    const QByteArray dir = QFile::encodeName(QFileInfo(file).path());
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        const int error = kz_storage::errorFromErrno(errno);
        kz_storage::setLastError(error);
        return error;
    }
    int fd;
    do {
        // O_NOFOLLOW refuses a link in the file's place; O_NONBLOCK keeps a FIFO there from
        // blocking the open.
        fd = ::open(QFile::encodeName(file).constData(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A symbolic link in the file's place (ELOOP) reads as ErrorGenFailure.
        const int error = kz_storage::errorFromErrno(errno);
        kz_storage::setLastError(error);
        return error;
    }
    struct stat st
    {
    };
    // The check on the opened descriptor turns away a FIFO or device that was put at the path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        kz_storage::setLastError(kz_storage::ErrorGenFailure);
        return kz_storage::ErrorGenFailure;
    }
    // lockExclusive sets the last error itself, also on success.
    const int error = kz_linux_storage::lockExclusive(fd);
    if (error != 0) {
        ::close(fd);
        return error;
    }
    // The lock lasts as long as this descriptor stays open.
    m_lockFd = fd;
    return 0;
}

void kz_sim_storage::unlock()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd); // ends the lock
    m_lockFd = -1;
}

kz_storage_handle::Identity kz_sim_storage::identityOf(const QString &socketPath)
{
    return kz_attachment::ofSocket(socketPath);
}

std::function<void()> &kz_sim_storage::beforeConnectHook()
{
    static std::function<void()> hook;
    return hook;
}

void kz_sim_storage::setBeforeConnectHook(std::function<void()> hook)
{
    beforeConnectHook() = std::move(hook);
}

kz_sim_storage *kz_sim_storage::open(const QString &socketPath, int &error)
{
    // Taken before the connect so that it can be compared after it.
    const Identity identity = identityOf(socketPath);
    // Runs between the identity and the connect.
    if (beforeConnectHook())
        beforeConnectHook()();
    const QByteArray native = QFile::encodeName(socketPath);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, which the zeroed addr supplies.
    if (native.size() >= int(sizeof(addr.sun_path))) {
        error = kz_storage::ErrorInvalidParameter;
        return nullptr;
    }
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = kz_storage::errorFromErrno(errno);
        return nullptr;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // A missing socket is a missing volume; anything else at the path that
        // does not accept is a volume that is not connected.
        error = errno == ENOENT ? int(kz_storage::ErrorFileNotFound)
                                : kz_storage::errorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    // A socket put in place between the identity and the connect is another
    // attachment than the one the identity names.
    if (identityOf(socketPath) != identity) {
        ::close(fd);
        error = kz_storage::ErrorDeviceNotConnected;
        return nullptr;
    }
    error = 0;
    auto *handle = new kz_sim_storage(fd, socketPath);
    handle->m_identity = identity;
    return handle;
}

int kz_sim_storage::fail(int error)
{
    // A reply that did not arrive whole leaves the stream out of step.
    m_broken = true;
    kz_storage::setLastError(error);
    return error;
}

int kz_sim_storage::sendAll(const char *data, qint64 length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; every send error reads
        // as a device that went away.
        const ssize_t n = ::send(m_fd, data, size_t(length), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return kz_storage::ErrorDeviceNotConnected;
        }
        data += n;
        length -= n;
    }
    return 0;
}

int kz_sim_storage::recvAll(char *data, qint64 length, qint64 deadlineMs)
{
    while (length > 0) {
        // The deadline is absolute and shared by all reads of one reply, so it bounds the whole
        // reply.
        const qint64 left = deadlineMs - nowMs();
        if (left <= 0)
            return kz_storage::ErrorSemTimeout;
        pollfd p {m_fd, POLLIN, 0};
        // Waits at most 60 s per round, then the loop checks the deadline again.
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, 60000)));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return kz_storage::ErrorDeviceNotConnected;
        }
        if (r == 0)
            continue;
        const ssize_t n = ::recv(m_fd, data, size_t(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the peer closed the socket.
        if (n <= 0)
            return kz_storage::ErrorDeviceNotConnected;
        data += n;
        length -= n;
    }
    return 0;
}

int kz_sim_storage::queryProperty(Descriptor &descriptor)
{
    if (m_broken)
        return fail(kz_storage::ErrorDeviceNotConnected);
    const char op = char(OP_IDENTIFY);
    int rc = sendAll(&op, 1);
    if (rc)
        return fail(rc);
    const qint64 deadline = nowMs() + m_identifyTimeoutMs;
    char head[4];
    if ((rc = recvAll(head, 4, deadline)))
        return fail(rc);
    const qint32 status = qint32(qFromLittleEndian<quint32>(head));
    // A non-zero status is the error itself, and nothing more is read. The stream stays in step,
    // so m_broken is not set.
    if (status != 0) {
        kz_storage::setLastError(status);
        return status;
    }
    char bus = 0;
    quint8 n = 0, m = 0;
    char vendor[256], product[256];
    // n and m are single bytes, at most 255, so each text fits its 256-byte buffer.
    if ((rc = recvAll(&bus, 1, deadline))
        || (rc = recvAll(reinterpret_cast<char *>(&n), 1, deadline))
        || (rc = recvAll(vendor, n, deadline))
        || (rc = recvAll(reinterpret_cast<char *>(&m), 1, deadline))
        || (rc = recvAll(product, m, deadline)))
        return fail(rc);
    descriptor = kz_linux_storage::makeDescriptor(quint8(bus), QByteArray(vendor, n),
                                                  QByteArray(product, m));
    kz_storage::setLastError(0);
    return 0;
}

int kz_sim_storage::passThrough(ScsiRequest &request)
{
    request.transferred = 0;
    if (m_broken)
        return fail(kz_storage::ErrorDeviceNotConnected);
    // A request with no CDB, or a length but no buffer, is refused before anything is sent, so the
    // stream keeps its place.
    if (request.cdbLength == 0 || request.cdbLength > sizeof(request.cdb)
        || (request.length > 0 && !request.buffer)) {
        kz_storage::setLastError(kz_storage::ErrorInvalidParameter);
        return kz_storage::ErrorInvalidParameter;
    }
    // Byte 0 is the opcode, 1..16 the CDB, 17 the direction, 18..21 the length and 22..25 the
    // timeout, both little-endian.
    char head[1 + 16 + 1 + 4 + 4] = {};
    head[0] = char(OP_TRANSFER);
    std::memcpy(head + 1, request.cdb, request.cdbLength); // shorter blocks are zero-filled
    // Every direction other than DataOut is sent as 1.
    head[17] = char(request.direction == DataOut ? 0 : 1);
    qToLittleEndian<quint32>(request.length, head + 18);
    qToLittleEndian<quint32>(request.timeoutSeconds, head + 22);
    int rc = sendAll(head, sizeof(head));
    if (!rc && request.direction == DataOut && request.length)
        rc = sendAll(reinterpret_cast<const char *>(request.buffer), request.length);
    if (rc)
        return fail(rc);

    // With timeoutSeconds 10, the reply may take 10000 ms plus the grace.
    const qint64 deadline = nowMs() + qint64(request.timeoutSeconds) * 1000 + m_transferGraceMs;
    char reply[8];
    if ((rc = recvAll(reply, 8, deadline)))
        return fail(rc);
    const qint32 status = qint32(qFromLittleEndian<quint32>(reply));
    const quint32 transferred = qFromLittleEndian<quint32>(reply + 4);
    // Data follows only for a successful DataIn, and only `transferred` bytes of it.
    if (status == 0 && request.direction == DataIn) {
        if (transferred > request.length)
            return fail(kz_storage::ErrorGenFailure); // more than asked for: stream unusable
        if ((rc = recvAll(reinterpret_cast<char *>(request.buffer), transferred, deadline)))
            return fail(rc);
    }
    // With length 512 and transferred 200, resid is 312; a failed request reports resid 0.
    request.transferred = qMin(transferred, request.length);
    request.resid = status == 0 ? request.length - request.transferred : 0;
    // The peer's status becomes both the last error and the result.
    kz_storage::setLastError(status);
    return status;
}
