/*
 * Blocking update-check client: a request object, moved into a thread the client starts, performs
 * each GET or POST while the caller's thread waits for its result, body or limit. queryServerTime
 * measures the clock offset that queryServerFileList puts into its token form, so a list query
 * should follow a time query, as queryLatestVersion does. The list is kept as two parallel
 * vectors, items and versions, newest first, and download stores the body of a good reply.
 * Download progress arrives from the request thread through a direct connection and is scaled
 * against the expected size, kept atomic for that reason.
 */
#include "kz_tovuclientex.h"

#include "kz_requestsex.h"
#include "kz_result.h"
#include "kz_serviceprotocol.h"
#include "kz_servicesettings.h"

#include <QJsonArray>

KZ_tovuClientEx::KZ_tovuClientEx(QObject *parent, int i32TimeLimitMs, int i32RequestLimitMs)
    : QObject(parent)
    , m_qsBaseUrl(KZ_serviceSettings::baseUrl())
    , m_requests(new KZ_requestsEx(true))
    , m_i32TimeLimitMs(i32TimeLimitMs)
    , m_i32RequestLimitMs(i32RequestLimitMs)
{
    KZ_FILE_LIST_ITEM::registerMetaType();
    // The request object was created without a parent, which moveToThread needs, and is moved
    // before the thread starts, so its slots and timers run only in m_thread.
    m_requests->moveToThread(&m_thread);
    // Direct connection: _downloadProgress runs in the request thread, so it reads only the atomic
    // m_i32ExpectedSize.
    connect(m_requests, &KZ_requestsEx::downloadProgress, this, &KZ_tovuClientEx::_downloadProgress,
            Qt::DirectConnection);
    // Deleted in its own thread once the loop stops.
    connect(&m_thread, &QThread::finished, m_requests, &QObject::deleteLater, Qt::DirectConnection);
    m_thread.start();
}

KZ_tovuClientEx::~KZ_tovuClientEx()
{
    // quit ends the loop, which emits finished and so schedules the request object's deletion;
    // wait keeps m_thread alive until that thread has stopped.
    m_thread.quit();
    m_thread.wait();
}

int KZ_tovuClientEx::queryLatestVersion(QString fileName, QString customerId, bool windowsSuffix)
{
    // Time first, because the file-list token is built from the offset that this call sets.
    const int result = queryServerTime();
    if (result != 0)
        return result;
    return queryServerFileList(fileName, customerId, windowsSuffix);
}

int KZ_tovuClientEx::queryServerTime()
{
    // t0 and t1 bracket the request so that serverTimeOffset can weigh the server time against the
    // round trip.
    const qint64 t0 = KZ_serviceProtocol::clientClock();
    QUrl url;
    QByteArray body;
    // An address that requestUrl refuses counts as Failed without any request, with the same
    // message as a failed request.
    const bool sent = KZ_serviceProtocol::requestUrl(
        m_qsBaseUrl, KZ_serviceSettings::path(KZ_serviceSettings::TimePath), &url);
    const int result = sent
        ? m_requests->get(url.toString(QUrl::FullyEncoded), m_i32TimeLimitMs, &body)
        : int(kz_result::Failed);
    const qint64 t1 = KZ_serviceProtocol::clientClock();
    // Any non-zero request code collapses to kz_result::Failed, and the request object's own
    // message is replaced.
    if (result != 0)
        return setError(kz_result::Failed, tr("ERROR: Failed to query server time."));
    qint64 server = 0;
    if (!KZ_serviceProtocol::serverTime(KZ_serviceProtocol::jsonObject(body, false), &server))
        return setError(kz_result::Failed, tr("ERROR: No time reply from %1.").arg(m_qsBaseUrl));
    // Set only on success; a failed query keeps the previous offset.
    m_i64ServerTimeOffset = KZ_serviceProtocol::serverTimeOffset(server, t0, t1);
    return 0;
}

int KZ_tovuClientEx::queryServerFileList(QString fileName, QString customerId, bool windowsSuffix)
{
    // For example "tool" becomes "tool_win".
    if (windowsSuffix)
        fileName += QStringLiteral("_win");
    QUrl url;
    QByteArray body;
    int result = kz_result::Failed;
    if (KZ_serviceProtocol::requestUrl(
            m_qsBaseUrl, KZ_serviceSettings::path(KZ_serviceSettings::FileListPath), &url)) {
        result = m_requests->post(
            url.toString(QUrl::FullyEncoded),
            KZ_serviceProtocol::tokenForm(customerId, fileName, m_i64ServerTimeOffset),
            m_i32RequestLimitMs, &body);
    }
    // Read even after a failed request, whose body is empty, but used only when the result is 0
    // and "data" is an array.
    const QJsonValue data
        = KZ_serviceProtocol::jsonObject(body, false).value(QLatin1String("data"));
    if (result != 0 || !data.isArray())
        return setError(kz_result::Failed, tr("ERROR: Failed to query file list."));
    // Cleared only after a good reply, so a failed query keeps the previous list.
    m_items.clear();
    m_versions.clear();
    // Both vectors share each index, so index 0 is the newest item and its version.
    for (const KZ_FILE_LIST_ITEM &item : KZ_FILE_LIST_ITEM::listNewestFirst(data.toArray())) {
        m_items.append(item);
        m_versions.append(item.qsVersion);
    }
    return 0;
}

QString KZ_tovuClientEx::getLatestVersion() const
{
    // value(0) yields an empty string, and getLatestItem a default item, when no list was read.
    return m_versions.value(0);
}

KZ_FILE_LIST_ITEM KZ_tovuClientEx::getLatestItem() const
{
    return m_items.value(0);
}

int KZ_tovuClientEx::download(const KZ_FILE_LIST_ITEM &item)
{
    // Stored before the request, because progress from the request thread may need it when the
    // reply gives no total.
    m_i32ExpectedSize = item.i32Size;
    QUrl url;
    QByteArray body;
    int result = 0;
    if (KZ_serviceProtocol::downloadUrl(m_qsBaseUrl,
                                        KZ_serviceSettings::path(KZ_serviceSettings::DownloadPath),
                                        item.qsLink, &url)) {
        // The program file is no JSON text: its bound is the item's size,
        // or the reply bound when that is larger. A size not downloaded (past
        // the limit, or -1) gets a bound past the limit: the request object's
        // refusal, before any request.
        const qint64 bound = KZ_serviceProtocol::downloadableSize(item.i32Size)
            ? qMax<qint64>(item.i32Size, KZ_serviceProtocol::MAX_REPLY_BYTES)
            : KZ_serviceProtocol::MAX_DOWNLOAD_BYTES + 1;
        result
            = m_requests->get(url.toString(QUrl::FullyEncoded), m_i32RequestLimitMs, &body, bound);
        // The holder takes the request object's code and message whatever the result.
        setError(result, m_requests->getErrorMessage());
    } else {
        result = setError(kz_result::Failed, tr("ERROR: Invalid server address."));
    }
    // Only a good download replaces the data; a failed one leaves the previous bytes.
    if (result == 0)
        m_qbaDownloadData = body;
    emit downloadFinished(result, getErrorMessage());
    return result;
}

QByteArray KZ_tovuClientEx::getDownloadData() const
{
    return m_qbaDownloadData;
}

void KZ_tovuClientEx::_downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    quint32 percent = 0;
    // No signal when percentage yields none.
    if (KZ_serviceProtocol::percentage(bytesReceived, bytesTotal, m_i32ExpectedSize.load(),
                                       &percent))
        emit downloadProgress(percent);
}
