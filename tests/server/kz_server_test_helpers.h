#ifndef KZ_SERVER_TEST_HELPERS_H
#define KZ_SERVER_TEST_HELPERS_H

// Helpers of the service-client suites: the client in a thread of its own
// (as the framework window runs it) and recorders of its queued signals.

#include "kz_client_thread.h"
#include "kz_file_list_item.h"
#include "kz_serviceprotocol.h"
#include "kz_test_https_server.h"
#include "kz_tovuclient.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <QtTest>

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

// Records (code, message) of reply signals, and the download signals as
// "progress <n> <text>", "message <text>", "done <code> <version>", in the
// order they arrive in the test's thread.
class KZ_ReplyRecorder
{
public:
    struct Reply
    {
        int code;
        QString message;
    };
    QList<Reply> replies;
    QStringList downloadEvents;
    QList<KZ_FILE_LIST_ITEM> doneItems;

    void watch(KZ_tovuClient *client, void (KZ_tovuClient::*signal)(int, QString))
    {
        QObject::connect(client, signal, &m_context, [this](int code, QString message) {
            replies.append({code, message});
        });
    }
    void watchDownloads(KZ_tovuClient *client)
    {
        QObject::connect(client, &KZ_tovuClient::fileDownloadProgress, &m_context,
                         [this](uint progress, QString text) {
                             downloadEvents.append(
                                 QStringLiteral("progress %1 %2").arg(progress).arg(text));
                         });
        QObject::connect(client, &KZ_tovuClient::fileDownloadMessage, &m_context,
                         [this](QString text) { downloadEvents.append("message " + text); });
        QObject::connect(client, &KZ_tovuClient::fileDownloadDone, &m_context,
                         [this](int code, KZ_FILE_LIST_ITEM item) {
                             downloadEvents.append(
                                 QStringLiteral("done %1 %2").arg(code).arg(item.qsVersion));
                             doneItems.append(item);
                         });
    }
    bool waitForReplies(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return replies.size() >= count; }, timeoutMs);
    }
    bool waitForDone(int count, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return doneItems.size() >= count; }, timeoutMs);
    }

private:
    QObject m_context; // lives in the test's thread: deliveries are queued
};

// A route answering with body (status 200 unless given).
inline QJsonObject kzRoute(const QByteArray &body, int status = 200)
{
    return QJsonObject {{"status", status}, {"body_hex", QString::fromLatin1(body.toHex())}};
}

// The framings of a body, and the compressed encodings.
inline const QStringList &kzFramings()
{
    static const QStringList framings {"length", "chunked", "close"};
    return framings;
}
inline const QStringList &kzEncodings()
{
    static const QStringList encodings {"gzip", "deflate"};
    return encodings;
}

// Rows "<request> <encoding> <framing> <size>" of the columns request (its
// index in requestNames), encoding, framing and size (qint64): the inflated
// sizes at the bound, one byte past it and far past it (small on the wire),
// each with every pair of encoding and framing, the requests taking turns;
// then the bombs (1 GiB and 4 GiB, about 1 MB and 4 MB on the wire) in every
// encoding, framed by length and chunked, the requests again taking turns so
// that each meets both sizes or, with more requests than four, at least one.
inline void kzAddCompressedReplyRows(const QStringList &requestNames)
{
    QTest::addColumn<int>("request");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("framing");
    QTest::addColumn<qint64>("size");
    const struct
    {
        const char *name;
        qint64 size;
    } sizes[] = {{"at the bound", KZ_serviceProtocol::MAX_REPLY_BYTES},
                 {"past by one", KZ_serviceProtocol::MAX_REPLY_BYTES + 1},
                 {"far past", qint64(256) << 20}};
    const int pairs = int(kzEncodings().size() * kzFramings().size());
    for (int k = 0; k < int(std::size(sizes)); ++k) {
        for (int p = 0; p < pairs; ++p) {
            const int request = (p + k) % requestNames.size();
            const QString encoding = kzEncodings().at(p % kzEncodings().size());
            const QString framing = kzFramings().at(p / kzEncodings().size());
            QTest::addRow("%s %s %s %s", qPrintable(requestNames.at(request)), qPrintable(encoding),
                          qPrintable(framing), sizes[k].name)
                << request << encoding << framing << sizes[k].size;
        }
    }
    int turn = 0;
    for (int gib : {1, 4}) {
        for (const char *framing : {"length", "chunked"}) {
            for (const QString &encoding : kzEncodings()) {
                const int request = turn++ % requestNames.size();
                QTest::addRow("%s %s %s bomb %d GiB", qPrintable(requestNames.at(request)),
                              qPrintable(encoding), framing, gib)
                    << request << encoding << QString(framing) << (qint64(gib) << 30);
            }
        }
    }
}

// Rows of the column redirectBody: the "redirect_body" of a route whose
// first answer is a 302 (a plain body of 0, 64 KiB - 1, 64 KiB + 1, 100 KiB
// and 5 MiB, and 5 MiB of zeros sent gzip).
inline void kzAddRedirectBodyRows()
{
    QTest::addColumn<QJsonObject>("redirectBody");
    QTest::newRow("empty") << QJsonObject {};
    for (int size : {65535, 65537, 100 * 1024, 5 << 20})
        QTest::addRow("%d bytes", size) << QJsonObject {{"size", size}};
    QTest::newRow("5 MiB zeros gzip")
        << QJsonObject {{"size", 5 << 20}, {"fill", "zero"}, {"encoding", "gzip"}};
}

// Rows of the columns size (a download size as the file list gives it) and
// requested (whether the download is sent): at the download limit, one byte
// past it, the largest int, and sizes no file has (negative, fractional,
// past an int, not a number), each refused as one past the limit.
inline void kzAddListedSizeRows()
{
    QTest::addColumn<QJsonValue>("size");
    QTest::addColumn<bool>("requested");
    const qint64 limit = KZ_serviceProtocol::MAX_DOWNLOAD_BYTES;
    QTest::newRow("at the limit") << QJsonValue(limit) << true;
    QTest::newRow("past by one") << QJsonValue(limit + 1) << false;
    QTest::newRow("largest int") << QJsonValue(std::numeric_limits<int>::max()) << false;
    QTest::newRow("-1") << QJsonValue(-1) << false;
    QTest::newRow("12.5") << QJsonValue(12.5) << false;
    QTest::newRow("268435457.5") << QJsonValue(268435457.5) << false;
    QTest::newRow("2147483648") << QJsonValue(2147483648.0) << false;
    QTest::newRow("4294967296") << QJsonValue(4294967296.0) << false;
    QTest::newRow("1e300") << QJsonValue(1e300) << false;
    QTest::newRow("a text") << QJsonValue(QStringLiteral("13")) << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
}

// The size an item of the file list carries for a listed size.
inline qint32 kzListedSize(const QJsonValue &size)
{
    return KZ_FILE_LIST_ITEM::fromJson(QJsonObject {{"size", size}}).i32Size;
}

// body compressed by zlib: windowBits 15 a zlib stream, 31 gzip, -15 raw.
inline QByteArray kzDeflated(const QByteArray &body, int windowBits)
{
    z_stream zs = {};
    if (deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&zs, uLong(body.size()))), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
    zs.avail_in = uInt(body.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    const bool ended = deflate(&zs, Z_FINISH) == Z_STREAM_END;
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return ended ? out : QByteArray();
}

// Rows of the columns wire (the bytes sent), contentEncoding (the header
// sent with them) and readable (whether they read as body): body as raw
// deflate and as identity, which read; in an unknown encoding, as a damaged
// gzip member (its check fails), one cut short and one with a byte after its
// end, which do not.
inline void kzAddEncodedBodyRows(const QByteArray &body)
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("contentEncoding");
    QTest::addColumn<bool>("readable");
    const QByteArray gzip = kzDeflated(body, 31);
    QByteArray damaged = gzip;
    damaged[damaged.size() - 6] = char(damaged.at(damaged.size() - 6) ^ 0x55); // in the CRC
    QTest::newRow("raw deflate") << kzDeflated(body, -15) << "deflate" << true;
    QTest::newRow("identity") << body << "identity" << true;
    QTest::newRow("unknown encoding") << body << "br" << false;
    QTest::newRow("damaged gzip") << damaged << "gzip" << false;
    QTest::newRow("gzip cut short") << gzip.left(gzip.size() - 3) << "gzip" << false;
    QTest::newRow("bytes after the gzip member") << gzip + "x"
                                                 << "gzip" << false;
}

// A route answering with wire and Content-Encoding: contentEncoding.
inline QJsonObject kzEncodedRoute(const QByteArray &wire, const QString &contentEncoding)
{
    QJsonObject route = kzRoute(wire);
    route.insert("headers", QJsonObject {{"Content-Encoding", contentEncoding}});
    return route;
}

// Rows "<encoding> <framing>" of the columns encoding ("" for none) and
// framing: every encoding, none included, with every framing.
inline void kzAddDownloadEncodingRows()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("framing");
    for (const QString &encoding : kzEncodings() + QStringList {""}) {
        for (const QString &framing : kzFramings())
            QTest::addRow("%s %s", encoding.isEmpty() ? "plain" : qPrintable(encoding),
                          qPrintable(framing))
                << encoding << framing;
    }
}

// Redirects of the service off its own address: to the service itself under
// the name "localhost", to a second server on another port, and to that port
// over plain HTTP. The second server starts on first use and answers the
// redirected path as the service would.
class KZ_ForeignRedirect
{
public:
    enum Target { OtherHost, OtherPort, PlainHttp };

    static void addRows()
    {
        QTest::addColumn<int>("target");
        QTest::newRow("another host") << int(OtherHost);
        QTest::newRow("another port") << int(OtherPort);
        QTest::newRow("plain http") << int(PlainHttp);
    }

    // The service answers path once with a redirect to target, where route
    // answers it. The query "hop=9" marks a request that followed.
    bool redirect(Target target, KZ_TestHttpsServer &service, const QString &certDir,
                  const QString &path, const QJsonObject &route, QString *error)
    {
        if (!m_other) {
            m_other = std::make_unique<KZ_TestHttpsServer>(certDir);
            if (!m_other->start()) {
                *error = m_other->errorText();
                m_other.reset();
                return false;
            }
        }
        m_other->clearRecords();
        m_other->setRoute(path, route);
        const int servicePort = QUrl(service.baseUrl()).port();
        const int otherPort = QUrl(m_other->baseUrl()).port();
        QString location;
        switch (target) {
        case OtherHost:
            location = QStringLiteral("https://localhost:%1%2?hop=9").arg(servicePort).arg(path);
            break;
        case OtherPort:
            location = QStringLiteral("https://127.0.0.1:%1%2?hop=9").arg(otherPort).arg(path);
            break;
        case PlainHttp:
            location = QStringLiteral("http://127.0.0.1:%1%2?hop=9").arg(otherPort).arg(path);
            break;
        }
        QJsonObject away = route;
        away.insert("redirects", 1);
        away.insert("location", location);
        service.setRoute(path, away);
        return true;
    }

    // The service saw only first requests (no hop), the other server none.
    bool stayedOnService(const KZ_TestHttpsServer &service) const
    {
        const QList<QJsonObject> records = service.records();
        return !records.isEmpty() && m_other && m_other->records().isEmpty()
            && std::all_of(records.cbegin(), records.cend(), [](const QJsonObject &record) {
                   return record.value("query").toString().isEmpty();
               });
    }

private:
    std::unique_ptr<KZ_TestHttpsServer> m_other;
};

#endif // KZ_SERVER_TEST_HELPERS_H
