#include "kz_help_package.h"

#include "kz_package_trailer.h"
#include "kz_package_zip.h"

#include <QDir>

int kz_help_package::unpack(const QByteArray &image, QVector<FileItem> *items)
{
    QByteArray stored;
    const int found = kz_package_trailer::find(image, &stored);
    if (found != kz_package_trailer::Found)
        return found;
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
