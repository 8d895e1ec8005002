#ifndef KZ_SERIAL_PORTS_H
#define KZ_SERIAL_PORTS_H

#include <QList>
#include <QString>
#include <QtGlobal>

// Serial ports for the application window. A listed port name opens with
// QSerialPort::setPortName unchanged.
class kz_serial_ports
{
public:
    struct Port
    {
        QString portName; // "ttyUSB0", or a simulated link's full path
        QString description; // "Simulated chip" for a simulated port
    };

    // Real backend: the system's ports (QSerialPortInfo). Simulated backend: the
    // symbolic links in $KZ_SIM_DIR/tty whose target exists, by name.
    static QList<Port> availablePorts();

    // The node a port name opens, as QSerialPort resolves it: a path stays as
    // it is, a bare name ("ttyUSB0") is taken under /dev.
    static QString systemLocation(const QString &portName);

    // True when the calling thread's credentials (its effective user, groups
    // and capabilities) may not open the port's node for reading and
    // writing: the kernel answers EACCES or EPERM. False when they may, also
    // when the node is missing: the toolkit reports a port that another
    // program has locked or holds exclusively as a permission error as well,
    // and only this tells the two apart.
    static bool accessRefused(const QString &portName);

    // Bytes written to an open port's handle (QSerialPort::handle()) that
    // the kernel has not sent yet; PendingUnknown when that cannot be told.
    static constexpr int PendingUnknown = -1;
    static int pendingOutput(qintptr handle);
};

#endif // KZ_SERIAL_PORTS_H
