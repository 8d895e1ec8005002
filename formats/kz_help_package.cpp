#include "kz_help_package.h"

#include "kz_package_trailer.h"
#include "kz_package_zip.h"

#include <QDir>
#include <QtEndian>

namespace {

// Deflate expands at most about 1032 to 1, and no set of help documents
// comes near 256 MiB: a larger claimed length is no package. The toolkit's
// decompression would reserve the claimed length before it reads a byte.
constexpr qint64 MAX_EXPANSION = 1032;
constexpr qint64 MAX_UNPACKED = qint64(256) << 20;

} // namespace

int kz_help_package::unpack(const QByteArray &image, QVector<FileItem> *items)
{
    QByteArray stored;
    const int found = kz_package_trailer::find(image, &stored);
    if (found != kz_package_trailer::Found)
        return found;
    if (stored.size() < 4)
        return NotCompressed;
    const qint64 claimed = qFromBigEndian<quint32>(stored.constData());
    if (claimed > qMin(MAX_UNPACKED, (stored.size() - 4) * MAX_EXPANSION))
        return NotCompressed;
    const QByteArray packed = qUncompress(stored);
    if (packed.isEmpty())
        return NotCompressed;
    KZ_PACKAGE_ZIP zip;
    if (zip.unpackage(packed) != 0)
        return Unreadable;
    *items = zip.getFileItems();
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
