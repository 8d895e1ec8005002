/*
 * Reads the firmware service's settings on each call, opening a fresh QSettings that is already in
 * the "Service" group, so no value is cached between reads. Plain values come back as the stored
 * text. Request paths and key-material file names are first deciphered with
 * kz_crypto::decode_cipher_text, and the key-material files' bytes with decode_cipher_data.
 * sslConfiguration gathers those files, read through the KZ_File it is given, into the TLS
 * configuration that the clients use.
 */
#include "kz_servicesettings.h"

#include "kz_crypto.h"
#include "kz_file.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslKey>

namespace {
// Indexed by KZ_serviceSettings::Path, so the order must match that enum's: a value added there
// needs its setting name at the same position here.
const char *const kPathNames[] = {"TimePath",   "FileListPath",      "DownloadPath",
                                  "UploadPath", "PasswordCheckPath", "PasswordChangePath"};
// Indexed by KZ_serviceSettings::KeyFile in the same way, so the order must follow that enum.
const char *const kKeyFileNames[]
    = {"ClientCertificateFile", "ClientKeyFile", "CaCertificateFile", "CaCertificateDerFile"};

// A key that is not stored reads as an empty string, since an invalid QVariant converts to empty
// text.
QString text(const char *name)
{
    return KZ_serviceSettings::open()->value(QLatin1String(name)).toString();
}

QByteArray readKeyFile(KZ_File &file, KZ_serviceSettings::KeyFile keyFile)
{
    const QString name = KZ_serviceSettings::keyFileName(keyFile);
    // With no file name configured, no file is read. The empty result then parses to no
    // certificate or key below.
    if (name.isEmpty())
        return QByteArray();
    return kz_crypto::decode_cipher_data(file.readFile(name));
}
} // namespace

std::unique_ptr<QSettings> KZ_serviceSettings::open()
{
    auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                QStringLiteral("TK38_DFU"),
                                                QCoreApplication::applicationName());
    settings->beginGroup(QStringLiteral("Service"));
    return settings;
}

QString KZ_serviceSettings::baseUrl()
{
    return text("BaseUrl");
}

QString KZ_serviceSettings::path(Path path)
{
    return kz_crypto::decode_cipher_text(text(kPathNames[path]));
}

QString KZ_serviceSettings::keyFileName(KeyFile keyFile)
{
    return kz_crypto::decode_cipher_text(text(kKeyFileNames[keyFile]));
}

QString KZ_serviceSettings::apiKey()
{
    return text("ApiKey");
}

QString KZ_serviceSettings::apiSecret()
{
    return text("ApiSecret");
}

QString KZ_serviceSettings::uploadApiKey()
{
    return text("UploadApiKey");
}

QString KZ_serviceSettings::uploadApiSecret()
{
    return text("UploadApiSecret");
}

QString KZ_serviceSettings::contactEmail()
{
    return text("ContactEmail");
}

QString KZ_serviceSettings::customerId()
{
    return text("CustomerId");
}

int KZ_serviceSettings::transferTimeout()
{
    bool ok = false;
    const int ms = open()->value(QStringLiteral("TransferTimeout")).toInt(&ok);
    // A missing, non-numeric, zero or negative value falls back to the default: "0" or "abc" gives
    // 300000, "45000" gives 45000.
    return ok && ms > 0 ? ms : DEFAULT_TRANSFER_TIMEOUT_MS;
}

QSslConfiguration KZ_serviceSettings::sslConfiguration(KZ_File &file)
{
    // Starting from the application default keeps every setting not overridden below.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> local
        = QSslCertificate::fromData(readKeyFile(file, ClientCertificateFile), QSsl::Pem);
    if (!local.isEmpty())
        configuration.setLocalCertificate(local.first());
    const QSslKey key(readKeyFile(file, ClientKeyFile), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull())
        configuration.setPrivateKey(key);

    QList<QSslCertificate> authorities
        = QSslCertificate::fromData(readKeyFile(file, CaCertificateFile), QSsl::Pem).mid(0, 1);
    authorities += QSslCertificate::fromData(readKeyFile(file, CaCertificateDerFile), QSsl::Der);
    // Replaces the system set and stops its loading on demand.
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    return configuration;
}
