#ifndef KZ_REGULAR_FILE_H
#define KZ_REGULAR_FILE_H

#include <QFile>
#include <QString>

// Opening a path only when it names a regular file. The check is made on the
// descriptor that is then read or written, so a name swapped for a pipe, a
// device node or a link in between is never used; opening never blocks.
class kz_regular_file
{
public:
    enum Result {
        Opened, // file is open on the path's descriptor and owns it
        NotRegular, // the path opened but is no regular file; nothing is left open
        OpenFailed, // the path did not open; file is closed
    };

    // Opens path for reading.
    static Result openForReading(const QString &path, QFile &file);
    // Opens path for reading and writing, created with mode 0600 when absent
    // and truncated; a symbolic link at path is never followed (OpenFailed).
    static Result openForWriting(const QString &path, QFile &file);
};

#endif // KZ_REGULAR_FILE_H
