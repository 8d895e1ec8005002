#include "kz_quit_signals.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // First of all: a signal during the start (the application object and
    // the window take a while) waits in the pipe for the loop.
    kz_quit_signals quitSignals;
    QApplication app(argc, argv);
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
