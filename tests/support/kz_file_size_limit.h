#ifndef KZ_FILE_SIZE_LIMIT_H
#define KZ_FILE_SIZE_LIMIT_H

// While it lives, no regular file of this process grows past limit bytes: a
// write beyond fails (EFBIG) as on a full disk. SIGXFSZ, which the kernel
// raises for such a write, is ignored meanwhile.

#include <csignal>
#include <sys/resource.h>

class KZ_FileSizeLimit
{
public:
    explicit KZ_FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        m_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit reduced = m_previous;
        reduced.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &reduced);
    }
    ~KZ_FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        ::signal(SIGXFSZ, m_handler);
    }
    KZ_FileSizeLimit(const KZ_FileSizeLimit &) = delete;
    KZ_FileSizeLimit &operator=(const KZ_FileSizeLimit &) = delete;

private:
    struct rlimit m_previous = {};
    sighandler_t m_handler = SIG_DFL;
};

#endif // KZ_FILE_SIZE_LIMIT_H
