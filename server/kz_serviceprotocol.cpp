/*
 * Builds, sends and reads the update service's requests. The URL helpers accept only https
 * addresses that have a host and no user info and that stay on the base's scheme, host and port.
 * request() adds the TLS configuration, the compressed encodings and same-origin redirects, and
 * send() posts a form or a urlencoded body, going through a replaceable sender when one is set.
 * limitReply attaches a ReplyBody to a reply: it starts a KZ_replyDecoder for each response, feeds
 * it as data arrives and aborts the reply once the body is refused. takeBody then reads what is
 * left, finishes the stream and hands over either the body or the reason it was refused.
 */
#include "kz_serviceprotocol.h"

#include "kz_replydecoder.h"
#include "kz_util.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

namespace {
// Process-wide function pointers; null means the system clock and the access manager's own calls.
std::atomic<KZ_serviceProtocol::Clock> g_clock {nullptr};
std::atomic<KZ_serviceProtocol::Sender> g_sender {nullptr};

// Holds the ReplyBody as a QObject pointer; replyBodyOf reads it back.
const char *const kBodyProperty = "kz_reply_body";
// Read buffer of a limited reply's body.
constexpr qint64 kReadChunk = 64 * 1024;

// The body of a limited reply, taken out of the reply as it arrives; a child
// of the reply. A decoder per response: a redirect's response has none.
class ReplyBody : public QObject
{
public:
    // The reply is the parent, so the body and its decoder are deleted with the reply.
    ReplyBody(QObject *parent, qint64 maxBytes)
        : QObject(parent)
        , maxBytes(maxBytes)
    {
    }
    // A decoder for the response that reply now carries.
    void startDecoder(const QNetworkReply *reply)
    {
        // Replaces any earlier decoder, dropping the bytes it held.
        decoder = std::make_unique<KZ_replyDecoder>(reply->rawHeader("Content-Encoding"), maxBytes);
    }
    const qint64 maxBytes;
    std::unique_ptr<KZ_replyDecoder> decoder;
    // Stays BodyTaken until the body is refused; after that, readyRead takes nothing more and
    // takeBody returns this reason.
    KZ_serviceProtocol::Body refused = KZ_serviceProtocol::BodyTaken; // or why it was refused
    // Set once the body has been handed over; a second takeBody then gives an empty body.
    bool taken = false;
};

ReplyBody *replyBodyOf(const QNetworkReply *reply)
{
    // Only limitReply sets this property, always to a ReplyBody; a reply never limited gives null.
    return static_cast<ReplyBody *>(reply->property(kBodyProperty).value<QObject *>());
}

// The toolkit follows this response and keeps its body out of the reply.
bool isFollowedRedirect(const QNetworkReply *reply)
{
    // The requests of request() set the policy whenever they follow.
    const QVariant policy = reply->request().attribute(QNetworkRequest::RedirectPolicyAttribute);
    // With no policy attribute the reply follows nothing, and a redirect's body stays the reply's
    // own.
    const bool follows
        = policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
    // Only these statuses are followed; for example, a 304 is a final response whose body stays in
    // the reply.
    switch (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) {
    case 301:
    case 302:
    case 303:
    case 305:
    case 307:
    case 308:
        return follows;
    default:
        return false;
    }
}

// Largest magnitude of a server time that converts to 64 bits exactly.
constexpr double kMaxServerTimeMs = 9007199254740992.0; // 2^53

// Lower-case hex of the UTF-8 text's SHA-256.
QString sha256Hex(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

// Content-Type first, then Content-Disposition.
void addPart(QHttpMultiPart *form, const QString &type, const QString &disposition,
             const QByteArray &body)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentTypeHeader, type);
    part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
    part.setBody(body);
    form->append(part);
}

bool isHttpsUrl(const QUrl &url)
{
    // A URL with user info (user@host) is refused.
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.userInfo().isEmpty();
}
} // namespace

qint64 KZ_serviceProtocol::clientClock()
{
    if (const Clock clock = g_clock.load())
        return clock();
    const QDateTime now = QDateTime::currentDateTime();
    // The local offset is taken off the epoch milliseconds: at an offset of +3600 s the result is
    // 3600000 ms less.
    return now.toMSecsSinceEpoch() - qint64(now.offsetFromUtc()) * 1000;
}

void KZ_serviceProtocol::setClock(Clock clock)
{
    g_clock.store(clock);
}

QByteArray KZ_serviceProtocol::tokenForm(const QString &customerId, const QString &fileName,
                                         qint64 offsetMs)
{
    // offsetMs moves the client's clock onto the server's.
    const qint64 ts = clientClock() + offsetMs;
    kz_util::srand(static_cast<uint32_t>(ts & 0xFFFFFFFF));
    // The seed is the low 32 bits of ts; r keeps 16 bits, written as exactly 4 hex digits.
    const int r = kz_util::rand() & 0xFFFF;
    // For example, r = 0xab and ts = 0x18f give tail "00ab18f"; ts has no padding.
    const QString tail = QStringLiteral("%1%2").arg(r, 4, 16, QLatin1Char('0')).arg(ts, 0, 16);
    // The 64-digit hash is followed by the tail in plain text.
    const QString a = sha256Hex(customerId + tail) + tail;
    return QStringLiteral("a=%1&n=%2").arg(a, fileName).toUtf8();
}

QHttpMultiPart *KZ_serviceProtocol::newForm(const QString &apiKey, const QString &apiSecret,
                                            QObject *parent)
{
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType, parent);
    // Whole seconds, truncated; the same ts text goes into verify and into the ts part.
    const QString ts = QString::number(clientClock() / 1000);
    addTextPart(form, QStringLiteral("apikey"), apiKey);
    addTextPart(form, QStringLiteral("verify"), sha256Hex(apiKey + apiSecret + ts));
    addTextPart(form, QStringLiteral("ts"), ts);
    return form;
}

void KZ_serviceProtocol::addTextPart(QHttpMultiPart *form, const QString &name,
                                     const QString &value)
{
    addPart(form, QStringLiteral("text"), QStringLiteral("form-data; name=\"%1\"").arg(name),
            value.toUtf8());
}

void KZ_serviceProtocol::addFilePart(QHttpMultiPart *form, const QString &fileName,
                                     const QByteArray &data)
{
    addPart(form, QStringLiteral("binary"),
            QStringLiteral("form-data; name=\"file\"; filename=\"%1\"").arg(fileName), data);
}

bool KZ_serviceProtocol::requestUrl(const QString &base, const QString &path, QUrl *url)
{
    // Strict parsing makes bad characters invalid, which isHttpsUrl then refuses.
    const QUrl baseUrl(base, QUrl::StrictMode);
    // The path is joined as text, so a path beginning with "@" turns the base's host into user
    // info and changes the host; isHttpsUrl and sameOrigin refuse that.
    const QUrl whole(base + path, QUrl::StrictMode);
    if (!isHttpsUrl(baseUrl) || !isHttpsUrl(whole) || !sameOrigin(baseUrl, whole))
        return false;
    *url = whole;
    return true;
}

bool KZ_serviceProtocol::downloadUrl(const QString &base, const QString &downloadPath,
                                     const QString &link, QUrl *url)
{
    QUrl prefix;
    QUrl whole;
    if (!requestUrl(base, downloadPath, &prefix) || !requestUrl(base, downloadPath + link, &whole))
        return false;
    // The paths are compared fully decoded, so "%2e%2e" counts as ".." in the segment check.
    const QString prefixPath = prefix.path(QUrl::FullyDecoded);
    const QString path = whole.path(QUrl::FullyDecoded);
    if (!path.startsWith(prefixPath))
        return false;
    // No empty segment below the download path ("//host" and the like).
    const int tail
        = prefixPath.endsWith(QLatin1Char('/')) ? prefixPath.size() - 1 : prefixPath.size();
    if (path.midRef(tail).contains(QLatin1String("//")))
        return false;
    // A "." or ".." segment anywhere in the path is refused.
    for (const QStringRef &segment : path.splitRef(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    *url = whole;
    return true;
}

QNetworkReply *KZ_serviceProtocol::send(QNetworkAccessManager *manager,
                                        QNetworkAccessManager::Operation operation,
                                        QNetworkRequest request, const QByteArray &body,
                                        QHttpMultiPart *form)
{
    const bool get = operation == QNetworkAccessManager::GetOperation;
    // GET gets no content type, and a multipart form gets its own from the manager; only a plain
    // body is marked urlencoded.
    if (!get && !form)
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
    // A set sender handles the whole send, with the content type already in the request.
    if (const Sender sender = g_sender.load())
        return sender(manager, operation, request, body, form);
    if (get)
        return manager->get(request);
    return form ? manager->post(request, form) : manager->post(request, body);
}

void KZ_serviceProtocol::setSender(Sender sender)
{
    g_sender.store(sender);
}

QNetworkRequest KZ_serviceProtocol::request(const QUrl &url, const QSslConfiguration &tls,
                                            bool followRedirects, int transferTimeoutMs)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    // Asked for here, the toolkit leaves the body compressed; limitReply
    // inflates it within its bound.
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    if (followRedirects) {
        // A redirect keeps the scheme, host and port: every request goes to
        // the service's own address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        // A fourth redirect ends the reply with an error.
        request.setMaximumRedirectsAllowed(3);
    }
    // 0 or less sets no transfer timeout.
    if (transferTimeoutMs > 0)
        request.setTransferTimeout(transferTimeoutMs);
    return request;
}

QJsonObject KZ_serviceProtocol::jsonObject(const QByteArray &body, bool toFirstNul, bool *isObject)
{
    // With toFirstNul, only the bytes before the first NUL are parsed: "{}\0junk" parses as "{}".
    const int nul = toFirstNul ? body.indexOf('\0') : -1;
    const QJsonDocument document = QJsonDocument::fromJson(nul < 0 ? body : body.left(nul));
    if (isObject)
        *isObject = document.isObject();
    // A document that is not an object gives an empty object.
    return document.object();
}

bool KZ_serviceProtocol::serverTime(const QJsonObject &reply, qint64 *ms)
{
    const QJsonValue data = reply.value(QLatin1String("data"));
    if (!data.isDouble())
        return false;
    // Seconds become milliseconds truncated toward zero: 12.3456 gives 12345.
    const double value = std::trunc(data.toDouble() * 1000.0);
    // Zero is refused along with non-finite values and anything whose magnitude exceeds 2^53.
    if (!std::isfinite(value) || std::fabs(value) > kMaxServerTimeMs || value == 0.0)
        return false;
    *ms = static_cast<qint64>(value);
    return true;
}

qint64 KZ_serviceProtocol::serverTimeOffset(qint64 serverMs, qint64 t0, qint64 t1)
{
    // The server's time is taken as the midpoint of the round trip: server 1000, t0 900, t1 960
    // gives 1000 - 900 - 30 = 70.
    return serverMs - t0 - (t1 - t0) / 2;
}

bool KZ_serviceProtocol::checksumMatches(const QByteArray &data, const QString &checksum)
{
    // See docs/safeguards.md#server-protocol-checksum-case.
    return md5Text(data).compare(checksum, Qt::CaseInsensitive) == 0;
}

QString KZ_serviceProtocol::md5Text(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool KZ_serviceProtocol::percentage(qint64 received, qint64 total, qint64 fallback,
                                    quint32 *percent)
{
    // When total is unknown (0 or less), fallback is the divisor; nothing caps the result, so 150
    // received of 100 gives 150.
    const qint64 divisor = total > 0 ? total : fallback;
    if (divisor <= 0 || received < 0)
        return false;
    *percent = static_cast<quint32>(received * 100 / divisor);
    return true;
}

void KZ_serviceProtocol::limitReply(QNetworkReply *reply, qint64 maxBytes)
{
    // A child of the reply, reached later through the property.
    auto *body = new ReplyBody(reply, maxBytes);
    reply->setProperty(kBodyProperty, QVariant::fromValue<QObject *>(body));
    // Each response that reaches the reply gets a decoder of its own
    // encoding, and from then on a small read buffer, emptied at every
    // readyRead: the network thread reads only as fast as the body is taken,
    // and stops soon once the reply is aborted. Not before: a followed
    // redirect's body never comes to readyRead, so it would fill a limited
    // buffer and stop the reply for good.
    const auto startResponse = [reply, body] {
        reply->setReadBufferSize(kReadChunk);
        body->startDecoder(reply);
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid())
            return;
        // The announced length counts wire bytes, so it is checked against rawBound, not maxBytes;
        // a longer body is refused before any of it is read.
        if (length.toLongLong() > body->decoder->rawBound()) {
            body->refused = BodyTooLarge;
            // The abort makes the reply emit finished, and takeBody then returns BodyTooLarge.
            endRefused(reply);
        } else {
            body->decoder->expectLength(length.toLongLong());
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body, startResponse] {
        // Once per response: a redirect's body never comes, so a decoder that
        // has taken bytes is the present response's.
        if (body->refused == BodyTaken && !isFollowedRedirect(reply)
            && (!body->decoder || body->decoder->rawSize() == 0))
            startResponse();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, body, startResponse] {
        if (body->refused != BodyTaken)
            return;
        // Starts the decoder here when metaDataChanged did not start one for this response.
        if (!body->decoder)
            startResponse();
        // read takes every byte available; a refusal records its reason and aborts the reply.
        if (body->refused == BodyTaken && !body->decoder->read(reply)) {
            body->refused = body->decoder->state() == KZ_replyDecoder::TooLarge ? BodyTooLarge
                                                                                : BodyUnreadable;
            endRefused(reply);
        }
    });
}

void KZ_serviceProtocol::endRefused(QNetworkReply *reply)
{
    // Dropping the decoder frees whatever body it had decoded so far.
    if (ReplyBody *body = replyBodyOf(reply))
        body->decoder.reset();
    // A reply that has already finished is not aborted again.
    if (reply->isRunning())
        reply->abort(); // finished is emitted within
}

KZ_serviceProtocol::Body KZ_serviceProtocol::takeBody(QNetworkReply *reply, QByteArray *data)
{
    ReplyBody *body = replyBodyOf(reply);
    if (!body) {
        *data = reply->readAll();
        return reply->error() == QNetworkReply::NoError ? BodyTaken : BodyNetworkError;
    }
    if (body->refused != BodyTaken)
        return body->refused;
    if (reply->error() != QNetworkReply::NoError)
        return BodyNetworkError;
    if (body->taken) {
        *data = QByteArray();
        return BodyTaken;
    }
    // A body that reached no readyRead gets its decoder here.
    if (!body->decoder)
        body->startDecoder(reply);
    KZ_replyDecoder &decoder = *body->decoder;
    // read takes the rest of the bytes; finish then checks that a compressed stream reached its
    // end.
    if (!decoder.read(reply) || !decoder.finish()) {
        body->refused
            = decoder.state() == KZ_replyDecoder::TooLarge ? BodyTooLarge : BodyUnreadable;
        body->decoder.reset();
        return body->refused;
    }
    body->taken = true;
    *data = decoder.take();
    body->decoder.reset();
    return BodyTaken;
}

void KZ_serviceProtocol::bodyProgress(const QNetworkReply *reply, qint64 *received, qint64 *total)
{
    const ReplyBody *body = replyBodyOf(reply);
    // Identity bodies keep the wire counts; -1 marks the total as unknown.
    if (body && body->decoder && body->decoder->isEncoded()) {
        *received = body->decoder->size();
        *total = -1;
    }
}

int KZ_serviceProtocol::httpStatusError(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // Other statuses above 500 count as unknown server errors, other 4xx as unknown content
        // errors, and anything below 400 as no error.
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

bool KZ_serviceProtocol::versionFileName(const QString &prefix, const QString &version,
                                         QString *fileName)
{
    // See docs/safeguards.md#server-protocol-safe-version-text.
    static const QRegularExpression safe(QStringLiteral("^[0-9A-Za-z._-]+$"));
    if (!safe.match(version).hasMatch())
        return false;
    *fileName = prefix + QLatin1Char('_') + version + QStringLiteral(".exe");
    return true;
}
