#include "kz_capabilities.h"
#include "kz_quit_signals.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // First of all, before anything can load a plugin (the application
    // object loads those its environment names) or start a thread: no
    // capability, whatever the executable was given.
    if (!kz_capabilities::dropAll()) {
        qWarning("tk38_dfu: the process's capabilities could not be dropped; not starting");
        return 1;
    }
    // Then: a signal during the start (the application object and the window
    // take a while) waits in the pipe for the loop. Making this object loads
    // nothing.
    kz_quit_signals quitSignals;
    QApplication app(argc, argv);
    quitSignals.watch();
    int result = 0;
    {
        MainWindow window;
        // A logout, Ctrl+C or a closed terminal ends the tool as its close
        // button does: settings written, workers stopped, the per-run folder
        // removed. Queued, so the start-up hooks posted by the window run first.
        QObject::connect(
            &quitSignals, &kz_quit_signals::quitRequested, &window,
            [&window] {
                window.close();
                QCoreApplication::quit(); // also from within a modal dialog's loop
            },
            Qt::QueuedConnection);
        window.show();
        result = app.exec();
    }
    return result;
}
