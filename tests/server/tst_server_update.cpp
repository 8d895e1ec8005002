/*
 * Drives the update client KZ_tovuClientEx and its request object KZ_requestsEx against one shared
 * test HTTPS server. The tests cover version lookup, the server-time offset, time-outs, redirects,
 * download size bounds, compressed replies and encoded bodies. initTestCase builds the environment
 * once, keeps a non-owning pointer to its server, and creates one long-limit client that the table
 * tests reuse. init clears routes and records before every test, so each record check sees only
 * that test's requests. cleanup removes any substitute sender a test installed. Each test sets
 * routes, runs a call, and then compares the result code, the error texts and the server's
 * records.
 */
#include "kz_requestsex.h"
#include "kz_result.h"
#include "kz_server_test_helpers.h"
#include "kz_service_test_env.h"
#include "kz_serviceprotocol.h"
#include "kz_tovuclientex.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {
// Compact JSON text, used to build route bodies from objects.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject listEntry(const QString &version, const QString &uptime)
{
    // The link is derived from the version: "1.2" gives "tool_1.2.exe", which latestVersion
    // checks.
    return {{"version", version}, {"uptime", uptime}, {"link", "tool_" + version + ".exe"}};
}

// Server time in ms that the offset of the last query points to.
qint64 serverNow(const KZ_tovuClientEx &client)
{
    // The offset stays 0 until a time query succeeds, so before that this is just the client
    // clock.
    return KZ_serviceProtocol::clientClock() + client.serverTimeOffset();
}
} // namespace

class tst_server_update : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void latestVersion();
    void malformedReplies_data();
    void malformedReplies();
    void silentServerTime();
    void requestTimeouts();
    void lateReplyNeverReachesNextRequest();
    void download_data();
    void download();
    void downloadProgressFromExpectedSize();
    void listedSizePastTheLimit_data();
    void listedSizePastTheLimit();
    void redirectsStayOnServiceHost_data();
    void redirectsStayOnServiceHost();
    void noReplyObject();
    void replyPastTheBound();
    void compressedReplies_data();
    void compressedReplies();
    void compressedDownloads_data();
    void compressedDownloads();
    void encodedBodies_data();
    void encodedBodies();
    void redirectWithBody_data();
    void redirectWithBody();

private:
    // The path must begin with "/", because it is appended directly to the server's base URL.
    QString url(const QString &path) const { return m_server->baseUrl() + path; }

    KZ_ServiceTestEnv m_env;
    // Borrowed from m_env.server in initTestCase and never deleted here.
    KZ_TestHttpsServer *m_server = nullptr;
    KZ_ForeignRedirect m_foreign;
    // The client of the table tests whose rows are a request and the next
    // (a client costs more to build than a request), with limits far above
    // what a row may take.
    static constexpr int kSharedLimitMs = 600000;
    // Owned here and reset in cleanupTestCase. It carries state such as the time offset from one
    // test that uses it to the next.
    std::unique_ptr<KZ_tovuClientEx> m_shared;
};

void tst_server_update::initTestCase()
{
    QString error;
    QVERIFY2(m_env.setUp(&error), qPrintable(error));
    m_server = m_env.server.get();
    // The same 600000 ms limit is used for both of the client's limits, so no table row can end by
    // timing out.
    m_shared = std::make_unique<KZ_tovuClientEx>(nullptr, kSharedLimitMs, kSharedLimitMs);
}

void tst_server_update::cleanupTestCase()
{
    m_shared.reset();
}

void tst_server_update::init()
{
    // Runs before every test, so no route or record from an earlier test stays behind.
    m_server->clearRoutes();
    m_server->clearRecords();
}

void tst_server_update::cleanup()
{
    // Runs after every test, so the null-reply sender installed by noReplyObject does not reach
    // later tests.
    KZ_serviceProtocol::setSender(nullptr);
}

void tst_server_update::latestVersion()
{
    // The reply gives 2000000000 and the client keeps an offset in ms, so the server clock should
    // read about 2000000000000 ms, which the check at 215 allows to be off by up to one minute.
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), kzRoute(R"({"data":2000000000})"));
    // The newest entry, 1.2, sits in the middle of the list, so a pick by list position would give
    // the wrong answer.
    const QJsonArray list {listEntry("1.0", "2024-01-01T00:00:00Z"),
                           listEntry("1.2", "2024-03-01T00:00:00Z"),
                           listEntry("1.1", "2024-02-01T00:00:00Z")};
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute(json({{"data", list}})));
    KZ_tovuClientEx client;
    // With true the client first GETs the time and then POSTs for the list, which gives the two
    // records checked below.
    QCOMPARE(client.queryLatestVersion(QStringLiteral("tool"), m_env.customerId, true),
             int(kz_result::Success));
    QCOMPARE(client.getLatestVersion(), QStringLiteral("1.2"));
    QCOMPARE(client.getLatestItem().qsLink, QStringLiteral("tool_1.2.exe"));
    QVERIFY(qAbs(serverNow(client) - Q_INT64_C(2000000000000)) < 60000);

    const QList<QJsonObject> records = m_server->records();
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(records.at(0).value("path").toString(), KZ_ServiceTestEnv::timePath());
    QCOMPARE(records.at(1).value("method").toString(), QStringLiteral("POST"));
    QVERIFY(records.at(1).value("token_ok").toBool());
    // With true the name is sent as "tool_win"; with false, as at 229, it is sent as "tool".
    QCOMPARE(records.at(1).value("n").toString(), QStringLiteral("tool_win"));
    // The token carries the server's clock: client clock plus the offset.
    QVERIFY(qAbs(qint64(records.at(1).value("ts").toDouble()) - Q_INT64_C(2000000000000)) < 60000);

    // An empty list: no version, a default item.
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute(R"({"data":[]})"));
    QCOMPARE(client.queryServerFileList(QStringLiteral("tool"), m_env.customerId, false),
             int(kz_result::Success));
    QVERIFY(client.getLatestVersion().isEmpty());
    // An empty list yields a default item whose uptime is 0.
    QCOMPARE(client.getLatestItem().i64Uptime, 0);
    QVERIFY(client.getLatestItem().qsVersion.isEmpty());
    QCOMPARE(m_server->records().last().value("n").toString(), QStringLiteral("tool"));
}

void tst_server_update::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("message");
    // The no-time message includes the server's base URL.
    const QString noTime = QStringLiteral("ERROR: No time reply from %1.").arg(m_server->baseUrl());
    const QString noList = QStringLiteral("ERROR: Failed to query file list.");
    // Time rows fail at the time step: a zero time, a time given as text, and a reply with no data
    // key. The list rows give time 1, which passes, so their failure comes from the list reply.
    QTest::newRow("time 0") << QByteArray(R"({"data":0})") << QByteArray() << noTime;
    QTest::newRow("time as text") << QByteArray(R"({"data":"1700000000"})") << QByteArray()
                                  << noTime;
    QTest::newRow("time without data") << QByteArray(R"({"x":1})") << QByteArray() << noTime;
    QTest::newRow("list data object")
        << QByteArray(R"({"data":1})") << QByteArray(R"({"data":{}})") << noList;
    QTest::newRow("list not JSON") << QByteArray(R"({"data":1})") << QByteArray("[]") << noList;
}

void tst_server_update::malformedReplies()
{
    QFETCH(QByteArray, time);
    QFETCH(QByteArray, list);
    QFETCH(QString, message);
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), kzRoute(time));
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute(list));
    KZ_tovuClientEx client;
    QCOMPARE(client.queryLatestVersion(QStringLiteral("tool"), m_env.customerId, true),
             int(kz_result::Failed));
    QCOMPARE(client.getErrorMessage(), message);
    if (list.isEmpty()) // a refused server time leaves the offset
        QCOMPARE(client.serverTimeOffset(), Q_INT64_C(0));
}

void tst_server_update::silentServerTime()
{
    // The server never answers this route, so only the 400 ms limit can end the query.
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), QJsonObject {{"never", true}});
    KZ_tovuClientEx client(nullptr, 400, 400);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.queryLatestVersion(QStringLiteral("tool"), m_env.customerId, true),
             int(kz_result::Failed));
    // The 5000 ms bound is far above the 400 ms limit but still catches a query that ignores the
    // limit.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(client.getErrorMessage(), QStringLiteral("ERROR: Failed to query server time."));
    QCOMPARE(client.requests()->getErrorCode(), int(kz_result::Timeout));
    QCOMPARE(client.requests()->getErrorMessage(), QStringLiteral("ERROR: HTTPS timeout."));
    // No file list after a failed time: one connection, the time request's
    // (its handshake may not have ended within the limit, so it need not
    // have been read).
    QTRY_COMPARE(m_server->connections(), 1);
    for (const QJsonObject &record : m_server->records())
        QCOMPARE(record.value("path").toString(), KZ_ServiceTestEnv::timePath());
}

void tst_server_update::requestTimeouts()
{
    m_server->setRoute("/never", QJsonObject {{"never", true}});
    KZ_tovuClientEx client;
    KZ_requestsEx *requests = client.requests();
    QByteArray data("kept");
    // Data starts as "kept" so the check at 299 can prove that a timed-out request leaves the
    // caller's buffer untouched.
    QCOMPARE(requests->get(url("/never"), 300, &data), int(kz_result::Timeout));
    QCOMPARE(requests->getErrorMessage(), QStringLiteral("ERROR: HTTPS timeout."));
    // Clears the error left by the GET, so the message checked next comes from the POST alone.
    requests->setError(0, QString());
    QCOMPARE(requests->post(url("/never"), "a=1", 300, &data), int(kz_result::Timeout));
    QCOMPARE(requests->getErrorMessage(), QStringLiteral("ERROR: HTTPS timeout."));
    QCOMPARE(data, QByteArray("kept"));
}

void tst_server_update::lateReplyNeverReachesNextRequest()
{
    QJsonObject slow = kzRoute("late");
    // The slow reply is due 0.8 s after the request, well past the 200 ms limit, so it would
    // arrive during the wait at 315.
    slow.insert("delay", 0.8);
    m_server->setRoute("/slow", slow);
    m_server->setRoute("/fast", kzRoute("fast"));
    m_server->setRoute("/fast2", kzRoute("fast2"));
    KZ_tovuClientEx client;
    KZ_requestsEx *requests = client.requests();
    QByteArray data;
    QCOMPARE(requests->get(url("/slow"), 200, &data), int(kz_result::Timeout));
    // The same object is used straight after a time-out and must give this request's own reply.
    QCOMPARE(requests->get(url("/fast"), 5000, &data), int(kz_result::Success));
    QCOMPARE(data, QByteArray("fast"));
    QTest::qWait(1000); // past the moment the slow reply was due
    // If the late /slow reply were taken for this request, data would hold "late" and the error
    // code would change.
    QCOMPARE(requests->post(url("/fast2"), "x", 5000, &data), int(kz_result::Success));
    QCOMPARE(data, QByteArray("fast2"));
    QCOMPARE(requests->getErrorCode(), int(kz_result::Success));
}

void tst_server_update::download_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("redirects");
    QTest::addColumn<int>("code");
    // Up to three redirects are followed and a fourth ends with the network library's
    // TooManyRedirectsError. The ".." link is refused before any request is sent.
    QTest::newRow("direct") << "tool_1.2.exe" << 0 << int(kz_result::Success);
    QTest::newRow("three redirects") << "tool_1.2.exe" << 3 << int(kz_result::Success);
    QTest::newRow("four redirects")
        << "tool_1.2.exe" << 4 << int(QNetworkReply::TooManyRedirectsError);
    QTest::newRow("link leaves the download path") << "../api/time" << 0 << int(kz_result::Failed);
}

void tst_server_update::download()
{
    QFETCH(QString, link);
    QFETCH(int, redirects);
    QFETCH(int, code);
    QJsonObject route = kzRoute("program bytes");
    route.insert("redirects", redirects);
    // Only this route exists, so the ".." row's link matches no route.
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "tool_1.2.exe", route);
    KZ_tovuClientEx client;
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = link;
    // 13 is the length of "program bytes".
    fw.i32Size = 13;
    QList<int> finished;
    QObject context;
    // With the context object, Qt drops the connection when context is destroyed, and context is
    // destroyed before finished.
    connect(&client, &KZ_tovuClientEx::downloadFinished, &context,
            [&](int i32Error, QString) { finished.append(i32Error); });
    QCOMPARE(client.download(fw), code);
    QCOMPARE(client.getErrorCode(), code);
    // The signal may arrive after download returns, so the check waits for it. Exactly one
    // emission is expected.
    QTRY_COMPARE(finished, QList<int>({code}));
    QCOMPARE(client.getDownloadData(), code == 0 ? QByteArray("program bytes") : QByteArray());
    // This branch checks the address-check message and that no request was sent.
    if (code == -51) {
        QCOMPARE(client.getErrorMessage(), QStringLiteral("ERROR: Invalid server address."));
        QVERIFY(m_server->records().isEmpty());
    } else {
        // Each hop reached the server (the network library may send a hop
        // twice on one connection, so hops are counted once each).
        QSet<QString> hops;
        for (const QJsonObject &record : m_server->records())
            hops.insert(record.value("query").toString());
        // Worked example: 0 redirects gives 1 hop, 3 gives 4, and 4 also gives 4, because the
        // fourth redirect is never followed.
        QCOMPARE(hops.size(), qMin(redirects, 3) + 1);
        if (code != 0) // the network library's own text
            QVERIFY(!client.getErrorMessage().isEmpty());
    }
}

void tst_server_update::downloadProgressFromExpectedSize()
{
    const QByteArray content(4000, 'p');
    QJsonObject route = kzRoute(content);
    // With no length header and four chunks of 1000 bytes sent 0.1 s apart, any percent strictly
    // between 0 and 100 can only come from fw.i32Size.
    route.insert("nolength", true);
    route.insert("chunk", 1000);
    route.insert("chunk_delay", 0.1);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "big.exe", route);
    KZ_tovuClientEx client;
    QList<uint> percents;
    QObject context;
    connect(&client, &KZ_tovuClientEx::downloadProgress, &context,
            [&](uint percent) { percents.append(percent); });
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = QStringLiteral("big.exe");
    fw.i32Size = content.size();
    QCOMPARE(client.download(fw), int(kz_result::Success));
    QCOMPARE(client.getDownloadData(), content);
    // Gives progress signals that are still queued a chance to be delivered before the checks.
    QTest::qWait(100);
    QVERIFY2(
        std::any_of(percents.cbegin(), percents.cend(), [](uint p) { return p > 0 && p < 100; }),
        qPrintable(QString::number(percents.size())));
    QVERIFY(std::all_of(percents.cbegin(), percents.cend(), [](uint p) { return p <= 100; }));
}

void tst_server_update::listedSizePastTheLimit_data()
{
    // Each row gives a listed size and whether a request is expected.
    kzAddListedSizeRows();
}

// A listed size past what the tool downloads, or one no file has, fails as
// a body past its bound does, before any request; at the limit the program comes as it is (its
// size is the caller's to check).
void tst_server_update::listedSizePastTheLimit()
{
    QFETCH(QJsonValue, size);
    QFETCH(bool, requested);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "tool_1.2.exe",
                       kzRoute("program bytes"));
    KZ_tovuClientEx &client = *m_shared;
    QList<int> finished;
    QObject context;
    connect(&client, &KZ_tovuClientEx::downloadFinished, &context,
            [&](int i32Error, QString) { finished.append(i32Error); });
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = QStringLiteral("tool_1.2.exe");
    // kzListedSize turns the row's JSON value into the item's size.
    fw.i32Size = kzListedSize(size);
    const int code = requested ? int(kz_result::Success) : int(kz_result::Failed);
    QCOMPARE(client.download(fw), code);
    QTRY_COMPARE(finished, QList<int>({code}));
    if (requested) {
        QCOMPARE(client.getDownloadData(), QByteArray("program bytes"));
    } else {
        QCOMPARE(client.getErrorMessage(),
                 QStringLiteral("ERROR: The reply of the server is too long."));
    }

    // With the correct size the same shared client must download normally again after a refused
    // download.
    fw.i32Size = 13;
    QCOMPARE(client.download(fw), int(kz_result::Success));
    // The server has read every request that it answered.
    QCOMPARE(m_server->records().size(), requested ? 2 : 1);
}

void tst_server_update::redirectsStayOnServiceHost_data()
{
    KZ_ForeignRedirect::addRows();
}

void tst_server_update::redirectsStayOnServiceHost()
{
    QFETCH(int, target);
    QString error;
    // Redirects the time request away from the service host as the row's target says. The error
    // text is printed if the set-up fails.
    QVERIFY2(m_foreign.redirect(KZ_ForeignRedirect::Target(target), *m_server, m_env.dir,
                                KZ_ServiceTestEnv::timePath(), kzRoute(R"({"data":2000000000})"),
                                &error),
             qPrintable(error));

    KZ_tovuClientEx client(nullptr, 10000, 10000);
    QCOMPARE(client.queryServerTime(), int(kz_result::Failed));
    QCOMPARE(client.getErrorMessage(), QStringLiteral("ERROR: Failed to query server time."));
    // The redirect is refused as insecure, and the offset stays 0, so nothing from the foreign
    // target set the time.
    QCOMPARE(client.requests()->getErrorCode(), int(QNetworkReply::InsecureRedirectError));
    QCOMPARE(client.serverTimeOffset(), Q_INT64_C(0));
    QVERIFY(m_foreign.stayedOnService(*m_server));
}

void tst_server_update::noReplyObject()
{
    m_server->setRoute("/fast", kzRoute("fast"));
    // Every send now returns no reply object. This must be reported at once as NoMemory, and
    // cleanup restores the default sender afterwards.
    KZ_serviceProtocol::setSender([](QNetworkAccessManager *, QNetworkAccessManager::Operation,
                                     const QNetworkRequest &, const QByteArray &,
                                     QHttpMultiPart *) -> QNetworkReply * { return nullptr; });
    KZ_tovuClientEx client;
    KZ_requestsEx *requests = client.requests();
    QByteArray data("kept");
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(requests->get(url("/fast"), 20000, &data), int(kz_result::NoMemory));
    QCOMPARE(requests->getErrorMessage(), QStringLiteral("ERROR: No more memory"));
    QCOMPARE(requests->post(url("/fast"), "a=1", 20000, &data), int(kz_result::NoMemory));
    QCOMPARE(requests->getErrorMessage(), QStringLiteral("ERROR: No more memory"));
    // Reported at once, not at the limit.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(data, QByteArray("kept"));
    // No request ever reached the server.
    QVERIFY(m_server->records().isEmpty());
}

// A body past the bound ends the request at once (a code that is no time-out)
// and the next request of the same object is served.
void tst_server_update::replyPastTheBound()
{
    // An endless stream of 64 KiB chunks with no delay, so only the reply bound can end the
    // request. The 120000 ms limit means a time-out would be slow and would show up as a different
    // code.
    QJsonObject flood = kzRoute(QByteArray(65536, 'x'));
    flood.insert("endless", true);
    flood.insert("chunk_delay", 0);
    m_server->setRoute("/flood", flood);
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), flood);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "flood.exe", flood);
    m_server->setRoute("/fast", kzRoute("fast"));
    KZ_tovuClientEx client(nullptr, 120000, 120000);
    KZ_requestsEx *requests = client.requests();
    const QString tooLong = QStringLiteral("ERROR: The reply of the server is too long.");
    QByteArray data("kept");
    QCOMPARE(requests->get(url("/flood"), 120000, &data), int(kz_result::Failed));
    QCOMPARE(requests->getErrorMessage(), tooLong);
    QCOMPARE(requests->post(url("/flood"), "a=1", 120000, &data), int(kz_result::Failed));
    QCOMPARE(requests->getErrorMessage(), tooLong);
    QCOMPARE(data, QByteArray("kept"));
    QCOMPARE(requests->get(url("/fast"), 10000, &data), int(kz_result::Success));
    QCOMPARE(data, QByteArray("fast"));

    // On the time query the client gives its own generic message, while the request object keeps
    // the too-long message.
    QCOMPARE(client.queryServerTime(), int(kz_result::Failed));
    QCOMPARE(client.getErrorMessage(), QStringLiteral("ERROR: Failed to query server time."));
    QCOMPARE(requests->getErrorMessage(), tooLong);
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), kzRoute(R"({"data":2000000000})"));
    QCOMPARE(client.queryServerTime(), int(kz_result::Success));

    // A download is bounded by its item's size when that is larger: a
    // program past the reply bound comes whole, a flood does not.
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = QStringLiteral("flood.exe");
    // A listed size of 13 is below the reply bound, so the reply bound still applies to the flood.
    fw.i32Size = 13;
    QCOMPARE(client.download(fw), int(kz_result::Failed));
    QCOMPARE(client.getErrorMessage(), tooLong);
    // The reply bound plus 1000 bytes, filled with a varying pattern so that a dropped or
    // misplaced chunk changes the comparison.
    QByteArray program(int(KZ_serviceProtocol::MAX_REPLY_BYTES) + 1000, '\0');
    for (int i = 0; i < program.size(); ++i)
        program[i] = char(i % 251);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "tool.exe", kzRoute(program));
    fw.qsLink = QStringLiteral("tool.exe");
    // A listed size equal to the program's size raises this download's bound above the reply
    // bound.
    fw.i32Size = program.size();
    QCOMPARE(client.download(fw), int(kz_result::Success));
    QCOMPARE(client.getDownloadData(), program);
}

namespace {
// The order must match the row names given at 526 (time, list, get, post). The check at 573 relies
// on Get and Post coming last.
enum Request { Time, List, Get, Post };
} // namespace

void tst_server_update::compressedReplies_data()
{
    kzAddCompressedReplyRows({"time", "list", "get", "post"});
}

// A compressed reply is bounded by its inflated body: within the bound it is
// read, past it the request ends at once as too long, far before its limit,
// and the next request succeeds.
void tst_server_update::compressedReplies()
{
    QFETCH(int, request);
    QFETCH(QString, encoding);
    QFETCH(QString, framing);
    QFETCH(qint64, size);
    // Time and List get bodies their parsers accept. Get and Post get plain text.
    const QByteArray body = request == Time ? R"({"data":2000000000})"
        : request == List                   ? R"({"data":[]})"
                                            : "plain text";
    const QString path = request == Time ? KZ_ServiceTestEnv::timePath()
        : request == List                ? KZ_ServiceTestEnv::listPath()
                                         : QStringLiteral("/text");
    // The body is expanded to the row's size and sent with the row's encoding and framing.
    m_server->setRoute(path, KZ_TestHttpsServer::generatedRoute(body, size, encoding, framing));
    const int limitMs = kSharedLimitMs;
    KZ_tovuClientEx &client = *m_shared;
    KZ_requestsEx *requests = client.requests();
    // A row at exactly MAX_REPLY_BYTES must succeed; one byte more must fail as too long.
    const bool within = size <= KZ_serviceProtocol::MAX_REPLY_BYTES;
    QElapsedTimer timer;
    timer.start();
    QByteArray data;
    int result = 0;
    switch (Request(request)) {
    case Time:
        result = client.queryServerTime();
        break;
    case List:
        result = client.queryServerFileList(QStringLiteral("tool"), m_env.customerId, true);
        break;
    case Get:
        result = requests->get(url(path), limitMs, &data);
        break;
    case Post:
        result = requests->post(url(path), "a=1", limitMs, &data);
        break;
    }
    // Far below the limit: a reply that stalls fails here.
    QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(result, within ? int(kz_result::Success) : int(kz_result::Failed));
    if (within) {
        if (request == Time)
            QVERIFY(qAbs(serverNow(client) - Q_INT64_C(2000000000000)) < 60000);
        if (request >= Get)
            QVERIFY(data == KZ_TestHttpsServer::generatedBody(body, int(size)));
    } else {
        QCOMPARE(requests->getErrorMessage(),
                 QStringLiteral("ERROR: The reply of the server is too long."));
        if (request == Time)
            QCOMPARE(client.getErrorMessage(),
                     QStringLiteral("ERROR: Failed to query server time."));
        if (request == List)
            QCOMPARE(client.getErrorMessage(), QStringLiteral("ERROR: Failed to query file list."));
        // Only Get and Post write into data, so the check also shows that a failed request left it
        // empty.
        QVERIFY(data.isEmpty());
    }

    // Swaps in the plain body so a follow-up GET on the same request object can show it is still
    // usable.
    m_server->setRoute(path, kzRoute(body));
    data.clear();
    QCOMPARE(requests->get(url(path), 10000, &data), int(kz_result::Success));
    QCOMPARE(data, body);
}

void tst_server_update::compressedDownloads_data()
{
    kzAddDownloadEncodingRows();
}

// A program twice the reply bound arrives whole, however it is encoded and
// framed: its bound is its own size.
void tst_server_update::compressedDownloads()
{
    QFETCH(QString, encoding);
    QFETCH(QString, framing);
    // Twice the reply bound plus 7 bytes, and the listed size below is set to this same value.
    const int size = int(KZ_serviceProtocol::MAX_REPLY_BYTES) * 2 + 7;
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "tool_2.0.exe",
                       KZ_TestHttpsServer::generatedRoute("MZ", size, encoding, framing, "mod251"));
    KZ_tovuClientEx &client = *m_shared;
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = QStringLiteral("tool_2.0.exe");
    fw.i32Size = size;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.download(fw), int(kz_result::Success));
    QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
    // generatedBody with the same arguments rebuilds the bytes the server sent.
    QVERIFY(client.getDownloadData() == KZ_TestHttpsServer::generatedBody("MZ", size, "mod251"));
}

void tst_server_update::encodedBodies_data()
{
    // Each row gives wire bytes, a Content-Encoding, and whether they decode to "plain text".
    kzAddEncodedBodyRows("plain text");
}

// A body reads as its encoding gives it; one that does not decode ends the
// request as unreadable, and the next request is served.
void tst_server_update::encodedBodies()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, contentEncoding);
    QFETCH(bool, readable);
    m_server->setRoute("/text", kzEncodedRoute(wire, contentEncoding));
    m_server->setRoute("/fast", kzRoute("fast"));
    KZ_requestsEx *requests = m_shared->requests();
    QByteArray data;
    QCOMPARE(requests->get(url("/text"), 10000, &data),
             readable ? int(kz_result::Success) : int(kz_result::Failed));
    if (readable) {
        QCOMPARE(data, QByteArray("plain text"));
    } else {
        QCOMPARE(requests->getErrorMessage(),
                 QStringLiteral("ERROR: The reply of the server cannot be read."));
        QVERIFY(data.isEmpty());
    }
    // After a body that cannot be read, the same object must still serve the next request.
    QCOMPARE(requests->get(url("/fast"), 10000, &data), int(kz_result::Success));
    QCOMPARE(data, QByteArray("fast"));
}

void tst_server_update::redirectWithBody_data()
{
    kzAddRedirectBodyRows();
}

// A redirect is followed whatever its own body, which is never taken for the
// answer nor counted against its bound: the server time and the download
// arrive long before their limit.
void tst_server_update::redirectWithBody()
{
    QFETCH(QJsonObject, redirectBody);
    QJsonObject time = kzRoute(R"({"data":2000000000})");
    // Time and download each take one redirect whose response carries the row's body.
    time.insert("redirects", 1);
    time.insert("redirect_body", redirectBody);
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), time);
    QJsonObject program = kzRoute("program bytes");
    program.insert("redirects", 1);
    program.insert("redirect_body", redirectBody);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "tool_1.2.exe", program);

    KZ_tovuClientEx &client = *m_shared; // with limits far above a minute
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.queryServerTime(), int(kz_result::Success));
    QVERIFY(qAbs(serverNow(client) - Q_INT64_C(2000000000000)) < 60000);
    KZ_FILE_LIST_ITEM fw;
    fw.qsLink = QStringLiteral("tool_1.2.exe");
    fw.i32Size = 13;
    QCOMPARE(client.download(fw), int(kz_result::Success));
    QCOMPARE(client.getDownloadData(), QByteArray("program bytes"));
    // Far below the limit: a redirect that stalls fails here.
    QVERIFY2(timer.elapsed() < 60000, qPrintable(QString::number(timer.elapsed())));
    QStringList queries;
    for (const QJsonObject &record : m_server->records())
        queries.append(record.value("path").toString() + "?" + record.value("query").toString());
    // A query of hop=1 shows that the request which followed the redirect reached the server, for
    // both routes.
    QVERIFY2(queries.contains(KZ_ServiceTestEnv::timePath() + "?hop=1")
                 && queries.contains(KZ_ServiceTestEnv::downloadPath() + "tool_1.2.exe?hop=1"),
             qPrintable(queries.join(", ")));
}

// Runs the tests with a Qt event loop and no GUI.
QTEST_GUILESS_MAIN(tst_server_update)
#include "tst_server_update.moc"
