/*
 * Tests the service client and the file client against a local HTTPS test server whose routes each
 * test sets and whose request records it then reads back. Each test starts with no routes and no
 * records. It triggers operations from the test thread, by emitting the client's do* signals,
 * invoking its slots queued, or running code in the client's thread, and it collects the queued
 * answers with KZ_ReplyRecorder. The table tests share one long-lived client, while the others
 * build their own. The clock, the sender hook and the transfer time-out are overridden only within
 * a test and are reset after each one.
 */
#include "kz_result.h"
#include "kz_server_test_helpers.h"
#include "kz_service_test_env.h"
#include "kz_serviceprotocol.h"
#include "kz_tovuclient.h"
#include "kz_tovufileclient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>

namespace {
// The client clock of the offset example: the request leaves at T0, the
// reply arrives 400 ms later.
constexpr qint64 kT0 = Q_INT64_C(1700000000500);
// Reset by the test thread and read from the client thread, hence atomic.
std::atomic<int> g_clockCalls {0};
// The first read gives kT0 and every later read gives kT0 + 400. A client that reads the clock
// once at sending and once on arrival therefore sees a 400 ms round trip.
qint64 roundTripClock()
{
    return g_clockCalls++ == 0 ? kT0 : kT0 + 400;
}

// The compact JSON text used as a route body, so bodies carry no line breaks or indentation.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The size and checksum come from content, so an entry built with content matches what a route
// serving content sends. With no content given, the size is 0 and the checksum is the MD5 of empty
// bytes.
QJsonObject listEntry(const QString &version, const QString &uptime, const QString &link = {},
                      const QByteArray &content = {})
{
    return {{"size", content.size()},
            {"checksum", KZ_serviceProtocol::md5Text(content)},
            {"readme", "notes " + version},
            {"version", version},
            {"uptime", uptime},
            {"link", link}};
}

// Built through fromJson, the way the client builds items from a file list, with a fixed uptime
// since the download tests never compare uptimes.
KZ_FILE_LIST_ITEM item(const QString &version, const QString &link, const QByteArray &content)
{
    return KZ_FILE_LIST_ITEM::fromJson(listEntry(version, "2024-01-01T00:00:00Z", link, content));
}

// A record's "headers" is an array of [name, value] pairs. The first pair whose name matches
// case-insensitively wins, and a header that is absent gives an empty QString.
QString header(const QJsonObject &record, const QString &name)
{
    for (const QJsonValue &h : record.value("headers").toArray()) {
        if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return h.toArray().at(1).toString();
    }
    return QString();
}
} // namespace

// Each private slot is one test. A slot ending in _data fills the rows of the slot with the same
// name, which QtTest runs once per row between init and cleanup.
class tst_server_client : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: it sets up the environment and its server, or fails the whole suite.
    void initTestCase();
    void cleanupTestCase();
    void init();
    // Runs after every test, even one whose check returned early.
    void cleanup();
    void serverTimeOffset();
    void fileLists();
    void replyRules_data();
    void replyRules();
    void noReplyObject();
    void uploadProgress();
    void formsAsReceived();
    void uploadKeyPair_data();
    void uploadKeyPair();
    void download_data();
    void download();
    void redirectsStayOnServiceHost_data();
    void redirectsStayOnServiceHost();
    void downloadProgressFromItemSize();
    void secondDownloadRefused();
    void listedSizePastTheLimit_data();
    void listedSizePastTheLimit();
    void statusErrorsAsTheToolkitGives();
    void endlessErrorBodyEnds_data();
    void endlessErrorBodyEnds();
    void replyPastTheBound_data();
    void replyPastTheBound();
    void compressedReplies_data();
    void compressedReplies();
    void compressedDownloads_data();
    void compressedDownloads();
    void encodedBodies_data();
    void encodedBodies();
    void redirectWithBody_data();
    void redirectWithBody();
    void silentServerEndsRequests();
    void refusedAddresses();
    void autoDownload();

private:
    // Runs operation against route on the shared client: its reply must carry code and
    // message within 60 s (far below the transfer limit the caller sets, so
    // a reply that stalls fails here); the same client's next request, on a
    // good answer, must then succeed.
    void replyThenNextServed(int operation, const QJsonObject &route, int code,
                             const QString &message);

    // Owns the test server together with the settings and keys that the clients read.
    KZ_ServiceTestEnv m_env;
    // Borrowed from m_env.server in initTestCase. m_env keeps ownership.
    KZ_TestHttpsServer *m_server = nullptr;
    // Kept across rows, so its second server starts once and is reused by every redirect row.
    KZ_ForeignRedirect m_foreign;
    // The client of the table tests whose rows are one request and its
    // reply each (a client costs more to build than a request).
    std::unique_ptr<KZ_ClientThread> m_shared;
};

void tst_server_client::initTestCase()
{
    QString error;
    QVERIFY2(m_env.setUp(&error), qPrintable(error));
    m_server = m_env.server.get();
    // Built only after the environment is up, because the client reads its settings and keys.
    m_shared = std::make_unique<KZ_ClientThread>();
}

void tst_server_client::cleanupTestCase()
{
    // Ends the shared client's thread while the server it talks to still exists.
    m_shared.reset();
}

void tst_server_client::init()
{
    // Clearing both routes and records means any count or emptiness check on records sees only the
    // current test's requests.
    m_server->clearRoutes();
    m_server->clearRecords();
}

void tst_server_client::cleanup()
{
    // Undoes what a test may have set. A clock, a sender or a transfer limit would otherwise carry
    // into the next test.
    KZ_serviceProtocol::setClock(nullptr);
    KZ_serviceProtocol::setSender(nullptr);
    KZ_ServiceTestEnv::setValue("TransferTimeout", QVariant());
}

void tst_server_client::serverTimeOffset()
{
    // Restarts the counter so that the first clock read of this request is kT0.
    g_clockCalls = 0;
    KZ_serviceProtocol::setClock(roundTripClock);
    // "data" is the client clock at sending, in seconds.
    m_server->setRoute(KZ_ServiceTestEnv::timePath(),
                       kzRoute(json({{"data", double(kT0) / 1000.0}})));
    // Its own client, so the offset it keeps starts from zero and is not touched by other tests.
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watch(c.client, &KZ_tovuClient::serverTimeReply);
    // The signal is queued to the client's thread, which starts the request there.
    emit c.client->doQuertServerTime();
    QVERIFY(r.waitForReplies(1));
    QCOMPARE(r.replies.at(0).code, int(kz_result::Success));
    QVERIFY(r.replies.at(0).message.isEmpty());
    // The server's time, kT0 (sent as 1700000000.5 s), is set against the midpoint of the round
    // trip, kT0 + 200. That gives the -200 ms offset.
    QCOMPARE(c.client->serverTimeOffset(), Q_INT64_C(-200));
    const QList<QJsonObject> records = m_server->records();
    // Exactly one request, a GET, reached the server.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).value("method").toString(), QStringLiteral("GET"));

    // A reply without a numeric "data" is no server time: the offset stays.
    KZ_serviceProtocol::setClock(nullptr);
    // The real clock is back, so a change in the offset could only come from this reply.
    m_server->setRoute(KZ_ServiceTestEnv::timePath(), kzRoute(R"({"x":1})"));
    emit c.client->doQuertServerTime();
    QVERIFY(r.waitForReplies(2));
    QCOMPARE(r.replies.at(1).code, int(kz_result::Failed));
    QCOMPARE(r.replies.at(1).message, QStringLiteral("ERROR: No time reply"));
    // A failed time query leaves the -200 from the first query in place.
    QCOMPARE(c.client->serverTimeOffset(), Q_INT64_C(-200));
}

void tst_server_client::fileLists()
{
    // The entries are out of order on purpose. 1.2 has the latest uptime while sitting last.
    const QJsonArray three {listEntry("1.1", "2024-02-01T00:00:00Z"),
                            listEntry("1.0", "2024-01-01T00:00:00Z"),
                            listEntry("1.2", "2024-03-01T10:00:00Z")};
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute(json({{"data", three}})));
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    // fileListReply is overloaded, so qOverload picks the (int, QString) form that watch takes.
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::fileListReply));
    emit c.client->doQueryServerFileList(m_env.customerId, QStringLiteral("tool_win"));
    QVERIFY(r.waitForReplies(1));
    QCOMPARE(r.replies.at(0).code, int(kz_result::Success));
    QList<KZ_FILE_LIST_ITEM> kept = c.client->getFileList();
    // Of three listed versions only 1.2, the newest by uptime, remains.
    QCOMPARE(kept.size(), 1); // only the newest is kept
    QCOMPARE(kept.at(0).qsVersion, QStringLiteral("1.2"));

    // The request: a token form the server verified on its own.
    const QJsonObject record = m_server->records().value(0);
    QCOMPARE(record.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(record.value("path").toString(), KZ_ServiceTestEnv::listPath());
    QCOMPARE(header(record, "Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
    // token_ok is set by the test server after it checked the form's token itself.
    QVERIFY(record.value("token_ok").toBool());
    QCOMPARE(record.value("n").toString(), QStringLiteral("tool_win"));
    // This client never queried the server time, so its offset is 0 and "ts" is its own clock in
    // milliseconds, within 60 s of now.
    QVERIFY(qAbs(qint64(record.value("ts").toDouble()) - KZ_serviceProtocol::clientClock())
            < 60000); // offset 0: the client clock

    // A failed list keeps the previous one.
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute("<html>busy</html>"));
    emit c.client->doQueryServerFileList(m_env.customerId, QStringLiteral("tool_win"));
    QVERIFY(r.waitForReplies(2));
    // An HTML body reads as no list and gives NoFileOnServer.
    QCOMPARE(r.replies.at(1).code, int(kz_result::NoFileOnServer));
    // The 1.2 from the first request survives the failed one.
    QCOMPARE(c.client->getFileList().value(0).qsVersion, QStringLiteral("1.2"));

    // An empty list is a success with nothing kept.
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), kzRoute(R"({"data":[]})"));
    emit c.client->doQueryServerFileList(m_env.customerId, QStringLiteral("tool_win"));
    QVERIFY(r.waitForReplies(3));
    QCOMPARE(r.replies.at(2).code, int(kz_result::Success));
    QVERIFY(r.replies.at(2).message.isEmpty());
    QVERIFY(c.client->getFileList().isEmpty());
    // Three list requests and nothing else. The empty list gave the client nothing to download.
    QCOMPARE(m_server->records().size(), 3); // and no download was started
}

namespace {
// Each value indexes the arrays in operationPath and operationSignal. The order here and in those
// arrays must match.
enum Operation { Time, List, Upload, Call, Check, Change };
// Listed in enum order, so each value equals its position. noReplyObject counts replies with op +
// 1.
const Operation kOperations[] = {Time, List, Upload, Call, Check, Change};

using ReplySignal = void (KZ_tovuClient::*)(int, QString);

QString operationPath(Operation operation)
{
    // The call path is fixed here. startOperation and the tests' routes use the same "/api/call".
    const QString paths[] = {KZ_ServiceTestEnv::timePath(),   KZ_ServiceTestEnv::listPath(),
                             KZ_ServiceTestEnv::uploadPath(), QStringLiteral("/api/call"),
                             KZ_ServiceTestEnv::checkPath(),  KZ_ServiceTestEnv::changePath()};
    return paths[operation];
}

ReplySignal operationSignal(Operation operation)
{
    // Same order as Operation. Every signal carries (int code, QString message), which is what
    // KZ_ReplyRecorder::watch takes.
    const ReplySignal replySignals[]
        = {&KZ_tovuClient::serverTimeReply,
           qOverload<int, QString>(&KZ_tovuClient::fileListReply),
           qOverload<int, QString>(&KZ_tovuClient::dataUploadingReply),
           qOverload<int, QString>(&KZ_tovuClient::invokeServerCallReply),
           qOverload<int, QString>(&KZ_tovuClient::verifyUserPasswordReply),
           qOverload<int, QString>(&KZ_tovuClient::updateUserPasswordReply)};
    return replySignals[operation];
}

// Starts the operation in the client thread.
void startOperation(KZ_ClientThread &c, Operation operation, const QString &customerId)
{
    // Copied out so that the lambda captures the pointer itself and a copy of customerId, and none
    // of the caller's locals.
    KZ_tovuClient *client = c.client;
    // run takes the lambda to the client's own thread, where the client's methods are called
    // directly.
    c.run([=] {
        switch (operation) {
        case Time:
            client->quertServerTime();
            break;
        case List:
            // The tool name "tool" differs from the "tool_win" used in fileLists. The routes here
            // do not depend on it.
            client->queryServerFileList(customerId, QStringLiteral("tool"));
            break;
        case Upload:
            client->uploadData("readme", "log.txt", "bytes");
            break;
        case Call:
            client->invokeServerCall("/api/call", "args");
            break;
        case Check:
            client->verifyUserPassword("user", "pw");
            break;
        case Change:
            client->updateUserPassword("user", "old", "new");
            break;
        }
    });
}

// A body each operation reads as success, and what that success gives.
QByteArray goodBody(Operation op)
{
    // Each body matches a success row of replyRules_data for the same operation.
    switch (op) {
    case Time:
        return R"({"data":1700000000.25})";
    case List:
        return R"({"data":[]})";
    case Upload:
        return R"({"data":"OK"})";
    // Call, Check and Change all accept data "ok" with code 0. Check needs the "ok", and the
    // others take code 0 alone.
    default:
        return R"({"data":"ok","code":0})";
    }
}

QString goodMessage(Operation op)
{
    // Only a successful upload carries a message. The other operations succeed with an empty one.
    return op == Upload ? QStringLiteral("数据上传成功，请检查您的邮箱") : QString();
}

// The failure of each operation for a body that does not read.
int unreadableCode(Operation op)
{
    // The list alone fails with NoFileOnServer, and every other operation fails with Failed.
    return op == List ? int(kz_result::NoFileOnServer) : int(kz_result::Failed);
}

QString unreadableMessage(Operation op)
{
    switch (op) {
    case Time:
        return QStringLiteral("ERROR: No time reply");
    case List:
        return QStringLiteral("ERROR: No file on server");
    // Upload, Call, Check and Change fail with an empty message when the body does not read.
    default:
        return QString();
    }
}

// A manager that gives no reply object.
QNetworkReply *noReply(QNetworkAccessManager *, QNetworkAccessManager::Operation,
                       const QNetworkRequest &, const QByteArray &, QHttpMultiPart *)
{
    // Without a reply object no request goes out, so each operation must report NoMemory by
    // itself.
    return nullptr;
}
} // namespace

void tst_server_client::replyRules_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // The status defaults to 200. Only the last two rows, which test HTTP errors, pass one.
    auto row = [](const char *name, Operation op, const char *body, int code,
                  const QString &message, int status = 200) {
        QTest::newRow(name) << int(op) << status << QByteArray(body) << code << message;
    };
    const QString noTime = QStringLiteral("ERROR: No time reply");
    const QString noFile = QStringLiteral("ERROR: No file on server");
    // The client's own text for a reply whose data and code both read as null.
    const QString unknown = QStringLiteral("ERROR: Unknow error");
    // Only numeric data counts. A string of digits, 0 and 1e400 are all refused like a missing
    // field.
    row("time", Time, R"({"data":1700000000.25})", int(kz_result::Success), "");
    row("time not JSON", Time, "now", int(kz_result::Failed), noTime);
    row("time empty object", Time, "{}", int(kz_result::Failed), noTime);
    row("time without data", Time, R"({"x":1})", int(kz_result::Failed), noTime);
    row("time as text", Time, R"({"data":"1700000000"})", int(kz_result::Failed), noTime);
    row("time 0", Time, R"({"data":0})", int(kz_result::Failed), noTime);
    row("time infinite", Time, R"({"data":1e400})", int(kz_result::Failed), noTime);
    // The list needs "data" to be an array. An object under "data", a top-level array, or another
    // key all give NoFileOnServer.
    row("list empty", List, R"({"data":[]})", int(kz_result::Success), "");
    row("list data object", List, R"({"data":{}})", int(kz_result::NoFileOnServer), noFile);
    row("list not JSON", List, "[1,2]", int(kz_result::NoFileOnServer), noFile);
    row("list missing data", List, R"({"files":[]})", int(kz_result::NoFileOnServer), noFile);
    // Upload success needs data exactly "OK". Null data gives the unknown-error text. Any other
    // string comes back as the message. A body with no data or no JSON at all fails with an empty
    // message.
    row("upload ok", Upload, R"({"data":"OK"})", int(kz_result::Success),
        QStringLiteral("数据上传成功，请检查您的邮箱"));
    row("upload null", Upload, R"({"data":null})", int(kz_result::Failed), unknown);
    row("upload refused", Upload, R"({"data":"quota exceeded"})", int(kz_result::Failed),
        "quota exceeded");
    row("upload missing data", Upload, R"({"code":0})", int(kz_result::Failed), "");
    row("upload not JSON", Upload, "fine", int(kz_result::Failed), "");
    // A call succeeds on code 0 whatever the data, or on data "OK" with any code.
    row("call code 0", Call, R"({"data":"no","code":0})", int(kz_result::Success), "");
    row("call OK code 3", Call, R"({"data":"OK","code":3})", int(kz_result::Success), "");
    // Only a lowercase "mismatch" gives ServerMismatch. "Mismatch" is a plain failure that carries
    // its data as the message.
    row("call mismatch", Call, R"({"data":"mismatch","code":3})", int(kz_result::ServerMismatch),
        "mismatch");
    row("call Mismatch", Call, R"({"data":"Mismatch","code":3})", int(kz_result::Failed),
        "Mismatch");
    row("call both null", Call, R"({"data":null,"code":null})", int(kz_result::Failed), unknown);
    // A missing code reads as 0; a body that is no JSON object fails.
    row("call missing code", Call, R"({"data":"busy"})", int(kz_result::Success), "");
    // The code must be a JSON number. The text "0" makes the call fail and hands back its data.
    row("call code as text", Call, R"({"data":"busy","code":"0"})", int(kz_result::Failed), "busy");
    row("call not JSON", Call, "<html/>", int(kz_result::Failed), "");
    row("call array", Call, R"([{"code":0}])", int(kz_result::Failed), "");
    row("call JSON null", Call, "null", int(kz_result::Failed), "");
    // The check needs both: data "ok" in any case ("Ok" passes) and a code of 0 or none. Code 1 or
    // data "no" fail and return the data as message.
    row("check ok code 1", Check, R"({"data":"ok","code":1})", int(kz_result::Failed), "ok");
    row("check ok code 0", Check, R"({"data":"Ok","code":0})", int(kz_result::Success), "");
    row("check ok without code", Check, R"({"data":"ok"})", int(kz_result::Success), "");
    row("check HTML", Check, "<!DOCTYPE html><html><body>ok</body></html>", int(kz_result::Failed),
        "");
    // A bare "ok", or "ok" inside HTML, is no JSON object and fails with an empty message.
    row("check plain ok", Check, "ok", int(kz_result::Failed), "");
    row("check code 0 only", Check, R"({"data":"no","code":0})", int(kz_result::Failed), "no");
    // Change mismatch holds with code 2 as well, like call with code 3: the code only matters when
    // the data is not "mismatch".
    row("change mismatch", Change, R"({"data":"mismatch","code":2})",
        int(kz_result::ServerMismatch), "mismatch");
    row("change ok", Change, R"({"data":"ok","code":0})", int(kz_result::Success), "");
    row("change both null", Change, R"({"data":null,"code":null})", int(kz_result::Failed),
        unknown);
    // The service client reads a body up to its first zero byte.
    QTest::newRow("call up to NUL")
        << int(Call) << 200 << QByteArray("{\"data\":\"ok\"}\0trailing", 22)
        << int(kz_result::Success) << "";
    // An HTTP error status reports the matching QNetworkReply error: 404 gives
    // ContentNotFoundError (203) and 500 gives InternalServerError (401). The message depends on
    // the kind of error.
    row("not found", Check, "", 203,
        "ERROR: Failed to connect to server, please use the latest tool", 404);
    row("server error", List, "", 401,
        "ERROR: Failed to connect to server, please check if the network is available", 500);
}

void tst_server_client::replyRules()
{
    QFETCH(int, operation);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, message);
    const Operation op = Operation(operation);
    m_server->setRoute(operationPath(op), kzRoute(body, status));

    // The shared client serves every row. It must be ready again after any row's reply.
    KZ_ClientThread &c = *m_shared;
    // A new recorder per row. When the recorder of the previous row is destroyed, its context
    // object goes with it, which drops that row's connections.
    KZ_ReplyRecorder r;
    r.watch(c.client, operationSignal(op));
    startOperation(c, op, m_env.customerId);
    QVERIFY(r.waitForReplies(1));
    QCOMPARE(r.replies.at(0).code, code);
    QCOMPARE(r.replies.at(0).message, message);
}

void tst_server_client::noReplyObject()
{
    for (Operation op : kOperations)
        m_server->setRoute(operationPath(op), kzRoute(R"({"data":"ok","code":0})"));
    // Every request the client builds now gets nullptr in place of a reply object. cleanup removes
    // this hook.
    KZ_serviceProtocol::setSender(noReply);
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    for (Operation op : kOperations) {
        // Signals are added one at a time to the same recorder, so reply number op belongs to
        // operation op.
        r.watch(c.client, operationSignal(op));
        startOperation(c, op, m_env.customerId);
        QVERIFY(r.waitForReplies(op + 1));
        QCOMPARE(r.replies.at(op).code, int(kz_result::NoMemory));
        QCOMPARE(r.replies.at(op).message, QStringLiteral("ERROR: No more memory"));
    }
    // Six replies, one per operation, with no second reply from any of them.
    QCOMPARE(r.replies.size(), int(std::size(kOperations)));
    // With no reply object, no request was sent.
    QVERIFY(m_server->records().isEmpty());
}

void tst_server_client::uploadProgress()
{
    KZ_ClientThread c;
    QList<int> percents;
    // Lives in the test thread, so the progress lambda runs here, queued.
    QObject context;
    connect(c.client, &KZ_tovuClient::dataUploadProgress, &context,
            [&](int percent) { percents.append(percent); });
    // Sent and total bytes as the upload reports them: no total, no percentage.
    const qint64 steps[][2] = {{0, 0}, {0, 400}, {512, 0}, {100, 400}, {400, 400}, {400, 0}};
    for (const auto &step : steps) {
        // Queued invocations by name run in the client's thread in the order they were posted.
        QVERIFY(QMetaObject::invokeMethod(c.client, "dataUploadingProgress", Qt::QueuedConnection,
                                          Q_ARG(qint64, step[0]), Q_ARG(qint64, step[1])));
    }
    // The reply signal of a later request marks the end of the steps.
    KZ_ReplyRecorder r;
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::invokeServerCallReply));
    m_server->setRoute("/api/call", kzRoute(R"({"data":"ok"})"));
    startOperation(c, Call, m_env.customerId);
    QVERIFY(r.waitForReplies(1));
    QCOMPARE(percents, QList<int>({0, 25, 100}));
}

void tst_server_client::formsAsReceived()
{
    // retcode and output are the fields checked below through serverCallReturnCode and
    // serverCallOutput.
    m_server->setRoute("/api/call",
                       kzRoute(R"({"data":"ok","code":0,"retcode":7,"output":"done"})"));
    m_server->setRoute(KZ_ServiceTestEnv::checkPath(), kzRoute(R"({"data":"ok","code":0})"));
    m_server->setRoute(KZ_ServiceTestEnv::changePath(), kzRoute(R"({"data":"ok","code":0})"));
    // The constructor's function runs on the client before any request. Per the expected forms,
    // the extra field "build" is added only to the call.
    KZ_ClientThread c([](KZ_tovuClient *client) {
        client->setExtraFormFields({{QStringLiteral("build"), QStringLiteral("42")}});
    });
    KZ_ReplyRecorder r;
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::invokeServerCallReply));
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::verifyUserPasswordReply));
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::updateUserPasswordReply));
    emit c.client->doInvokeServerCall(QStringLiteral("/api/call"), QStringLiteral("a b"));
    // Each request waits for its reply before the next one starts, so the records are in this
    // order.
    QVERIFY(r.waitForReplies(1));
    // verifyUserPassword and updateUserPassword are reached by name, queued to the client's
    // thread.
    QMetaObject::invokeMethod(c.client, "verifyUserPassword", Qt::QueuedConnection,
                              Q_ARG(QString, "user"), Q_ARG(QString, "pw"));
    QVERIFY(r.waitForReplies(2));
    QMetaObject::invokeMethod(c.client, "updateUserPassword", Qt::QueuedConnection,
                              Q_ARG(QString, "user"), Q_ARG(QString, "pw"), Q_ARG(QString, "pw2"));
    QVERIFY(r.waitForReplies(3));
    for (const KZ_ReplyRecorder::Reply &reply : r.replies)
        QCOMPARE(reply.code, int(kz_result::Success));
    QCOMPARE(c.client->serverCallReturnCode(), 7);
    QCOMPARE(c.client->serverCallOutput(), QStringLiteral("done"));

    const QList<QJsonObject> records = m_server->records();
    QCOMPARE(records.size(), 3);
    const struct
    {
        QString path;
        QStringList names;
        QStringList tail;
    } expected[] = {{"/api/call", {"apikey", "verify", "ts", "args", "build"}, {"a b", "42"}},
                    {KZ_ServiceTestEnv::checkPath(),
                     {"apikey", "verify", "ts", "name", "pass"},
                     {"user", "pw"}},
                    {KZ_ServiceTestEnv::changePath(),
                     {"apikey", "verify", "ts", "name", "pass", "new_pass"},
                     {"user", "pw", "pw2"}}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject &record = records.at(i);
        QCOMPARE(record.value("method").toString(), QStringLiteral("POST"));
        QCOMPARE(record.value("path").toString(), expected[i].path);
        QVERIFY(header(record, "Content-Type").startsWith("multipart/form-data; boundary="));
        // The test server recomputed the verify digest from the form and compared it.
        QVERIFY2(record.value("verify_ok").toBool(), "the server refused the verify digest");
        QStringList names;
        QStringList bodies;
        for (const QJsonValue &value : record.value("parts").toArray()) {
            const QJsonObject part = value.toObject();
            names.append(part.value("name").toString());
            bodies.append(part.value("body").toString());
            // Every text part carries exactly these two headers, in this order, with its own name.
            QCOMPARE(part.value("headers").toArray(),
                     QJsonArray({QJsonArray {"Content-Type", "text"},
                                 QJsonArray {
                                     "Content-Disposition",
                                     QStringLiteral("form-data; name=\"%1\"").arg(names.last())}}));
        }
        QCOMPARE(names, expected[i].names);
        QCOMPARE(bodies.at(0), m_env.apiKey);
        // Unlike the list form's "ts" in milliseconds, this form sends seconds, checked within 60
        // s of now.
        QVERIFY(qAbs(bodies.at(2).toLongLong() - KZ_serviceProtocol::clientClock() / 1000) < 60);
        QCOMPARE(bodies.mid(3), expected[i].tail);
    }
}

void tst_server_client::uploadKeyPair_data()
{
    // When the upload finds either the key or the secret setting empty, it switches to the second
    // pair: uploadKey then takes the first part.
    QTest::addColumn<bool>("keyEmpty");
    QTest::addColumn<bool>("secretEmpty");
    QTest::addColumn<bool>("secondPair");
    QTest::newRow("first pair") << false << false << false;
    QTest::newRow("no key") << true << false << true;
    QTest::newRow("no secret") << false << true << true;
}

void tst_server_client::uploadKeyPair()
{
    QFETCH(bool, keyEmpty);
    QFETCH(bool, secretEmpty);
    QFETCH(bool, secondPair);
    // Set before the client is built, so it reads these values.
    KZ_ServiceTestEnv::setValue("ApiKey", keyEmpty ? QString() : m_env.apiKey);
    KZ_ServiceTestEnv::setValue("ApiSecret", secretEmpty ? QString() : m_env.apiSecret);
    m_server->setRoute(KZ_ServiceTestEnv::uploadPath(), kzRoute(R"({"data":"ok"})"));
    // The length 6 keeps the leading NUL. The 0xFF byte checks that binary data reaches the server
    // unchanged.
    const QByteArray data("\x00\x01\xFFlog", 6);
    {
        // The block ends the client before the settings are restored.
        KZ_ClientThread c;
        KZ_ReplyRecorder r;
        r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::dataUploadingReply));
        emit c.client->doUploadData(QStringLiteral("what happened"), QStringLiteral("log.bin"),
                                    data);
        QVERIFY(r.waitForReplies(1));
        QCOMPARE(r.replies.at(0).code, int(kz_result::Success));
    }
    // Restored to the environment's pair for the tests that follow.
    KZ_ServiceTestEnv::setValue("ApiKey", m_env.apiKey);
    KZ_ServiceTestEnv::setValue("ApiSecret", m_env.apiSecret);

    const QJsonObject record = m_server->records().value(0);
    QVERIFY(record.value("verify_ok").toBool());
    const QJsonArray parts = record.value("parts").toArray();
    // apikey, verify, ts, readme, email and the file, in this order.
    QCOMPARE(parts.size(), 6);
    QCOMPARE(parts.at(0).toObject().value("body").toString(),
             secondPair ? m_env.uploadKey : m_env.apiKey);
    QCOMPARE(parts.at(3).toObject().value("name").toString(), QStringLiteral("readme"));
    QCOMPARE(parts.at(3).toObject().value("body").toString(), QStringLiteral("what happened"));
    QCOMPARE(parts.at(4).toObject().value("name").toString(), QStringLiteral("email"));
    QCOMPARE(parts.at(4).toObject().value("body").toString(), m_env.email);
    const QJsonObject file = parts.at(5).toObject();
    QCOMPARE(file.value("headers").toArray(),
             QJsonArray({QJsonArray {"Content-Type", "binary"},
                         QJsonArray {"Content-Disposition",
                                     "form-data; name=\"file\"; filename=\"log.bin\""}}));
    // Compared as hex, so every byte counts, the NUL and 0xFF among them.
    QCOMPARE(file.value("body_hex").toString(), QString::fromLatin1(data.toHex()));
}

void tst_server_client::download_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("checksum");
    QTest::addColumn<int>("code");
    const QString abc = QStringLiteral("900150983cd24fb0d6963f7d28e17f72"); // MD5("abc")
    // The item claims size 3 and the MD5 of "abc". Each row changes what is served or what is
    // claimed.
    QTest::newRow("abc") << kzRoute("abc") << 3 << abc << int(kz_result::Success);
    // The checksum is compared without regard to case.
    QTest::newRow("upper-case checksum")
        << kzRoute("abc") << 3 << abc.toUpper() << int(kz_result::Success);
    QTest::newRow("one byte short") << kzRoute("ab") << 3 << abc << int(kz_result::Failed);
    QTest::newRow("wrong MD5") << kzRoute("abd") << 3 << abc << int(kz_result::Failed);
    // A body far larger than the listed size fails, even though it begins as plain data.
    QTest::newRow("more than the size")
        << kzRoute(QByteArray(64 * 1024, 'x')) << 3 << abc << int(kz_result::Failed);
    QJsonObject three = kzRoute("abc");
    three.insert("redirects", 3);
    // Three redirects are still followed, and the fourth gives TooManyRedirectsError.
    QTest::newRow("three redirects") << three << 3 << abc << int(kz_result::Success);
    QJsonObject four = kzRoute("abc");
    four.insert("redirects", 4);
    QTest::newRow("four redirects")
        << four << 3 << abc << int(QNetworkReply::TooManyRedirectsError);
    QJsonObject plain = kzRoute("abc");
    plain.insert("redirects", 1);
    // Port 9 over plain HTTP. The redirect is refused as insecure, so that address is never
    // contacted.
    plain.insert("location", "http://127.0.0.1:9/download/abc");
    QTest::newRow("redirect to http")
        << plain << 3 << abc << int(QNetworkReply::InsecureRedirectError);
    QTest::newRow("not found") << kzRoute("", 404) << 3 << abc
                               << int(QNetworkReply::ContentNotFoundError);
    // An error reply ends with its network error, whatever its body's size.
    const QByteArray notFound("{\"error\":\"no such file: abc\"}\n\n\n");
    // Size 1 and size 1000 bracket the 32-byte error body. The code does not change with it.
    QTest::newRow("not found, body over the size")
        << kzRoute(notFound, 404) << 1 << abc << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("not found, body under the size")
        << kzRoute(notFound, 404) << 1000 << abc << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("server error, long body") << kzRoute(QByteArray(256 * 1024, 'e'), 500) << 3
                                             << abc << int(QNetworkReply::InternalServerError);
}

void tst_server_client::download()
{
    QFETCH(QJsonObject, route);
    QFETCH(int, size);
    QFETCH(QString, checksum);
    QFETCH(int, code);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "abc", route);
    // The row's size and checksum replace the ones taken from the content.
    KZ_FILE_LIST_ITEM fw = item("1.4", "abc", "abc");
    fw.i32Size = size;
    fw.qsChecksum = checksum;

    // The file client on its own, in this thread.
    KZ_File keyFiles;
    // No KZ_ClientThread here. The lambdas connected without a context run directly in this thread
    // as the client emits.
    KZ_tovuFileClient client;
    client.setSslConfiguration(KZ_serviceSettings::sslConfiguration(keyFiles));
    QStringList events;
    KZ_FILE_LIST_ITEM done;
    connect(&client, &KZ_tovuFileClient::fileDownloadProgress, [&](uint progress, QString text) {
        events.append(QStringLiteral("progress %1 %2").arg(progress).arg(text));
    });
    connect(&client, &KZ_tovuFileClient::fileDownloadMessage,
            [&](QString text) { events.append("message " + text); });
    connect(&client, &KZ_tovuFileClient::fileDownloadDone,
            [&](int i32Error, KZ_FILE_LIST_ITEM item) {
                events.append(QStringLiteral("done %1 %2").arg(i32Error).arg(item.qsVersion));
                done = item;
            });
    // true means the download started. Its result comes later through fileDownloadDone.
    QVERIFY(client.download(fw));
    // done is filled only by the result signal, and its version "1.4" is never empty.
    QVERIFY(QTest::qWaitFor([&] { return !done.qsVersion.isEmpty(); }, 15000));
    const QString text = code == 0
        ? QStringLiteral("Download the burner firmware successfully")
        : QStringLiteral("ERROR: Failed to download the burner firmware, please try again");
    // Always the final progress, one message and the result, in this order.
    QVERIFY2(events.size() >= 3, qPrintable(events.join(" | ")));
    QCOMPARE(events.mid(events.size() - 3).join(" | "),
             QStringList({"progress 100 " + text, "message " + text,
                          QStringLiteral("done %1 1.4").arg(code)})
                 .join(" | "));
    // The data is kept only on success. Every failure ends with no bytes.
    QCOMPARE(done.qbaData, code == 0 ? QByteArray("abc") : QByteArray());
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("progress ")))
            QVERIFY2(event.section(' ', 1, 1).toInt() <= 100, qPrintable(event));
    }
    // With redirects the server records several requests. The first is the original GET of the
    // download path.
    const QJsonObject record = m_server->records().value(0);
    QCOMPARE(record.value("method").toString(), QStringLiteral("GET"));
    QCOMPARE(record.value("path").toString(), KZ_ServiceTestEnv::downloadPath() + "abc");
}

void tst_server_client::redirectsStayOnServiceHost_data()
{
    KZ_ForeignRedirect::addRows();
}

void tst_server_client::redirectsStayOnServiceHost()
{
    QFETCH(int, target);
    QString error;
    // The second server needs the certificates in the environment's directory.
    QVERIFY2(m_foreign.redirect(KZ_ForeignRedirect::Target(target), *m_server, m_env.dir,
                                KZ_ServiceTestEnv::downloadPath() + "abc", kzRoute("abc"), &error),
             qPrintable(error));

    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    emit c.client->doGetFirmwareFromServer(item("1.4", "abc", "abc"));
    QVERIFY(r.waitForDone(1));
    // Another name for the same server, another port, and plain HTTP are all refused as insecure
    // redirects.
    QCOMPARE(r.downloadEvents.last(),
             QStringLiteral("done %1 1.4").arg(int(QNetworkReply::InsecureRedirectError)));
    QVERIFY(r.doneItems.at(0).qbaData.isEmpty());
    // The service saw no request carrying "hop=9", and the second server saw none at all.
    QVERIFY(m_foreign.stayedOnService(*m_server));
}

void tst_server_client::downloadProgressFromItemSize()
{
    const QByteArray content(4000, 'z');
    QJsonObject route = kzRoute(content);
    // No length header, 1000-byte chunks 0.1 s apart: four chunks over about 0.4 s, so the
    // download passes through progress in between.
    route.insert("nolength", true);
    route.insert("chunk", 1000);
    route.insert("chunk_delay", 0.1);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "slow.bin", route);

    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    // The item's size is 4000, the percentages' only base. After the first chunk, 1000 of 4000
    // bytes is a quarter of the way.
    emit c.client->doGetFirmwareFromServer(item("2.0", "slow.bin", content));
    QVERIFY(r.waitForDone(1));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 2.0"));
    // Without a length, percentages of the item's size.
    QList<int> percents;
    for (const QString &event : r.downloadEvents) {
        // Only the downloading events. The final "progress 100" carries the result text.
        if (event.endsWith(QLatin1String("It is downloading...")))
            percents.append(event.section(' ', 1, 1).toInt());
    }
    QVERIFY2(
        std::any_of(percents.cbegin(), percents.cend(), [](int p) { return p > 0 && p < 100; }),
        qPrintable(r.downloadEvents.join(", ")));
    for (int p : percents)
        QVERIFY(p >= 0 && p <= 100);
}

void tst_server_client::secondDownloadRefused()
{
    QJsonObject slow = kzRoute("first");
    // The half-second delay keeps the first download in flight while the second is asked for.
    slow.insert("delay", 0.5);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "first", slow);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "second", kzRoute("second"));
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    KZ_tovuClient *client = c.client;
    // Both calls run back to back in the client's thread, so the second arrives while the first is
    // busy.
    c.run([client] {
        client->getFirmwareFromServer(item("1.0", "first", "first"));
        client->getFirmwareFromServer(item("2.0", "second", "second"));
    });
    QVERIFY(r.waitForDone(2));
    // The refused second download ends first, with -51, the same code the refused sizes and
    // addresses give.
    QCOMPARE(r.doneItems.at(0).qsVersion, QStringLiteral("2.0"));
    QVERIFY(r.downloadEvents.contains("done -51 2.0"));
    // The first ends against its own item.
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 1.0"));
    QCOMPARE(r.doneItems.at(1).qbaData, QByteArray("first"));
    // Only the first download reached the server.
    QCOMPARE(m_server->records().size(), 1);
}

void tst_server_client::listedSizePastTheLimit_data()
{
    kzAddListedSizeRows();
}

// A listed size past what the tool downloads, or one no file has, fails as
// a body past its bound does, before any request; at the limit the download is sent (and fails
// the size check). The next download of the same client is served.
void tst_server_client::listedSizePastTheLimit()
{
    QFETCH(QJsonValue, size);
    QFETCH(bool, requested);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "abc", kzRoute("abc"));
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    KZ_FILE_LIST_ITEM fw = item("1.4", "abc", "abc");
    // The size the list item reads for the row's value. Values no file has come out as the refused
    // size.
    fw.i32Size = kzListedSize(size);
    emit c.client->doGetFirmwareFromServer(fw);
    QVERIFY(r.waitForDone(1));
    const QString failed
        = QStringLiteral("ERROR: Failed to download the burner firmware, please try again");
    // The service client relays the progress and the result.
    QCOMPARE(r.downloadEvents.mid(r.downloadEvents.size() - 2),
             QStringList({"progress 100 " + failed, "done -51 1.4"}));
    QVERIFY(r.doneItems.at(0).qbaData.isEmpty());

    // The client is not left busy: a download of the normal item follows and succeeds.
    emit c.client->doGetFirmwareFromServer(item("1.5", "abc", "abc"));
    QVERIFY(r.waitForDone(2));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 1.5"));
    // The server has read every request that it answered.
    QCOMPARE(m_server->records().size(), requested ? 2 : 1);
}

// The errors that the file client gives an aborted error reply are those
// that the toolkit gives the same reply read to its end.
void tst_server_client::statusErrorsAsTheToolkitGives()
{
    KZ_File keyFiles;
    const QSslConfiguration tls = KZ_serviceSettings::sslConfiguration(keyFiles);
    // A plain manager reads each error reply to its end. Its error is the reference.
    QNetworkAccessManager manager;
    // Client errors, server errors and a few unusual codes such as 418, 451 and 599.
    for (int status : {400, 401, 403, 404, 405, 409, 410, 418, 451, 500, 501, 502, 503, 599}) {
        const QString path = QStringLiteral("/status/%1").arg(status);
        m_server->setRoute(path, kzRoute("error body", status));
        std::unique_ptr<QNetworkReply> reply(manager.get(
            KZ_serviceProtocol::request(QUrl(m_server->baseUrl() + path), tls, true, 0)));
        // Spins the event loop until the reply ends, for up to 15 s.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 15000);
        QVERIFY2(reply->error() != QNetworkReply::NoError, qPrintable(path));
        QCOMPARE(KZ_serviceProtocol::httpStatusError(status), int(reply->error()));
    }
    // Statuses below 400 map to no error, redirects included.
    for (int status : {200, 204, 302, 399})
        QCOMPARE(KZ_serviceProtocol::httpStatusError(status), 0);
}

void tst_server_client::endlessErrorBodyEnds_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::newRow("not found") << 404 << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("server error") << 500 << int(QNetworkReply::InternalServerError);
}

void tst_server_client::endlessErrorBodyEnds()
{
    QFETCH(int, status);
    QFETCH(int, code);
    // Never silent for long, so the transfer time-out never fires.
    QJsonObject endless = kzRoute("{\"error\":\"try later\"}\n", status);
    endless.insert("endless", true);
    endless.insert("chunk", 4);
    endless.insert("chunk_delay", 0.02);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "endless", endless);
    // The route for the follow-up download, checking that the client is free again.
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "abc", kzRoute("abc"));

    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    emit c.client->doGetFirmwareFromServer(item("1.0", "endless", "x"));
    // On failure the events so far are printed.
    QVERIFY2(r.waitForDone(1), qPrintable(r.downloadEvents.join(", ")));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done %1 1.0").arg(code));
    QVERIFY(r.doneItems.at(0).qbaData.isEmpty());

    // The client is free again: the next download runs and is good.
    emit c.client->doGetFirmwareFromServer(item("2.0", "abc", "abc"));
    QVERIFY(r.waitForDone(2));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 2.0"));
    QCOMPARE(r.doneItems.at(1).qbaData, QByteArray("abc"));
}

void tst_server_client::replyPastTheBound_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // A body without end, as fast as the peer can send it.
    QJsonObject flood = kzRoute(QByteArray(65536, 'x'));
    flood.insert("endless", true);
    flood.insert("chunk_delay", 0);
    // Only the announced length can end this one soon.
    QJsonObject announced = kzRoute("{\"data\":");
    announced.insert("endless", true);
    // The announced length, 1,000,000,000 bytes, is far past the bound.
    announced.insert("headers", QJsonObject {{"Content-Length", "1000000000"}});
    QJsonObject floodingError = flood;
    // The same flood with status 500. The network error must win over the body.
    floodingError.insert("status", 500);
    QTest::newRow("time") << int(Time) << flood << int(kz_result::Failed)
                          << QStringLiteral("ERROR: No time reply");
    QTest::newRow("list") << int(List) << flood << int(kz_result::NoFileOnServer)
                          << QStringLiteral("ERROR: No file on server");
    QTest::newRow("call") << int(Call) << flood << int(kz_result::Failed) << QString();
    QTest::newRow("check, announced length")
        << int(Check) << announced << int(kz_result::Failed) << QString();
    QTest::newRow("list, error status")
        << int(List) << floodingError << int(QNetworkReply::InternalServerError)
        << QStringLiteral(
               "ERROR: Failed to connect to server, please check if the network is available");
}

// A reply past the bound ends well before the transfer limit with the
// operation's failure for a body that does not read, and the next request of
// the same client is served.
void tst_server_client::replyPastTheBound()
{
    QFETCH(int, operation);
    QFETCH(QJsonObject, route);
    QFETCH(int, code);
    QFETCH(QString, message);
    // 120 s, twice the 60-s wait in replyThenNextServed, so the bound rather than the time-out
    // ends the reply.
    KZ_ServiceTestEnv::setValue("TransferTimeout", 120000);
    replyThenNextServed(operation, route, code, message);
}

void tst_server_client::replyThenNextServed(int operation, const QJsonObject &route, int code,
                                            const QString &message)
{
    const Operation op = Operation(operation);
    m_server->setRoute(operationPath(op), route);
    // The shared client. If a bad reply left it busy, the second request below would fail.
    KZ_ClientThread &c = *m_shared;
    KZ_ReplyRecorder r;
    r.watch(c.client, operationSignal(op));
    startOperation(c, op, m_env.customerId);
    // 60 s allows for the bomb rows without reaching the time-outs that the callers set.
    QVERIFY(r.waitForReplies(1, 60000));
    QCOMPARE(r.replies.at(0).code, code);
    QCOMPARE(r.replies.at(0).message, message);

    // The route now gives the operation's good body, and the same client asks again.
    m_server->setRoute(operationPath(op), kzRoute(goodBody(op)));
    startOperation(c, op, m_env.customerId);
    QVERIFY(r.waitForReplies(2));
    QCOMPARE(r.replies.at(1).code, int(kz_result::Success));
}

void tst_server_client::compressedReplies_data()
{
    // Named in Operation order, so the row's request index casts directly to its Operation.
    kzAddCompressedReplyRows({"time", "list", "upload", "call", "check", "change"});
}

// A compressed JSON reply reads as its inflated body: within the bound it is
// the answer, past it (by one byte or by GiB) the operation's
// failure for an unreadable body, long before the transfer limit; the same
// client then serves its next request.
void tst_server_client::compressedReplies()
{
    QFETCH(int, request);
    QFETCH(QString, encoding);
    QFETCH(QString, framing);
    QFETCH(qint64, size);
    // 600 s, so only the bound can end a reply past it within the 60-s wait.
    KZ_ServiceTestEnv::setValue("TransferTimeout", 600000);
    const Operation op = Operation(request);
    // Success at MAX_REPLY_BYTES exactly, and the unreadable-body failure at one byte more.
    const bool within = size <= KZ_serviceProtocol::MAX_REPLY_BYTES;
    replyThenNextServed(request,
                        KZ_TestHttpsServer::generatedRoute(goodBody(op), size, encoding, framing),
                        within ? int(kz_result::Success) : unreadableCode(op),
                        within ? goodMessage(op) : unreadableMessage(op));
    // Stops here when the replies failed, so no second failure is reported for the same row.
    if (QTest::currentTestFailed())
        return;
    // The first request went to the operation's own path.
    QCOMPARE(m_server->records().value(0).value("path").toString(), operationPath(op));
}

void tst_server_client::compressedDownloads_data()
{
    kzAddDownloadEncodingRows();
}

// A download twice the reply bound arrives whole through the file client,
// however it is encoded and framed.
void tst_server_client::compressedDownloads()
{
    QFETCH(QString, encoding);
    QFETCH(QString, framing);
    KZ_ServiceTestEnv::setValue("TransferTimeout", 600000);
    // Twice the reply bound plus 7 bytes: the download is not held to the reply bound.
    const int size = int(KZ_serviceProtocol::MAX_REPLY_BYTES) * 2 + 7;
    // The same generator arguments as the route below, so content equals the bytes the server
    // inflates and sends.
    const QByteArray content = KZ_TestHttpsServer::generatedBody("FW", size, "mod251");
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "big",
                       KZ_TestHttpsServer::generatedRoute("FW", size, encoding, framing, "mod251"));
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    // The item's size and MD5 come from content, so a download that is whole passes both checks.
    emit c.client->doGetFirmwareFromServer(item("2.0", "big", content));
    QVERIFY(r.waitForDone(1, 60000));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 2.0"));
    QVERIFY(r.doneItems.at(0).qbaData == content);
}

void tst_server_client::encodedBodies_data()
{
    // Built from the time body, so a readable row is a time success.
    kzAddEncodedBodyRows(goodBody(Time));
}

// A reply reads as its encoding gives it; one that does not decode is no
// answer, and the next request is served.
void tst_server_client::encodedBodies()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, contentEncoding);
    QFETCH(bool, readable);
    // Unreadable rows give the time failure, "ERROR: No time reply".
    replyThenNextServed(Time, kzEncodedRoute(wire, contentEncoding),
                        readable ? int(kz_result::Success) : unreadableCode(Time),
                        readable ? goodMessage(Time) : unreadableMessage(Time));
}

void tst_server_client::redirectWithBody_data()
{
    kzAddRedirectBodyRows();
}

// A download follows a redirect whatever the redirect's own body, which is
// neither taken for the file nor counted against its size.
void tst_server_client::redirectWithBody()
{
    QFETCH(QJsonObject, redirectBody);
    // 300 s, far past the 60-s wait below.
    KZ_ServiceTestEnv::setValue("TransferTimeout", 300000);
    QJsonObject route = kzRoute("abc");
    route.insert("redirects", 1);
    // The body of the 302 itself. The file follows it.
    route.insert("redirect_body", redirectBody);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "abc", route);
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    emit c.client->doGetFirmwareFromServer(item("1.4", "abc", "abc"));
    // Far below the transfer limit: a redirect that stalls fails here.
    QVERIFY(r.waitForDone(1, 60000));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 1.4"));
    // Only the three bytes after the redirect make up the file.
    QCOMPARE(r.doneItems.at(0).qbaData, QByteArray("abc"));
}

void tst_server_client::silentServerEndsRequests()
{
    // An 800 ms limit with routes that never answer. Both requests must end through the time-out.
    KZ_ServiceTestEnv::setValue("TransferTimeout", 800);
    const QJsonObject never {{"never", true}};
    m_server->setRoute(KZ_ServiceTestEnv::listPath(), never);
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "never", never);
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::fileListReply));
    r.watchDownloads(c.client);
    QElapsedTimer timer;
    timer.start();
    // Both requests are emitted back to back and run at the same time.
    emit c.client->doQueryServerFileList(m_env.customerId, QStringLiteral("tool"));
    emit c.client->doGetFirmwareFromServer(item("1.0", "never", "x"));
    QVERIFY(r.waitForReplies(1));
    QVERIFY(r.waitForDone(1));
    // Well under 10 s: the limit ended them, not a longer default.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    // A time-out gives OperationCanceledError and the network-error message.
    QCOMPARE(r.replies.at(0).code, int(QNetworkReply::OperationCanceledError));
    QCOMPARE(r.replies.at(0).message,
             QStringLiteral("ERROR: Failed to connect to server, please check if the network is "
                            "available"));
    QCOMPARE(r.downloadEvents.last(),
             QStringLiteral("done %1 1.0").arg(int(QNetworkReply::OperationCanceledError)));
    // One connection each (a handshake may outlast the limit, so a request
    // need not have been read).
    QTRY_COMPARE(m_server->connections(), 2);
    // A request that was read at all came from one of the two requests above.
    for (const QJsonObject &record : m_server->records())
        QVERIFY(record.value("path").toString() == KZ_ServiceTestEnv::listPath()
                || record.value("path").toString() == KZ_ServiceTestEnv::downloadPath() + "never");
}

void tst_server_client::refusedAddresses()
{
    m_server->setRoute("/api/call", kzRoute(R"({"data":"ok","code":0})"));
    KZ_ClientThread c;
    KZ_ReplyRecorder r;
    r.watch(c.client, qOverload<int, QString>(&KZ_tovuClient::invokeServerCallReply));
    r.watchDownloads(c.client);
    // A link whose ".." would leave the download directory for the call path.
    emit c.client->doGetFirmwareFromServer(item("1.0", "../api/call", "x"));
    // A call path starting with '@'. Both requests are refused before anything is sent.
    emit c.client->doInvokeServerCall(QStringLiteral("@evil.invalid/api/call"), QString());
    QVERIFY(r.waitForDone(1));
    QVERIFY(r.waitForReplies(1));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done -51 1.0"));
    QCOMPARE(r.replies.at(0).code, int(kz_result::Failed));
    QCOMPARE(r.replies.at(0).message, QStringLiteral("ERROR: Invalid server address."));
    // Neither refused request reached the server.
    QVERIFY(m_server->records().isEmpty());
}

void tst_server_client::autoDownload()
{
    const QByteArray content("new firmware");
    m_server->setRoute(
        KZ_ServiceTestEnv::listPath(),
        kzRoute(json(
            {{"data", QJsonArray {listEntry("3.0", "2024-05-01T00:00:00Z", "fw3", content)}}})));
    m_server->setRoute(KZ_ServiceTestEnv::downloadPath() + "fw3", kzRoute(content));
    // Auto-download is switched on before any request.
    KZ_ClientThread c([](KZ_tovuClient *client) { client->setAutoDownload(true); });
    KZ_ReplyRecorder r;
    r.watchDownloads(c.client);
    // Only the list is asked for. The download of its one entry, 3.0 from "fw3", follows without
    // another signal.
    emit c.client->doQueryServerFileList(m_env.customerId, QStringLiteral("tool"));
    QVERIFY(r.waitForDone(1));
    QCOMPARE(r.downloadEvents.last(), QStringLiteral("done 0 3.0"));
    QCOMPARE(r.doneItems.at(0).qbaData, content);
    // The client also keeps the downloaded item, with its data.
    QCOMPARE(c.client->lastDownloadedItem().qbaData, content);
}

QTEST_GUILESS_MAIN(tst_server_client)
#include "tst_server_client.moc"
