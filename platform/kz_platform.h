#ifndef KZ_PLATFORM_H
#define KZ_PLATFORM_H

#include <QString>

// Backend selection and small facts about the running system.
//
// With KZ_SIM_DIR set and not empty every part of this layer uses only the
// simulated hardware under that directory (no block devices, no udev, no
// system serial ports); otherwise only the real Linux backend is used. The
// variable is read on every call, so a test may set it before it creates the
// objects it needs.
class kz_platform
{
public:
    // The simulation directory (no trailing slash), or empty for real hardware.
    static QString simulationDir();
    static bool isSimulated();

    // "$KZ_SIM_DIR/usb" and "$KZ_SIM_DIR/tty"; empty without simulation.
    static QString simulatedUsbDir();
    static QString simulatedTtyDir();

    // Pause, in milliseconds, that a controller waits after accepting an arrived
    // volume before it reports the device online. 0 on Linux.
    static int settleDelayMs();
};

#endif // KZ_PLATFORM_H
