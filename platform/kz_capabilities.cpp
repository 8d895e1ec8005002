#include "kz_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Version 3 of the interface: two 32-bit words per set.
constexpr int kWords = 2;

bool capabilitySets(__user_cap_data_struct (&data)[kWords])
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return ::syscall(SYS_capget, &header, data) == 0;
}
} // namespace

bool kz_capabilities::dropAll()
{
    if (::getuid() == 0)
        return true;

    // Ambient capabilities first (kernel 4.3 on; EINVAL before, where there
    // are none). Emptying the permitted set below would clear them too.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct none[kWords] = {};
    if (::syscall(SYS_capset, &header, none) != 0)
        return false;

    __user_cap_data_struct left[kWords] = {};
    if (!capabilitySets(left))
        return false;
    for (const __user_cap_data_struct &word : left) {
        if (word.effective || word.permitted || word.inheritable)
            return false;
    }
    // A non-zero ambient query answer means one is still raised; -1 (no
    // ambient set in this kernel) means none can be.
    for (unsigned long cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
            return false;
    }
    return true;
}
