#include "kz_tovufileclient.h"

#include "kz_result.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"

#include <QNetworkReply>

KZ_tovuFileClient::KZ_tovuFileClient(QObject *parent)
    : QNetworkAccessManager(parent)
    , m_qsBaseUrl(KZ_serviceSettings::baseUrl())
    , m_qsDownloadPath(KZ_serviceSettings::path(KZ_serviceSettings::DownloadPath))
{
    KZ_FILE_LIST_ITEM::registerMetaType();
    connect(this, &QNetworkAccessManager::finished, this, &KZ_tovuFileClient::replyFinished);
}

void KZ_tovuFileClient::setBaseUrl(QString url)
{
    m_qsBaseUrl = url;
}

void KZ_tovuFileClient::setSslConfiguration(QSslConfiguration configuration)
{
    m_sslConfiguration = configuration;
}

QNetworkReply *KZ_tovuFileClient::download(KZ_FILE_LIST_ITEM item)
{
    QUrl url;
    // One download at a time, each checked against its own item; a listed
    // size past what the tool downloads could only end past its bound, and
    // one no file has (-1) could only fail the size check.
    if (m_reply || !KZ_serviceProtocol::downloadableSize(item.i32Size)
        || !KZ_serviceProtocol::downloadUrl(m_qsBaseUrl, m_qsDownloadPath, item.qsLink, &url)) {
        finish(kz_result::Failed, item);
        return nullptr;
    }
    m_currentItem = item;
    m_i32StatusError = 0;
    QNetworkReply *reply = get(KZ_serviceProtocol::request(url, m_sslConfiguration, true,
                                                           KZ_serviceSettings::transferTimeout()));
    m_reply = reply;
    // Before the body's bound: an error status ends the reply as that error,
    // whatever length its body announces.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply == m_reply)
            endErrorReply();
    });
    // More than the item's size can only fail the check: the body stops
    // there, however it is encoded.
    KZ_serviceProtocol::limitReply(reply, item.i32Size);
    connect(reply, &QNetworkReply::downloadProgress, this, &KZ_tovuFileClient::downloadProgress);
    connect(reply, &QNetworkReply::sslErrors, this, &KZ_tovuFileClient::sslErrors);
    return reply;
}

void KZ_tovuFileClient::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (sender() != static_cast<QObject *>(m_reply.data()) || endErrorReply())
        return;
    KZ_serviceProtocol::bodyProgress(m_reply, &bytesReceived, &bytesTotal);
    quint32 percent = 0;
    if (KZ_serviceProtocol::percentage(bytesReceived, bytesTotal, m_currentItem.i32Size, &percent))
        emit fileDownloadProgress(percent, tr("It is downloading..."));
}

bool KZ_tovuFileClient::endErrorReply()
{
    if (!m_reply || m_i32StatusError != 0)
        return m_i32StatusError != 0;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_i32StatusError = KZ_serviceProtocol::httpStatusError(status);
    if (m_i32StatusError == 0)
        return false;
    // Its body is of no use, and a server may send it without end: the
    // reply ends here (replyFinished runs within the abort).
    m_reply->abort();
    return true;
}

int KZ_tovuFileClient::checkReply(QNetworkReply *reply)
{
    if (m_i32StatusError != 0)
        return m_i32StatusError;
    QByteArray body;
    switch (KZ_serviceProtocol::takeBody(reply, &body)) {
    case KZ_serviceProtocol::BodyTaken:
        break;
    case KZ_serviceProtocol::BodyTooLarge:
    case KZ_serviceProtocol::BodyUnreadable:
        return kz_result::Failed;
    case KZ_serviceProtocol::BodyNetworkError:
        return reply->error();
    }
    if (body.size() != m_currentItem.i32Size
        || !KZ_serviceProtocol::checksumMatches(body, m_currentItem.qsChecksum))
        return kz_result::Failed;
    m_currentItem.qbaData = body;
    return 0;
}

void KZ_tovuFileClient::replyFinished(QNetworkReply *pReply)
{
    pReply->deleteLater();
    if (pReply != m_reply)
        return;
    const int code = checkReply(pReply);
    m_reply = nullptr;
    finish(code, m_currentItem);
}

void KZ_tovuFileClient::sslErrors(QList<QSslError> errors)
{
    // Not ignored: the handshake fails and replyFinished reports the error.
    Q_UNUSED(errors)
}

void KZ_tovuFileClient::finish(int code, const KZ_FILE_LIST_ITEM &item)
{
    const QString message = code == 0
        ? tr("Download the burner firmware successfully")
        : tr("ERROR: Failed to download the burner firmware, please try again");
    emit fileDownloadProgress(100, message);
    emit fileDownloadMessage(message);
    emit fileDownloadDone(code, item);
}
