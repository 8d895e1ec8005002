#include "kz_capabilities.h"
#include "kz_cli_commands.h"
#include "kz_platform.h"
#include "kz_quit_signals.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char *argv[])
{
    if (!kz_platform::openStandardDescriptors()) // before any descriptor is opened
        return 1;
    // First of all, before anything can load a plugin or start a thread: no
    // capability, whatever the executable was given.
    if (!kz_capabilities::dropAll()) {
        qWarning("tk38-cli: the process's capabilities could not be dropped; not starting");
        return 1;
    }
    // A reader of the output that has gone makes a write fail, never ends
    // the program (in the middle of a download).
    std::signal(SIGPIPE, SIG_IGN);
    // Then: a signal during the start waits in the pipe for the loop.
    kz_quit_signals quitSignals;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tk38-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KZ_VERSION_TEXT));
    quitSignals.watch();

    kz_cli_commands cli;
    QObject::connect(&quitSignals, &kz_quit_signals::quitRequested, &cli,
                     &kz_cli_commands::quitRequested);
    const int status = cli.start(app.arguments().mid(1));
    if (status != kz_cli_commands::Running)
        return status;
    return app.exec();
}
