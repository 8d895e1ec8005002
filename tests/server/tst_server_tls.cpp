/*
 * Checks the TLS handshake between the clients and a test HTTPS server started with a chosen
 * certificate identity. Each row of peers_data names a server identity, the client certificate
 * written into the key file, and whether the peers should accept each other. peers starts its own
 * server for the row and points the environment at it. It then runs one server-time query through
 * the threaded service client and one through the update client's request object, and finally
 * reads what the server recorded. cleanup puts client.pem back so that a row presenting another
 * certificate cannot affect the rows after it.
 */
#include "kz_requestsex.h"
#include "kz_result.h"
#include "kz_server_test_helpers.h"
#include "kz_service_test_env.h"
#include "kz_tovuclientex.h"

#include <QTemporaryDir>
#include <QtTest>

// Each client trusts exactly CA-A (PEM) and CA-B (DER) and presents the
// client certificate; each server requires a certificate of the client CA.
class tst_server_tls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void peers_data();
    void peers();

private:
    KZ_ServiceTestEnv m_env;
};

void tst_server_tls::initTestCase()
{
    QString error;
    // A failed set-up stops the whole test case and shows the environment's error text.
    QVERIFY2(m_env.setUp(&error, false), qPrintable(error));
}

void tst_server_tls::cleanup()
{
    // Runs after every row, including the rogue-certificate row, so every row starts with
    // client.pem in the key file.
    QVERIFY(m_env.setKeyFile("ClientCertificateFile", QStringLiteral("client.pem")));
}

void tst_server_tls::peers_data()
{
    QTest::addColumn<int>("identity");
    QTest::addColumn<QString>("clientCertificate");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("CA-A") << int(KZ_TestHttpsServer::ServerA) << "client.pem" << true;
    QTest::newRow("CA-B in DER") << int(KZ_TestHttpsServer::ServerB) << "client.pem" << true;
    QTest::newRow("untrusted CA") << int(KZ_TestHttpsServer::Untrusted) << "client.pem" << false;
    QTest::newRow("other name") << int(KZ_TestHttpsServer::WrongName) << "client.pem" << false;
    QTest::newRow("refused client certificate")
        << int(KZ_TestHttpsServer::ServerA) << "rogue_client.pem" << false;
}

void tst_server_tls::peers()
{
    QFETCH(int, identity);
    QFETCH(QString, clientCertificate);
    QFETCH(bool, accepted);
    // Each row gets its own server, so the record count at the end covers only that row's two
    // clients.
    KZ_TestHttpsServer server(m_env.dir);
    QVERIFY2(server.start(KZ_TestHttpsServer::Identity(identity)), qPrintable(server.errorText()));
    // The server is handed to the environment before either client is built, so both clients below
    // reach this row's server.
    m_env.use(server);
    QVERIFY(m_env.setKeyFile("ClientCertificateFile", clientCertificate));
    // Both clients ask for this route, so an accepted row leaves exactly one record per client.
    server.setRoute(KZ_ServiceTestEnv::timePath(), kzRoute(R"({"data":1700000000})"));

    // The service client.
    {
        KZ_ClientThread c;
        KZ_ReplyRecorder r;
        r.watch(c.client, &KZ_tovuClient::serverTimeReply);
        emit c.client->doQuertServerTime();
        // The reply comes back through the serverTimeReply signal, and the recorder waits until it
        // has seen one.
        QVERIFY(r.waitForReplies(1));
        if (accepted) {
            QCOMPARE(r.replies.at(0).code, int(kz_result::Success));
        } else {
            // A refused handshake must give a positive code, and the code is printed if the check
            // fails.
            QVERIFY2(r.replies.at(0).code > 0, qPrintable(QString::number(r.replies.at(0).code)));
            QCOMPARE(r.replies.at(0).message,
                     QStringLiteral("ERROR: Failed to connect to server, please check if the "
                                    "network is available"));
        }
    }
    // The update client's request object.
    {
        KZ_tovuClientEx client(nullptr, 10000, 10000);
        // The request object reports 0 for an accepted peer and -51 for a refused one.
        QCOMPARE(client.queryServerTime(), accepted ? 0 : -51);
        if (!accepted) {
            QCOMPARE(client.getErrorMessage(),
                     QStringLiteral("ERROR: Failed to query server time."));
            QVERIFY(client.requests()->getErrorCode() > 0);
            // A refused peer must fail at the handshake itself and not by running out the 10000 ms
            // limit.
            QVERIFY(client.requests()->getErrorCode() != kz_result::Timeout);
        }
    }
    // A refused peer never sees a request.
    const QList<QJsonObject> records = server.records();
    QCOMPARE(records.size(), accepted ? 2 : 0);
    for (const QJsonObject &record : records)
        QCOMPARE(record.value("client_cn").toString(), QStringLiteral("kz test client"));
}

QTEST_GUILESS_MAIN(tst_server_tls)
#include "tst_server_tls.moc"
