/*
 * Unit tests for the server protocol helpers: reading file-list items from JSON and ordering them
 * newest first, the token form and its SHA-256 digest, server time parsing, request and download
 * URLs that must stay on the given origin, version file names, progress percentages, and the reply
 * body decoder for identity, gzip and deflate. Each test calls static KZ_serviceProtocol or
 * KZ_FILE_LIST_ITEM functions directly, or drives a KZ_replyDecoder through feed or read, then
 * finish and take, and checks both the result and the state. tokenForm installs a fixed clock
 * through setClock, and the cleanup slot resets it after every test so later tests see the default
 * clock. Each data-driven test pairs a _data slot that adds rows with a slot of the same name that
 * fetches them.
 */
#include "kz_file.h"
#include "kz_file_list_item.h"
#include "kz_replydecoder.h"
#include "kz_server_test_helpers.h"
#include "kz_serviceprotocol.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QLocale>
#include <QtTest>

#include <algorithm>
#include <limits>

namespace {
// A gzip member of mib MiB of zeros (about 1 KB on the wire per MiB): one
// MiB deflated and fully flushed, which repeats alone, then the end of the
// stream with the check of the whole.
QByteArray gzipZeros(int mib)
{
    // Window bits 31 select the gzip wrapper. Fewer than 2 MiB is refused because the stream is
    // built from a first piece and at least one repeated piece.
    z_stream zs = {};
    if (mib < 2 || deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray piece(1 << 20, '\0');
    QByteArray buffer(64 * 1024, '\0');
    // Runs deflate until a call leaves room in the output buffer, so everything zlib has pending
    // for this flush is collected.
    const auto run = [&](const QByteArray &in, int flush) {
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        zs.avail_in = uInt(in.size());
        QByteArray out;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buffer.data());
            zs.avail_out = uInt(buffer.size());
            deflate(&zs, flush);
            out.append(buffer.constData(), buffer.size() - int(zs.avail_out));
        } while (zs.avail_out == 0);
        return out;
    };
    // A full flush resets the compressor's history, so compressing the same MiB again gives bytes
    // that can be appended any number of times.
    QByteArray stream = run(piece, Z_FULL_FLUSH); // with the gzip header
    const QByteArray repeated = run(piece, Z_FULL_FLUSH);
    // Adds mib - 2 copies here and one more below, for mib pieces in all: with mib = 3 that is the
    // first piece, one copy from the loop, and the copy appended with the end of the stream.
    for (int i = 2; i < mib; ++i)
        stream += repeated;
    // zlib only compressed two pieces, so the trailer it writes covers 2 MiB. Its last 8 bytes are
    // replaced below with the CRC and length of all mib pieces.
    stream += repeated + run(QByteArray(), Z_FINISH);
    deflateEnd(&zs);
    // The trailer: CRC-32 and length (mod 2^32) of everything, little-endian.
    const uLong pieceCrc
        = crc32(0, reinterpret_cast<const Bytef *>(piece.constData()), uInt(piece.size()));
    uLong crc = 0;
    for (int i = 0; i < mib; ++i)
        crc = crc32_combine(crc, pieceCrc, piece.size());
    // The shift is done in 64 bits so large mib cannot overflow an int. For mib = 1025 the length
    // is 1025 << 20 = 1074790400, below 2^32.
    const quint32 words[2] = {quint32(crc), quint32(quint64(mib) << 20)};
    stream.chop(8);
    for (quint32 word : words) {
        // Low byte first.
        for (int b = 0; b < 4; ++b)
            stream += char((word >> (8 * b)) & 0xff);
    }
    return stream;
}

// Read by fixedClock once it is installed with setClock; tests set it before each call that uses
// the clock.
qint64 g_now = 0;
qint64 fixedClock()
{
    return g_now;
}
} // namespace

class tst_server_protocol : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs cleanup after every test function, so a clock installed by one test never leaks
    // into the next.
    void cleanup() { KZ_serviceProtocol::setClock(nullptr); }
    void itemFromJson();
    void listNewestFirst();
    void tokenForm();
    void serverTime_data();
    void serverTime();
    void downloadUrl_data();
    void downloadUrl();
    void requestUrlKeepsOrigin();
    void versionFileName_data();
    void versionFileName();
    void percentage();
    void replyDecoder_data();
    void replyDecoder();
    void replyDecoderHeldWithinBound();
};

void tst_server_protocol::itemFromJson()
{
    const QJsonObject object = QJsonDocument::fromJson(R"({"size": 1234, "checksum": "ab",
        "readme": "notes", "version": "1.5", "uptime": "2024-03-05T06:07:08Z",
        "link": "fw/a.bin"})")
                                   .object();
    const KZ_FILE_LIST_ITEM item = KZ_FILE_LIST_ITEM::fromJson(object);
    QCOMPARE(item.i32Size, 1234);
    QCOMPARE(item.qsChecksum, QStringLiteral("ab"));
    QCOMPARE(item.qsReadMe, QStringLiteral("notes"));
    QCOMPARE(item.qsVersion, QStringLiteral("1.5"));
    QCOMPARE(item.qsLink, QStringLiteral("fw/a.bin"));
    // "Z" is UTC; the display text is the same moment in local time.
    const QDateTime utc(QDate(2024, 3, 5), QTime(6, 7, 8), Qt::UTC);
    QCOMPARE(item.i64Uptime, utc.toMSecsSinceEpoch());
    // The display text depends on the system locale and zone, so the expected value is built the
    // same way instead of being fixed text.
    QCOMPARE(item.qsUptime, QLocale().toString(utc.toLocalTime(), QLocale::LongFormat));
    QVERIFY(item.qbaData.isEmpty());

    // No zone: local time. Missing keys read as empty and 0.
    const KZ_FILE_LIST_ITEM local
        = KZ_FILE_LIST_ITEM::fromJson(QJsonObject {{"uptime", "2024-03-05T06:07:08"}});
    QCOMPARE(local.i64Uptime,
             QDateTime(QDate(2024, 3, 5), QTime(6, 7, 8), Qt::LocalTime).toMSecsSinceEpoch());
    QCOMPARE(local.i32Size, 0);
    QVERIFY(local.qsChecksum.isEmpty() && local.qsLink.isEmpty());
    // Uptime text that cannot be parsed gives 0.
    QCOMPARE(KZ_FILE_LIST_ITEM::fromJson(QJsonObject {{"uptime", "yesterday"}}).i64Uptime, 0);
}

void tst_server_protocol::listNewestFirst()
{
    auto entry = [](const char *version, const char *uptime) {
        return QJsonObject {{"version", version}, {"uptime", uptime}};
    };
    // The input is not in order, and "same" has the same upload time as "new".
    const QJsonArray array {
        entry("mid", "2024-02-01T00:00:00Z"), entry("old", "2024-01-01T00:00:00Z"),
        entry("new", "2024-03-01T00:00:00Z"), entry("same", "2024-03-01T00:00:00Z")};
    QStringList versions;
    for (const KZ_FILE_LIST_ITEM &item : KZ_FILE_LIST_ITEM::listNewestFirst(array))
        versions.append(item.qsVersion);
    // Of equal upload times the earlier stays in front.
    QCOMPARE(versions, QStringList({"new", "mid", "old", "same"}));
    // An empty array gives an empty list.
    QVERIFY(KZ_FILE_LIST_ITEM::listNewestFirst(QJsonArray()).isEmpty());
}

void tst_server_protocol::tokenForm()
{
    // Any fixed value works here; both calls must just see the same millisecond.
    g_now = 0x18D5A2B3C4DLL;
    KZ_serviceProtocol::setClock(fixedClock);
    const QString id = QStringLiteral("0f8e4a7c-1b2d-4e6f-8a9b-0c1d2e3f4a5b");
    // The third argument is added to the clock to form the timestamp part, as checked below.
    const QByteArray form = KZ_serviceProtocol::tokenForm(id, QStringLiteral("tool_win"), 5);
    // Same inputs in the same millisecond: the same form.
    QCOMPARE(KZ_serviceProtocol::tokenForm(id, QStringLiteral("tool_win"), 5), form);

    // Group 1 is a 64-hex-digit digest, group 2 is exactly four hex digits, and group 3 is the hex
    // timestamp. The fixed widths make the split unambiguous.
    const QRegularExpression shape(
        QStringLiteral("^a=([0-9a-f]{64})([0-9a-f]{4})([0-9a-f]+)&n=tool_win$"));
    const QRegularExpressionMatch m = shape.match(QString::fromUtf8(form));
    QVERIFY2(m.hasMatch(), form.constData());
    QCOMPARE(m.captured(3), QString::number(g_now + 5, 16)); // ts = clock + offset
    // The digest is SHA-256 over the id followed by the two later parts, written as lowercase hex.
    const QByteArray digest = QCryptographicHash::hash(
        (id + m.captured(2) + m.captured(3)).toUtf8(), QCryptographicHash::Sha256);
    QCOMPARE(m.captured(1), QString::fromLatin1(digest.toHex()));
}

void tst_server_protocol::serverTime_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("ms");
    // The value is in seconds and comes back in milliseconds: 1700000000.5 s gives 1700000000500
    // ms, and -2.25 s gives -2250 ms.
    QTest::newRow("fraction") << QByteArray(R"({"data": 1700000000.5})") << true
                              << Q_INT64_C(1700000000500);
    QTest::newRow("negative") << QByteArray(R"({"data": -2.25})") << true << Q_INT64_C(-2250);
    QTest::newRow("zero") << QByteArray(R"({"data": 0})") << false << Q_INT64_C(0);
    // 0.0004 s is 0.4 ms, below one millisecond, so it is refused like zero.
    QTest::newRow("below 1 ms") << QByteArray(R"({"data": 0.0004})") << false << Q_INT64_C(0);
    QTest::newRow("text") << QByteArray(R"({"data": "1700000000"})") << false << Q_INT64_C(0);
    QTest::newRow("no data") << QByteArray(R"({"x": 1})") << false << Q_INT64_C(0);
    QTest::newRow("empty object") << QByteArray("{}") << false << Q_INT64_C(0);
    QTest::newRow("not JSON") << QByteArray("time") << false << Q_INT64_C(0);
    // 9007199254741 s is 9007199254741000 ms, just above 2^53 = 9007199254740992, so it is
    // refused.
    QTest::newRow("beyond 2^53 ms")
        << QByteArray(R"({"data": 9007199254741})") << false << Q_INT64_C(0);
    QTest::newRow("huge") << QByteArray(R"({"data": 1e300})") << false << Q_INT64_C(0);
}

void tst_server_protocol::serverTime()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(qint64, ms);
    // Sentinel: every refused row must leave it at 77.
    qint64 got = 77;
    QCOMPARE(KZ_serviceProtocol::serverTime(KZ_serviceProtocol::jsonObject(body, false), &got), ok);
    QCOMPARE(got, ok ? ms : Q_INT64_C(77));
}

void tst_server_protocol::downloadUrl_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("url");
    const QString base = QStringLiteral("https://127.0.0.1:8443");
    QTest::newRow("plain") << "/download/"
                           << "fw/a.bin" << base + "/download/fw/a.bin";
    // The link's query string is kept in the result.
    QTest::newRow("query kept") << "/download/"
                                << "get?id=3" << base + "/download/get?id=3";
    // An empty url marks a link that must be refused. "@" would add user info, "//" a new
    // authority, and ":9" another port, each able to move the request away from the base.
    QTest::newRow("user info") << ""
                               << "@evil.invalid/a.bin" << QString();
    QTest::newRow("other host") << ""
                                << "//evil.invalid/a.bin" << QString();
    QTest::newRow("empty segment") << "/download/"
                                   << "/a.bin" << QString();
    QTest::newRow("parent") << "/download/"
                            << "../secret" << QString();
    // Percent-encoded dots count as a parent step too.
    QTest::newRow("encoded parent") << "/download/"
                                    << "%2e%2e/secret" << QString();
    QTest::newRow("dot") << "/download/"
                         << "./a.bin" << QString();
    QTest::newRow("other port") << ""
                                << ":9/a.bin" << QString();
    // The path prefix itself climbs above the root, so the result is refused even for a plain
    // link.
    QTest::newRow("path leaves") << "/../download/"
                                 << "a.bin" << QString();
}

void tst_server_protocol::downloadUrl()
{
    QFETCH(QString, path);
    QFETCH(QString, link);
    QFETCH(QString, url);
    // Preset so the test can see that a refused link leaves the output unchanged.
    QUrl got(QStringLiteral("https://untouched.invalid/"));
    const bool ok = KZ_serviceProtocol::downloadUrl(QStringLiteral("https://127.0.0.1:8443"), path,
                                                    link, &got);
    QCOMPARE(ok, !url.isEmpty());
    QCOMPARE(got.toString(), ok ? url : QStringLiteral("https://untouched.invalid/"));
}

void tst_server_protocol::requestUrlKeepsOrigin()
{
    QUrl url;
    QVERIFY(KZ_serviceProtocol::requestUrl("https://127.0.0.1:8443", "/api/time", &url));
    QCOMPARE(url.toString(), QStringLiteral("https://127.0.0.1:8443/api/time"));
    // Only an https base is accepted; http, an empty base, and a path carrying user info are
    // refused.
    QVERIFY(!KZ_serviceProtocol::requestUrl("http://127.0.0.1:8443", "/api/time", &url));
    QVERIFY(!KZ_serviceProtocol::requestUrl("", "/api/time", &url));
    QVERIFY(!KZ_serviceProtocol::requestUrl("https://127.0.0.1", "@evil.invalid/f", &url));
}

void tst_server_protocol::versionFileName_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("name");
    // Accepted names are the prefix, an underscore, the version, and ".exe". Versions may use
    // letters, digits, dots, underscores and hyphens.
    QTest::newRow("dotted") << "1.5.2"
                            << "tool_1.5.2.exe";
    QTest::newRow("letters") << "V2_beta-3"
                             << "tool_V2_beta-3.exe";
    // Path separators, parent steps, spaces, non-ASCII and empty versions are refused.
    QTest::newRow("parent") << "../x" << QString();
    QTest::newRow("slash") << "1/2" << QString();
    QTest::newRow("backslash") << "1\\2" << QString();
    QTest::newRow("space") << "1 2" << QString();
    QTest::newRow("non-ASCII") << QStringLiteral("1.5\u00e9") << QString();
    QTest::newRow("empty") << "" << QString();
}

void tst_server_protocol::versionFileName()
{
    QFETCH(QString, version);
    QFETCH(QString, name);
    // On refusal the name must stay empty.
    QString got;
    QCOMPARE(KZ_serviceProtocol::versionFileName(QStringLiteral("tool"), version, &got),
             !name.isEmpty());
    QCOMPARE(got, name);
}

void tst_server_protocol::percentage()
{
    quint32 percent = 0;
    // 50 of 200 gives 25.
    QVERIFY(KZ_serviceProtocol::percentage(50, 200, 7, &percent));
    QCOMPARE(percent, 25u);
    // With no total (-1), the third argument stands in: 3 of 4 gives 75.
    QVERIFY(KZ_serviceProtocol::percentage(3, -1, 4, &percent)); // no length: the fallback
    QCOMPARE(percent, 75u);
    // Totals past 32 bits still divide correctly: 3e9 of 6e9 gives 50.
    QVERIFY(KZ_serviceProtocol::percentage(3000000000LL, 6000000000LL, 0, &percent));
    QCOMPARE(percent, 50u);
    percent = 9;
    // A zero total with a zero fallback, or a negative fallback, is refused, and the output keeps
    // its old value of 9.
    QVERIFY(!KZ_serviceProtocol::percentage(3, 0, 0, &percent));
    QVERIFY(!KZ_serviceProtocol::percentage(3, -1, -5, &percent));
    QCOMPARE(percent, 9u);
}

void tst_server_protocol::replyDecoder_data()
{
    QTest::addColumn<QByteArray>("contentEncoding");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("body");
    // About 100000 bytes built from the given seed. Its size is used as the bound, so each
    // accepted row fits exactly.
    const QByteArray text
        = KZ_TestHttpsServer::generatedBody(R"({"data":[1,2,3]})", 100000, "mod251");
    const qint64 size = text.size();
    const auto row = [](const char *name, const QByteArray &encoding, const QByteArray &wire,
                        qint64 max, KZ_replyDecoder::State state, const QByteArray &body) {
        QTest::newRow(name) << encoding << wire << max << int(state) << body;
    };
    // Reading is the state a successfully decoded body ends in.
    const auto ok = KZ_replyDecoder::Reading;
    const auto tooLarge = KZ_replyDecoder::TooLarge;
    const auto unreadable = KZ_replyDecoder::Unreadable;
    row("identity", "", text, size, ok, text);
    // The coding name is matched without surrounding spaces and regardless of case.
    row("identity named", " Identity ", text, size, ok, text);
    row("identity past by one", "", text, size - 1, tooLarge, "");
    // The second argument of kzDeflated is zlib window bits: 31 for gzip, 15 for zlib, and -15 for
    // raw deflate.
    row("gzip", "gzip", kzDeflated(text, 31), size, ok, text);
    row("x-gzip", "x-gzip", kzDeflated(text, 31), size, ok, text);
    row("gzip past by one", "gzip", kzDeflated(text, 31), size - 1, tooLarge, "");
    row("deflate as zlib", "deflate", kzDeflated(text, 15), size, ok, text);
    row("deflate raw", "DEFLATE", kzDeflated(text, -15), size, ok, text);
    row("deflate raw past by one", "deflate", kzDeflated(text, -15), size - 1, tooLarge, "");
    // A zlib stream labelled gzip is accepted, but a raw one is not.
    row("zlib labelled gzip", "gzip", kzDeflated(text, 15), size, ok, text);
    row("raw labelled gzip", "gzip", kzDeflated(text, -15), size, unreadable, "");
    // An empty gzip body decodes to an empty body, not to an error.
    row("empty gzip body", "gzip", "", size, ok, "");
    row("unknown", "br", text, size, unreadable, "");
    // Stacked codings are refused, not unwrapped twice.
    row("two codings", "gzip, gzip", kzDeflated(kzDeflated(text, 31), 31), size, unreadable, "");
    const QByteArray gzip = kzDeflated(text, 31);
    QByteArray damaged = gzip;
    // Flips one bit in the middle byte.
    damaged[damaged.size() / 2] = char(damaged.at(damaged.size() / 2) ^ 0x40);
    row("damaged", "gzip", damaged, size, unreadable, "");
    row("cut short", "gzip", gzip.left(gzip.size() - 1), size, unreadable, "");
    row("one byte only", "gzip", gzip.left(1), size, unreadable, "");
    // Any byte after the end of the stream makes the body unreadable.
    row("byte after the end", "gzip", gzip + '\0', size, unreadable, "");
    // Stored blocks make the wire a little longer than the body.
    const QByteArray stored = [&] {
        z_stream zs = {};
        // Level 0 writes stored blocks. deflateBound sizes the buffer so a single Z_FINISH call
        // writes everything.
        deflateInit2(&zs, 0, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        QByteArray out(int(deflateBound(&zs, uLong(text.size()))), '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
        zs.avail_in = uInt(text.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = uInt(out.size());
        deflate(&zs, Z_FINISH);
        out.resize(int(zs.total_out));
        deflateEnd(&zs);
        return out;
    }();
    QVERIFY(stored.size() > text.size());
    // The wire is slightly larger than the bound, yet the body is accepted: a little framing
    // overhead on the wire is allowed.
    row("stored blocks at the bound", "gzip", stored, size, ok, text);
    // A bomb: 64 MiB of zeros, about 64 KiB on the wire.
    row("bomb", "gzip", kzDeflated(QByteArray(64 << 20, '\0'), 31), size, tooLarge, "");
    // Empty stored blocks put out nothing: the wire is bounded too.
    QByteArray empty = QByteArray::fromHex("789c");
    for (int i = 0; i < 100000; ++i)
        empty += QByteArray::fromHex("0000 00ffff");
    // About 500 KB of wire that decodes to nothing must still be refused against a bound of 1000.
    row("empty blocks without end", "deflate", empty, 1000, tooLarge, "");
}

// The body decodes the same whether it comes whole or byte by byte, fed or
// read from a device; a refused one keeps nothing, and what is held never
// passes the bound + 1.
void tst_server_protocol::replyDecoder()
{
    QFETCH(QByteArray, contentEncoding);
    QFETCH(QByteArray, wire);
    QFETCH(qint64, maxBytes);
    QFETCH(int, state);
    QFETCH(QByteArray, body);
    const struct
    {
        int step;
        bool fromDevice;
    } ways[] = {{wire.size(), false}, {1, false}, {4093, false}, {wire.size(), true}, {4093, true}};
    for (const auto &way : ways) {
        // Keeps the step at least 1 when the wire is empty and its size is 0.
        const int step = qMax(way.step, 1);
        KZ_replyDecoder decoder(contentEncoding, maxBytes);
        bool fed = true;
        qint64 held = 0;
        // Feeding stops at the first refusal, as a caller would.
        for (int at = 0; fed && at < wire.size(); at += step) {
            if (way.fromDevice) {
                QBuffer piece;
                piece.setData(wire.mid(at, step));
                piece.open(QIODevice::ReadOnly);
                fed = decoder.read(&piece);
                // A successful read must drain the device it was given.
                QVERIFY(!fed || piece.atEnd());
            } else {
                fed = decoder.feed(wire.mid(at, step));
            }
            held = qMax(held, decoder.size());
        }
        // finish is only called when every piece was accepted.
        const bool finished = fed && decoder.finish();
        QVERIFY2(held <= maxBytes, qPrintable(QString::number(step)));
        // Memory reserved by the decoder may reach one byte past the bound, never more.
        QVERIFY(decoder.capacity() <= maxBytes + 1);
        QCOMPARE(int(decoder.state()), state);
        QCOMPARE(finished, state == KZ_replyDecoder::Reading);
        // A refused body gives back an empty array.
        QVERIFY(decoder.take() == body);
    }
}

// However large a bound the caller asks for, the decoder holds no more than
// its own: a body announced at the largest int takes no room up front, and
// a gzip stream that inflates past 1 GiB is refused at the bound.
void tst_server_protocol::replyDecoderHeldWithinBound()
{
    // A bound larger than MAX_BODY_BYTES is lowered to it, and that cap must fit within what
    // KZ_File accepts as a whole file.
    const qint64 bound = KZ_replyDecoder::MAX_BODY_BYTES;
    QVERIFY(bound <= KZ_File::maxWholeFileSize());
    const qint64 largestInt = std::numeric_limits<int>::max();

    KZ_replyDecoder identity("", largestInt);
    QCOMPARE(identity.maxBytes(), bound);
    // Announcing a huge length must not reserve room up front: capacity stays under 1024 bytes.
    identity.expectLength(largestInt);
    QVERIFY(identity.capacity() < 1024);
    QVERIFY(identity.feed(QByteArray("short body")));
    QVERIFY(identity.finish());
    QCOMPARE(identity.take(), QByteArray("short body"));

    // The stream is whole: a short one reads to its end.
    KZ_replyDecoder small("gzip", 3 << 20);
    QVERIFY(small.feed(gzipZeros(3)) && small.finish());
    QCOMPARE(small.take(), QByteArray(3 << 20, '\0'));

    // 1025 MiB decoded, just over 1 GiB, from about 1 KB of wire per MiB, so under 4 MiB in all.
    const QByteArray bomb = gzipZeros(1025);
    QVERIFY(!bomb.isEmpty() && bomb.size() < (4 << 20));
    KZ_replyDecoder gzip("gzip", largestInt);
    QCOMPARE(gzip.maxBytes(), bound);
    bool fed = true;
    qint64 held = 0;
    qint64 at = 0;
    // Feeds 64 KiB slices and stops at the first refusal.
    for (; fed && at < bomb.size(); at += 64 * 1024) {
        fed = gzip.feed(bomb.mid(int(at), 64 * 1024));
        // Tracks the largest of the size held and the capacity reserved.
        held = std::max({held, gzip.size(), gzip.capacity()});
    }
    QVERIFY(!fed);
    QCOMPARE(int(gzip.state()), int(KZ_replyDecoder::TooLarge));
    QVERIFY2(held <= bound + 1, qPrintable(QString::number(held)));
    QVERIFY(held >= bound); // it did grow to the bound, and stopped there
    QVERIFY(at < bomb.size()); // the rest of the stream was never fed
    QVERIFY(!gzip.finish());
    QVERIFY(gzip.take().isEmpty());
    // After take on a refused decoder nothing stays reserved.
    QCOMPARE(gzip.capacity(), 0);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_server_protocol)
#include "tst_server_protocol.moc"
