/*
 * Builds a fake sysfs tree under a root directory from real directories, symlinks and small text
 * files. addDisk lays out one disk and all its links, and addUsbDisk derives a USB device path
 * from a host number and passes it to addDisk. addGenericNode and setDiskSeq add files to a disk
 * made earlier, and removeDisk drops only its block link.
 */
#include "kz_fake_sysfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
// Succeeds only when the file opens and every byte is written.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}
} // namespace

kz_fake_sysfs::kz_fake_sysfs(const QString &root)
    : m_root(root)
{
}

bool kz_fake_sysfs::addDisk(const QString &name, const QString &devicePath,
                            const QString &usbAncestor, const QByteArray &vendor,
                            const QByteArray &model)
{
    const QString dev = m_root + "/" + devicePath;
    QDir dir;
    if (!dir.mkpath(dev + "/block/" + name) || !dir.mkpath(m_root + "/bus/usb")
        || !dir.mkpath(m_root + "/bus/scsi") || !dir.mkpath(m_root + "/block"))
        return false;
    // Old links go first because QFile::link fails on an existing name; this lets a disk be added
    // again.
    QFile::remove(m_root + "/block/" + name);
    if (!QFile::link(dev + "/block/" + name, m_root + "/block/" + name))
        return false;
    QFile::remove(dev + "/block/" + name + "/device");
    QFile::remove(dev + "/subsystem");
    if (!QFile::link(dev, dev + "/block/" + name + "/device")
        || !QFile::link(m_root + "/bus/scsi", dev + "/subsystem"))
        return false;
    if (!usbAncestor.isEmpty()) {
        const QString link = m_root + "/" + usbAncestor + "/subsystem";
        // An existing subsystem link is kept, so disks sharing one USB ancestor reuse it.
        if (!QFileInfo(link).isSymLink() && !QFile::link(m_root + "/bus/usb", link))
            return false;
    }
    if (!vendor.isNull() && !writeFile(dev + "/vendor", vendor))
        return false;
    if (!model.isNull() && !writeFile(dev + "/model", model))
        return false;
    return true;
}

bool kz_fake_sysfs::addUsbDisk(const QString &name, int host, const QByteArray &vendor,
                               const QByteArray &model)
{
    // For host 2 the ancestor is ".../usb1/1-2" and the SCSI device is
    // ".../1-2:1.0/host2/target2:0:0/2:0:0:0".
    const QString usb = QStringLiteral("devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(host);
    return addDisk(name, usb + QStringLiteral("/1-%1:1.0/host%1/target%1:0:0/%1:0:0:0").arg(host),
                   usb, vendor, model);
}

bool kz_fake_sysfs::addGenericNode(const QString &name, const QString &sgName,
                                   const QByteArray &dev)
{
    // Resolves the block and device links to the SCSI device directory. The result is empty when
    // the disk is missing, which fails the call before anything is made.
    const QString device = QFileInfo(m_root + "/block/" + name + "/device").canonicalFilePath();
    const QString dir = device + "/scsi_generic/" + sgName;
    return !device.isEmpty() && QDir().mkpath(dir) && writeFile(dir + "/dev", dev + '\n');
}

bool kz_fake_sysfs::removeDisk(const QString &name)
{
    return QFile::remove(m_root + "/block/" + name);
}

bool kz_fake_sysfs::setDiskSeq(const QString &name, quint64 seq)
{
    return writeFile(m_root + "/block/" + name + "/diskseq", QByteArray::number(seq) + '\n');
}
