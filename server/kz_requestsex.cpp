/*
 * Turns blocking get and post calls made on other threads into requests that run on this object's
 * own thread, then hands each reply back to the waiting caller. runCall holds the call mutex so
 * only one call runs at a time. It gives the call a fresh id under m_mutex, emits a queued signal
 * and waits on the condition until the reply side marks the call done or the deadline passes. On
 * the request thread, _get and _post check that the id is still awaited, then build and send the
 * request; startReply tags the reply with the id and a body bound. accessManagerReply turns the
 * finished reply into a code, text and body through storeReply, which accepts only the id still
 * awaited, so anything an aborted request brings later is dropped.
 */
#include "kz_requestsex.h"

#include "kz_file.h"
#include "kz_result.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {
// Dynamic property that carries a reply's call id from startReply to requestOf, used by storeReply
// and _abort.
const char *const kRequestProperty = "kz_request";

quint64 requestOf(const QObject *reply)
{
    // A reply without the property gives 0, which storeReply takes as no call; ids start at 1.
    return reply->property(kRequestProperty).toULongLong();
}
} // namespace

KZ_requestsEx::KZ_requestsEx(bool withTls, QObject *parent)
    : QObject(parent)
    , m_accessManager(new QNetworkAccessManager(this))
{
    // The TLS configuration is loaded once, at construction; without withTls every request uses
    // the default configuration.
    if (withTls) {
        KZ_File file;
        m_sslConfiguration = KZ_serviceSettings::sslConfiguration(file);
        m_bTls = true;
    }
    // The queued connections make the slots run in this object's thread even though get, post and
    // the timeout abort emit from a caller's thread, so the access manager is only used there.
    connect(this, &KZ_requestsEx::doPost, this, &KZ_requestsEx::_post, Qt::QueuedConnection);
    connect(this, &KZ_requestsEx::doGet, this, &KZ_requestsEx::_get, Qt::QueuedConnection);
    connect(this, &KZ_requestsEx::doAbort, this, &KZ_requestsEx::_abort, Qt::QueuedConnection);
    // Every reply, aborted ones included, ends in this slot; storeReply sorts out which of them a
    // caller still waits for.
    connect(m_accessManager, &QNetworkAccessManager::finished, this,
            &KZ_requestsEx::accessManagerReply);
}

template<typename Emit>
int KZ_requestsEx::runCall(Emit emitRequest, int timeoutMs, QByteArray *data, qint64 maxReplyBytes)
{
    // m_callMutex stays held for the whole call, wait included, so a second caller blocks here
    // until the first has its result; only m_mutex is released while waiting.
    QMutexLocker call(&m_callMutex);
    // A body allowed past what the tool downloads: refused as one that
    // came too long, before any request.
    if (maxReplyBytes > KZ_serviceProtocol::MAX_DOWNLOAD_BYTES)
        return setError(kz_result::Failed, tr("ERROR: The reply of the server is too long."));
    QMutexLocker locker(&m_mutex);
    // Ids only grow, so a reply tagged with an earlier id never matches a later call.
    const quint64 id = ++m_u64LastRequest;
    m_u64Waiting = id;
    m_i64ReplyLimit = maxReplyBytes;
    m_bDone = false;
    // Emitted with m_mutex held: the slot's isWaitingFor blocks on the same mutex until wait()
    // releases it, so it sees this id.
    emitRequest(id);
    // Counted from after the request was queued; a negative timeoutMs gives a deadline that never
    // expires.
    const QDeadlineTimer deadline(timeoutMs);
    // Woken by the reply side under the same mutex; loops against spurious
    // wake-ups.
    while (!m_bDone && m_waitCondition.wait(&m_mutex, deadline)) { }
    // With the id cleared, a reply arriving now is dropped by storeReply, and a still-queued _get
    // or _post sends nothing.
    m_u64Waiting = 0;
    if (!m_bDone) {
        // The abort runs on the request thread; it sets m_bAborted there, so the next GET skips
        // clearing the connection cache.
        emit doAbort(id);
        locker.unlock();
        return setError(kz_result::Timeout, tr("ERROR: HTTPS timeout."));
    }
    const int code = m_i32ReplyCode;
    const QString message = m_qsReplyMessage;
    // The body is copied out only on success and only when the caller gave a place for it; the
    // stored copy is cleared either way, so no body is kept between calls.
    if (code == 0 && data)
        *data = m_qbaReplyData;
    m_qbaReplyData.clear();
    locker.unlock();
    return setError(code, message);
}

int KZ_requestsEx::get(QString url, int timeoutMs, QByteArray *data, qint64 maxReplyBytes)
{
    // Capturing by reference is enough: runCall calls the lambda before this frame returns, and
    // the queued emit copies its arguments.
    return runCall([&](quint64 id) { emit doGet(url, id); }, timeoutMs, data, maxReplyBytes);
}

int KZ_requestsEx::post(QString url, QByteArray body, int timeoutMs, QByteArray *data,
                        qint64 maxReplyBytes)
{
    return runCall([&](quint64 id) { emit doPost(url, body, id); }, timeoutMs, data, maxReplyBytes);
}

bool KZ_requestsEx::isWaitingFor(quint64 u64Request, qint64 *maxReplyBytes)
{
    QMutexLocker locker(&m_mutex);
    *maxReplyBytes = m_i64ReplyLimit;
    return m_u64Waiting == u64Request;
}

void KZ_requestsEx::_get(QString qsUrl, quint64 u64Request)
{
    qint64 limit = 0;
    // A request queued before a timeout may reach this slot after its caller gave up; it is then
    // never sent.
    if (!isWaitingFor(u64Request, &limit))
        return; // its caller has given up
    // Redirects are followed for GET; 0 sets no transfer timeout, since the caller's deadline
    // bounds the time.
    QNetworkRequest request = KZ_serviceProtocol::request(
        QUrl(qsUrl), m_bTls ? m_sslConfiguration : QSslConfiguration::defaultConfiguration(), true,
        0);
    // A fresh connection for every GET. Not right after a timed-out request:
    // clearing stops the manager's network thread and waits for it, while
    // that thread may still be delivering the aborted request's handshake to
    // this thread and waits in turn (a stall of seconds). The abort has
    // closed that connection anyway.
    if (!m_bAborted)
        m_accessManager->clearConnectionCache();
    m_bAborted = false;
    // A null reply from send is reported by startReply as NoMemory.
    startReply(KZ_serviceProtocol::send(m_accessManager, QNetworkAccessManager::GetOperation,
                                        request, QByteArray(), nullptr),
               u64Request, limit);
}

void KZ_requestsEx::_post(QString qsUrl, QByteArray qbaData, quint64 u64Request)
{
    qint64 limit = 0;
    if (!isWaitingFor(u64Request, &limit))
        return;
    // POST does not follow redirects.
    QNetworkRequest request = KZ_serviceProtocol::request(
        QUrl(qsUrl), m_bTls ? m_sslConfiguration : QSslConfiguration::defaultConfiguration(), false,
        0);
    startReply(KZ_serviceProtocol::send(m_accessManager, QNetworkAccessManager::PostOperation,
                                        request, qbaData, nullptr),
               u64Request, limit);
}

void KZ_requestsEx::startReply(QNetworkReply *reply, quint64 u64Request, qint64 maxReplyBytes)
{
    // The call ends at once with NoMemory under its id, so the caller wakes without waiting for
    // the deadline.
    if (!reply) {
        storeReply(u64Request, kz_result::NoMemory, tr("ERROR: No more memory"), QByteArray());
        return;
    }
    reply->setProperty(kRequestProperty, u64Request);
    // The bound is set up in the same slot that made the reply, before control returns to the
    // event loop that delivers the reply's signals.
    KZ_serviceProtocol::limitReply(reply, maxReplyBytes);
    // Only the latest reply is tracked; the QPointer becomes null once that reply is deleted.
    m_activeReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, &KZ_requestsEx::_downloadProgress);
}

void KZ_requestsEx::accessManagerReply(QNetworkReply *pReply)
{
    if (pReply == m_activeReply)
        m_activeReply = nullptr;
    storeReply(pReply);
    // Deleted later, not at once, because the reply is still emitting this signal; its body has
    // already been copied out.
    pReply->deleteLater();
}

void KZ_requestsEx::storeReply(QNetworkReply *reply)
{
    QByteArray body;
    // takeBody sorts the reply into one of four outcomes, each turned into the call's code, text
    // and body.
    switch (KZ_serviceProtocol::takeBody(reply, &body)) {
    case KZ_serviceProtocol::BodyTaken:
        storeReply(requestOf(reply), 0, QString(), body);
        break;
    case KZ_serviceProtocol::BodyTooLarge:
        storeReply(requestOf(reply), kz_result::Failed,
                   tr("ERROR: The reply of the server is too long."), QByteArray());
        break;
    case KZ_serviceProtocol::BodyUnreadable:
        storeReply(requestOf(reply), kz_result::Failed,
                   tr("ERROR: The reply of the server cannot be read."), QByteArray());
        break;
    case KZ_serviceProtocol::BodyNetworkError:
        storeReply(requestOf(reply), reply->error(), reply->errorString(), QByteArray());
        break;
    }
}

void KZ_requestsEx::storeReply(quint64 u64Request, int code, const QString &message,
                               const QByteArray &data)
{
    QMutexLocker locker(&m_mutex);
    // Id 0 marks an untagged reply; m_bDone keeps a call's first outcome if a second one arrives
    // for the same id.
    if (u64Request == 0 || u64Request != m_u64Waiting || m_bDone)
        return; // late: its caller has gone
    m_i32ReplyCode = code;
    m_qsReplyMessage = message;
    m_qbaReplyData = data;
    m_bDone = true;
    m_waitCondition.wakeAll();
}

void KZ_requestsEx::_downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Progress from any other reply, such as one aborted after a timeout whose signals still come,
    // is dropped.
    if (!m_activeReply || sender() != static_cast<QObject *>(m_activeReply.data()))
        return;
    // For a compressed body the wire counts are replaced by the decoded size and an unknown total.
    KZ_serviceProtocol::bodyProgress(m_activeReply, &bytesReceived, &bytesTotal);
    emit downloadProgress(bytesReceived, bytesTotal);
}

void KZ_requestsEx::_abort(quint64 u64Request)
{
    // The id check keeps a late abort of an earlier call from stopping a later call's reply.
    if (m_activeReply && requestOf(m_activeReply) == u64Request) {
        m_bAborted = true;
        m_activeReply->abort();
    }
}
