#ifndef KZ_SERVICEPROTOCOL_H
#define KZ_SERVICEPROTOCOL_H

#include "kz_file_list_item.h"
#include "kz_replydecoder.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QHttpMultiPart;
class QNetworkReply;
class QObject;

// What travels between the tool and the firmware service: URLs, requests,
// the two authentication forms, the client clock and the parts of the reply
// rules that the clients share. Static, stateless apart from the clock and
// sender seams; any thread.
class KZ_serviceProtocol
{
public:
    using Clock = qint64 (*)();
    using Sender = QNetworkReply *(*)(QNetworkAccessManager *manager,
                                      QNetworkAccessManager::Operation operation,
                                      const QNetworkRequest &request, const QByteArray &body,
                                      QHttpMultiPart *form);

    // Client clock: UTC milliseconds since the epoch minus the local time
    // zone's offset from UTC. Every time the clients send or measure.
    static qint64 clientClock();
    // Replaces the clock (tests); nullptr restores the system clock.
    static void setClock(Clock clock);

    // Token form of the file list: ts = clock + offsetMs, r from the C
    // run-time generator seeded with ts's low 32 bits, AND 0xFFFF; body
    // "a=<SHA-256 hex of customerId + r + ts><r><ts>&n=<fileName>", r as 4
    // and ts as shortest lower-case hex digits, UTF-8, no escaping.
    static QByteArray tokenForm(const QString &customerId, const QString &fileName,
                                qint64 offsetMs);

    // A multipart form (owned by parent) holding "apikey", "verify" =
    // SHA-256 hex of key + secret + ts and "ts" = clock / 1000 in decimal.
    static QHttpMultiPart *newForm(const QString &apiKey, const QString &apiSecret,
                                   QObject *parent);
    // Part with Content-Type "text", then Content-Disposition
    // form-data; name="<name>", the value in UTF-8.
    static void addTextPart(QHttpMultiPart *form, const QString &name, const QString &value);
    // Part with Content-Type "binary" and name "file" with filename.
    static void addFilePart(QHttpMultiPart *form, const QString &fileName, const QByteArray &data);

    // base + path when that is an HTTPS URL with base's host and port and no
    // user info; false (url untouched) otherwise.
    static bool requestUrl(const QString &base, const QString &path, QUrl *url);
    // base + downloadPath + link, when both base + downloadPath and the whole
    // pass requestUrl and the whole stays below the download path: its
    // decoded path begins with that of base + downloadPath, has no "." or
    // ".." segment and no empty segment after the download path.
    static bool downloadUrl(const QString &base, const QString &downloadPath, const QString &link,
                            QUrl *url);

    // Sends request on manager, in the manager's thread: a GET for
    // GetOperation, else a POST of form when given, or of body as
    // "application/x-www-form-urlencoded". The manager's reply; nullptr when
    // it gave none (the form is then still the caller's).
    static QNetworkReply *send(QNetworkAccessManager *manager,
                               QNetworkAccessManager::Operation operation, QNetworkRequest request,
                               const QByteArray &body, QHttpMultiPart *form);
    // Stands in for the manager in send (tests: a manager that gives no
    // reply object); nullptr restores the manager.
    static void setSender(Sender sender);

    // Request with the TLS configuration, asking for "gzip, deflate" itself
    // (so that the toolkit hands the body over as it came and the clients
    // decode it, bounded, with limitReply); with followRedirects at most 3
    // redirects, each to the same scheme, host and port (any other ends the
    // request with QNetworkReply::InsecureRedirectError); a transfer
    // time-out when transferTimeoutMs > 0.
    static QNetworkRequest request(const QUrl &url, const QSslConfiguration &tls,
                                   bool followRedirects, int transferTimeoutMs);

    // Bound of a reply body of the service's JSON answers (a few KiB).
    static constexpr qint64 MAX_REPLY_BYTES = qint64(4) << 20;
    // The largest file the clients download (256 MiB): a listed size past
    // it is refused before any request, with the failure of a body past its
    // bound. A larger maxBytes of limitReply counts as this one.
    static constexpr qint64 MAX_DOWNLOAD_BYTES = KZ_replyDecoder::MAX_BODY_BYTES;
    // Whether a listed size is one the clients download: 0 to
    // MAX_DOWNLOAD_BYTES (a size no file has reads as -1, see
    // KZ_FILE_LIST_ITEM::fromJson).
    static bool downloadableSize(qint64 listedSize)
    {
        return listedSize >= 0 && listedSize <= MAX_DOWNLOAD_BYTES;
    }
    // Takes reply's body out of it as it arrives, decoded from its
    // Content-Encoding (KZ_replyDecoder), and ends reply (aborts it) as soon
    // as its announced length, its bytes on the wire or its decoded bytes
    // pass maxBytes (too large), or its encoding or stream cannot be read
    // (unreadable). So at most maxBytes + 1 bytes of body are held, plus the
    // decoder's working memory and what one read brings. The body of a
    // redirect that the request follows never reaches the reply and is not
    // counted. Read the body with takeBody, not from the reply. In the
    // reply's thread, before its first readyRead.
    static void limitReply(QNetworkReply *reply, qint64 maxBytes);
    enum Body {
        BodyTaken, // the whole body, decoded and within the bound
        BodyTooLarge, // past the bound
        BodyUnreadable, // an unknown encoding, a damaged or cut stream
        BodyNetworkError // the reply ended with a network error (reply->error())
    };
    // The body of a finished reply, decided once, here: BodyTooLarge or
    // BodyUnreadable when limitReply refused it (while it arrived, or now
    // that it has ended), else BodyNetworkError when the reply carries a
    // network error, else BodyTaken with the body in *body (handed over
    // once). A reply without limitReply: its bytes as they are.
    static Body takeBody(QNetworkReply *reply, QByteArray *body);
    // A limited reply's progress as its body decodes: for a compressed body
    // the bytes decoded so far and -1 (its decoded size is not known);
    // otherwise received and total unchanged. Call it from a slot of
    // downloadProgress (the toolkit emits that after readyRead).
    static void bodyProgress(const QNetworkReply *reply, qint64 *received, qint64 *total);

    // The JSON object of body (up to its first zero byte when toFirstNul);
    // an empty object when it is not one, *isObject telling which.
    static QJsonObject jsonObject(const QByteArray &body, bool toFirstNul,
                                  bool *isObject = nullptr);
    // Server time of a reply in ms: a non-empty object whose "data" is a
    // finite number; data x 1000 truncated must lie within +-2^53 and not be
    // 0. False otherwise.
    static bool serverTime(const QJsonObject &reply, qint64 *ms);
    // server - t0 - (t1 - t0) / 2 (half the round trip, truncated).
    static qint64 serverTimeOffset(qint64 serverMs, qint64 t0, qint64 t1);

    // The MD5 of data equals checksum read as hexadecimal (either case).
    static bool checksumMatches(const QByteArray &data, const QString &checksum);
    // MD5 of data as lower-case hexadecimal text.
    static QString md5Text(const QByteArray &data);
    // received x 100 / total, or / fallback when total is 0 or less (no
    // length known); false, with nothing to report, when the divisor is 0 or
    // less. 64-bit, truncated.
    static bool percentage(qint64 received, qint64 total, qint64 fallback, quint32 *percent);

    // The network error that the access manager ends a reply with when its
    // HTTP status is an error (400 or more): 203 ContentNotFoundError for
    // 404, 401 InternalServerError for 500, and so on; 0 (no error) below
    // 400.
    static int httpStatusError(int status);

    // "<prefix>_<version>.exe" when version is one or more of [0-9A-Za-z._-],
    // so the name stays in the directory it is written to; false otherwise.
    static bool versionFileName(const QString &prefix, const QString &version, QString *fileName);

private:
    // Ends a reply whose body limitReply refused: drops what it took and
    // aborts it.
    static void endRefused(QNetworkReply *reply);
};

#endif // KZ_SERVICEPROTOCOL_H
