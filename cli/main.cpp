#include "kz_cli_commands.h"
#include "kz_cli_reporter.h"
#include "kz_platform.h"
#include "kz_quit_signals.h"

#include <QCoreApplication>

#include <csignal>
#include <unistd.h>

namespace {

// The toolkit's messages through the stderr writer, so that a stalled reader
// of stderr never blocks the thread that logs; a fatal one is written at
// once, before the toolkit ends the process.
void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString line = qFormatLogMessage(type, context, text);
    if (type != QtFatalMsg) {
        kz_cli_reporter::message(line);
        return;
    }
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    const ssize_t written = ::write(STDERR_FILENO, bytes.constData(), size_t(bytes.size()));
    (void)written;
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all, before anything can open a descriptor, load a plugin or
    // start a thread: standard descriptors, no capability.
    if (!kz_platform::prepareProcess("tk38-cli"))
        return 1;
    qInstallMessageHandler(logMessage);
    // A reader of the output that has gone makes a write fail, never ends
    // the program (in the middle of a download).
    std::signal(SIGPIPE, SIG_IGN);
    // Then: a signal during the start waits in the pipe for the loop.
    kz_quit_signals quitSignals;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tk38-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KZ_VERSION_TEXT));
    quitSignals.watch();

    int status;
    {
        // Gone, with what it says as it goes, before the output is written.
        kz_cli_commands cli;
        QObject::connect(&quitSignals, &kz_quit_signals::quitRequested, &cli,
                         &kz_cli_commands::quitRequested);
        status = cli.start(app.arguments().mid(1));
        if (status == kz_cli_commands::Running)
            status = app.exec();
    }
    return kz_cli_commands::exitStatus(status);
}
