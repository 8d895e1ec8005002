#include "kz_platform.h"
#include "kz_quit_signals.h"
#include "mainwindow.h"

#include <QApplication>
#include <QByteArray>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kUsage[]
    = "Usage: tk38_dfu [--help | --version] [toolkit options]\n"
      "\n"
      "TK38-DFU downloads firmware into zy66, ko48, ko25 and ko78 chips, over USB\n"
      "(a mass-storage volume that takes vendor SCSI commands) or a serial port.\n"
      "Without these options it opens its window; the toolkit's own options\n"
      "(such as -platform or -style) go to the toolkit.\n"
      "\n"
      "Options:\n"
      "  --help     print this text and end\n"
      "  --version  print the version and end\n"
      "\n"
      "Environment:\n"
      "  KZ_SIM_DIR        a folder of simulated chips: volumes $KZ_SIM_DIR/usb/<letter>\n"
      "                    and serial ports $KZ_SIM_DIR/tty/<name> take the place of\n"
      "                    real hardware\n"
      "  QT_LOGGING_RULES  which diagnostics reach the terminal; only warnings by\n"
      "                    default, \"kz.*=true\" shows all of them\n"
      "  QT_QPA_PLATFORM   the display platform (for example offscreen)\n"
      "  XDG_CONFIG_HOME   the folder of the settings (default ~/.config)\n"
      "  TMPDIR            where the per-run temporary folder is made (default /tmp)\n"
      "\n"
      "README.md tells the rest: using the tool, USB and serial access, the\n"
      "simulated chips.\n";

// --help or --version among the arguments: printed, and the tool ends
// before the toolkit starts (no display needed, no window, no settings).
// The first of the two decides; any other argument leaves the start alone.
bool answeredOption(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("tk38_dfu " KZ_VERSION_TEXT "\n", stdout);
            return true;
        }
    }
    return false;
}

// While the application object is made: the display platform's messages
// held back, and a platform that does not start (no display) ends the tool
// with one line that names the command line instead of the toolkit's abort.
QtMessageHandler g_previousHandler = nullptr;
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage> g_heldMessages;

void startHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        std::fputs("tk38_dfu: no display to open the window on; tk38-cli downloads without one\n",
                   stderr);
        std::_Exit(1);
    }
    if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) {
        g_heldMessages.append({type, QByteArray(context.category), text});
        return;
    }
    g_previousHandler(type, context, text);
}

// The platform started: its messages held back are passed on.
void endStart()
{
    qInstallMessageHandler(g_previousHandler);
    for (const HeldMessage &held : qAsConst(g_heldMessages)) {
        const QMessageLogContext context(nullptr, 0, nullptr, held.category.constData());
        g_previousHandler(held.type, context, held.text);
    }
    g_heldMessages.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all, before anything can open a descriptor, load a plugin (the
    // application object loads those its environment names) or start a
    // thread: standard descriptors, no capability.
    if (!kz_platform::prepareProcess("tk38_dfu"))
        return 1;
    if (answeredOption(argc, argv))
        return std::fflush(stdout) == 0 ? 0 : 1;
    // Then: a signal during the start (the application object and the window
    // take a while) waits in the pipe for the loop. Making this object loads
    // nothing.
    kz_quit_signals quitSignals;
    g_previousHandler = qInstallMessageHandler(startHandler);
    QApplication app(argc, argv);
    endStart();
    quitSignals.watch();
    int result = 0;
    {
        MainWindow window;
        // A logout, Ctrl+C or a closed terminal ends the tool as its close
        // button does, without the question a running download asks:
        // settings written, workers stopped, the per-run folder removed.
        window.quitOnSignals(quitSignals);
        window.show();
        result = app.exec();
    }
    return result;
}
