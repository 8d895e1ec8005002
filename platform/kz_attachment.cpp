/*
 * Builds kz_attachment values from stat and lstat results, for disks and sockets. ofDisk and
 * ofSocket call the stat themselves; fromNodeStat and fromSimulatedStat take a stat already made.
 */
#include "kz_attachment.h"

#include "kz_linux_storage.h"

#include <QFile>

#include <sys/stat.h>

kz_attachment kz_attachment::fromNodeStat(const struct stat &st, const QString &sysfsPath)
{
    kz_attachment a;
    a.path = sysfsPath;
    a.device = quint64(st.st_rdev);
    a.fileSystem = quint64(st.st_dev);
    a.node = quint64(st.st_ino);
    return a;
}

kz_attachment kz_attachment::ofDisk(const QString &sysfsRoot, const QString &devRoot,
                                    const QString &name, const QString &sysfsPath)
{
    kz_attachment a;
    struct stat st
    {
    };
    // If the node cannot be stat'ed, device, fileSystem and node stay 0; path and diskseq are
    // still filled in.
    if (::stat(QFile::encodeName(devRoot + QLatin1Char('/') + name).constData(), &st) == 0)
        a = fromNodeStat(st, QString());
    // The path is set here because fromNodeStat was given an empty one.
    a.path = sysfsPath;
    a.diskseq = kz_linux_storage::sysfsAttribute(sysfsRoot + QStringLiteral("/block/") + name
                                                 + QStringLiteral("/diskseq"));
    return a;
}

kz_attachment kz_attachment::fromSimulatedStat(const struct stat &st, const QString &path)
{
    // A chip that attaches anew makes a new socket: another inode, or at least
    // another change time.
    kz_attachment a;
    a.path = path;
    a.fileSystem = quint64(st.st_dev);
    a.node = quint64(st.st_ino);
    // Seconds times 10^9 plus nanoseconds: 2 s and 5 ns give 2000000005.
    a.changeTime = quint64(st.st_ctim.tv_sec) * 1000000000u + quint64(st.st_ctim.tv_nsec);
    return a;
}

kz_attachment kz_attachment::ofSocket(const QString &path)
{
    struct stat st
    {
    };
    // lstat describes the entry itself even when it is a link. Failure gives a null attachment.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return kz_attachment();
    return fromSimulatedStat(st, path);
}
