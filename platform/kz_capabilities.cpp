#include "kz_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

bool kz_capabilities::dropAll()
{
    if (::getuid() == 0)
        return true;

    // Ambient capabilities first (kernel 4.3 on; EINVAL before, where there
    // are none). Emptying the permitted set below would clear them too.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    // Version 3 of the interface: two 32-bit words per set.
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct sets[2] = {};
    if (::syscall(SYS_capset, &header, sets) != 0 || ::syscall(SYS_capget, &header, sets) != 0)
        return false;
    for (const __user_cap_data_struct &word : sets) {
        if (word.effective || word.permitted || word.inheritable)
            return false;
    }
    // 1: an ambient capability is still raised; -1 (no ambient set in this
    // kernel): none can be.
    for (unsigned long cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
            return false;
    }
    return true;
}
