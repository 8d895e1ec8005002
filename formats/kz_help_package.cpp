#include "kz_help_package.h"

#include "kz_package_trailer.h"
#include "kz_package_zip.h"

#include <QDir>
#include <QtEndian>

#include <zlib.h>

namespace {

// Deflate expands at most about 1032 to 1, and no set of help documents
// comes near MAX_UNPACKED (256 MiB): a package that claims or inflates to
// more is none (see docs/safeguards.md#formats-help-package-bound).
constexpr qint64 MAX_EXPANSION = 1032;
// The first step of the output buffer; it then doubles up to the limit.
constexpr qint64 FIRST_CHUNK = qint64(64) << 10;

} // namespace

int kz_help_package::unpack(const QByteArray &image, QVector<FileItem> *items)
{
    QByteArray stored;
    const int found = kz_package_trailer::find(image, &stored);
    if (found != kz_package_trailer::Found)
        return found;
    const qint64 bound = qMin(MAX_UNPACKED, qMax<qint64>(stored.size() - 4, 0) * MAX_EXPANSION);
    QByteArray packed;
    if (decompress(stored, bound, &packed) != Unpacked)
        return NotCompressed;
    KZ_PACKAGE_ZIP zip;
    if (zip.unpackage(packed) != 0)
        return Unreadable;
    *items = zip.getFileItems();
    return Unpacked;
}

int kz_help_package::decompress(const QByteArray &stored, qint64 bound, QByteArray *out)
{
    if (stored.size() < 4)
        return NotCompressed;
    const qint64 claimed = qFromBigEndian<quint32>(stored.constData());
    if (claimed > bound)
        return NotCompressed;

    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK)
        return NotCompressed;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stored.constData() + 4));
    zs.avail_in = static_cast<uInt>(stored.size() - 4);

    // The buffer never grows past the claimed length: a stream that yields
    // more is refused when its first byte past it comes out.
    QByteArray data;
    bool ended = false;
    bool failed = false;
    while (!ended && !failed) {
        const qint64 have = data.size();
        if (have == claimed) {
            Bytef probe = 0;
            zs.next_out = &probe;
            zs.avail_out = 1;
            ended = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END && zs.avail_out == 1;
            failed = !ended;
            continue;
        }
        if (have == data.capacity())
            data.reserve(static_cast<int>(qMin(claimed, qMax(2 * have, FIRST_CHUNK))));
        const qint64 room = qMin<qint64>(data.capacity(), claimed) - have;
        data.resize(static_cast<int>(have + room));
        zs.next_out = reinterpret_cast<Bytef *>(data.data() + have);
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        data.resize(static_cast<int>(data.size() - zs.avail_out));
        if (rc == Z_STREAM_END)
            ended = true;
        else if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0))
            failed = true; // a damaged or cut stream
    }
    inflateEnd(&zs);
    if (failed || data.isEmpty())
        return NotCompressed;
    *out = data;
    return Unpacked;
}

QString kz_help_package::itemPath(const QString &dir, const QString &name)
{
    if (name.isEmpty() || name.endsWith(QLatin1Char('/')))
        return QString();
    if (name.split(QLatin1Char('/')).contains(QLatin1String("..")))
        return QString();
    const QString root = QDir::cleanPath(dir);
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
    if (!path.startsWith(root + QLatin1Char('/')))
        return QString();
    return path;
}
