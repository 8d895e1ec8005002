// kz_demo_firmware <folder> [<settings file>]: writes the demo's two firmware
// files (kz_demo_files.h) for trying the tool on the simulated chips
// (scripts/demo.sh) and prints their paths. With a settings file (the file
// dialogs' settings file of a private settings folder), the Open dialog's
// remembered folder ("last_open_file") in it becomes that folder.

#include "kz_demo_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <cstdio>

namespace {

const char *const kUsage
    = "usage: kz_demo_firmware <folder> [<settings file>]\n"
      "Writes ko48_usb_demo.bin (a first-generation ko48 image, chip key 0x1234)\n"
      "and ko48_uart_demo.bin (an older-format ko48 file, upgrade address 0x1000)\n"
      "into <folder> and prints their paths. With <settings file>, the Open\n"
      "dialog's remembered folder in it (last_open_file) becomes <folder>.\n";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 2
        && (args.at(1) == QLatin1String("--help") || args.at(1) == QLatin1String("-h"))) {
        fputs(kUsage, stdout);
        return 0;
    }
    bool optionLike = false;
    for (int i = 1; i < args.size(); ++i)
        optionLike = optionLike || args.at(i).startsWith(QLatin1Char('-'));
    if ((args.size() != 2 && args.size() != 3) || optionLike) {
        fputs(kUsage, stderr);
        return 2;
    }
    const QDir folder(args.at(1));
    if (!kz_demo_files::write(folder.path()))
        return 1;
    for (const char *name : {kz_demo_files::usbFileName, kz_demo_files::uartFileName})
        printf("%s\n", qPrintable(folder.filePath(QLatin1String(name))));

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
