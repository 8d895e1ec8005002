/*
 * Builds byte-exact test inputs for the application tests: deterministic payload patterns, flash
 * and container images assembled from sealed 32-byte heads, and older-format and first-generation
 * files with their heads scrambled under kz_const::HEAD_KEY. The same scrambling call is used both
 * to read a head in plain form and to store it back, as withContainerVersion and upgradeAddressOf
 * show. kz_app_sim_dir exports a temporary directory as KZ_SIM_DIR for the lifetime of the object,
 * and the remaining helpers reset stored window settings and shorten the serial waits.
 */
#include "kz_app_fixtures.h"

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_serial_port.h"
#include "kz_serialportdevice.h"
#include "kz_util.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QtEndian>

namespace {

using W = kz_fixture_writer;

void putName(QByteArray &data, int offset, const char *name)
{
    const QByteArray text(name);
    // Overwrites in place, so data keeps its size as long as the name fits from offset.
    data.replace(offset, text.size(), text);
}

// A plain file head of the fixtures (the fixture writer's layout).
QByteArray head(quint8 type, quint32 offset, quint32 length, bool last, const char *name)
{
    // The fifth field is always 0, and last sets the sixth to 1.
    return W::fileHead(QString::fromLatin1(name), type, offset, length, 0, last ? 1 : 0);
}

} // namespace

QByteArray kz_app_fixtures::pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    // The same size and seed always give the same bytes.
    quint32 state = 0x9E3779B9u ^ static_cast<quint32>(seed);
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The modulo keeps each byte in 0..0xFD.
        data[i] = static_cast<char>((state >> 16) % 0xFE); // never 0xFF
    }
    return data;
}

QByteArray kz_app_fixtures::builtinLoader(const QString &name)
{
    QFile file(QStringLiteral(":/loader/") + name);
    // An unknown name gives an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray kz_app_fixtures::withContainerVersion(const QByteArray &container, quint16 version)
{
    QByteArray out = container;
    QByteArray headBytes = out.left(32);
    // Reads the 32-byte head in plain form; the version goes at byte 16, then the CRC16 of bytes
    // 6..31 goes at byte 4, before the head is scrambled again.
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, headBytes, 0);
    W::putU16(headBytes, 16, version);
    W::putU16(headBytes, 4, kz_util::crc16(headBytes.constData() + 6, 26));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, headBytes, 0);
    out.replace(0, 32, headBytes);
    return out;
}

QByteArray kz_app_fixtures::flashFilesystemImage(int size, bool withBackup, quint32 backupAddress)
{
    // 0 flash head, 32 "app_dir_head", 64 "app_dir_head2", 96 dual-backup
    // info block, 128 app area (a root directory of one skipped child), then
    // payload bytes up to size.
    const quint32 infoOffset = 96;
    const quint32 appOffset = 128;

    QByteArray flashHead(32, static_cast<char>(0xFF));
    flashHead[2] = 0;
    flashHead[3] = static_cast<char>(0x80);
    W::putU32(flashHead, 8, 0x100000);
    flashHead[12] = 16; // ko25
    flashHead[13] = 0x10;
    flashHead[15] = 0;

    QByteArray image = W::seal(flashHead);
    // The dual-backup info block sits at the app directory head's length field.
    image += W::seal(head(1, appOffset, infoOffset, !withBackup, "app_dir_head"));
    if (withBackup)
        image += W::seal(head(1, appOffset, backupAddress, true, "app_dir_head2"));
    else
        image += QByteArray(32, '\0');
    QByteArray info(32, '\0');
    W::putU16(info, 6, 0x0001);
    image += W::seal(info);

    // App area, stored scrambled under the chip key (none configured: 0xFFFF).
    const QByteArray child = W::seal(head(0, 0, 0, true, "skipped"), false);
    // Length 64 spans the root head and its one child; the root carries the child's CRC16 at byte
    // 2.
    QByteArray root = head(3, 0, 64, true, "root");
    W::putU16(root, 2, kz_util::crc16(child));
    root = W::seal(root, false);
    QByteArray area = root + child;
    kz_crypto::nw26_crc_encode_blocks(0xFFFF, 0, area);
    image += area;

    // The heads take 192 bytes; a larger image is not cut to size.
    if (image.size() < size)
        image += pattern(size - image.size(), 25);
    return image;
}

QByteArray kz_app_fixtures::olderFormatFile(int size, quint32 upgradeAddress, int seed)
{
    QByteArray top(32, '\0');
    W::putU32(top, 12, 3);
    QByteArray file = W::seal(top);
    QByteArray entry = head(0, 0x200, 0x200, false, "cmd_zone");
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, entry, 0);
    file += entry;
    // Needs upgradeAddress of at least 0x400 and size of at least upgradeAddress, or the unsigned
    // lengths wrap; for example 0x1000 gives boot.boot a length of 0xC00.
    entry = head(0, 0x400, upgradeAddress - 0x400, false, "boot.boot");
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, entry, 0);
    file += entry;
    entry = head(0, upgradeAddress, static_cast<quint32>(size) - upgradeAddress, false, "main.app");
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, entry, 0);
    file += entry;
    file += pattern(size - file.size(), seed);
    return file;
}

quint32 kz_app_fixtures::upgradeAddressOf(const QByteArray &file)
{
    // The fourth 32-byte block, at 96, is the entry that olderFormatFile writes as main.app, with
    // upgradeAddress as its offset.
    QByteArray block = file.mid(96, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, block, 0);
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(block.constData()) + 4);
}

QByteArray kz_app_fixtures::firstGenerationImage(int size)
{
    // Flash head, one "ykp_config.ini" entry, the chip-name, VID and PID
    // records, the configuration data, then payload up to size.
    QByteArray flashHead(32, static_cast<char>(0xFF));
    flashHead[2] = 0;
    flashHead[3] = 0;
    W::putU32(flashHead, 8, 0x100000);
    flashHead[12] = 14; // ko48
    flashHead[13] = static_cast<char>(0xFF);

    // Flash head, config entry and three records: 5 × 32 = 160.
    const quint32 configOffset = 32 * 5;
    QByteArray config = pattern(32, 48);
    config += QByteArray(2, '\0');
    // 32 pattern bytes with their CRC16 at 32, then 14 bytes of 0xFF and 16 zero bytes: 64 bytes
    // in all.
    W::putU16(config, 32, kz_util::crc16(config.left(32)));
    config += QByteArray(14, static_cast<char>(0xFF));
    config += QByteArray(16, '\0'); // packed configuration: none

    QByteArray image = W::seal(flashHead);
    QByteArray entry
        = head(2, configOffset, static_cast<quint32>(config.size()), true, "ykp_config.ini");
    // The entry carries the CRC16 of the whole 64-byte configuration at byte 2.
    W::putU16(entry, 2, kz_util::crc16(config));
    image += W::seal(entry);
    for (const char *tag : {"pdc:", "vid:", "pid:"}) {
        QByteArray record(32, '\0');
        putName(record, 0, tag);
        // Only the "pdc:" record holds "KO48", at byte 16; the other two hold "1234" at byte 4.
        if (QByteArray(tag) == "pdc:")
            putName(record, 16, "KO48");
        else
            putName(record, 4, "1234");
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, record, 0);
        image += record;
    }
    image += config;
    if (image.size() < size)
        image += pattern(size - image.size(), 14);
    // Unlike flashFilesystemImage, the result is cut to size, even inside the heads when size is
    // below 224.
    return image.left(size);
}

QByteArray kz_app_fixtures::ko48Image(quint16 chipKey, int payload)
{
    W::Gen1Options o;
    o.chipKey = chipKey;
    o.packedConfig = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(4096))
        + W::packedRecord("VM_CONFIG_SIZE", "AUTO");
    // One app record whose payload is bytes of 0x3C.
    o.appArea = W::appArea({W::appRecord("app", 0x01, QByteArray(payload, '\x3C'))});
    return W::gen1Image(o);
}

QByteArray kz_app_fixtures::padded(const QByteArray &file)
{
    QByteArray out = file;
    // Rounds up to a multiple of 4096 with 0xFF bytes: 5000 bytes get 3192 more, giving 8192; an
    // empty file stays empty.
    const int rest = out.size() % 4096;
    if (rest)
        out.append(QByteArray(4096 - rest, static_cast<char>(0xFF)));
    return out;
}

kz_app_sim_dir::kz_app_sim_dir()
    : m_dir(std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kzapp-XXXXXX")))
{
    // KZ_SIM_DIR is set only when the directory could be made.
    if (m_dir->isValid())
        qputenv("KZ_SIM_DIR", m_dir->path().toLocal8Bit());
}

kz_app_sim_dir::~kz_app_sim_dir()
{
    // The directory goes first, and the variable is unset after it.
    m_dir.reset();
    qunsetenv("KZ_SIM_DIR");
}

bool kz_app_sim_dir::isValid() const
{
    return m_dir->isValid();
}

QString kz_app_sim_dir::path() const
{
    return m_dir->path();
}

void kz_app_fixtures::clearWindowSettings()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("TK38_DFU"),
                       QCoreApplication::applicationName());
    // sync writes the cleared settings out at once.
    settings.clear();
    settings.sync();
}

void kz_app_fixtures::shortenSerialWaits(KZ_serialportDevice &uart)
{
    uart.setPollIntervalMs(100);
    // The link setup is applied through shortenLinkWaits.
    uart.setLinkSetup(&kz_app_fixtures::shortenLinkWaits);
}

void kz_app_fixtures::shortenLinkWaits(kz_serial_port &link)
{
    // The timing is changed on a copy, and setTiming writes it back to the link.
    kz_serial_port::Timing t = link.timing();
    t.drainMs = 20;
    t.headerPauseMs = 10;
    t.pollMs = 20;
    link.setTiming(t);
    link.setRetryCount(3);
    link.setBootAnswerWait(30);
}
