#ifndef KZ_NODE_ACCESS_H
#define KZ_NODE_ACCESS_H

// Header-only helpers for tests of device nodes: which descriptors of this
// process refer to a node, and a node that refuses a thread of this process
// as it refuses an ordinary user, also when the tests run as root.

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The number of this process's descriptors that refer to the character
// device `path` names (a link is followed); -1 when that cannot be told.
inline int kz_descriptorsOnDevice(const QString &path)
{
    struct stat node
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return -1;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    const int own = ::dirfd(dir);
    int count = 0;
    while (dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        struct stat st
        {
        };
        // The link's target, as the kernel resolves it.
        const QByteArray link = QByteArray("/proc/self/fd/").append(e->d_name);
        if (fd == own || ::stat(link.constData(), &st) != 0)
            continue;
        if (S_ISCHR(st.st_mode) && st.st_rdev == node.st_rdev)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Takes the calling thread's file-permission bypass (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH) out of its effective set, or puts back what was taken.
// The capabilities stay permitted, so they can be raised again. Without them
// a node of mode 0000 refuses the thread's open() with EACCES, as it refuses
// any user but root. Capabilities belong to one thread: call both in the
// thread that opens the node.
class KZ_DacBypassOff
{
public:
    // False when the thread's capabilities cannot be read or set.
    bool drop()
    {
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        m_taken = 0;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            const quint32 bit = 1u << (cap % 32);
            if (data[cap / 32].effective & bit)
                m_taken |= quint64(1) << cap;
            data[cap / 32].effective &= ~bit;
        }
        return ::syscall(SYS_capset, &header, data) == 0;
    }
    bool restore()
    {
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            if (m_taken & (quint64(1) << cap))
                data[cap / 32].effective |= 1u << (cap % 32);
        m_taken = 0;
        return ::syscall(SYS_capset, &header, data) == 0;
    }

private:
    quint64 m_taken = 0;
};

#endif // KZ_NODE_ACCESS_H
