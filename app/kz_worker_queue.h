#ifndef KZ_WORKER_QUEUE_H
#define KZ_WORKER_QUEUE_H

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <functional>
#include <utility>

// Queues fn to the thread of `owner` when called from another thread; false
// when the caller is already in that thread (and runs the work itself).
inline bool kz_queueToThreadOf(QObject *owner, std::function<void()> fn)
{
    if (QThread::currentThread() == owner->thread())
        return false;
    QMetaObject::invokeMethod(owner, std::move(fn), Qt::QueuedConnection);
    return true;
}

// Runs fn in the thread of `owner`: at once when called there, else queued
// after every earlier request.
inline void kz_runInThreadOf(QObject *owner, std::function<void()> fn)
{
    if (QThread::currentThread() == owner->thread())
        fn();
    else
        QMetaObject::invokeMethod(owner, std::move(fn), Qt::QueuedConnection);
}

#endif // KZ_WORKER_QUEUE_H
