#ifndef KZ_TOVUCLIENTEX_H
#define KZ_TOVUCLIENTEX_H

#include "kz_common.h"
#include "kz_file_list_item.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>

class KZ_requestsEx;

// Blocking client of the firmware service for the online update check:
// server time, the file list of one program and the download of its newest
// item. Each call returns once the service answered or its limit passed.
//
// Threads: the queries run in the caller's thread (the GUI thread), download
// in one other thread (a pool thread), never two calls at once; the request
// object works in a thread of its own that the client starts and, in its
// destructor, stops. downloadProgress is emitted from the request thread,
// downloadFinished from the downloading thread.
class KZ_tovuClientEx : public QObject, public kz_common
{
    Q_OBJECT
public:
    // Limits in ms of the server-time request and of the file-list request
    // and the download.
    explicit KZ_tovuClientEx(QObject *parent = nullptr, int i32TimeLimitMs = 300000,
                             int i32RequestLimitMs = 30000);
    ~KZ_tovuClientEx() override;

    // queryServerTime, then queryServerFileList; the first non-zero result.
    int queryLatestVersion(QString fileName, QString customerId, bool windowsSuffix);
    // 0 and the offset set; kz_result::Failed "ERROR: Failed to query server
    // time." when the request failed, kz_result::Failed "ERROR: No time reply
    // from %1." (the base address) when the reply holds no usable server time.
    int queryServerTime();
    // 0 and the items newest first; kz_result::Failed "ERROR: Failed to query
    // file list." when the request failed or "data" is no array. The name gets
    // "_win" with windowsSuffix.
    int queryServerFileList(QString fileName, QString customerId, bool windowsSuffix);
    QString getLatestVersion() const;
    KZ_FILE_LIST_ITEM getLatestItem() const;
    // Downloads base + download path + item's link; the request object's
    // code and text, also emitted through downloadFinished. A listed size
    // past KZ_serviceProtocol::MAX_DOWNLOAD_BYTES or one no file has (-1)
    // gets the request object's too-long failure without a request. The size and checksum are the
    // caller's to check.
    int download(const KZ_FILE_LIST_ITEM &item);
    QByteArray getDownloadData() const;

    qint64 serverTimeOffset() const { return m_i64ServerTimeOffset; }
    KZ_requestsEx *requests() const { return m_requests; }

signals:
    void downloadProgress(uint u32Percentage);
    void downloadFinished(int i32Error, QString qsErrorMessage);

public slots:
    // Request thread (direct connection): percentage of the reply's total,
    // or of the expected size when the reply gives none.
    void _downloadProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    QString m_qsBaseUrl;
    qint64 m_i64ServerTimeOffset = 0;
    KZ_requestsEx *m_requests = nullptr; // lives in m_thread
    QThread m_thread;
    QVector<KZ_FILE_LIST_ITEM> m_items;
    QVector<QString> m_versions;
    std::atomic<int> m_i32ExpectedSize {0};
    QByteArray m_qbaDownloadData;
    const int m_i32TimeLimitMs;
    const int m_i32RequestLimitMs;
};

#endif // KZ_TOVUCLIENTEX_H
