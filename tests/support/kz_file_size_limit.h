#ifndef KZ_FILE_SIZE_LIMIT_H
#define KZ_FILE_SIZE_LIMIT_H

// While it lives, no regular file of this process (nor of a process it
// starts meanwhile) grows past limit bytes: a write beyond fails (EFBIG) as
// on a full disk. With IgnoreSignal, SIGXFSZ, which the kernel raises for
// such a write, is ignored meanwhile; with KeepSignal its handling is left
// as it is (to test that handling, or to start a program that must bring
// its own: an ignored signal stays ignored across exec).

#include <csignal>
#include <sys/resource.h>

class KZ_FileSizeLimit
{
public:
    enum Signal { IgnoreSignal, KeepSignal };

    explicit KZ_FileSizeLimit(rlim_t limit, Signal signal = IgnoreSignal)
        : m_ignoring(signal == IgnoreSignal)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        if (m_ignoring)
            m_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit reduced = m_previous;
        reduced.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &reduced);
    }
    ~KZ_FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        if (m_ignoring)
            ::signal(SIGXFSZ, m_handler);
    }
    KZ_FileSizeLimit(const KZ_FileSizeLimit &) = delete;
    KZ_FileSizeLimit &operator=(const KZ_FileSizeLimit &) = delete;

private:
    const bool m_ignoring;
    struct rlimit m_previous = {};
    sighandler_t m_handler = SIG_DFL;
};

#endif // KZ_FILE_SIZE_LIMIT_H
