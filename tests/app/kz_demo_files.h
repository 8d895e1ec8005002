#ifndef KZ_DEMO_FILES_H
#define KZ_DEMO_FILES_H

#include <QByteArray>
#include <QString>

// The two firmware files of the demo (scripts/demo.sh), the same bytes
// wherever they are written: "ko48_usb_demo.bin", a first-generation ko48
// image with the simulated chip's default key 0x1234, and
// "ko48_uart_demo.bin", an older-format ko48 file whose upgrade address is
// 0x1000.
namespace kz_demo_files {

extern const char *const usbFileName;
extern const char *const uartFileName;

QByteArray usbImage();
QByteArray uartFile();

// Writes both files into folder (made when missing); false with a message on
// stderr when that fails.
bool write(const QString &folder);

} // namespace kz_demo_files

#endif // KZ_DEMO_FILES_H
