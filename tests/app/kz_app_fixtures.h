#ifndef KZ_APP_FIXTURES_H
#define KZ_APP_FIXTURES_H

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class KZ_serialportDevice;
class kz_serial_port;

// Firmware and loader fixtures of the controller tests, built by code.
class kz_app_fixtures
{
public:
    // Deterministic, non-blank bytes (no 0xFF runs), different per seed.
    static QByteArray pattern(int size, int seed);

    // A built-in loader image (":/loader/<name>").
    static QByteArray builtinLoader(const QString &name);

    // A copy of a loader container whose head claims another format version.
    static QByteArray withContainerVersion(const QByteArray &container, quint16 version);

    // A flash-filesystem image of the given size whose file table carries
    // "app_dir_head" and the dual-backup entry "app_dir_head2" naming
    // backupAddress (withBackup false: no dual-backup entry).
    static QByteArray flashFilesystemImage(int size, bool withBackup, quint32 backupAddress);

    // A file of the older flash format: top head and three top entries, the
    // third carrying the upgrade address that the UART download expects.
    static QByteArray olderFormatFile(int size, quint32 upgradeAddress, int seed);
    // The upgrade address as the file intake reads it (bytes 96..127).
    static quint32 upgradeAddressOf(const QByteArray &file);

    // A first-generation flash image of the ko48 (chip code 14).
    static QByteArray firstGenerationImage(int size);
    // A first-generation ko48 image (chip code 14) with the given chip key
    // and an app record of payload bytes, written by the fixture writer.
    static QByteArray ko48Image(quint16 chipKey, int payload = 3000);

    // The file padded with 0xFF to a multiple of 4096 bytes.
    static QByteArray padded(const QByteArray &file);

    // Removes the window's stored settings (a first start).
    static void clearWindowSettings();
    // A poll every 100 ms and short protocol waits, so that a chip that never
    // answers does not hold the serial thread for long; the exchanges stay as
    // they are. Call before the controller is moved to its thread.
    static void shortenSerialWaits(KZ_serialportDevice &uart);
    // The short protocol waits alone, for a link setup: a 20 ms poll, three
    // attempts, 30 ms for a boot answer.
    static void shortenLinkWaits(kz_serial_port &link);
};

// A fresh simulation directory under /tmp, named by KZ_SIM_DIR while it lives.
class kz_app_sim_dir
{
public:
    kz_app_sim_dir();
    ~kz_app_sim_dir();
    bool isValid() const;
    QString path() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

#endif // KZ_APP_FIXTURES_H
