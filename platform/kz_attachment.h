#ifndef KZ_ATTACHMENT_H
#define KZ_ATTACHMENT_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct stat;

// One attachment of a disk: what tells the disk a drive letter names now
// from one that carried the letter before. Read without opening the disk
// (from its device node or socket and sysfs), or from an open handle's fstat.
//
// Real backend: the disk's canonical sysfs device path, its device node's
// device number (st_rdev), file system (st_dev) and inode, and its diskseq;
// simulated backend: the socket's path, file system, inode and change time.
//
// Two comparisons, for the two questions asked:
// - sameNode (also ==): the opened node is the one seen before. Everything
//   but the diskseq, which an open handle does not have.
// - sameAttachment: a poll of the disks sees the disk it saw before. The
//   path and the diskseq where the kernel has one, else the node's inode
//   (and change time).
struct kz_attachment
{
    QString path; // sysfs device path; simulated: the socket's path
    quint64 device = 0; // the node's st_rdev; simulated: 0
    quint64 fileSystem = 0; // st_dev of the node or socket
    quint64 node = 0; // inode of the node or socket
    quint64 changeTime = 0; // simulated: the socket's change time in ns; real: 0
    QByteArray diskseq; // /sys/block/<name>/diskseq; empty before kernel 5.15 and simulated

    bool isNull() const { return node == 0 && path.isEmpty(); }

    bool sameNode(const kz_attachment &o) const
    {
        return device == o.device && node == o.node && fileSystem == o.fileSystem
            && changeTime == o.changeTime && path == o.path;
    }
    bool sameAttachment(const kz_attachment &o) const
    {
        if (path != o.path || diskseq != o.diskseq)
            return false;
        return !diskseq.isEmpty() || (node == o.node && changeTime == o.changeTime);
    }
    bool operator==(const kz_attachment &o) const { return sameNode(o); }
    bool operator!=(const kz_attachment &o) const { return !sameNode(o); }

    // Real backend: from the stat of a disk's device node and its sysfs path.
    static kz_attachment fromNodeStat(const struct stat &st, const QString &sysfsPath);
    // Real backend: disk `name` ("sdb") under the given /sys and /dev, read
    // without opening it; sysfsPath is its sysfs device path
    // (kz_linux_storage::sysfsDevice). Without its device node only path and
    // diskseq are set (node 0).
    static kz_attachment ofDisk(const QString &sysfsRoot, const QString &devRoot,
                                const QString &name, const QString &sysfsPath);

    // Simulated backend: from the lstat of an entry (a chip's socket).
    static kz_attachment fromSimulatedStat(const struct stat &st, const QString &path);
    // Simulated backend: the socket at path; null when there is none.
    static kz_attachment ofSocket(const QString &path);
};

#endif // KZ_ATTACHMENT_H
