#include "kz_file.h"

#include "kz_result.h"
#include "kz_string.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

KZ_File::KZ_File(QObject *parent)
    : QFile(parent)
{
}

namespace {

// The largest byte array: INT_MAX bytes less its header and terminating NUL.
constexpr qint64 kLargestByteArray
    = std::numeric_limits<int>::max() - qint64(sizeof(QArrayData)) - 1;
// The largest file that readDevice takes whole: QIODevice::read hands out one
// byte less than the largest array, and readDevice asks for one byte past the
// size (to tell a grown file). A larger file could never read whole, so it is
// refused by its size before anything is read.
constexpr qint64 kMaxWholeFileSize = kLargestByteArray - 2;

KZ_File::RegularOpen openFailed(int error, int *systemError)
{
    if (systemError)
        *systemError = error;
    return KZ_File::RegularOpenFailed;
}

// openRegular with the choices its callers differ in: whether a symbolic link
// at path is followed, and the mode a file created for writing gets (before
// the umask).
KZ_File::RegularOpen openRegularFile(const QString &path, QFile &file, QIODevice::OpenMode mode,
                                     bool followLink, mode_t createMode, int *systemError)
{
    if (systemError)
        *systemError = 0;
    if (file.isOpen())
        file.close();
    const QByteArray native = QFile::encodeName(path);
    const bool writing = mode & QIODevice::WriteOnly;
    const bool reading = mode & QIODevice::ReadOnly;

    // Looked at by name first: what is no regular file is never opened, since
    // opening a terminal or a serial port has effects of its own (a
    // controlling terminal, raised modem lines).
    struct stat st;
    const int looked
        = followLink ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
    if (looked == 0) {
        if (S_ISLNK(st.st_mode))
            return openFailed(ELOOP, systemError); // as O_NOFOLLOW refuses it
        if (!S_ISREG(st.st_mode))
            return KZ_File::NotRegularFile;
    } else if (!writing || errno != ENOENT) {
        return openFailed(errno, systemError);
    }

    // A name swapped for something else since the look: O_NOCTTY takes no
    // terminal, O_NONBLOCK waits for no FIFO peer or device, and the type is
    // checked again on the descriptor that is then used.
    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (writing)
        flags |= (reading ? O_RDWR : O_WRONLY) | O_CREAT;
    else
        flags |= O_RDONLY;
    if (!followLink)
        flags |= O_NOFOLLOW;
    const int fd = ::open(native.constData(), flags, createMode);
    if (fd < 0)
        return openFailed(errno, systemError);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return KZ_File::NotRegularFile;
    }
    // A regular file reads and writes the same without the flag.
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1
        || (writing && ::ftruncate(fd, 0) != 0)) {
        const int error = errno;
        ::close(fd);
        return openFailed(error, systemError);
    }
    QIODevice::OpenMode openMode = QIODevice::ReadOnly;
    if (writing)
        openMode = reading ? QIODevice::ReadWrite : QIODevice::WriteOnly;
    if (!file.open(fd, openMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return KZ_File::RegularOpenFailed;
    }
    return KZ_File::RegularOpened;
}

} // namespace

KZ_File::RegularOpen KZ_File::openRegular(const QString &path, QFile &file,
                                          QIODevice::OpenMode mode, int *systemError)
{
    return openRegularFile(path, file, mode, !(mode & QIODevice::WriteOnly), 0600, systemError);
}

qint64 KZ_File::maxWholeFileSize()
{
    return kMaxWholeFileSize;
}

bool KZ_File::openByName(const QString &path, QIODevice::OpenMode mode)
{
    if (isOpen())
        close();
    setFileName(path);
    const bool writing = mode & QIODevice::WriteOnly;
    // Resources live in memory: nothing there can block or run on.
    if (!writing && path.startsWith(QLatin1Char(':'))) {
        if (open(QIODevice::ReadOnly))
            return true;
        setError(error(), errorString());
        return false;
    }
    int systemError = 0;
    // A write follows a link at path and creates as QFile does.
    switch (openRegularFile(path, *this, mode, true, writing ? 0666 : 0, &systemError)) {
    case RegularOpened:
        return true;
    case NotRegularFile:
        setError(QFileDevice::OpenError,
                 QCoreApplication::translate("KZ_File", "ERROR: Not a regular file(%1)").arg(path));
        return false;
    case RegularOpenFailed:
        break;
    }
    // As QFile reports a failed open.
    setError(systemError == EMFILE ? QFileDevice::ResourceError : QFileDevice::OpenError,
             qt_error_string(systemError));
    return false;
}

QByteArray KZ_File::readFile(const QString &path)
{
    setErrorCode(0);
    if (!openByName(path, QIODevice::ReadOnly))
        return QByteArray();
    // A file opened on its descriptor has no name of its own: the path names
    // it in messages and afterwards.
    QByteArray data = readDevice(this, path);
    close();
    setFileName(path);
    return data;
}

int KZ_File::writeFile(const QByteArray &data, const QString &path, bool underApplicationDir)
{
    setErrorCode(0);
    QString target = path;
    if (underApplicationDir && QFileInfo(path).isRelative())
        target = QCoreApplication::applicationDirPath() + QLatin1Char('/') + path;
    // Only a regular file, or a new one: a FIFO or a device is never opened.
    if (!openByName(target, QIODevice::ReadWrite)) {
        setFileName(target);
        return kz_result::FileOpenFailed;
    }
    return writeOpenFile(data, target);
}

int KZ_File::createExclusive(const QByteArray &native, bool ownerOnly)
{
    const mode_t mode = ownerOnly ? 0600 : 0666;
    const int fd = ::open(native.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    // The umask may have taken the owner's own bits.
    if (fd >= 0 && ownerOnly && ::fchmod(fd, mode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(native.constData());
        errno = error;
        return -1;
    }
    return fd;
}

int KZ_File::writeNewFile(const QByteArray &data, const QString &path)
{
    setErrorCode(0);
    if (isOpen())
        close();
    setFileName(path);
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    int systemError = 0;
    // Someone who can write the folder may put a name back between the
    // unlink and the open; O_EXCL then refuses it, and a few tries free it.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        struct stat st;
        if (::lstat(native.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                systemError = EISDIR;
                break;
            }
            if (::unlink(native.constData()) != 0 && errno != ENOENT) {
                systemError = errno;
                break;
            }
        }
        fd = createExclusive(native, false);
        systemError = fd < 0 ? errno : 0;
        if (fd < 0 && systemError != EEXIST)
            break;
    }
    if (fd < 0) {
        setError(systemError == EMFILE ? QFileDevice::ResourceError : QFileDevice::OpenError,
                 qt_error_string(systemError));
        return kz_result::FileOpenFailed;
    }
    if (!open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        setError(error(), errorString());
        setFileName(path);
        return kz_result::FileOpenFailed;
    }
    return writeOpenFile(data, path);
}

int KZ_File::writeOpenFile(const QByteArray &data, const QString &path)
{
    int result = writeDevice(data, this, path);
    // close() flushes again and closes the descriptor; it leaves error() set
    // when either failed, and the bytes are then not known to be on the file.
    close();
    if (result == 0 && error() != QFileDevice::NoError)
        result = writeFailed(path, -1, data.size());
    setFileName(path);
    setErrorCode(result);
    return result;
}

QByteArray KZ_File::readData(QFileDevice *device)
{
    return readDevice(device, device ? device->fileName() : QString());
}

QByteArray KZ_File::readDevice(QFileDevice *device, const QString &name)
{
    setErrorCode(0);
    if (!device)
        return QByteArray();
    device->seek(0);
    const qint64 size = device->size();
    // One byte past the size tells a file that grew from one of that size.
    QByteArray data;
    if (size <= kMaxWholeFileSize)
        data = device->read(size + 1);
    if (data.size() != size) {
        setError(kz_result::ReadBackFailed,
                 QCoreApplication::translate(
                     "KZ_File",
                     "ERROR: Failed to read data from file(%1), file size=%2, length of data=%3")
                     .arg(name)
                     .arg(size)
                     .arg(data.size()));
        return QByteArray();
    }
    return data;
}

int KZ_File::writeData(const QByteArray &data, QFileDevice *device)
{
    return writeDevice(data, device, device ? device->fileName() : QString());
}

int KZ_File::writeDevice(const QByteArray &data, QFileDevice *device, const QString &name)
{
    setErrorCode(0);
    if (!device)
        return writeFailed(name, -1, data.size());
    // A small write only fills the device's buffer: the bytes are on the file
    // once the flush has passed them on.
    const qint64 written = device->write(data);
    if (written != data.size())
        return writeFailed(name, written, data.size());
    if (!device->flush())
        return writeFailed(name, qMax<qint64>(written - device->bytesToWrite(), 0), data.size());
    return 0;
}

int KZ_File::writeFailed(const QString &name, qint64 written, qint64 size)
{
    return setError(
        kz_result::WriteCheckFailed,
        QCoreApplication::translate(
            "KZ_File",
            "ERROR: Failed to write data to file(%1), bytes of written=%2, length of data=%3")
            .arg(name, QString::number(written), QString::number(size)));
}

QString KZ_File::readText(QFileDevice *device, const QString &codecName)
{
    return KZ_STRING::decodeText(readData(device), codecName);
}

QStringList KZ_File::readLines(QFileDevice *device, const QString &codecName)
{
    return splitLines(readText(device, codecName));
}

QStringList KZ_File::splitLines(const QString &text)
{
    if (text.isEmpty())
        return QStringList();
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

QStringList KZ_File::readLines(const QString &path, const QString &codecName)
{
    setErrorCode(0);
    if (!openByName(path, QIODevice::ReadOnly))
        return QStringList();
    const QStringList lines = splitLines(KZ_STRING::decodeText(readDevice(this, path), codecName));
    close();
    setFileName(path);
    return lines;
}
