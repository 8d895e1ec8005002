/*
 * Runs the local HTTPS peer for the service tests. makeCertificates drives the openssl command to
 * write a set of authorities, server and client certificates into one directory. start launches
 * the Python script with one server certificate chosen by Identity, the shared server key and the
 * client CA, then reads the port the script prints as its first line. The customer id, keys and
 * routes live in this object, and every setter rewrites config.json in the object's own temporary
 * directory, the file the script is given. The script's request log and connection file in that
 * directory are read back by records() and connections() and emptied by clearRecords().
 */
#include "kz_test_https_server.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTest>

namespace {
const char *const kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = kz test
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[wrong_name]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
)";

// Runs one openssl step with dir as the working directory, so the relative file names below land
// there. Output is merged so the error text carries the tool's own message. Failing to start
// within 10 s, running over 60 s, a crash or a nonzero exit all count as failure.
bool runTool(const QString &dir, const QString &program, const QStringList &arguments,
             QString *error)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000) || !process.waitForFinished(60000)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Ends a hung process with a bounded wait before its buffered output is read into the
        // error.
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}
} // namespace

bool KZ_TestHttpsServer::makeCertificates(const QString &dir, QString *error)
{
    // An empty result means the command is not in PATH; nothing is written to dir then.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *error = QStringLiteral("the openssl command is missing (scripts/install-deps.sh)");
        return false;
    }
    // Must exist before any step runs: every req and x509 call below names it, relative to dir,
    // with -config or -extfile.
    QFile config(QDir(dir).filePath(QStringLiteral("openssl.cnf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(kOpensslConfig) < 0) {
        *error = config.errorString();
        return false;
    }
    config.close();
    auto run
        = [&](const QStringList &arguments) { return runTool(dir, openssl, arguments, error); };
    const QString cnf = QStringLiteral("openssl.cnf");
    // Four self-signed authorities, each with its own unencrypted key (-nodes), valid for two
    // days.
    for (const char *ca : {"ca_a", "ca_b", "client_ca", "untrusted_ca"}) {
        const QString name = QString::fromLatin1(ca);
        if (!run({"req", "-x509", "-config", cnf, "-extensions", "ca", "-newkey", "rsa:2048",
                  "-sha256", "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days",
                  "2", "-subj", "/CN=kz test " + name}))
            return false;
    }
    // Each key is made once here and reused by its CSR. So all four server certificates share
    // server.key, and rogue_client.pem certifies the same key as client.pem.
    for (const char *key : {"server", "client"}) {
        const QString name = QString::fromLatin1(key);
        if (!run({"genrsa", "-out", name + ".key", "2048"})
            || !run({"req", "-new", "-config", cnf, "-key", name + ".key", "-out", name + ".csr",
                     "-subj", "/CN=kz test " + name}))
            return false;
    }
    struct Signing
    {
        const char *csr;
        const char *ca;
        const char *extensions;
        const char *out;
    };
    // Each row is CSR, signing CA, extension section and output name. For example, {"server",
    // "untrusted_ca", "server", "untrusted_server"} gives untrusted_server.pem: the server key
    // with proper server extensions, signed by an authority other than ca_a or ca_b.
    const Signing signings[] = {{"server", "ca_a", "server", "server_a"},
                                {"server", "ca_b", "server", "server_b"},
                                {"server", "ca_a", "wrong_name", "wrong_name"},
                                {"server", "untrusted_ca", "server", "untrusted_server"},
                                {"client", "client_ca", "client", "client"},
                                {"client", "untrusted_ca", "client", "rogue_client"}};
    for (const Signing &s : signings) {
        const QString ca = QString::fromLatin1(s.ca);
        // A random serial in [1, 2^30), so certificates from the same authority are unlikely to
        // share one.
        if (!run({"x509", "-req", "-in", QString::fromLatin1(s.csr) + ".csr", "-CA", ca + ".pem",
                  "-CAkey", ca + ".key", "-set_serial",
                  QString::number(QRandomGenerator::global()->bounded(1, 1 << 30)), "-days", "2",
                  "-sha256", "-extfile", cnf, "-extensions", QString::fromLatin1(s.extensions),
                  "-out", QString::fromLatin1(s.out) + ".pem"}))
            return false;
    }
    // A DER copy of CA-B, for settings that take the authority in that form.
    return run({"x509", "-in", "ca_b.pem", "-outform", "DER", "-out", "ca_b.der"});
}

KZ_TestHttpsServer::KZ_TestHttpsServer(const QString &certDir)
    : m_certDir(certDir)
{
}

KZ_TestHttpsServer::~KZ_TestHttpsServer()
{
    stop();
}

bool KZ_TestHttpsServer::start(Identity identity)
{
    // Indexed by Identity, so the order must match the enum: ServerA, ServerB, WrongName,
    // Untrusted.
    static const char *const kCertificates[]
        = {"server_a.pem", "server_b.pem", "wrong_name.pem", "untrusted_server.pem"};
    // A second start ends the earlier process first and resets the port.
    stop();
    // The system's interpreter first: a version manager's wrapper earlier in
    // PATH starts several processes before the script, seconds under load.
    QString python
        = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (python.isEmpty())
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty() || !m_dir.isValid()) {
        m_error = QStringLiteral("python3 or a temporary directory is missing");
        return false;
    }
    // Done before the launch so config.json already holds the current customer id, keys and routes
    // when the script starts.
    writeConfig();
    const QDir certs(m_certDir);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // stderr goes to a file, which leaves stdout for the port line alone; the file is read only
    // when no port arrives.
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("server.err")));
    m_process.start(python,
                    {QStringLiteral(KZ_TEST_HTTPS_SERVER_SCRIPT), "--cert",
                     certs.filePath(QString::fromLatin1(kCertificates[identity])), "--key",
                     certs.filePath("server.key"), "--client-ca", certs.filePath("client_ca.pem"),
                     "--config", m_dir.filePath("config.json"), "--log",
                     m_dir.filePath("log.jsonl")});
    if (!m_process.waitForStarted(10000)) {
        m_error = m_process.errorString();
        return false;
    }
    // Waits up to 10 s at a time until a whole line is buffered. If output stops, the loop ends
    // and readLine returns whatever is there, possibly nothing.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) { }
    bool ok = false;
    // For example, "4443\n" trims to "4443" and gives 4443. Empty text, text that is not a number,
    // or a value above 65535 leaves ok false.
    m_port = m_process.readLine().trimmed().toUShort(&ok);
    if (!ok) {
        // The script's stderr explains the failure. stop() then kills the process so it is not
        // left running.
        QFile log(m_dir.filePath(QStringLiteral("server.err")));
        log.open(QIODevice::ReadOnly);
        m_error = QStringLiteral("no port: ") + QString::fromLocal8Bit(log.readAll());
        stop();
        return false;
    }
    return true;
}

void KZ_TestHttpsServer::stop()
{
    // kill, not terminate, with a bounded wait. Afterwards m_port is 0, so baseUrl() names port 0
    // until the next start.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_port = 0;
}

// Only describes the route; the script produces the bytes. size is stored as a JSON double, which
// holds integers exactly up to 2^53. Framing "length", or any other unknown word, adds no key.
QJsonObject KZ_TestHttpsServer::generatedRoute(const QByteArray &body, qint64 size,
                                               const QString &encoding, const QString &framing,
                                               const QString &fill)
{
    QJsonObject route {{"status", 200},
                       {"body_hex", QString::fromLatin1(body.toHex())},
                       {"size", double(size)},
                       {"fill", fill}};
    if (!encoding.isEmpty())
        route.insert("encoding", encoding);
    if (framing == QLatin1String("chunked"))
        route.insert("chunked", true);
    else if (framing == QLatin1String("close"))
        route.insert("nolength", true);
    return route;
}

// Offsets count from the start of the whole body, not the start of the fill. For example, body
// "ab", size 5, fill "mod251" gives 'a', 'b', 2, 3, 4. A size at or below the body's length
// returns the body uncut. Any fill other than "mod251" or "zero" pads with spaces.
QByteArray KZ_TestHttpsServer::generatedBody(const QByteArray &body, int size, const QString &fill)
{
    QByteArray data = body;
    const int start = data.size();
    if (size > start)
        data.resize(size);
    for (int i = start; i < size; ++i) {
        if (fill == QLatin1String("mod251"))
            data[i] = char(i % 251);
        else
            data[i] = fill == QLatin1String("zero") ? '\0' : ' ';
    }
    return data;
}

QString KZ_TestHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_port);
}

void KZ_TestHttpsServer::setCustomerId(const QString &customerId)
{
    // Each setter rewrites config.json at once, so the file always matches this object, even while
    // the server runs.
    m_customerId = customerId;
    writeConfig();
}

void KZ_TestHttpsServer::setKey(const QString &apiKey, const QString &apiSecret)
{
    // Keyed by apiKey: setting the same key again replaces its secret, and several keys can
    // coexist.
    m_keys.insert(apiKey, apiSecret);
    writeConfig();
}

void KZ_TestHttpsServer::setRoute(const QString &path, const QJsonObject &route)
{
    m_routes.insert(path, route);
    writeConfig();
}

void KZ_TestHttpsServer::clearRoutes()
{
    m_routes = QJsonObject();
    writeConfig();
}

void KZ_TestHttpsServer::writeConfig()
{
    // Without the temporary directory nothing is written; start() fails in that case anyway.
    if (!m_dir.isValid())
        return;
    // Replaced whole, so the server never reads half a file.
    QSaveFile file(m_dir.filePath(QStringLiteral("config.json")));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(
            QJsonDocument(
                QJsonObject {{"customer_id", m_customerId}, {"keys", m_keys}, {"routes", m_routes}})
                .toJson());
        // QSaveFile writes to a temporary file and renames it over config.json on commit.
        file.commit();
    }
}

QList<QJsonObject> KZ_TestHttpsServer::records() const
{
    QList<QJsonObject> records;
    QFile log(m_dir.filePath(QStringLiteral("log.jsonl")));
    if (!log.open(QIODevice::ReadOnly))
        return records;
    // One JSON object per line. The empty piece after the final newline, and a line the script has
    // only half written, do not parse as objects and are skipped.
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            records.append(document.object());
    }
    return records;
}

bool KZ_TestHttpsServer::waitForRecords(int count, int timeoutMs) const
{
    // Rereads and reparses the whole log on every poll, while processing events in between.
    return QTest::qWaitFor([&] { return records().size() >= count; }, timeoutMs);
}

int KZ_TestHttpsServer::connections() const
{
    QFile log(m_dir.filePath(QStringLiteral("log.jsonl.connections")));
    // One line per accepted connection, so counting newlines counts connections. A missing file
    // counts as 0.
    return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
}

void KZ_TestHttpsServer::clearRecords()
{
    // Truncated, not removed: a missing file is created empty, and the script keeps the same path.
    for (const char *name : {"log.jsonl", "log.jsonl.connections"}) {
        QFile log(m_dir.filePath(QString::fromLatin1(name)));
        if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
            log.close();
    }
}
