#include "kz_sim_uart_baud.h"

// Only the kernel's own definitions here: <asm/termbits.h> and <termios.h>
// define the same names differently.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

// Speed of a classic Bxxx code.
uint32_t codeToBaud(unsigned code)
{
    switch (code) {
    case B50:
        return 50;
    case B75:
        return 75;
    case B110:
        return 110;
    case B134:
        return 134;
    case B150:
        return 150;
    case B200:
        return 200;
    case B300:
        return 300;
    case B600:
        return 600;
    case B1200:
        return 1200;
    case B1800:
        return 1800;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    case B500000:
        return 500000;
    case B576000:
        return 576000;
    case B921600:
        return 921600;
    case B1000000:
        return 1000000;
    case B1152000:
        return 1152000;
    case B1500000:
        return 1500000;
    case B2000000:
        return 2000000;
    default:
        return 0;
    }
}

} // namespace

uint32_t kz_sim_uart_baud::hostBaud(int masterFd)
{
    struct termios2 tio
    {
    };
    if (::ioctl(masterFd, TCGETS2, &tio) != 0)
        return 0;
    // The kernel fills c_ospeed for classic codes too; the table covers
    // drivers that leave it 0.
    if (tio.c_ospeed != 0)
        return tio.c_ospeed;
    return codeToBaud(tio.c_cflag & CBAUD);
}
