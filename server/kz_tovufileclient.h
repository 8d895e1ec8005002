#ifndef KZ_TOVUFILECLIENT_H
#define KZ_TOVUFILECLIENT_H

#include "kz_file_list_item.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

class QNetworkReply;

// Downloads one file that the service listed and checks it against the
// item's size and MD5 checksum. Lives in one thread (the service client's);
// all its signals and slots run there.
//
// Every download ends, good or not, with fileDownloadProgress(100, text),
// fileDownloadMessage(text) and fileDownloadDone(code, item), in this order:
// code 0 and the item with its data, kz_result::Failed for a wrong size or
// checksum, a refused link, a listed size past
// KZ_serviceProtocol::MAX_DOWNLOAD_BYTES or one no file has (-1, see
// KZ_FILE_LIST_ITEM::fromJson; both refused before any request) or a
// second download while one runs, or the
// network error's number (an HTTP error status, TLS failures, more than 3
// redirects or one off the service's address, the transfer time-out) with
// the item as it was given. A reply with an HTTP error status ends as soon
// as its status arrives, with the network error of that status
// (KZ_serviceProtocol::httpStatusError), whatever its body does. The size
// guard (a body longer than the item's size, as it reads decoded, is aborted
// as kz_result::Failed, as is one in an unreadable encoding) counts only the
// body of a reply without an HTTP error status.
class KZ_tovuFileClient : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit KZ_tovuFileClient(QObject *parent = nullptr);

    void setBaseUrl(QString url);
    void setSslConfiguration(QSslConfiguration configuration);

    // Starts the download of base + download path + item's link; the reply,
    // or nullptr when the download was refused (already reported).
    QNetworkReply *download(KZ_FILE_LIST_ITEM item);
    // The result of a finished reply of the running download.
    int checkReply(QNetworkReply *reply);

signals:
    void fileDownloadProgress(uint u32Progress, QString qsMessage);
    void fileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM firmwareItem);
    void fileDownloadMessage(QString qsMessage);

public slots:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void replyFinished(QNetworkReply *pReply);
    void sslErrors(QList<QSslError> errors);

private:
    // The running reply's status is an HTTP error: the reply is aborted,
    // its result kept. True when it is (or was) such a reply.
    bool endErrorReply();
    void finish(int code, const KZ_FILE_LIST_ITEM &item);

    QString m_qsBaseUrl;
    QString m_qsDownloadPath;
    KZ_FILE_LIST_ITEM m_currentItem;
    QSslConfiguration m_sslConfiguration;
    QPointer<QNetworkReply> m_reply; // the running download
    int m_i32StatusError = 0; // the network error of its HTTP error status
};

#endif // KZ_TOVUFILECLIENT_H
