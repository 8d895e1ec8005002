#include "kz_serial_ports.h"

#include "kz_platform.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <sys/ioctl.h>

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
            ports.append(Port {entry.absoluteFilePath(), QStringLiteral("Simulated chip")});
        }
        return ports;
    }
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.append(Port {info.portName(), info.description()});
    return ports;
}

int kz_serial_ports::pendingOutput(qintptr handle)
{
    int pending = 0;
    if (handle < 0 || ::ioctl(int(handle), TIOCOUTQ, &pending) != 0)
        return PendingUnknown;
    return pending;
}
