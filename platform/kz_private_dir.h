#ifndef KZ_PRIVATE_DIR_H
#define KZ_PRIVATE_DIR_H

#include <QString>
#include <functional>

// Per-run private directories: created exclusively, mode 0700, owned by the
// user. Anything already at the path (a directory, a file, a symbolic link) is
// never reused.
class kz_private_dir
{
public:
    // Creates the directory (a trailing '/' is allowed); its parent must exist.
    // Returns 0, or an error code of the kz_storage::Error kind (183 when the
    // path already exists; other failures mapped from errno).
    static int create(const QString &path);

    enum { ErrorAlreadyExists = 183 };

    // Creates "<tempRoot>/<stem>_<n>" with the first n from the generator that
    // gives a fresh name (at most `attempts` tries) and returns its path with a
    // trailing '/'. When every name tried is taken (another user may have made
    // them all), it creates "<tempRoot>/<stem>_<six random characters>" as
    // mkdtemp picks them, as exclusively and as checked as create(). Empty
    // when no directory could be created.
    static QString createUnique(const QString &tempRoot, const QString &stem,
                                const std::function<quint32()> &nextNumber, int attempts = 16);

    // Removes the directory with all its contents when it is a real directory
    // (not a symbolic link) owned by the user; links inside are removed, never
    // followed. Returns true when nothing is left at the path.
    static bool remove(const QString &path);
};

#endif // KZ_PRIVATE_DIR_H
