#ifndef KZ_FOREIGN_LOCK_H
#define KZ_FOREIGN_LOCK_H

// Header-only: flock(LOCK_EX) on a file held by another process, a child
// forked for it. The constructor returns once the child holds the lock (or
// failed: held() is false); the destructor lets the child go and reaps it,
// which ends the lock. The child only calls async-signal-safe functions, so
// a multi-threaded test may fork it.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

class KZ_ForeignLock
{
public:
    explicit KZ_ForeignLock(const QString &file)
    {
        const QByteArray path = QFile::encodeName(file);
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release[0], &c, 1); // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char ok = '0';
        if (m_pid > 0 && ::read(ready[0], &ok, 1) == 1)
            m_held = ok == '1';
        ::close(ready[0]);
    }
    ~KZ_ForeignLock() { release(); }
    KZ_ForeignLock(const KZ_ForeignLock &) = delete;
    KZ_ForeignLock &operator=(const KZ_ForeignLock &) = delete;

    bool held() const { return m_held; }

    // Ends the child and so its lock.
    void release()
    {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        }
        m_pid = -1;
        m_held = false;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

#endif // KZ_FOREIGN_LOCK_H
