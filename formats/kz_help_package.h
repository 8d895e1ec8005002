#ifndef KZ_HELP_PACKAGE_H
#define KZ_HELP_PACKAGE_H

#include "kz_package_format_common.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The help package appended to the executable, without the widgets: the
// trailer that locates and checks it (kz_package_trailer), the compressed
// package container (KZ_PACKAGE_ZIP) and the rule that places its items
// below a directory. The framework window writes what unpack() gives to its
// temporary directory at the paths of itemPath(). Static and stateless; the
// trailer check reseeds the calling thread's pseudo-random generator.
class kz_help_package
{
public:
    enum Result {
        Unpacked = 0,
        Unreadable = -1, // the package container does not read
        // -2 .. -5: the failures of kz_package_trailer::find
        // The appended bytes do not decompress, or claim or inflate to more
        // than their length header says, 256 MiB or 1032 times their own.
        NotCompressed = -6,
    };

    // The largest package container, uncompressed, that unpack() takes; the
    // append tool refuses to make a larger one.
    static constexpr qint64 MAX_UNPACKED = qint64(256) << 20;

    // Finds, checks, decompresses and reads the package appended to image:
    // Unpacked with *items set to its file items, or one of the failures with
    // *items untouched.
    static int unpack(const QByteArray &image, QVector<FileItem> *items);

    // Inflates the toolkit's compressed form (a 4-byte big-endian length,
    // then a zlib stream) without trusting the length: Unpacked with *out
    // set, or NotCompressed when the length passes bound, the stream yields
    // more than the length, nothing, or does not inflate. No buffer grows
    // past the length.
    static int decompress(const QByteArray &stored, qint64 bound, QByteArray *out);

    // Where the item name goes below dir: names are relative to dir even with
    // a leading '/'. Empty for a name that names no file (empty, ending with
    // '/') or that has a ".." segment or would leave dir.
    static QString itemPath(const QString &dir, const QString &name);
};

#endif // KZ_HELP_PACKAGE_H
