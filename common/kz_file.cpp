#include "kz_file.h"

#include "kz_result.h"
#include "kz_string.h"

#include <QCoreApplication>
#include <QFileInfo>

KZ_File::KZ_File(QObject *parent)
    : QFile(parent)
{
}

QByteArray KZ_File::readFile(const QString &path)
{
    setErrorCode(0);
    if (isOpen())
        close();
    setFileName(path);
    if (!open(QIODevice::ReadOnly)) {
        setError(error(), errorString());
        return QByteArray();
    }
    QByteArray data = readData(this);
    close();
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
    setErrorCode(0);
    if (!device)
        return QByteArray();
    device->seek(0);
    QByteArray data = device->readAll();
    const qint64 size = device->size();
    if (data.size() != size) {
        setError(kz_result::ReadBackFailed,
                 QCoreApplication::translate(
                     "KZ_File",
                     "ERROR: Failed to read data from file(%1), file size=%2, length of data=%3")
                     .arg(device->fileName())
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
    const QString text = readText(device, codecName);
    if (text.isEmpty())
        return QStringList();
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

QStringList KZ_File::readLines(const QString &path, const QString &codecName)
{
    setErrorCode(0);
    if (isOpen())
        close();
    setFileName(path);
    if (!open(QIODevice::ReadOnly)) {
        setError(error(), errorString());
        return QStringList();
    }
    QStringList lines = readLines(this, codecName);
    close();
    return lines;
}
