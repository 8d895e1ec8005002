/*
 * A QObject client of the firmware service that covers log, upload, server time, file list, server
 * call, and password check and change requests. Each kind of request has its own access manager,
 * and an Operation table ties that manager to its reply slot, the signal to report with, and its
 * error slots. Requests leave through send, which builds the URL and request, bounds the reply and
 * hooks its slots. Reply slots read the body with readReply, judge it, store results, report
 * through setError and the operation's signal, and many then call wake to release threads waiting
 * on m_waitCondition. The do* signals are queued so that callers elsewhere run work in the
 * client's thread, downloads go to a lazily made KZ_tovuFileClient, and the file list is shared
 * under m_listMutex.
 */
#include "kz_tovuclient.h"

#include "kz_result.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"
#include "kz_string.h"
#include "kz_tovufileclient.h"

#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QThread>

// Each entry names the member holding its manager, then the slot that the manager's finished
// signal reaches, the signal that report emits, and the reply's error and SSL-error slots. A slot
// and a signal may share a name; the member pointer's type selects which one is meant.
const KZ_tovuClient::Operation KZ_tovuClient::LogOperation
    = {&KZ_tovuClient::m_logManager, &KZ_tovuClient::logReply, &KZ_tovuClient::logReply,
       &KZ_tovuClient::logReplyError, &KZ_tovuClient::logReplySslErrors};
const KZ_tovuClient::Operation KZ_tovuClient::UploadOperation
    = {&KZ_tovuClient::m_uploadManager, &KZ_tovuClient::dataUploadingReply,
       &KZ_tovuClient::dataUploadingReply, &KZ_tovuClient::dataUploadingReplyError,
       &KZ_tovuClient::dataUploadingReplySslError};
// The one entry whose reply slot and signal differ in name: timeRequestReply receives,
// serverTimeReply is emitted.
const KZ_tovuClient::Operation KZ_tovuClient::TimeOperation
    = {&KZ_tovuClient::m_timeManager, &KZ_tovuClient::timeRequestReply,
       &KZ_tovuClient::serverTimeReply, &KZ_tovuClient::timeRequestReplyError,
       &KZ_tovuClient::timeRequestReplySslErrors};
const KZ_tovuClient::Operation KZ_tovuClient::ListOperation
    = {&KZ_tovuClient::m_listManager, &KZ_tovuClient::fileListReply, &KZ_tovuClient::fileListReply,
       &KZ_tovuClient::fileListReplyError, &KZ_tovuClient::fileListReplySslErrors};
const KZ_tovuClient::Operation KZ_tovuClient::ServerCallOperation
    = {&KZ_tovuClient::m_serverCallManager, &KZ_tovuClient::invokeServerCallReply,
       &KZ_tovuClient::invokeServerCallReply, &KZ_tovuClient::invokeServerCallReplyError,
       &KZ_tovuClient::invokeServerCallReplySslErrors};
const KZ_tovuClient::Operation KZ_tovuClient::PasswordCheckOperation
    = {&KZ_tovuClient::m_passwordCheckManager, &KZ_tovuClient::verifyUserPasswordReply,
       &KZ_tovuClient::verifyUserPasswordReply, &KZ_tovuClient::verifyUserPasswordReplyError,
       &KZ_tovuClient::verifyUserPasswordReplySslErrors};
const KZ_tovuClient::Operation KZ_tovuClient::PasswordChangeOperation
    = {&KZ_tovuClient::m_passwordChangeManager, &KZ_tovuClient::updateUserPasswordReply,
       &KZ_tovuClient::updateUserPasswordReply, &KZ_tovuClient::updateUserPasswordReplyError,
       &KZ_tovuClient::updateUserPasswordReplySslErrors};

// Contact e-mail, base URL and API pair are read once here, so later changes to the settings do
// not reach an existing client.
KZ_tovuClient::KZ_tovuClient(QObject *parent)
    : QObject(parent)
    , m_qsContactEmail(KZ_serviceSettings::contactEmail())
    , m_qsBaseUrl(KZ_serviceSettings::baseUrl())
    , m_qsApiKey(KZ_serviceSettings::apiKey())
    , m_qsApiSecret(KZ_serviceSettings::apiSecret())
{
    // Lets KZ_FILE_LIST_ITEM travel in the queued signals connected below, such as
    // doGetFirmwareFromServer.
    KZ_FILE_LIST_ITEM::registerMetaType();
    // The TLS configuration is also built once, from key files read through m_file, and shared by
    // every request and by the file client.
    m_sslConfiguration = KZ_serviceSettings::sslConfiguration(m_file);

    // Children, so that they move with the client and go with it.
    for (const Operation *operation :
         {&LogOperation, &UploadOperation, &TimeOperation, &ListOperation, &ServerCallOperation,
          &PasswordCheckOperation, &PasswordChangeOperation}) {
        // One manager per operation, because finished is emitted for every reply of a manager:
        // with a shared manager, each reply would reach every operation's slot.
        auto *manager = new QNetworkAccessManager(this);
        connect(manager, &QNetworkAccessManager::finished, this, operation->replySlot);
        this->*(operation->manager) = manager;
    }

    // Queued, so that a do* signal emitted from another thread runs its slot in the client's
    // thread, where the managers live.
    connect(this, &KZ_tovuClient::doInvokeServerCall, this, &KZ_tovuClient::invokeServerCall,
            Qt::QueuedConnection);
    connect(this, &KZ_tovuClient::doQuertServerTime, this, &KZ_tovuClient::quertServerTime,
            Qt::QueuedConnection);
    connect(this, &KZ_tovuClient::doQueryServerFileList, this, &KZ_tovuClient::queryServerFileList,
            Qt::QueuedConnection);
    connect(this, &KZ_tovuClient::doGetFirmwareFromServer, this,
            &KZ_tovuClient::getFirmwareFromServer, Qt::QueuedConnection);
    connect(this, &KZ_tovuClient::doUploadData, this, &KZ_tovuClient::uploadData,
            Qt::QueuedConnection);
}

// The managers and the file client are children and go with the client.
KZ_tovuClient::~KZ_tovuClient() = default;

void KZ_tovuClient::moveToWorkerThread(QThread *thread)
{
    // moveToThread also moves the child managers and the file client. Qt requires the call to come
    // from the thread the client currently lives in.
    moveToThread(thread);
}

QList<KZ_FILE_LIST_ITEM> KZ_tovuClient::getFileList() const
{
    // Hands out a copy under the mutex, so a reader in another thread never sees the list while
    // fileListReply replaces it.
    QMutexLocker locker(&m_listMutex);
    return m_fileList;
}

void KZ_tovuClient::report(ReplySignal signal, int code, const QString &message)
{
    // setError runs first, so receivers of the signal, when directly connected, already find the
    // new error stored.
    setError(code, message);
    (this->*signal)(code, message);
}

QNetworkReply *KZ_tovuClient::send(const Operation &operation, const QString &path,
                                   const QByteArray &body, QHttpMultiPart *form)
{
    const ReplySignal signal = operation.signal;
    QNetworkAccessManager *manager = this->*(operation.manager);
    QUrl url;
    if (!KZ_serviceProtocol::requestUrl(m_qsBaseUrl, path, &url)) {
        delete form;
        report(signal, kz_result::Failed, tr("ERROR: Invalid server address."));
        return nullptr;
    }
    QNetworkRequest request = KZ_serviceProtocol::request(url, m_sslConfiguration, false,
                                                          KZ_serviceSettings::transferTimeout());
    QNetworkReply *reply
        = KZ_serviceProtocol::send(manager,
                                   form || !body.isNull() ? QNetworkAccessManager::PostOperation
                                                          : QNetworkAccessManager::GetOperation,
                                   request, body, form);
    if (!reply) {
        delete form;
        report(signal, kz_result::NoMemory, tr("ERROR: No more memory"));
        return nullptr;
    }
    // The form is parented to the reply, so it outlives the upload and is deleted along with the
    // reply.
    if (form)
        form->setParent(reply);
    // Must happen before the event loop runs again, since limitReply has to be in place before the
    // reply's first readyRead.
    KZ_serviceProtocol::limitReply(reply, KZ_serviceProtocol::MAX_REPLY_BYTES);
    connect(reply, &QNetworkReply::errorOccurred, this, operation.errorSlot);
    connect(reply, &QNetworkReply::sslErrors, this, operation.sslSlot);
    return reply;
}

int KZ_tovuClient::readReply(QNetworkReply *reply, QString *message, QJsonObject *object,
                             bool *isObject)
{
    // Scheduled first so that every return path frees the reply once the slot returns.
    reply->deleteLater();
    QByteArray body;
    const KZ_serviceProtocol::Body taken = KZ_serviceProtocol::takeBody(reply, &body);
    int error = reply->error();
    // Example: a 404 whose body was cut still yields ContentNotFoundError (203) and the "latest
    // tool" message. A 200 whose body was cut returns 0 with an empty non-object, which callers
    // treat as no data.
    if (taken == KZ_serviceProtocol::BodyTooLarge || taken == KZ_serviceProtocol::BodyUnreadable) {
        // Refused (cut at the bound, or not to be decoded): an error status
        // stays the error the whole reply would have ended with; any other
        // body is no answer.
        error = KZ_serviceProtocol::httpStatusError(
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        if (error == 0) {
            *object = QJsonObject();
            if (isObject)
                *isObject = false;
            return 0;
        }
    }
    if (error == QNetworkReply::NoError) {
        *object = KZ_serviceProtocol::jsonObject(body, true, isObject);
        return 0;
    }
    *message = error == QNetworkReply::ContentNotFoundError
        ? tr("ERROR: Failed to connect to server, please use the latest tool")
        : tr("ERROR: Failed to connect to server, please check if the network is available");
    return error;
}

// With withBoth, data must be "ok" in any case and code must be 0; otherwise either one suffices.
// Example: {"data":"OK","code":5} passes without withBoth and fails with it. {} passes without
// withBoth, but with it fails with an empty message, because a missing data is not null.
int KZ_tovuClient::callResult(const QJsonObject &reply, bool isObject, bool withBoth,
                              QString *message)
{
    if (!isObject) {
        // Text, HTML, an array or null: no answer of the service at all.
        message->clear();
        return kz_result::Failed;
    }
    const QJsonValue data = reply.value(QLatin1String("data"));
    const QJsonValue code = reply.value(QLatin1String("code"));
    const bool ok = data.toString().compare(QLatin1String("ok"), Qt::CaseInsensitive) == 0;
    // A missing code reads as 0; a null or a text is no number 0.
    const bool codeZero = code.isUndefined() || (code.isDouble() && code.toDouble() == 0.0);
    if (withBoth ? (ok && codeZero) : (ok || codeZero)) {
        message->clear();
        return 0;
    }
    // Only an explicit null in both fields gives the generic text. Otherwise data's text becomes
    // the message, and only exactly "mismatch" maps to ServerMismatch.
    if (data.isNull() && code.isNull()) {
        *message = tr("ERROR: Unknow error");
        return kz_result::Failed;
    }
    *message = data.toString();
    return *message == QLatin1String("mismatch") ? kz_result::ServerMismatch : kz_result::Failed;
}

void KZ_tovuClient::wake()
{
    // Taking the mutex means a waiter that holds it between its check and its wait cannot miss
    // this wake.
    QMutexLocker locker(&m_mutex);
    m_waitCondition.wakeAll();
}

void KZ_tovuClient::quertServerTime()
{
    // Stamped just before sending, so the round trip covers the whole request. Example: sent at
    // 1000, received at 1200, server 5000 gives an offset of 5000 - 1000 - 100 = 3900.
    m_i64TimeSent = KZ_serviceProtocol::clientClock();
    send(TimeOperation, KZ_serviceSettings::path(KZ_serviceSettings::TimePath));
}

void KZ_tovuClient::timeRequestReply(QNetworkReply *pReply)
{
    QString message;
    QJsonObject reply;
    int code = readReply(pReply, &message, &reply);
    if (code == 0) {
        // Stamped after the body has been read, which is the other end of the round trip.
        m_i64TimeReceived = KZ_serviceProtocol::clientClock();
        qint64 server = 0;
        if (KZ_serviceProtocol::serverTime(reply, &server)) {
            m_i64ServerTimeOffset
                = KZ_serviceProtocol::serverTimeOffset(server, m_i64TimeSent, m_i64TimeReceived);
        } else {
            code = kz_result::Failed;
            message = tr("ERROR: No time reply");
        }
    }
    // Reported on failure too. The stored offset then keeps its previous value.
    report(&KZ_tovuClient::serverTimeReply, code, message);
    wake();
}

void KZ_tovuClient::queryServerFileList(QString qsCustomerID, QString qsFileName)
{
    // The token's timestamp is the client clock plus the current offset, so it follows the
    // server's time once a time reply has succeeded.
    send(ListOperation, KZ_serviceSettings::path(KZ_serviceSettings::FileListPath),
         KZ_serviceProtocol::tokenForm(qsCustomerID, qsFileName, m_i64ServerTimeOffset.load()));
}

void KZ_tovuClient::fileListReply(QNetworkReply *pReply)
{
    QString message;
    QJsonObject reply;
    int code = readReply(pReply, &message, &reply);
    if (code == 0) {
        const QJsonValue data = reply.value(QLatin1String("data"));
        // A data value that is not an array leaves the previous list in place and reports
        // NoFileOnServer. On success the list is sorted newest first and cut to m_i32KeepCount.
        if (data.isArray()) {
            QMutexLocker locker(&m_listMutex);
            m_fileList = KZ_FILE_LIST_ITEM::listNewestFirst(data.toArray()).mid(0, m_i32KeepCount);
        } else {
            code = kz_result::NoFileOnServer;
            message = tr("ERROR: No file on server");
        }
    }
    report(&KZ_tovuClient::fileListReply, code, message);
    // Auto-download starts on the newest item directly in this slot, after the list has been
    // reported and before waiters are woken.
    if (code == 0 && m_bAutoDownload) {
        const QList<KZ_FILE_LIST_ITEM> list = getFileList();
        if (!list.isEmpty())
            getFirmwareFromServer(list.first());
    }
    wake();
}

QNetworkReply *KZ_tovuClient::getFirmwareFromServer(KZ_FILE_LIST_ITEM fwItem)
{
    // Created on first use as a child, with the client's TLS configuration and base URL. Its
    // progress and completion signals are forwarded through the _fileDownload* slots.
    if (!m_fileClient) {
        m_fileClient = new KZ_tovuFileClient(this);
        m_fileClient->setSslConfiguration(m_sslConfiguration);
        connect(m_fileClient, &KZ_tovuFileClient::fileDownloadProgress, this,
                &KZ_tovuClient::_fileDownloadProgress);
        connect(m_fileClient, &KZ_tovuFileClient::fileDownloadDone, this,
                &KZ_tovuClient::_fileDownloadDone);
        m_fileClient->setBaseUrl(m_qsBaseUrl);
    }
    return m_fileClient->download(fwItem);
}

void KZ_tovuClient::uploadData(QString qsReadMe, QString qsFileName, QByteArray qbaData)
{
    // A key goes with its own secret: an incomplete pair gives way to the
    // upload pair as a whole.
    QString key = m_qsApiKey;
    QString secret = m_qsApiSecret;
    // Example: a key with an empty secret takes both values from the upload pair, never one of
    // each.
    if (key.isEmpty() || secret.isEmpty()) {
        key = KZ_serviceSettings::uploadApiKey();
        secret = KZ_serviceSettings::uploadApiSecret();
    }
    // Created without a parent: send either parents it to the reply or deletes it.
    QHttpMultiPart *form = KZ_serviceProtocol::newForm(key, secret, nullptr);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("readme"), qsReadMe);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("email"), m_qsContactEmail);
    KZ_serviceProtocol::addFilePart(form, qsFileName, qbaData);
    QNetworkReply *reply
        = send(UploadOperation, KZ_serviceSettings::path(KZ_serviceSettings::UploadPath),
               QByteArray(), form);
    // Progress is only wired when a reply exists, because on failure send has already reported and
    // deleted the form.
    if (reply)
        connect(reply, &QNetworkReply::uploadProgress, this, &KZ_tovuClient::dataUploadingProgress);
}

void KZ_tovuClient::dataUploadingReply(QNetworkReply *pReply)
{
    QString message;
    QJsonObject reply;
    int code = readReply(pReply, &message, &reply);
    if (code == 0) {
        const QJsonValue data = reply.value(QLatin1String("data"));
        // Only data "ok", in any case, counts as success here, with a fixed success text. Any
        // other value fails, with data's text or the generic message when data is null.
        if (data.toString().compare(QLatin1String("ok"), Qt::CaseInsensitive) == 0) {
            // "数据上传成功，请检查您的邮箱"
            message = KZ_STRING::gb2312Text(
                "\xCA\xFD\xBE\xDD\xC9\xCF\xB4\xAB\xB3\xC9\xB9\xA6\xA3\xAC\xC7\xEB\xBC\xEC\xB2\xE9"
                "\xC4\xFA\xB5\xC4\xD3\xCA\xCF\xE4");
        } else {
            code = kz_result::Failed;
            message = data.isNull() ? tr("ERROR: Unknow error") : data.toString();
        }
    }
    report(&KZ_tovuClient::dataUploadingReply, code, message);
}

void KZ_tovuClient::dataUploadingProgress(qint64 bytesSent, qint64 bytesTotal)
{
    quint32 percent = 0;
    // With fallback 0, nothing is emitted while the total is unknown. Example: 512 of 2048 bytes
    // emits 25.
    if (KZ_serviceProtocol::percentage(bytesSent, bytesTotal, 0, &percent))
        emit dataUploadProgress(int(percent));
}

void KZ_tovuClient::invokeServerCall(QString qsFunc, QString qsArgs)
{
    // qsFunc is used as the request path itself. The extra fields follow "args" in the order
    // m_extraFields iterates.
    QHttpMultiPart *form = KZ_serviceProtocol::newForm(m_qsApiKey, m_qsApiSecret, nullptr);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("args"), qsArgs);
    for (auto it = m_extraFields.cbegin(); it != m_extraFields.cend(); ++it)
        KZ_serviceProtocol::addTextPart(form, it.key(), it.value());
    send(ServerCallOperation, qsFunc, QByteArray(), form);
}

void KZ_tovuClient::invokeServerCallReply(QNetworkReply *pReply)
{
    QString message;
    QJsonObject reply;
    bool isObject = false;
    int code = readReply(pReply, &message, &reply, &isObject);
    if (code == 0) {
        code = callResult(reply, isObject, false, &message);
        if (code == 0) {
            // A missing or non-numeric retcode reads as kz_result::Failed. Both outputs keep their
            // previous values when the call fails.
            m_i32ServerCallReturnCode
                = reply.value(QLatin1String("retcode")).toInt(kz_result::Failed);
            m_qsServerCallOutput = reply.value(QLatin1String("output")).toString();
        }
    }
    report(&KZ_tovuClient::invokeServerCallReply, code, message);
    wake();
}

// Returns a parentless form. The caller passes it to send, which takes it over.
QHttpMultiPart *KZ_tovuClient::passwordForm(const QString &qsUserName, const QString &qsPassword)
{
    QHttpMultiPart *form = KZ_serviceProtocol::newForm(m_qsApiKey, m_qsApiSecret, nullptr);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("name"), qsUserName);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("pass"), qsPassword);
    return form;
}

void KZ_tovuClient::verifyUserPassword(QString qsUserName, QString qsPassword)
{
    send(PasswordCheckOperation, KZ_serviceSettings::path(KZ_serviceSettings::PasswordCheckPath),
         QByteArray(), passwordForm(qsUserName, qsPassword));
}

void KZ_tovuClient::updateUserPassword(QString qsUserName, QString qsOldPassword,
                                       QString qsNewPassword)
{
    QHttpMultiPart *form = passwordForm(qsUserName, qsOldPassword);
    KZ_serviceProtocol::addTextPart(form, QStringLiteral("new_pass"), qsNewPassword);
    send(PasswordChangeOperation, KZ_serviceSettings::path(KZ_serviceSettings::PasswordChangePath),
         QByteArray(), form);
}

void KZ_tovuClient::passwordReply(QNetworkReply *pReply, ReplySignal signal)
{
    QString message;
    QJsonObject reply;
    bool isObject = false;
    int code = readReply(pReply, &message, &reply, &isObject);
    if (code == 0)
        code = callResult(reply, isObject, true, &message);
    report(signal, code, message);
}

void KZ_tovuClient::verifyUserPasswordReply(QNetworkReply *pReply)
{
    passwordReply(pReply, &KZ_tovuClient::verifyUserPasswordReply);
}

void KZ_tovuClient::updateUserPasswordReply(QNetworkReply *pReply)
{
    passwordReply(pReply, &KZ_tovuClient::updateUserPasswordReply);
}

void KZ_tovuClient::logReply(QNetworkReply *pReply)
{
    // The body is never taken: only the network error is emitted, with no message, and setError is
    // not called.
    pReply->deleteLater();
    emit logReply(pReply->error(), QString());
    wake();
}

void KZ_tovuClient::_fileDownloadProgress(uint u32Progress, QString qsMessage)
{
    emit fileDownloadProgress(u32Progress, qsMessage);
}

void KZ_tovuClient::_fileDownloadMessage(QString qsMessage)
{
    emit fileDownloadMessage(qsMessage);
}

void KZ_tovuClient::_fileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM firmwareItem)
{
    // Keeps the last finished item, whatever its error, before forwarding it.
    m_lastItem = firmwareItem;
    emit fileDownloadDone(i32Error, firmwareItem);
    wake();
}

// Connected to every reply but does nothing. Each failure is reported once, by the finished slot
// from the reply's error.
void KZ_tovuClient::logReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::logReplySslErrors(QList<QSslError>) { }
void KZ_tovuClient::dataUploadingReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::dataUploadingReplySslError(QList<QSslError>) { }
void KZ_tovuClient::timeRequestReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::timeRequestReplySslErrors(QList<QSslError>) { }
void KZ_tovuClient::fileListReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::fileListReplySslErrors(QList<QSslError>) { }
void KZ_tovuClient::invokeServerCallReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::invokeServerCallReplySslErrors(QList<QSslError>) { }
void KZ_tovuClient::verifyUserPasswordReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::verifyUserPasswordReplySslErrors(QList<QSslError>) { }
void KZ_tovuClient::updateUserPasswordReplyError(QNetworkReply::NetworkError) { }
void KZ_tovuClient::updateUserPasswordReplySslErrors(QList<QSslError>) { }
