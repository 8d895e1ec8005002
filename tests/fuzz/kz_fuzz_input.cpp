/*
 * Helpers shared by the fuzz entry points. They turn raw input into a QByteArray with Qt's
 * messages silenced, abort the process when a result rule fails, and run code inside a private
 * working directory. Two repair functions rewrite sizes and CRCs in copies of flash images and
 * package containers, so that mutated bytes pass the readers' integrity tests and reach deeper
 * parsing. readFlashImage and checkHelpItems hold the result rules that several entry points apply
 * in common.
 */
#include "kz_fuzz_input.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_file_head.h"
#include "kz_format_flash_fs.h"
#include "kz_help_package.h"
#include "kz_package_zip.h"
#include "kz_util.h"

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// Descrambles the 32 bytes at pos, sets their head CRC and scrambles them again.
void resealHead(QByteArray &image, qint64 pos)
{
    FileHead head;
    if (!FileHead::read(image, pos, &head))
        return;
    head.scramble();
    head.seal(true);
    image.replace(static_cast<int>(pos), FileHead::SIZE, reinterpret_cast<const char *>(head.raw),
                  FileHead::SIZE);
}

} // namespace

QByteArray kz_fuzz_input::bytes(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler(dropMessage);
        return true;
    }();
    Q_UNUSED(quiet);
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

void kz_fuzz_input::require(bool condition, const char *what)
{
    if (condition)
        return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

void kz_fuzz_input::inPrivateDir(const std::function<void()> &fn)
{
    // Created once on first use and shared by every later call; QTemporaryDir removes it when the
    // static is destroyed at exit.
    static QTemporaryDir dir;
    static const QString path = dir.path();
    require(dir.isValid(), "no private working directory");
    const QString previous = QDir::currentPath();
    require(QDir::setCurrent(path), "cannot enter the working directory");
    fn();
    require(QDir::setCurrent(previous), "cannot leave the working directory");
}

void kz_fuzz_input::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                && file.write(bytes) == bytes.size(),
            "cannot write a file in the working directory");
}

QByteArray kz_fuzz_input::repairHeadTable(const QByteArray &image)
{
    QByteArray out = image;
    const qint64 size = out.size();
    resealHead(out, 0);
    // Walks whole entries after the flash head. With FileHead::SIZE 32 and a 100-byte image, pos
    // takes 32 and 64, then stops because 96 + 32 > 100.
    for (qint64 pos = FileHead::SIZE; pos + FileHead::SIZE <= size; pos += FileHead::SIZE) {
        FileHead head(out.constData() + pos);
        // The fields below are read only after scramble(), and this same object is later sealed
        // and written back over the entry.
        head.scramble();
        // Offset and length are clamped into the image. In a 1000-byte image, offset 900 with
        // length 500 gives 100 bytes, and offset 5000 gives offset 1000 and length 0.
        const qint64 offset = qMin<qint64>(head.offset(), size);
        const int length = static_cast<int>(qMin<qint64>(head.length(), size - offset));
        const quint8 kind = head.type() & 0x0F;
        // The key CRC is written before the data is copied out, so the entry's data CRC below
        // covers the repaired bytes 32 and 33.
        if (head.name() == QLatin1String("ykp_config.ini") && length >= 34) {
            const quint16 keyCrc = kz_util::crc16(out.constData() + offset, 32);
            qToLittleEndian<quint16>(keyCrc, out.data() + offset + 32);
        }
        QByteArray data = out.mid(static_cast<int>(offset), length);
        // Record-chain data (kind 0) is checked over its decoded form, so the CRC is taken after
        // decoding a copy while the image keeps the stored bytes.
        if (kind == 0)
            kz_crypto::decode_record_chain(data, kz_const::HEAD_KEY);
        head.setDataCrc(kz_util::crc16(data));
        head.seal(true);
        out.replace(static_cast<int>(pos), FileHead::SIZE, reinterpret_cast<const char *>(head.raw),
                    FileHead::SIZE);
        // The dual-backup BOOT_INFO block stands at the u32 at 8 of an app directory entry.
        if (head.name().startsWith(QLatin1String("app_dir_head")) && kind == 1)
            resealHead(out, head.length());
        if (head.isLast())
            break;
    }
    return out;
}

void kz_fuzz_input::readFlashImage(const QByteArray &file)
{
    const QByteArray copy = file;
    quint8 info[3] = {0, 0, 0};
    require(kz_format_flash_fs::getFlashHeadInfo(file, info, sizeof(info)) == 0,
            "getFlashHeadInfo fails on a 3-byte output");
    QSharedPointer<kz_format_flash_fs> image = kz_format_flash_fs::createFormat(file);
    require(!image.isNull(), "createFormat made no object");
    const int ret = image->unpackage(file);
    require(ret == 0 || ret == -1 || ret == -50, "unpackage result outside 0, -1, -50");
    require(file == copy, "unpackage changed its input");
    if (ret == 0)
        image->getDecodedImage();
}

void kz_fuzz_input::checkHelpItems(const QVector<FileItem> &items)
{
    const QString dir = QStringLiteral("/kz-help-root/dir/");
    for (const FileItem &item : items) {
        const QString path = kz_help_package::itemPath(dir, item.name);
        if (path.isEmpty())
            continue;
        require(path.startsWith(dir), "item placed outside the directory");
        require(path.size() > dir.size(), "item placed on the directory itself");
        require(QDir::cleanPath(path) == path, "item path not clean");
        require(!path.split(QLatin1Char('/')).contains(QLatin1String("..")),
                "item path with a \"..\" segment");
    }
}

// Fields as written here, all little-endian. The head holds its CRC (u16) at 0, the table CRC
// (u16) at 2, the entry count (u32) at 4 and the total size (u32) at 8. Each entry holds its data
// CRC (u16) at 2, its offset (u32) at 4 and its length (u32) at 8.
QByteArray kz_fuzz_input::repairPackage(const QByteArray &package)
{
    const int head = KZ_PACKAGE_ZIP::HEAD_SIZE;
    const int entry = KZ_PACKAGE_ZIP::ENTRY_SIZE;
    QByteArray out = package;
    if (out.size() < head)
        return out;
    auto *p = reinterpret_cast<uchar *>(out.data());
    const quint64 size = static_cast<quint64>(out.size());
    qToLittleEndian<quint32>(static_cast<quint32>(size), p + 8);
    // The stored count is cut to the entries that fit after the head, min(count, (size -
    // HEAD_SIZE) / ENTRY_SIZE), so the loop never reads past the data.
    const quint32 count = static_cast<quint32>(
        qMin<quint64>(qFromLittleEndian<quint32>(p + 4), (size - head) / entry));
    qToLittleEndian<quint32>(count, p + 4);
    for (quint32 i = 0; i < count; ++i) {
        uchar *e = p + head + quint64(entry) * i;
        const quint64 offset = qFromLittleEndian<quint32>(e + 4);
        const quint64 length = qFromLittleEndian<quint32>(e + 8);
        // The sum is taken in 64 bits, so offset 0xFFFFFFF0 with length 0x20 cannot wrap around.
        // Entries whose range leaves the data keep their old CRC.
        if (offset + length <= size)
            qToLittleEndian<quint16>(
                kz_util::crc16(out.constData() + offset, static_cast<int>(length)), e + 2);
    }
    // Order matters: the entry CRCs come first, then the table CRC over entries that now hold
    // them, then the head CRC over the bytes from 2 on, which include the table CRC.
    qToLittleEndian<quint16>(
        kz_util::crc16(out.constData() + head, static_cast<int>(count) * entry), p + 2);
    qToLittleEndian<quint16>(kz_util::crc16(out.constData() + 2, head - 2), p);
    return out;
}
