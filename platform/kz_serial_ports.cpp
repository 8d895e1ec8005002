/*
 * Lists serial ports from either the simulated tty directory or QSerialPortInfo, depending on
 * kz_platform::isSimulated. It also turns a port name into the node it opens, checks that node's
 * access rights with the effective credentials, and reads a port's unsent output count.
 */
#include "kz_serial_ports.h"

#include "kz_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

QList<kz_serial_ports::Port> kz_serial_ports::availablePorts()
{
    QList<Port> ports;
    if (kz_platform::isSimulated()) {
        const QDir dir(kz_platform::simulatedTtyDir());
        const QFileInfoList entries
            = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &entry : entries) {
            // A link whose pseudo-terminal is gone is a chip that went away.
            if (!entry.isSymLink() || !QFileInfo::exists(entry.symLinkTarget()))
                continue;
            // The full path is the port name, so QSerialPort opens the link directly.
            ports.append(Port {entry.absoluteFilePath(), QStringLiteral("Simulated chip")});
        }
        return ports;
    }
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.append(Port {info.portName(), info.description()});
    return ports;
}

QString kz_serial_ports::systemLocation(const QString &portName)
{
    // Absolute and explicitly relative paths pass through; "ttyUSB0" becomes "/dev/ttyUSB0".
    if (portName.startsWith(QLatin1Char('/')) || portName.startsWith(QLatin1String("./"))
        || portName.startsWith(QLatin1String("../")))
        return portName;
    return QStringLiteral("/dev/") + portName;
}

bool kz_serial_ports::accessRefused(const QString &portName)
{
    // AT_EACCESS: checked as open() checks, with the effective credentials.
    const QByteArray path = QFile::encodeName(systemLocation(portName));
    // Needs both read and write, as a serial port is opened.
    if (::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) == 0)
        return false;
    // Any other failure, such as ENOENT for a missing node, is not a refusal.
    return errno == EACCES || errno == EPERM;
}

int kz_serial_ports::pendingOutput(qintptr handle)
{
    int pending = 0;
    // TIOCOUTQ fills pending with the bytes still in the output queue; a negative handle is a port
    // that is not open.
    if (handle < 0 || ::ioctl(int(handle), TIOCOUTQ, &pending) != 0)
        return PendingUnknown;
    return pending;
}
