#include "kz_platform.h"

#include <QDir>

QString kz_platform::simulationDir()
{
    QString dir = QString::fromLocal8Bit(qgetenv("KZ_SIM_DIR"));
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
