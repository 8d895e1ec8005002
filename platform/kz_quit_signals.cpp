#include "kz_quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Write end of the pipe of the one live object; -1 when there is none.
std::atomic<int> g_writeFd {-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free fd");

void onQuitSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a request: nothing is lost.
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written;
    }
    errno = savedErrno;
}

// Nothing to do: the write that went past the file-size limit fails with
// EFBIG, as on a full disk, and its caller handles that.
void onFileSizeSignal(int) { }

} // namespace

QList<int> kz_quit_signals::signalNumbers()
{
    return {SIGTERM, SIGINT, SIGHUP};
}

kz_quit_signals::kz_quit_signals(QObject *parent)
    : QObject(parent)
{
    if (g_writeFd.load() >= 0)
        return; // another object handles them
    // A write past the file-size limit (ulimit -f) must not end the process:
    // caught rather than ignored, so that a program started from here gets
    // the default action back at exec.
    handle(SIGXFSZ, onFileSizeSignal);
    if (::pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    g_writeFd.store(m_fds[1]);

    for (const int signalNumber : signalNumbers())
        handle(signalNumber, onQuitSignal);
    if (QCoreApplication::instance())
        watch();
}

void kz_quit_signals::handle(int signalNumber, void (*handler)(int))
{
    struct sigaction previous;
    if (::sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
        return;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, &previous) == 0)
        m_previous.emplace_back(signalNumber, previous);
}

void kz_quit_signals::watch()
{
    if (m_notifier || m_fds[0] < 0)
        return;
    m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &kz_quit_signals::readPipe);
}

kz_quit_signals::~kz_quit_signals()
{
    for (const auto &entry : m_previous)
        ::sigaction(entry.first, &entry.second, nullptr);
    if (m_fds[0] < 0)
        return;
    g_writeFd.store(-1);
    delete m_notifier;
    ::close(m_fds[0]);
    ::close(m_fds[1]);
}

void kz_quit_signals::readPipe()
{
    // Signals that came together are one request, named by the first.
    int first = 0;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t got = ::read(m_fds[0], bytes, sizeof bytes);
        if (got > 0) {
            if (first == 0)
                first = bytes[0];
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break; // drained (EAGAIN)
    }
    if (first != 0)
        emit quitRequested(first);
}
