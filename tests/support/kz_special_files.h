#ifndef KZ_SPECIAL_FILES_H
#define KZ_SPECIAL_FILES_H

// Header-only: the names that are no regular file which the file tests hand
// to the tool (a pseudo-terminal, a FIFO with a reader), and a watch that
// tells whether the tool opened, read or wrote such a node.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// An inotify watch on one file or device node that counts the opens, reads
// and writes of it by anyone from the moment it is made. The kernel queues an
// event before the call that caused it returns, so the counts are complete as
// soon as the call under test has returned.
class KZ_NodeWatch
{
public:
    explicit KZ_NodeWatch(const QString &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            m_watch = ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(),
                                          IN_OPEN | IN_ACCESS | IN_MODIFY);
    }
    ~KZ_NodeWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    KZ_NodeWatch(const KZ_NodeWatch &) = delete;
    KZ_NodeWatch &operator=(const KZ_NodeWatch &) = delete;

    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    // Counts of the events queued so far.
    int opens() { return (drain(), m_opens); }
    int reads() { return (drain(), m_reads); }
    int writes() { return (drain(), m_writes); }

private:
    void drain()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                m_opens += (event->mask & IN_OPEN) ? 1 : 0;
                m_reads += (event->mask & IN_ACCESS) ? 1 : 0;
                m_writes += (event->mask & IN_MODIFY) ? 1 : 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

    int m_fd = -1;
    int m_watch = -1;
    int m_opens = 0;
    int m_reads = 0;
    int m_writes = 0;
};

// A pseudo-terminal whose slave node nobody has opened: the master side is
// held here, slavePath() names the node.
class KZ_PseudoTerminal
{
public:
    KZ_PseudoTerminal()
        : m_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            if (const char *name = ::ptsname(m_master))
                m_slavePath = QFile::decodeName(name);
        }
    }
    ~KZ_PseudoTerminal()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    KZ_PseudoTerminal(const KZ_PseudoTerminal &) = delete;
    KZ_PseudoTerminal &operator=(const KZ_PseudoTerminal &) = delete;

    bool isValid() const { return !m_slavePath.isEmpty(); }
    QString slavePath() const { return m_slavePath; }

private:
    int m_master = -1;
    QString m_slavePath;
};

// A FIFO made at path, its read end held open (without blocking) so that a
// writer could open it and write: pending() tells what a writer left in it.
class KZ_FifoWithReader
{
public:
    explicit KZ_FifoWithReader(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        if (::mkfifo(native.constData(), 0600) == 0)
            m_reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~KZ_FifoWithReader()
    {
        if (m_reader >= 0)
            ::close(m_reader);
    }
    KZ_FifoWithReader(const KZ_FifoWithReader &) = delete;
    KZ_FifoWithReader &operator=(const KZ_FifoWithReader &) = delete;

    bool isValid() const { return m_reader >= 0; }
    // Bytes written into the FIFO and not read yet; -1 when unknown.
    int pending() const
    {
        int bytes = 0;
        return ::ioctl(m_reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    }

private:
    int m_reader = -1;
};

#endif // KZ_SPECIAL_FILES_H
