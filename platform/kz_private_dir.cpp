#include "kz_private_dir.h"

#include "kz_storage.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QByteArray nativePath(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QFile::encodeName(path);
}

// The umask may have taken owner bits away from the directory just made at
// native (with 0777 even its owner cannot enter it): makes it exactly 0700,
// on the name itself (a link put in its place is refused, never followed),
// then checks through a descriptor that it is ours and 0700. Removes it
// otherwise.
int makePrivate(const QByteArray &native)
{
    int result = 0;
    if (::fchmodat(AT_FDCWD, native.constData(), 0700, AT_SYMLINK_NOFOLLOW) != 0)
        result = kz_storage::errorFromErrno(errno);
    if (result == 0) {
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st
        {
        };
        const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)
            && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            result = kz_storage::ErrorAccessDenied;
    }
    if (result != 0)
        ::rmdir(native.constData());
    return result;
}
} // namespace

int kz_private_dir::create(const QString &path)
{
    const QByteArray native = nativePath(path);
    if (native.isEmpty())
        return kz_storage::ErrorInvalidParameter;
    // mkdir never follows or reuses anything already at the path.
    if (::mkdir(native.constData(), 0700) != 0)
        return errno == EEXIST ? int(ErrorAlreadyExists) : kz_storage::errorFromErrno(errno);
    return makePrivate(native);
}

QString kz_private_dir::createUnique(const QString &tempRoot, const QString &stem,
                                     const std::function<quint32()> &nextNumber, int attempts)
{
    QString root = tempRoot;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    for (int i = 0; i < attempts; ++i) {
        const QString path = QStringLiteral("%1/%2_%3").arg(root, stem).arg(nextNumber());
        const int rc = create(path);
        if (rc == 0)
            return path + QLatin1Char('/');
        if (rc != ErrorAlreadyExists)
            return QString();
    }
    // mkdtemp picks names nobody can foretell and makes the directory with
    // mkdir 0700, trying another name while one is taken.
    QByteArray name = QFile::encodeName(QStringLiteral("%1/%2_XXXXXX").arg(root, stem));
    if (!::mkdtemp(name.data()) || makePrivate(name) != 0)
        return QString();
    return QFile::decodeName(name) + QLatin1Char('/');
}

bool kz_private_dir::remove(const QString &path)
{
    const QByteArray native = nativePath(path);
    struct stat st
    {
    };
    if (native.isEmpty())
        return false;
    if (::lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false; // not ours: leave it alone
    // removeRecursively deletes symbolic links themselves and never descends them.
    return QDir(QFile::decodeName(native)).removeRecursively();
}
