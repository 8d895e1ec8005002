#ifndef KZ_SERVICESETTINGS_H
#define KZ_SERVICESETTINGS_H

#include <QSettings>
#include <QSslConfiguration>
#include <QString>

#include <memory>

class KZ_File;

// Settings of the firmware service, in the group "Service" of the tool's
// settings (native format, organisation "TK38_DFU", the application name).
// Every value is empty by default; nothing secret is built into the program.
//
//   BaseUrl               "https://host[:port]", no trailing slash
//   TimePath, FileListPath, DownloadPath, UploadPath, PasswordCheckPath,
//   PasswordChangePath    request paths, as kz_crypto::decode_cipher_text hex
//   ClientCertificateFile, ClientKeyFile, CaCertificateFile,
//   CaCertificateDerFile  key-material file names, as decode_cipher_text hex;
//                         each file's bytes scrambled with decode_cipher_data
//   ApiKey, ApiSecret     API key pair of the forms
//   UploadApiKey, UploadApiSecret  second pair, for the data upload
//   ContactEmail, CustomerId
//   TransferTimeout       ms without progress before a request of the service
//                         and file clients is aborted (default 300000)
//
// Reads open the settings afresh, so they may run in any thread.
class KZ_serviceSettings
{
public:
    enum Path {
        TimePath,
        FileListPath,
        DownloadPath,
        UploadPath,
        PasswordCheckPath,
        PasswordChangePath
    };
    enum KeyFile { ClientCertificateFile, ClientKeyFile, CaCertificateFile, CaCertificateDerFile };

    static constexpr int DEFAULT_TRANSFER_TIMEOUT_MS = 300000;

    // The tool's settings, already in the group "Service".
    static std::unique_ptr<QSettings> open();

    static QString baseUrl();
    // Deciphered request path.
    static QString path(Path path);
    // Deciphered key-material file name.
    static QString keyFileName(KeyFile keyFile);
    static QString apiKey();
    static QString apiSecret();
    static QString uploadApiKey();
    static QString uploadApiSecret();
    static QString contactEmail();
    static QString customerId();
    static int transferTimeout();

    // TLS configuration of every request: the client certificate and its RSA
    // key (PEM, no pass phrase), the two authorities (PEM, then DER) as the
    // only trusted ones, peer verification, TLS 1.2 or later. Files are read
    // through file; a file that is missing or does not parse leaves its part
    // empty, so the handshake fails rather than trusting anything else.
    static QSslConfiguration sslConfiguration(KZ_File &file);
};

#endif // KZ_SERVICESETTINGS_H
