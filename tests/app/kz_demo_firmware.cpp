// kz_demo_firmware <folder> [<settings file>]: writes two firmware files for
// trying the tool on the simulated chips (scripts/demo.sh):
// "ko48_usb_demo.bin", a first-generation ko48 image with the simulated
// chip's default key 0x1234, and "ko48_uart_demo.bin", an older-format ko48
// file whose upgrade address is 0x1000. With a settings file (the file
// dialogs' settings file of a private settings folder), the Open dialog's
// remembered folder ("last_open_file") in it becomes that folder.

#include "kz_fixture_writer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdio>

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        fprintf(stderr, "kz_demo_firmware: cannot write %s\n", qPrintable(path));
        return false;
    }
    printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2 && args.size() != 3) {
        fprintf(stderr, "usage: kz_demo_firmware <folder> [<settings file>]\n");
        return 2;
    }
    const QDir folder(args.at(1));
    if (!folder.exists() && !QDir().mkpath(folder.path())) {
        fprintf(stderr, "kz_demo_firmware: cannot create %s\n", qPrintable(folder.path()));
        return 1;
    }

    using W = kz_fixture_writer;
    W::Gen1Options usb;
    usb.chipKey = 0x1234;
    usb.packedConfig = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(4096))
        + W::packedRecord("VM_CONFIG_SIZE", "AUTO");
    QByteArray app48(48 * 1024, '\0');
    for (int i = 0; i < app48.size(); ++i)
        app48[i] = static_cast<char>((i * 7 + 3) % 251);
    usb.appArea = W::appArea({W::appRecord("app", 0x01, app48)});

    const bool ok
        = writeFile(folder.filePath(QStringLiteral("ko48_usb_demo.bin")), W::gen1Image(usb))
        && writeFile(folder.filePath(QStringLiteral("ko48_uart_demo.bin")),
                     W::olderFormatFile("KO48", 0x1234, 0x1000));
    if (!ok)
        return 1;

    if (args.size() == 3) {
        // The native settings format on Linux is this one.
        QSettings settings(args.at(2), QSettings::IniFormat);
        settings.setValue(QStringLiteral("last_open_file"), folder.absolutePath());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            fprintf(stderr, "kz_demo_firmware: cannot write %s\n", qPrintable(args.at(2)));
            return 1;
        }
    }
    return 0;
}
