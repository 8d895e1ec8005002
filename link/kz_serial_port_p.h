#ifndef KZ_SERIAL_PORT_P_H
#define KZ_SERIAL_PORT_P_H

#include <QByteArray>
#include <QtGlobal>

// What the source files of kz_serial_port share beyond the class: a wait and
// the texts that more than one layer uses. Only those files include it.
namespace kz_serial_link {

constexpr int kCommandWaitMs = 2000; // acknowledgement time-out of most commands

// Texts, in the link's translation context.
constexpr const char *kNotOpenedLower
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: device is not opened");
constexpr const char *kKeyCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: failed to read chip key, error code=%1 ");
constexpr const char *kKeyEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: failed to read chip key, wrong device ack data[%1 - %2]");

inline const uchar *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uchar *>(a.constData());
}

} // namespace kz_serial_link

#endif // KZ_SERIAL_PORT_P_H
