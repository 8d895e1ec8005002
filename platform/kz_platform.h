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

    // Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
    // closed (read-write for 0, write-only for 1 and 2, inherited by programs
    // the process starts), so that no descriptor the process opens later (a
    // pipe, a device) takes a standard one's number and gets its reads or
    // writes. Call it first in main, before any thread or descriptor exists.
    // False when /dev/null did not open for one of them.
    static bool openStandardDescriptors();

    // The first step of both programs' main, before any plugin, thread or
    // descriptor: openStandardDescriptors(), then every capability dropped
    // (kz_capabilities::dropAll). False, with a warning naming program when
    // the capabilities could not be dropped: the program does not start.
    static bool prepareProcess(const char *program);

    // Pause, in milliseconds, that a controller waits after accepting an arrived
    // volume before it reports the device online. 0 on Linux.
    static int settleDelayMs();
};

#endif // KZ_PLATFORM_H
