#ifndef KZ_REQUESTSEX_H
#define KZ_REQUESTSEX_H

#include "kz_error.h"
#include "kz_serviceprotocol.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QWaitCondition>

class QNetworkAccessManager;
class QNetworkReply;

// Blocking HTTPS requests of the update client. The object lives in a thread
// of its own (the request thread), where its access manager (a child) and
// its slots run. get and post are called from any other thread; calls are
// served one at a time and block until the reply or the caller's limit.
//
// Results: 0 (the body in *data when data is given), the reply's network
// error number with the network library's own text, kz_result::NoMemory
// "ERROR: No more memory" when no reply object was made, or
// kz_result::Timeout "ERROR: HTTPS timeout." when no reply came within the
// limit; the request is then aborted, and whatever it still brings is
// dropped, never taken for a later request's reply. A reply whose body
// passes the call's bound (decoded, when it comes compressed) is ended at
// once with kz_result::Failed "ERROR: The reply of the server is too long.";
// one in an unknown encoding or with a damaged compressed stream with
// kz_result::Failed "ERROR: The reply of the server cannot be read.". A
// bound past KZ_serviceProtocol::MAX_DOWNLOAD_BYTES gets the too-long
// failure at once, without a request. The error holder keeps the last code
// and text; the caller reads it in its own thread.
class KZ_requestsEx : public QObject, public kz_error
{
    Q_OBJECT
public:
    // withTls: every request carries the service's TLS configuration.
    explicit KZ_requestsEx(bool withTls, QObject *parent = nullptr);

    // GET following at most 3 redirects (each to the same scheme, host and
    // port), after the manager's connection cache was cleared.
    // maxReplyBytes bounds the reply's body.
    int get(QString url, int timeoutMs, QByteArray *data,
            qint64 maxReplyBytes = KZ_serviceProtocol::MAX_REPLY_BYTES);
    // POST of an "application/x-www-form-urlencoded" body.
    int post(QString url, QByteArray body, int timeoutMs, QByteArray *data,
             qint64 maxReplyBytes = KZ_serviceProtocol::MAX_REPLY_BYTES);

signals:
    // Queued to the request thread; u64Request names the waiting call.
    void doPost(QString qsUrl, QByteArray qbaData, quint64 u64Request);
    void doGet(QString qsUrl, quint64 u64Request);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void doAbort(quint64 u64Request);

public slots:
    void _post(QString qsUrl, QByteArray qbaData, quint64 u64Request);
    void _get(QString qsUrl, quint64 u64Request);
    void accessManagerReply(QNetworkReply *pReply);
    void _downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void _abort(quint64 u64Request);

private:
    // Runs one call: announces it, lets emitRequest queue it, waits.
    template<typename Emit>
    int runCall(Emit emitRequest, int timeoutMs, QByteArray *data, qint64 maxReplyBytes);
    // The waiting call's id is still u64Request; *maxReplyBytes its bound
    // (request thread).
    bool isWaitingFor(quint64 u64Request, qint64 *maxReplyBytes);
    // Ends the call u64Request with an outcome, when a caller still waits
    // for it, and wakes the caller.
    void storeReply(quint64 u64Request, int code, const QString &message, const QByteArray &data);
    void storeReply(QNetworkReply *reply);
    void startReply(QNetworkReply *reply, quint64 u64Request, qint64 maxReplyBytes);

    QNetworkAccessManager *m_accessManager = nullptr;
    bool m_bTls = false;
    QSslConfiguration m_sslConfiguration;
    QWaitCondition m_waitCondition;
    QMutex m_mutex;
    QMutex m_callMutex; // one call at a time

    // Guarded by m_mutex.
    quint64 m_u64LastRequest = 0;
    quint64 m_u64Waiting = 0; // the call a caller waits for; 0: none
    qint64 m_i64ReplyLimit = 0; // its reply bound
    bool m_bDone = false;
    int m_i32ReplyCode = 0;
    QString m_qsReplyMessage;
    QByteArray m_qbaReplyData;

    // Request thread only.
    QPointer<QNetworkReply> m_activeReply;
    bool m_bAborted = false; // a request was aborted since the last GET
};

#endif // KZ_REQUESTSEX_H
