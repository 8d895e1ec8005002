/*
 * Start-up steps for both programs and the simulation paths. The simulation queries read
 * KZ_SIM_DIR afresh on each call and derive the usb and tty directories from it. prepareProcess
 * must come first because it fills any closed standard descriptors before it drops the
 * capabilities.
 */
#include "kz_platform.h"

#include "kz_capabilities.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool kz_platform::openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails with EBADF only on a closed descriptor; an open one, or any other error,
        // leaves that number alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd: the ones below it are open by now.
        int opened;
        do {
            // Retried while interrupted by a signal; descriptor 0 gets read-write so both reading
            // and writing through it hit /dev/null.
            opened = ::open("/dev/null", fd == 0 ? O_RDWR : O_WRONLY);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0)
            return false;
        if (opened != fd) {
            // Another number came back, so it is duplicated onto fd and the extra one closed.
            const int moved = ::dup2(opened, fd);
            ::close(opened);
            if (moved != fd)
                return false;
        }
    }
    return true;
}

bool kz_platform::prepareProcess(const char *program)
{
    if (!openStandardDescriptors())
        return false;
    if (!kz_capabilities::dropAll()) {
        qWarning("%s: the process's capabilities could not be dropped; not starting", program);
        return false;
    }
    return true;
}

QString kz_platform::simulationDir()
{
    QString dir = QString::fromLocal8Bit(qgetenv("KZ_SIM_DIR"));
    // Trailing slashes are dropped but a lone "/" stays: "/sim//" gives "/sim".
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir;
}

bool kz_platform::isSimulated()
{
    return !simulationDir().isEmpty();
}

QString kz_platform::simulatedUsbDir()
{
    const QString dir = simulationDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/usb");
}

QString kz_platform::simulatedTtyDir()
{
    const QString dir = simulationDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/tty");
}

int kz_platform::settleDelayMs()
{
    return 0;
}
