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

    // How openRegular ended.
    enum RegularOpen {
        RegularOpened, // file is open on the path's descriptor and owns it
        NotRegularFile, // the path is no regular file; it was not opened, or closed at once
        RegularOpenFailed, // the path did not open; file is closed, *systemError holds errno
    };
    // Opens path only when it names a regular file. The name is looked at
    // before it is opened, so a FIFO, a device or a terminal is never opened;
    // a name swapped in between is opened with O_NOCTTY and O_NONBLOCK (no
    // terminal taken, no wait) and refused on the descriptor's own type.
    // mode ReadOnly reads (following a symbolic link at path); a mode with
    // WriteOnly opens for writing (ReadWrite also for reading), creates the
    // file with mode 0600 when absent, never follows a symbolic link at path
    // (RegularOpenFailed, ELOOP) and truncates.
    static RegularOpen openRegular(const QString &path, QFile &file, QIODevice::OpenMode mode,
                                   int *systemError = nullptr);
    // Creates the file at the native path exclusively, for writing: nothing
    // at the name is reused or followed (O_CREAT | O_EXCL | O_NOFOLLOW, no
    // terminal taken, close-on-exec). With ownerOnly its mode is exactly
    // 0600 whatever the umask, else 0666 less the umask. The descriptor, or
    // -1 with errno (EEXIST when the name is taken).
    static int createExclusive(const QByteArray &native, bool ownerOnly);
    // The largest file that the whole-file reads take (just under 2 GiB,
    // what one QByteArray holds); a larger one is refused by its size.
    static qint64 maxWholeFileSize();

    // Whole content of the regular file at path (relative: the current
    // directory; a resource path ":/..." reads the resource). Anything else
    // (a FIFO, a device, a directory) is refused without being opened, with
    // QFileDevice::OpenError. Empty on failure; tell an empty file from a
    // failure by the code.
    QByteArray readFile(const QString &path);
    // Writes data to path, created (as QFile creates) or truncated; a link at
    // path is followed. With underApplicationDir a relative path is taken
    // below QCoreApplication::applicationDirPath(). Only a regular file or a
    // new one is written: anything else (a FIFO, a device) is refused
    // without being opened, as a failed open with QFileDevice::OpenError.
    // Returns 0, WriteCheckFailed (short write, failed flush or close) or
    // FileOpenFailed.
    int writeFile(const QByteArray &data, const QString &path, bool underApplicationDir);
    // Writes data to a file made anew at path (relative: the current
    // directory), as an output that must not land anywhere else: whatever
    // sits at the name (a symbolic link, a file with other hard links, a
    // FIFO) is removed first, never followed or opened, and the file is
    // created exclusively (O_EXCL | O_NOFOLLOW, mode 0666 less the umask).
    // A folder at the name, or a name that cannot be freed or taken, is a
    // failed open. Returns 0, WriteCheckFailed or FileOpenFailed.
    int writeNewFile(const QByteArray &data, const QString &path);

    // Whole content of an open device (seeks to 0 first); reads at most one
    // byte more than the device's size, so a file that grows while it is read
    // fails without its growth being read. A device larger than
    // maxWholeFileSize() fails with ReadBackFailed before anything is read.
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

protected:
    // QFileDevice's byte-level readData/writeData stay visible beside the
    // whole-device ones above.
    using QFile::readData;
    using QFile::writeData;

private:
    // Stores WriteCheckFailed with its message; written is the count that
    // reached the file, -1 when the write failed outright.
    int writeFailed(const QString &name, qint64 written, qint64 size);
    // Opens path by name for readFile/readLines (ReadOnly: the resource
    // itself for ":/...") or writeFile (ReadWrite), only a regular file. On
    // failure sets the holder and returns false.
    bool openByName(const QString &path, QIODevice::OpenMode mode);
    // readData and writeData with the name that messages give the device.
    QByteArray readDevice(QFileDevice *device, const QString &name);
    int writeDevice(const QByteArray &data, QFileDevice *device, const QString &name);
    // writeFile's and writeNewFile's end: data to this open file, closed,
    // the result stored and returned.
    int writeOpenFile(const QByteArray &data, const QString &path);
    static QStringList splitLines(const QString &text);
};

#endif // KZ_FILE_H
