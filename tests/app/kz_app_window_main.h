#ifndef KZ_APP_WINDOW_MAIN_H
#define KZ_APP_WINDOW_MAIN_H

// Header-only main() body and window start of the window tests (needs
// Qt5::Widgets and kz_app_fixtures).

#include "kz_app_fixtures.h"
#include "kz_gui_fixture.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The session's controllers, which no view reaches (the tests' own way in).
class KZ_downloadSessionAccess
{
public:
    static KZ_usbDevice *usb(KZ_downloadSession &session) { return &session.m_usbDevice; }
    static KZ_serialportDevice *serial(KZ_downloadSession &session)
    {
        return &session.m_serialDevice;
    }
};

// The controllers of a window's session; window: a pointer or smart pointer.
template<class Window> KZ_usbDevice *kz_usbDevice(const Window &window)
{
    return KZ_downloadSessionAccess::usb(*(*window).session());
}
template<class Window> KZ_serialportDevice *kz_serialDevice(const Window &window)
{
    return KZ_downloadSessionAccess::serial(*(*window).session());
}

// A window shown and through its start-up hooks, with short serial waits.
inline std::unique_ptr<MainWindow> kz_startWindow(int shutdownWaitMs = 0)
{
    auto window = std::make_unique<MainWindow>();
    window->setShutdownWaitMs(shutdownWaitMs);
    kz_app_fixtures::shortenSerialWaits(*kz_serialDevice(window));
    window->show();
    if (!QTest::qWaitFor([&] { return window->activeChannel() != MainWindow::NoChannel; }))
        qWarning() << "start-up hooks did not run";
    KZ_GuiFixture::settle(100);
    return window;
}

// Runs Test in a fresh simulation directory from dirTemplate (short: socket
// paths are limited) with usb/ and tty/ below it, its path in *simDir and
// KZ_SIM_DIR, under the system locale `locale`; 1 when the directory cannot
// be made.
template<class Test>
int kz_runWindowTest(int argc, char **argv, const QString &dirTemplate, QString *simDir,
                     const char *locale = "en_US.UTF-8")
{
    qputenv("LC_ALL", locale);
    QTemporaryDir sim(dirTemplate);
    if (!sim.isValid())
        return 1;
    QDir().mkpath(sim.path() + "/usb");
    QDir().mkpath(sim.path() + "/tty");
    *simDir = sim.path();
    qputenv("KZ_SIM_DIR", QFile::encodeName(sim.path()));

    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

#endif // KZ_APP_WINDOW_MAIN_H
