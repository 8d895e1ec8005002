#include "kz_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

kz_regular_file::Result adopt(int fd, bool truncate, QIODevice::OpenMode mode, QFile &file)
{
    if (fd < 0)
        return kz_regular_file::OpenFailed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kz_regular_file::NotRegular;
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return kz_regular_file::OpenFailed;
    }
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return kz_regular_file::OpenFailed;
    }
    return kz_regular_file::Opened;
}

} // namespace

kz_regular_file::Result kz_regular_file::openForReading(const QString &path, QFile &file)
{
    const QByteArray nativePath = QFile::encodeName(path);
    return adopt(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false,
                 QIODevice::ReadOnly, file);
}

kz_regular_file::Result kz_regular_file::openForWriting(const QString &path, QFile &file)
{
    const QByteArray nativePath = QFile::encodeName(path);
    return adopt(::open(nativePath.constData(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600),
                 true, QIODevice::ReadWrite, file);
}
