#ifndef KZ_SIM_UART_BAUD_H
#define KZ_SIM_UART_BAUD_H

#include <cstdint>

// Reads the line speed that the host set on a pseudo-terminal, from the
// master side, without touching the line settings. Kept apart from every
// file that includes <termios.h>: the kernel's termios2 header clashes with it.
class kz_sim_uart_baud
{
public:
    // The host's output baud rate (TCGETS2 on the master shows the slave's
    // settings); 0 when the request fails.
    static uint32_t hostBaud(int masterFd);
};

#endif // KZ_SIM_UART_BAUD_H
