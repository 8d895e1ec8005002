#ifndef KZ_TOVUCLIENT_H
#define KZ_TOVUCLIENT_H

#include "kz_common.h"
#include "kz_file_list_item.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QWaitCondition>

#include <atomic>

class QNetworkAccessManager;
class QThread;
class KZ_tovuFileClient;

// Client of the firmware service: server time, file list, download of a
// listed file (through KZ_tovuFileClient), data upload, server calls and the
// user-password check and change. Every outcome is reported through the
// operation's reply signal with a code and a message (0 and an empty text
// on success) and kept in the error holder.
//
// Threads: built in any thread, then moved with moveToWorkerThread into a
// thread of its own (the client thread), where its managers (its children)
// and the file client live and every operation and reply slot runs. Other
// threads request operations through the do... signals (queued) or queued
// invocations. Destroy it in the client thread (for example by connecting
// the thread's finished() to deleteLater) or after that thread has stopped.
class KZ_tovuClient : public QObject, public kz_common
{
    Q_OBJECT
public:
    explicit KZ_tovuClient(QObject *parent = nullptr);
    ~KZ_tovuClient() override;

    // Moves the client, its managers and its file client into thread.
    void moveToWorkerThread(QThread *thread);

    // The kept list: the newest item of the last good file list (a copy;
    // any thread).
    QList<KZ_FILE_LIST_ITEM> getFileList() const;
    // Server-time offset in ms, 0 until a server time was read (any thread).
    qint64 serverTimeOffset() const { return m_i64ServerTimeOffset.load(); }
    // "retcode" and "output" of the last successful server call.
    int serverCallReturnCode() const { return m_i32ServerCallReturnCode; }
    QString serverCallOutput() const { return m_qsServerCallOutput; }
    // The item of the last finished download, with its data when good.
    KZ_FILE_LIST_ITEM lastDownloadedItem() const { return m_lastItem; }

    // When set, a good file list starts the download of its first kept item
    // (off by default). Set before moving the client or in its thread.
    void setAutoDownload(bool bEnabled) { m_bAutoDownload = bEnabled; }
    // Fields added to every server-call form (empty by default). Set before
    // moving the client or in its thread.
    void setExtraFormFields(const QHash<QString, QString> &fields) { m_extraFields = fields; }

signals:
    void serverTimeReply(int i32Error, QString qsErrorMessage);
    void logReply(int i32Error, QString qsErrorMessage);
    void fileListReply(int i32Error, QString qsErrorMessage);
    void invokeServerCallReply(int i32Error, QString qsErrorMessage);
    void verifyUserPasswordReply(int i32Error, QString qsErrorMessage);
    void updateUserPasswordReply(int i32Error, QString qsErrorMessage);
    void dataUploadingReply(int i32Error, QString qsErrorMessage);
    void dataUploadProgress(int i32Progress);
    void fileDownloadProgress(uint u32Progress, QString qsMessage);
    void fileDownloadMessage(QString qsMessage);
    void fileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM firmwareItem = KZ_FILE_LIST_ITEM());
    void doInvokeServerCall(QString qsFunc, QString qsArgs);
    void doQuertServerTime();
    void doQueryServerFileList(QString qsCustomerID, QString qsFileName);
    void doGetFirmwareFromServer(KZ_FILE_LIST_ITEM fwItem);
    void doUploadData(QString qsReadMe, QString qsFileName, QByteArray qbaData);

public slots:
    void invokeServerCall(QString qsFunc, QString qsArgs);
    void quertServerTime();
    void queryServerFileList(QString qsCustomerID, QString qsFileName);
    QNetworkReply *getFirmwareFromServer(KZ_FILE_LIST_ITEM fwItem);
    void uploadData(QString qsReadMe, QString qsFileName, QByteArray qbaData);
    void verifyUserPassword(QString qsUserName, QString qsPassword);
    void updateUserPassword(QString qsUserName, QString qsOldPassword, QString qsNewPassword);

private slots:
    void logReply(QNetworkReply *pReply);
    void dataUploadingReply(QNetworkReply *pReply);
    void timeRequestReply(QNetworkReply *pReply);
    void fileListReply(QNetworkReply *pReply);
    void invokeServerCallReply(QNetworkReply *pReply);
    void verifyUserPasswordReply(QNetworkReply *pReply);
    void updateUserPasswordReply(QNetworkReply *pReply);
    // TLS failures are not ignored: the request ends with a network error,
    // which the reply slot reports. The error slots have nothing to add.
    void logReplyError(QNetworkReply::NetworkError error);
    void logReplySslErrors(QList<QSslError> errors);
    void dataUploadingReplyError(QNetworkReply::NetworkError error);
    void dataUploadingReplySslError(QList<QSslError> errors);
    void timeRequestReplyError(QNetworkReply::NetworkError error);
    void timeRequestReplySslErrors(QList<QSslError> errors);
    void fileListReplyError(QNetworkReply::NetworkError error);
    void fileListReplySslErrors(QList<QSslError> errors);
    void invokeServerCallReplyError(QNetworkReply::NetworkError error);
    void invokeServerCallReplySslErrors(QList<QSslError> errors);
    void verifyUserPasswordReplyError(QNetworkReply::NetworkError error);
    void verifyUserPasswordReplySslErrors(QList<QSslError> errors);
    void updateUserPasswordReplyError(QNetworkReply::NetworkError error);
    void updateUserPasswordReplySslErrors(QList<QSslError> errors);
    void dataUploadingProgress(qint64 bytesSent, qint64 bytesTotal);
    void _fileDownloadProgress(uint u32Progress, QString qsMessage);
    void _fileDownloadDone(int i32Error, KZ_FILE_LIST_ITEM firmwareItem);
    void _fileDownloadMessage(QString qsMessage);

private:
    using ReplySignal = void (KZ_tovuClient::*)(int, QString);
    using ReplySlot = void (KZ_tovuClient::*)(QNetworkReply *);
    using ErrorSlot = void (KZ_tovuClient::*)(QNetworkReply::NetworkError);
    using SslSlot = void (KZ_tovuClient::*)(QList<QSslError>);

    // One kind of request: its manager, whose finished() goes to replySlot,
    // the signal that reports it and the reply's error and TLS-error slots.
    struct Operation
    {
        QNetworkAccessManager *KZ_tovuClient::*manager;
        ReplySlot replySlot;
        ReplySignal signal;
        ErrorSlot errorSlot;
        SslSlot sslSlot;
    };
    static const Operation LogOperation;
    static const Operation UploadOperation;
    static const Operation TimeOperation;
    static const Operation ListOperation;
    static const Operation ServerCallOperation;
    static const Operation PasswordCheckOperation;
    static const Operation PasswordChangeOperation;

    // Sends a GET (no body, no form) or a POST of the token body or of form
    // on the operation's manager, or reports kz_result::NoMemory or a refused
    // address through its signal. The form becomes a child of the reply.
    QNetworkReply *send(const Operation &operation, const QString &path,
                        const QByteArray &body = QByteArray(), QHttpMultiPart *form = nullptr);
    // Stores code and message in the holder, then emits signal.
    void report(ReplySignal signal, int code, const QString &message);
    // Schedules the reply's deletion; 0 and its JSON object (up to the first
    // zero byte; *isObject, when given, tells whether the body was one; a
    // body cut at the reply bound is none), or its network error with the
    // connection message.
    int readReply(QNetworkReply *reply, QString *message, QJsonObject *object,
                  bool *isObject = nullptr);
    // The server-call and password rules; withBoth: "ok" AND code 0. A
    // missing "code" reads as 0; a body that is no JSON object fails.
    int callResult(const QJsonObject &reply, bool isObject, bool withBoth, QString *message);
    void passwordReply(QNetworkReply *pReply, ReplySignal signal);
    // A form with the client's key pair and the user name and password.
    QHttpMultiPart *passwordForm(const QString &qsUserName, const QString &qsPassword);
    void wake();

    QString m_qsContactEmail;
    QString m_qsBaseUrl;
    QSslConfiguration m_sslConfiguration;
    QNetworkAccessManager *m_logManager = nullptr;
    QNetworkAccessManager *m_uploadManager = nullptr;
    QNetworkAccessManager *m_timeManager = nullptr;
    qint64 m_i64TimeSent = 0;
    qint64 m_i64TimeReceived = 0;
    std::atomic<qint64> m_i64ServerTimeOffset {0};
    QNetworkAccessManager *m_listManager = nullptr;
    KZ_tovuFileClient *m_fileClient = nullptr;
    bool m_bAutoDownload = false;
    QNetworkAccessManager *m_serverCallManager = nullptr;
    QNetworkAccessManager *m_passwordCheckManager = nullptr;
    QNetworkAccessManager *m_passwordChangeManager = nullptr;
    mutable QMutex m_listMutex; // guards m_fileList
    QList<KZ_FILE_LIST_ITEM> m_fileList;
    int m_i32KeepCount = 1;
    int m_i32ServerCallReturnCode = 0;
    QString m_qsServerCallOutput;
    QWaitCondition m_waitCondition;
    QMutex m_mutex;
    QHash<QString, QString> m_extraFields;
    QString m_qsApiKey;
    QString m_qsApiSecret;
    KZ_FILE_LIST_ITEM m_lastItem;
};

#endif // KZ_TOVUCLIENT_H
