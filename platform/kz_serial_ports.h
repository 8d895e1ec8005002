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

    // Bytes written to an open port's handle (QSerialPort::handle()) that
    // the kernel has not sent yet; PendingUnknown when that cannot be told.
    static constexpr int PendingUnknown = -1;
    static int pendingOutput(qintptr handle);
};

#endif // KZ_SERIAL_PORTS_H
