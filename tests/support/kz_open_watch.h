#ifndef KZ_OPEN_WATCH_H
#define KZ_OPEN_WATCH_H

// Tells whether a file has been opened, by this process or any other, since
// the object was made (inotify IN_OPEN on the file). The file must exist when
// the object is made; an open seen stays seen. One thread.

#include <QFile>
#include <QString>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

class KZ_OpenWatch
{
public:
    explicit KZ_OpenWatch(const QString &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0
            && ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~KZ_OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    KZ_OpenWatch(const KZ_OpenWatch &) = delete;
    KZ_OpenWatch &operator=(const KZ_OpenWatch &) = delete;

    // False when the watch could not be set up.
    bool isValid() const { return m_fd >= 0; }

    // True once the file has been opened since the object was made.
    bool opened()
    {
        // Every event of this watch is an open (or the watch's end, which a
        // removed file brings and which does not count).
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = m_fd < 0 ? -1 : ::read(m_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return m_opened;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                if (event->mask & IN_OPEN)
                    m_opened = true;
                at += ssize_t(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    bool m_opened = false;
};

#endif // KZ_OPEN_WATCH_H
