// kz_append_help: writes a copy of an executable that carries the files of a
// folder as its help package. The framework window of that copy unpacks them
// and offers them in its help menu. The input executable is never changed.
//
// The copy is the executable, the compressed package (a KZ_PACKAGE_ZIP with
// the items "/help/<path relative to the folder>"), the 32-byte trailer and
// 32 zero bytes, so that the trailer begins 64 bytes before the end.
//
// Only regular files that lie inside the folder are packed: a symbolic link
// (whatever it points at) or a special file (FIFO, device, socket) is refused
// by name and nothing is written; links are never followed and special files
// never opened. Below the folder every part of a path is opened relative to
// the descriptor of the folder before it, so a folder swapped for a link
// while the tool runs gives a refusal, never a file from elsewhere (see
// docs/safeguards.md#tools-append-help-never-through-a-link). A package
// larger than the window unpacks is refused before the files are read.

#include "kz_file.h"
#include "kz_help_package.h"
#include "kz_package_trailer.h"
#include "kz_package_zip.h"
#include "kz_trust.h"
#include "kz_util.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const QString &message)
{
    fprintf(stderr, "kz_append_help: %s\n", qPrintable(message));
    return 1;
}

// A help document: its path below the folder and its size when listed.
struct HelpFile
{
    QString relative;
    QByteArray native; // relative, as the file system names it
    qint64 size = 0;
};

// What an entry is that is no folder and no regular file; empty for those.
QString refusedKind(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (!S_ISREG(mode) && !S_ISDIR(mode))
        return QStringLiteral("no regular file");
    return QString();
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The folder `name` inside the folder dirFd, never through a link; -1 with errno.
int openFolderAt(int dirFd, const char *name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Adds the regular files of the folder fd (named prefix below the top folder)
// to *files and each entry that is neither a folder nor a regular file to
// *refused as "<relative path> is <kind>". Sub-folders are opened relative to
// their parent's descriptor without following a link. Takes fd.
void listAt(int fd, const QByteArray &prefix, QVector<HelpFile> *files, QStringList *refused)
{
    const QString shownPrefix = QFile::decodeName(prefix);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        refused->append(
            QStringLiteral("%1 cannot be looked at: %2")
                .arg(shownPrefix.isEmpty() ? QStringLiteral(".") : shownPrefix, systemText(errno)));
        ::close(fd);
        return;
    }
    QVector<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                refused->append(
                    QStringLiteral("%1 cannot be listed: %2").arg(shownPrefix, systemText(errno)));
            break;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.append(QByteArray(entry->d_name));
    }
    for (const QByteArray &name : qAsConst(names)) {
        const QByteArray native = prefix + name;
        const QString relative = QFile::decodeName(native);
        struct stat st;
        if (::fstatat(::dirfd(dir), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            refused->append(
                QStringLiteral("%1 cannot be looked at: %2").arg(relative, systemText(errno)));
            continue;
        }
        const QString kind = refusedKind(st.st_mode);
        if (!kind.isEmpty()) {
            refused->append(QStringLiteral("%1 is %2").arg(relative, kind));
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openFolderAt(::dirfd(dir), name.constData());
            if (sub < 0)
                refused->append(
                    QStringLiteral("%1 cannot be opened: %2").arg(relative, systemText(errno)));
            else
                listAt(sub, native + '/', files, refused);
        } else {
            files->append({relative, native, qint64(st.st_size)});
        }
    }
    ::closedir(dir);
}

// Every regular file below the folder topFd, sorted.
QVector<HelpFile> listFolder(int topFd, QStringList *refused)
{
    QVector<HelpFile> files;
    const int fd = ::fcntl(topFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        refused->append(QStringLiteral(". cannot be looked at: %1").arg(systemText(errno)));
    else
        listAt(fd, QByteArray(), &files, refused);
    std::sort(files.begin(), files.end(),
              [](const HelpFile &a, const HelpFile &b) { return a.relative < b.relative; });
    refused->sort();
    return files;
}

// The file `native` below the folder topFd, each part opened relative to the
// folder before it: a part that is a link or no longer a folder ends the walk
// (ELOOP or ENOTDIR), so nothing outside the folder is opened. The file is
// opened without blocking and without taking a terminal. -1 with errno.
int openBeneath(int topFd, const QByteArray &native)
{
    const QList<QByteArray> parts = native.split('/');
    int dirFd = topFd;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        const int next = openFolderAt(dirFd, parts.at(i).constData());
        const int error = errno;
        if (dirFd != topFd)
            ::close(dirFd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        dirFd = next;
    }
    const int fd = ::openat(dirFd, parts.last().constData(),
                            O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (dirFd != topFd)
        ::close(dirFd);
    errno = error;
    return fd;
}

// The bytes of a listed regular file, opened inside the folder topFd, and
// refused when it is no longer a regular file of the listed size. An empty
// error on success.
QByteArray readListed(int topFd, const HelpFile &listed, QString *error)
{
    const int fd = openBeneath(topFd, listed.native);
    if (fd < 0) {
        const int code = errno;
        *error = code == ELOOP || code == ENOTDIR
            ? QStringLiteral("it changed while the folder was packed (%1)").arg(systemText(code))
            : systemText(code);
        return QByteArray();
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || qint64(st.st_size) != listed.size) {
        ::close(fd);
        *error = QStringLiteral("it changed while the folder was packed");
        return QByteArray();
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *error = file.errorString();
        return QByteArray();
    }
    // Reads at most one byte past the size: a file that grows is refused.
    KZ_File reader;
    const QByteArray data = reader.readData(&file);
    if (reader.getErrorCode() != 0)
        *error = reader.getErrorMessage();
    return data;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kz_append_help"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes <output>: a copy of <executable> that carries every file below <folder> as a "
        "help document (\"/help/<relative path>\")."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("executable"),
                                 QStringLiteral("The built executable (left unchanged)."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Folder of the help documents."));
    parser.addPositionalArgument(QStringLiteral("output"),
                                 QStringLiteral("The executable to write (a new file)."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 3)
        return fail(QStringLiteral("expected <executable> <folder> <output> (see --help)"));
    const QString inputPath = args.at(0);
    const QString folderPath = args.at(1);
    const QString outputPath = args.at(2);

    const QFileInfo input(inputPath);
    const QFileInfo output(outputPath);
    if (output.exists() && output.canonicalFilePath() == input.canonicalFilePath())
        return fail(QStringLiteral("the output must not be the input executable"));

    QFile inputFile(inputPath);
    if (!inputFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(inputPath, inputFile.errorString()));
    const QByteArray image = inputFile.readAll();
    inputFile.close();
    // The reader looks for the trailer before a certificate table.
    if (kz_trust::getExeSignAddress(image, nullptr, nullptr) == 0)
        return fail(QStringLiteral("%1 carries a certificate table; add the help package "
                                   "before signing")
                        .arg(inputPath));

    if (!QFileInfo(folderPath).isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(folderPath));
    // The folder is named by the caller; below it every part is opened
    // relative to its descriptor, never through a link.
    const int topFd
        = ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (topFd < 0)
        return fail(QStringLiteral("cannot open %1: %2").arg(folderPath, systemText(errno)));
    QStringList refused;
    const QVector<HelpFile> files = listFolder(topFd, &refused);
    if (!refused.isEmpty()) {
        for (const QString &entry : qAsConst(refused))
            fprintf(stderr, "kz_append_help: %s\n", qPrintable(entry));
        return fail(QStringLiteral("only regular files inside %1 are packed; nothing written")
                        .arg(folderPath));
    }
    if (files.isEmpty())
        return fail(QStringLiteral("%1 holds no files").arg(folderPath));
    // The window unpacks no package larger than the bound.
    const qint64 bound = kz_help_package::MAX_UNPACKED;
    qint64 total = 0;
    for (const HelpFile &file : files)
        total += file.size;
    if (total > bound)
        return fail(QStringLiteral("the files of %1 hold %2 bytes; a help package holds at most "
                                   "%3 bytes")
                        .arg(folderPath)
                        .arg(total)
                        .arg(bound));

    KZ_PACKAGE_ZIP zip;
    for (const HelpFile &file : files) {
        QString error;
        const QByteArray data = readListed(topFd, file, &error);
        if (!error.isEmpty())
            return fail(QStringLiteral("cannot read %1: %2").arg(file.relative, error));
        zip.setFileItem(0, QStringLiteral("/help/") + file.relative, data, 0, false);
    }
    if (zip.package() != 0)
        return fail(zip.getErrorMessage());
    if (zip.getBinaryData().size() > bound)
        return fail(QStringLiteral("the help package of %1 takes %2 bytes; at most %3 are "
                                   "unpacked")
                        .arg(folderPath)
                        .arg(zip.getBinaryData().size())
                        .arg(bound));

    const QByteArray package = qCompress(zip.getBinaryData());
    // Any seed reads back; one taken from the package keeps the output
    // reproducible.
    const quint16 seed = kz_util::crc16(package);

    QSaveFile out(outputPath);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, out.errorString()));
    out.write(image);
    out.write(package);
    out.write(kz_package_trailer::make(package, seed));
    out.write(QByteArray(kz_package_trailer::END_DISTANCE - kz_package_trailer::SIZE, '\0'));
    if (!out.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(outputPath, out.errorString()));
    QFile::setPermissions(outputPath, input.permissions());
    printf("%s: %d help files\n", qPrintable(outputPath), int(files.size()));
    return 0;
}
