/*
 * attach() connects a controller's signals by their text, download() waits for the next finished
 * signal after a start, and settle() sends a queued marker to the controller's thread to learn
 * when everything queued there before it has run.
 */
#include "kz_signal_recorder.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTest>

#include <atomic>
#include <climits>
#include <memory>

void kz_signal_recorder::attach(QObject *controller)
{
    // Connected by signature text, as the application window does.
    connect(controller, SIGNAL(deviceOnline(bool)), this, SLOT(onOnline(bool)));
    connect(controller, SIGNAL(downloadProgress(quint32)), this, SLOT(onProgress(uint)));
    connect(controller, SIGNAL(downloadFinished(qint32, QString)), this,
            SLOT(onFinished(int, QString)));
    // Only a controller that declares serialPortOpenStatus gets this connection; for the others
    // openStatus stays empty and no failed connect is tried.
    if (controller->metaObject()->indexOfSignal("serialPortOpenStatus(bool)") >= 0)
        connect(controller, SIGNAL(serialPortOpenStatus(bool)), this, SLOT(onOpenStatus(bool)));
}

void kz_signal_recorder::clear()
{
    online.clear();
    progress.clear();
    finished.clear();
    openStatus.clear();
}

QPair<int, QString> kz_signal_recorder::download(const std::function<void()> &start, int timeoutMs)
{
    // The count taken before start() keeps an earlier result from ending the wait; progress is
    // cleared, but finished keeps its history.
    const int before = finished.size();
    progress.clear();
    start();
    if (!QTest::qWaitFor([&] { return finished.size() > before; }, timeoutMs))
        return qMakePair(INT_MIN, QStringLiteral("no result"));
    return finished.last();
}

bool kz_signal_recorder::settle(QObject *controller, int timeoutMs)
{
    // Shared: the marker may run after a time-out.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    // With the controller as context and a queued connection, the lambda runs in the controller's
    // event loop behind everything posted to it earlier.
    QMetaObject::invokeMethod(
        controller, [reached] { *reached = true; }, Qt::QueuedConnection);
    if (!QTest::qWaitFor([&] { return reached->load(); }, timeoutMs))
        return false;
    // Signals sent before the marker ran are posted to this thread by now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return true;
}
