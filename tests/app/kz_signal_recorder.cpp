#include "kz_signal_recorder.h"

#include <QMetaObject>
#include <QTest>

#include <climits>

void kz_signal_recorder::attach(QObject *controller)
{
    // Connected by signature text, as the application window does.
    connect(controller, SIGNAL(deviceOnline(bool)), this, SLOT(onOnline(bool)));
    connect(controller, SIGNAL(downloadProgress(quint32)), this, SLOT(onProgress(uint)));
    connect(controller, SIGNAL(downloadFinished(qint32, QString)), this,
            SLOT(onFinished(int, QString)));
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
    const int before = finished.size();
    progress.clear();
    start();
    if (!QTest::qWaitFor([&] { return finished.size() > before; }, timeoutMs))
        return qMakePair(INT_MIN, QStringLiteral("no result"));
    return finished.last();
}
