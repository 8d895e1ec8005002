#ifndef KZ_TEST_HTTPS_SERVER_H
#define KZ_TEST_HTTPS_SERVER_H

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A local HTTPS peer of the service clients: kz_test_https_server.py run
// with QProcess on 127.0.0.1 and a free port, requiring a client certificate
// from the client CA. It records every request it receives (records()) and
// answers with the routes the test sets (see the script for their fields).
// The process is ended by stop() and by the destructor; every wait is
// bounded.
class KZ_TestHttpsServer
{
public:
    // Writes a certificate set into dir with the openssl command (RSA 2048,
    // SHA-256), every key unencrypted PEM:
    //   ca_a.pem, ca_b.pem and ca_b.der      the two trusted authorities
    //   server_a.pem, server_b.pem           by CA-A and CA-B for
    //                                        IP:127.0.0.1 and DNS:localhost
    //   wrong_name.pem                       by CA-A for DNS:other.invalid
    //   untrusted_ca.pem, untrusted_server.pem
    //   server.key                           the key of every server cert
    //   client_ca.pem, client.pem, client.key
    //   rogue_client.pem                     client.key certified by the
    //                                        untrusted CA
    static bool makeCertificates(const QString &dir, QString *error);

    enum Identity { ServerA, ServerB, WrongName, Untrusted };

    explicit KZ_TestHttpsServer(const QString &certDir);
    ~KZ_TestHttpsServer();
    KZ_TestHttpsServer(const KZ_TestHttpsServer &) = delete;
    KZ_TestHttpsServer &operator=(const KZ_TestHttpsServer &) = delete;

    bool start(Identity identity = ServerA);
    void stop();
    // "https://127.0.0.1:<port>"
    QString baseUrl() const;
    QString errorText() const { return m_error; }

    // What the server checks the authentication against.
    void setCustomerId(const QString &customerId);
    void setKey(const QString &apiKey, const QString &apiSecret);
    // The answer for one path (replaces an earlier one).
    void setRoute(const QString &path, const QJsonObject &route);
    // A route whose body is body filled up to size bytes in all (fill
    // "space", "zero", or "mod251": the byte i % 251 at offset i), made by
    // the server piece by piece and sent compressed with encoding ("gzip",
    // "deflate", or "" for none) and framed by framing ("length", "chunked"
    // or "close"), as fast as the server can write it.
    static QJsonObject generatedRoute(const QByteArray &body, qint64 size, const QString &encoding,
                                      const QString &framing, const QString &fill = "space");
    // The body such a route sends, as it reads decoded.
    static QByteArray generatedBody(const QByteArray &body, int size,
                                    const QString &fill = "space");
    void clearRoutes();

    // The requests received so far, in order.
    QList<QJsonObject> records() const;
    // Processes events until at least count requests are recorded or
    // timeoutMs has passed; true when they are. The server records a request
    // once it has read it, in its own process: a client that gave up on the
    // answer may return before that.
    bool waitForRecords(int count, int timeoutMs = 10000) const;
    // The connections accepted so far (counted before their handshake, so
    // also those whose client gave up before sending a request); cleared
    // with the records.
    int connections() const;
    void clearRecords();

private:
    void writeConfig();

    QString m_certDir;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
    QString m_customerId;
    QJsonObject m_keys;
    QJsonObject m_routes;
};

#endif // KZ_TEST_HTTPS_SERVER_H
