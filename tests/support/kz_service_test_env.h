#ifndef KZ_SERVICE_TEST_ENV_H
#define KZ_SERVICE_TEST_ENV_H

// Header-only helper for tests that link kz_server: a fresh set of
// certificates, scrambled key files, API keys and a customer id made at run
// time, and the service settings that point the clients at a local
// KZ_TestHttpsServer. Nothing secret exists before the test makes it.

#include "kz_crypto.h"
#include "kz_servicesettings.h"
#include "kz_test_https_server.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <memory>

class KZ_ServiceTestEnv
{
public:
    // Request paths of the test service.
    static QString timePath() { return QStringLiteral("/api/time"); }
    static QString listPath() { return QStringLiteral("/api/list"); }
    static QString downloadPath() { return QStringLiteral("/download/"); }
    static QString uploadPath() { return QStringLiteral("/api/upload"); }
    static QString checkPath() { return QStringLiteral("/api/check"); }
    static QString changePath() { return QStringLiteral("/api/change"); }

    QTemporaryDir tempDir; // certificates, key files and the server's files
    QString dir = tempDir.path();
    std::unique_ptr<KZ_TestHttpsServer> server; // with setUp(error, true)
    QString apiKey = randomKey();
    QString apiSecret = randomText(16);
    QString uploadKey = randomKey();
    QString uploadSecret = randomText(16);
    QString customerId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString email = QStringLiteral("operator@example.invalid");

    // Certificates, key files and every setting, and with withServer a
    // running server (identity ServerA) that the settings point at. Loopback
    // never goes through a proxy.
    bool setUp(QString *error, bool withServer = true)
    {
        if (!tempDir.isValid()) {
            *error = tempDir.errorString();
            return false;
        }
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        if (!KZ_TestHttpsServer::makeCertificates(dir, error))
            return false;
        KZ_serviceSettings::open()->remove(QString());
        const struct
        {
            const char *setting;
            const char *source;
        } keyFiles[] = {{"ClientCertificateFile", "client.pem"},
                        {"ClientKeyFile", "client.key"},
                        {"CaCertificateFile", "ca_a.pem"},
                        {"CaCertificateDerFile", "ca_b.der"}};
        for (const auto &k : keyFiles) {
            if (!setKeyFile(k.setting, QString::fromLatin1(k.source))) {
                *error = QStringLiteral("cannot write the key file of ") + k.setting;
                return false;
            }
        }
        const struct
        {
            const char *setting;
            QString path;
        } paths[] = {{"TimePath", timePath()},           {"FileListPath", listPath()},
                     {"DownloadPath", downloadPath()},   {"UploadPath", uploadPath()},
                     {"PasswordCheckPath", checkPath()}, {"PasswordChangePath", changePath()}};
        for (const auto &p : paths)
            setValue(p.setting, cipherText(p.path));
        setValue("ApiKey", apiKey);
        setValue("ApiSecret", apiSecret);
        setValue("UploadApiKey", uploadKey);
        setValue("UploadApiSecret", uploadSecret);
        setValue("ContactEmail", email);
        setValue("CustomerId", customerId);
        if (!withServer)
            return true;
        server = std::make_unique<KZ_TestHttpsServer>(dir);
        if (!server->start()) {
            *error = server->errorText();
            return false;
        }
        use(*server);
        return true;
    }

    // Points the settings at server; the server learns the keys and the id.
    void use(KZ_TestHttpsServer &server) const
    {
        setValue("BaseUrl", server.baseUrl());
        server.setCustomerId(customerId);
        server.setKey(apiKey, apiSecret);
        server.setKey(uploadKey, uploadSecret);
    }

    // A key-material setting names a scrambled copy of the certificate
    // directory's file source.
    bool setKeyFile(const char *setting, const QString &source) const
    {
        QFile in(QDir(dir).filePath(source));
        QFile out(QDir(dir).filePath(QStringLiteral("scrambled_") + source));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)
            || out.write(kz_crypto::decode_cipher_data(in.readAll())) < 0)
            return false;
        setValue(setting, cipherText(out.fileName()));
        return true;
    }

    static void setValue(const char *name, const QVariant &value)
    {
        KZ_serviceSettings::open()->setValue(QLatin1String(name), value);
    }

    // The text as decode_cipher_text hex (the scrambler is its own inverse).
    static QString cipherText(const QString &text)
    {
        return QString::fromLatin1(kz_crypto::decode_cipher_data(text.toUtf8()).toHex());
    }

    static QString randomText(int length)
    {
        static const char kAlphabet[]
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        QString text;
        for (int i = 0; i < length; ++i)
            text += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(62)]);
        return text;
    }

    // Four groups of 4, 8, 8 and 4 letters and digits joined by hyphens.
    static QString randomKey()
    {
        return QStringList {randomText(4), randomText(8), randomText(8), randomText(4)}.join(
            QLatin1Char('-'));
    }
};

#endif // KZ_SERVICE_TEST_ENV_H
