#ifndef KZ_LINUX_STORAGE_H
#define KZ_LINUX_STORAGE_H

#include "kz_storage_handle.h"

#include <QChar>
#include <QString>

#include <functional>

struct sg_io_hdr;

// Real volume handle: a whole disk /dev/sd<x> opened read-only (vendor
// commands need the raw-I/O capability, not write access; a read-only open
// works on a write-protected disk, and its close makes the device manager
// probe nothing), the SCSI pass-through through the SG_IO ioctl,
// identification texts from sysfs. Never opened exclusively (O_EXCL fails
// while the desktop has the volume mounted); lock() takes flock(LOCK_EX).
class kz_linux_storage : public kz_storage_handle
{
public:
    ~kz_linux_storage() override;

    // Opens the block device; null with the error code in `error` on failure.
    static kz_linux_storage *open(const QString &devicePath, int &error);
    // The open itself: O_RDONLY | O_NONBLOCK | O_CLOEXEC; the descriptor, or
    // -1 with the error code in `error`.
    static int openDescriptor(const QString &path, int &error);

    int queryProperty(Descriptor &descriptor) override;
    int passThrough(ScsiRequest &request) override;
    QString path() const override { return m_path; }
    Identity identity() const override { return m_identity; }
    int lock() override;
    void unlock() override;

    // Seams for tests: the directories that stand for /dev and /sys, regular
    // files accepted as disks, a fault hook asked before each open and each
    // SG_IO request (a non-zero errno makes the call fail with it), and a
    // device that answers SG_IO in place of the kernel (it fills the reply
    // fields of the header as the kernel does; 0, or an errno to fail the
    // ioctl with). Set them before any handle is opened; the defaults are the
    // real system's.
    enum class Call { Open, SgIo };
    struct Seams
    {
        QString devRoot = QStringLiteral("/dev");
        QString sysfsRoot = QStringLiteral("/sys");
        bool acceptRegularFiles = false;
        std::function<int(Call call, int fd)> fault;
        std::function<int(int fd, sg_io_hdr &io)> sgIo;
    };
    static void setSeams(const Seams &seams);
    static const Seams &seams();

    // "/dev/sdx" for letter X (either case), empty for any other character.
    static QString devicePathForLetter(QChar letter);
    // 'A'..'Z' for "/dev/sda".."/dev/sdz" (or "sda".."sdz"), else a null QChar.
    static QChar letterForDevice(const QString &deviceOrName);

    // The identity of the disk of letter X from its device node and sysfs,
    // without opening it (kz_attachment::ofDisk); a null identity when the
    // node is missing.
    static Identity identityOf(QChar letter);

    // A sysfs attribute line: up to its first NUL or newline, trailing
    // spaces dropped; empty when the file does not read.
    static QByteArray sysfsAttribute(const QString &file);

    // The canonical sysfs device path of disk `name` ("sdb") under sysfsRoot,
    // empty when it has none; *usb tells whether it lies under a USB device.
    static QString sysfsDevice(const QString &sysfsRoot, const QString &name, bool *usb);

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

    // Sense key, ASC and ASCQ of fixed-format (70h/71h) or descriptor-format
    // (72h/73h) sense data of `length` bytes; false (all 0) for anything else.
    static bool decodeSense(const quint8 *sense, int length, quint8 &key, quint8 &asc,
                            quint8 &ascq);

private:
    kz_linux_storage(int fd, const QString &path, const Identity &identity);
    int m_fd;
    QString m_path;
    Identity m_identity;
    bool m_locked = false;
};

#endif // KZ_LINUX_STORAGE_H
