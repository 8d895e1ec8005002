#ifndef KZ_LINUX_STORAGE_H
#define KZ_LINUX_STORAGE_H

#include "kz_storage_handle.h"

#include <QChar>
#include <QString>

// Real volume handle: a whole disk /dev/sd<x> opened read-write, the SCSI
// pass-through through the SG_IO ioctl, identification texts from sysfs.
class kz_linux_storage : public kz_storage_handle
{
public:
    ~kz_linux_storage() override;

    // Opens the block device; null with the error code in `error` on failure.
    static kz_linux_storage *open(const QString &devicePath, int &error);

    int queryProperty(Descriptor &descriptor) override;
    int passThrough(ScsiRequest &request) override;
    QString path() const override { return m_path; }

    // "/dev/sdx" for letter X (either case), empty for any other character.
    static QString devicePathForLetter(QChar letter);
    // 'A'..'Z' for "/dev/sda".."/dev/sdz" (or "sda".."sdz"), else a null QChar.
    static QChar letterForDevice(const QString &deviceOrName);

    // Fills a descriptor from the sysfs tree under sysfsRoot (normally "/sys")
    // for the disk `name` ("sdb"): device/vendor and device/model, bus USB when
    // the disk's device path lies under a USB device. 0, or ErrorFileNotFound
    // when the disk has no sysfs entry.
    static int readSysfsDescriptor(const QString &sysfsRoot, const QString &name,
                                   Descriptor &descriptor);

    // Builds the descriptor layout from bus type and the two texts.
    static Descriptor makeDescriptor(quint8 busType, const QByteArray &vendor,
                                     const QByteArray &product);

    // Result of one SG_IO request: ioctl errno (0 when the ioctl succeeded),
    // host status and driver status of the reply.
    static int errorFromSgIo(int ioctlErrno, int hostStatus, int driverStatus);

private:
    kz_linux_storage(int fd, const QString &path);
    int m_fd;
    QString m_path;
};

#endif // KZ_LINUX_STORAGE_H
