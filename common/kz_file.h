#ifndef KZ_FILE_H
#define KZ_FILE_H

#include "kz_error.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

// A QFile with an error holder and whole-file operations. Every operation
// first clears the holder's code, reports failures through the holder and
// leaves the QFile base closed when it returns (except readData/writeData,
// which work on a device the caller opened).
//
// Codes (kz_result): ReadBackFailed short read, WriteCheckFailed short or
// failed write, FileOpenFailed (writeFile's result only) failed open; after a
// failed open the holder keeps Qt's own file error value (1..14) and
// errorString().
class KZ_File : public QFile, public kz_error
{
    Q_OBJECT
public:
    explicit KZ_File(QObject *parent = nullptr);

    // Whole content of the file at path (relative: the current directory).
    // Empty on failure; tell an empty file from a failure by the code.
    QByteArray readFile(const QString &path);
    // Writes data to path, created or truncated. With underApplicationDir a
    // relative path is taken below QCoreApplication::applicationDirPath().
    // Returns 0, WriteCheckFailed (short write, failed flush or close) or
    // FileOpenFailed.
    int writeFile(const QByteArray &data, const QString &path, bool underApplicationDir);

    // Whole content of an open device (seeks to 0 first).
    QByteArray readData(QFileDevice *device);
    // Writes all of data at the device's current position and flushes it: 0
    // when every byte reached the file, else WriteCheckFailed.
    int writeData(const QByteArray &data, QFileDevice *device);

    // KZ_STRING::decodeText of readData(device).
    QString readText(QFileDevice *device, const QString &codecName);
    // readText split at every '\n', empty parts kept; an empty text gives an
    // empty list.
    QStringList readLines(QFileDevice *device, const QString &codecName);
    QStringList readLines(const QString &path, const QString &codecName);

private:
    // Stores WriteCheckFailed with its message; written is the count that
    // reached the file, -1 when the write failed outright.
    int writeFailed(QFileDevice *device, qint64 written, qint64 size);

protected:
    // QFileDevice's byte-level readData/writeData stay visible beside the
    // whole-device ones above.
    using QFile::readData;
    using QFile::writeData;
};

#endif // KZ_FILE_H
