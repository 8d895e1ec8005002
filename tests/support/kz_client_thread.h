#ifndef KZ_CLIENT_THREAD_H
#define KZ_CLIENT_THREAD_H

// Header-only helper for code that links kz_server: the service client in a
// thread of its own, as the framework window runs it.

#include "kz_tovuclient.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <functional>
#include <utility>

// Builds the client (reading the settings as they are now), lets prepare
// adjust it, moves it into its thread and starts that. The client goes with
// the thread, deleted in it once its loop has stopped.
struct KZ_ClientThread
{
    QThread thread;
    KZ_tovuClient *client = nullptr;

    explicit KZ_ClientThread(const std::function<void(KZ_tovuClient *)> &prepare = {})
        : client(new KZ_tovuClient)
    {
        if (prepare)
            prepare(client);
        client->moveToWorkerThread(&thread);
        QObject::connect(&thread, &QThread::finished, client, &QObject::deleteLater,
                         Qt::DirectConnection);
        thread.start();
    }
    ~KZ_ClientThread()
    {
        thread.quit();
        thread.wait();
    }

    // Runs call in the client thread.
    void run(std::function<void()> call)
    {
        QMetaObject::invokeMethod(client, std::move(call), Qt::QueuedConnection);
    }
};

#endif // KZ_CLIENT_THREAD_H
