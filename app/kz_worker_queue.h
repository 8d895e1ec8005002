#ifndef KZ_WORKER_QUEUE_H
#define KZ_WORKER_QUEUE_H

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <functional>
#include <utility>

// The one way a request reaches a controller's thread: fn runs in the thread
// of `owner`, at once when the caller is already there, else queued to
// owner's event loop behind every earlier request, so that requests run in
// the order they were made. What other threads must see before fn has run
// (the controller mirror's copies, a pending removal) is written first, in
// the caller's thread, and the request made through this after it.
inline void kz_runInThreadOf(QObject *owner, std::function<void()> fn)
{
    if (QThread::currentThread() == owner->thread())
        fn();
    else
        QMetaObject::invokeMethod(owner, std::move(fn), Qt::QueuedConnection);
}

#endif // KZ_WORKER_QUEUE_H
