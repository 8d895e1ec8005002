/*
 * Builds the demo's two firmware files with the fixture writer from fixed inputs, so each call
 * returns the same bytes, and write() saves both into one folder.
 */
#include "kz_demo_files.h"

#include "kz_fixture_writer.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace {

using W = kz_fixture_writer;

const quint16 kChipKey = 0x1234; // the simulated chips' default key

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // Truncate keeps an older, longer file at the path from leaving a tail, and a short write
    // counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

const char *const kz_demo_files::usbFileName = "ko48_usb_demo.bin";
const char *const kz_demo_files::uartFileName = "ko48_uart_demo.bin";

QByteArray kz_demo_files::usbImage()
{
    W::Gen1Options usb;
    usb.chipKey = kChipKey;
    usb.packedConfig = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(4096))
        + W::packedRecord("VM_CONFIG_SIZE", "AUTO");
    // The 48 KiB payload is (i*7+3) mod 251: i=0 gives 3, i=1 gives 10, i=36 gives 255 mod 251 =
    // 4; values stay in 0..250, so no byte is 0xFF and neighbours always differ.
    QByteArray app(48 * 1024, '\0');
    for (int i = 0; i < app.size(); ++i)
        app[i] = static_cast<char>((i * 7 + 3) % 251);
    usb.appArea = W::appArea({W::appRecord("app", 0x01, app)});
    return W::gen1Image(usb);
}

QByteArray kz_demo_files::uartFile()
{
    return W::olderFormatFile("KO48", kChipKey, 0x1000);
}

bool kz_demo_files::write(const QString &folder)
{
    const QDir dir(folder);
    // An existing folder is used as it is; a missing one is made together with its parents.
    if (!dir.exists() && !QDir().mkpath(dir.path())) {
        fprintf(stderr, "cannot create %s\n", qPrintable(dir.path()));
        return false;
    }
    // && stops at the first failure, so the UART file is not written when the USB one fails.
    return writeFile(dir.filePath(QLatin1String(usbFileName)), usbImage())
        && writeFile(dir.filePath(QLatin1String(uartFileName)), uartFile());
}
