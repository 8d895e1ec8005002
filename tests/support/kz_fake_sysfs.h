#ifndef KZ_FAKE_SYSFS_H
#define KZ_FAKE_SYSFS_H

#include <QByteArray>
#include <QString>

// A fake sysfs tree in a directory of the test's, laid out as the kernel
// lays out whole disks: <root>/block/<name> links to the disk's entry below
// its device, whose "device" link leads back to the SCSI device with its
// vendor and model files; an ancestor marked USB gets a "subsystem" link to
// <root>/bus/usb; a disk's SCSI device may list its generic node under
// scsi_generic/<sgN> with the node's device number in "dev". Every call
// returns false when a file or link cannot be made.
class kz_fake_sysfs
{
public:
    explicit kz_fake_sysfs(const QString &root);

    QString root() const { return m_root; }

    // Disk `name` ("sdb") under `devicePath` (relative to the root); an empty
    // `usbAncestor` makes a disk on no USB bus. A null vendor or model leaves
    // its file out.
    bool addDisk(const QString &name, const QString &devicePath, const QString &usbAncestor,
                 const QByteArray &vendor, const QByteArray &model);
    // A USB disk at host number `host` (another host: another attachment).
    bool addUsbDisk(const QString &name, int host, const QByteArray &vendor,
                    const QByteArray &model);
    // Lists generic node `sgName` ("sg1") with device number `dev` under the
    // SCSI device of disk `name`, as the sg driver does when it binds.
    bool addGenericNode(const QString &name, const QString &sgName,
                        const QByteArray &dev = QByteArrayLiteral("21:1"));
    // Takes the disk's <root>/block entry away (the disk is gone).
    bool removeDisk(const QString &name);
    // Writes the disk's <root>/block/<name>/diskseq (kernel 5.15 on).
    bool setDiskSeq(const QString &name, quint64 seq);

private:
    QString m_root;
};

#endif // KZ_FAKE_SYSFS_H
