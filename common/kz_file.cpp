#include "kz_file.h"

#include "kz_result.h"
#include "kz_string.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

KZ_File::KZ_File(QObject *parent)
    : QFile(parent)
{
}

KZ_File::RegularOpen KZ_File::openRegular(const QString &path, QFile &file,
                                          QIODevice::OpenMode mode, int *systemError)
{
    if (systemError)
        *systemError = 0;
    if (file.isOpen())
        file.close();
    const bool writing = mode & QIODevice::WriteOnly;
    // O_NONBLOCK: opening a FIFO or a device node never waits; a regular file
    // ignores the flag.
    const int flags = writing ? O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                              : O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0) {
        if (systemError)
            *systemError = errno;
        return RegularOpenFailed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return NotRegularFile;
    }
    if (writing && ::ftruncate(fd, 0) != 0) {
        if (systemError)
            *systemError = errno;
        ::close(fd);
        return RegularOpenFailed;
    }
    const QIODevice::OpenMode openMode = writing ? QIODevice::ReadWrite : QIODevice::ReadOnly;
    if (!file.open(fd, openMode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return RegularOpenFailed;
    }
    return RegularOpened;
}

bool KZ_File::openForReading(const QString &path)
{
    if (isOpen())
        close();
    setFileName(path);
    // Resources live in memory: nothing there can block or run on.
    if (path.startsWith(QLatin1Char(':'))) {
        if (open(QIODevice::ReadOnly))
            return true;
        setError(error(), errorString());
        return false;
    }
    int systemError = 0;
    switch (openRegular(path, *this, QIODevice::ReadOnly, &systemError)) {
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
    if (!openForReading(path))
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
    if (isOpen())
        close();
    QString target = path;
    if (underApplicationDir && QFileInfo(path).isRelative())
        target = QCoreApplication::applicationDirPath() + QLatin1Char('/') + path;
    setFileName(target);
    if (!open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        setError(error(), errorString());
        return kz_result::FileOpenFailed;
    }
    int result = writeData(data, this);
    // close() flushes again and closes the descriptor; it leaves error() set
    // when either failed, and the bytes are then not known to be on the file.
    close();
    if (result == 0 && error() != QFileDevice::NoError)
        result = writeFailed(this, -1, data.size());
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
    QByteArray data = device->read(size + 1);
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
    setErrorCode(0);
    if (!device)
        return writeFailed(nullptr, -1, data.size());
    // A small write only fills the device's buffer: the bytes are on the file
    // once the flush has passed them on.
    const qint64 written = device->write(data);
    if (written != data.size())
        return writeFailed(device, written, data.size());
    if (!device->flush())
        return writeFailed(device, qMax<qint64>(written - device->bytesToWrite(), 0), data.size());
    return 0;
}

int KZ_File::writeFailed(QFileDevice *device, qint64 written, qint64 size)
{
    return setError(
        kz_result::WriteCheckFailed,
        QCoreApplication::translate(
            "KZ_File",
            "ERROR: Failed to write data to file(%1), bytes of written=%2, length of data=%3")
            .arg(device ? device->fileName() : QString(), QString::number(written),
                 QString::number(size)));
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
    if (!openForReading(path))
        return QStringList();
    const QStringList lines = splitLines(KZ_STRING::decodeText(readDevice(this, path), codecName));
    close();
    setFileName(path);
    return lines;
}
