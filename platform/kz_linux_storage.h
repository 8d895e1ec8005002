#ifndef KZ_LINUX_STORAGE_H
#define KZ_LINUX_STORAGE_H

#include "kz_storage_handle.h"

#include <QChar>
#include <QString>

#include <functional>

struct sg_io_hdr;

// Real volume handle on two nodes of one disk:
// - the whole disk /dev/sd<x>, opened read-only: identity (fstat), the
//   flock(LOCK_EX) that keeps the device manager and other programs off the
//   disk, identification texts from sysfs. A read-only open works on a
//   write-protected disk, and its close makes the device manager probe
//   nothing. Never O_EXCL (fails while the desktop has the volume mounted).
// - the disk's SCSI generic node /dev/sg<n> (sysfs
//   block/sd<x>/device/scsi_generic/sg<n>), opened read-write: the SCSI
//   pass-through (SG_IO). The sg driver filters the commands of a read-only
//   descriptor only; one opened read-write passes vendor commands without
//   any capability. It is opened only for a disk on USB whose identification
//   is a chip's (isChipIdentification), so no other disk is ever opened for
//   writing.
class kz_linux_storage : public kz_storage_handle
{
public:
    ~kz_linux_storage() override;

    // Opens the disk and then its generic node; null with the error code in
    // `error` on failure: what the block device's open gives (5 no read
    // access, 2 no such disk), ErrorNotSupported for a disk that is no chip
    // on USB, ErrorNoGenericNode when the disk has no generic node (the sg
    // driver not loaded), ErrorGenericNodeDenied when the generic node may not
    // be opened read-write, ErrorBusy when another program holds the generic
    // node exclusively (sg's O_EXCL), ErrorDeviceNotConnected when a node is
    // not the device that sysfs names for it (the disk went away meanwhile;
    // the generic node is looked at before it is opened, so a stale node of
    // another device is never opened).
    // Flags: O_RDONLY | O_NONBLOCK | O_CLOEXEC for the disk, O_RDWR |
    // O_NONBLOCK | O_CLOEXEC for the generic node (SG_IO blocks regardless).
    static kz_linux_storage *open(const QString &devicePath, int &error);

    int queryProperty(Descriptor &descriptor) override;
    int passThrough(ScsiRequest &request) override;
    QString path() const override { return m_path; }
    // The generic node the commands go through ("/dev/sg1").
    QString genericNodePath() const { return m_genericNode; }
    Identity identity() const override { return m_identity; }
    int lock() override;
    void unlock() override;

    // flock(LOCK_EX) on `fd`, asked again every 50 ms for up to 3 s while
    // another open file holds it: 0, ErrorBusy when it stays taken, or the
    // errno's code. Also the calling thread's last error. Blocks the caller
    // for the wait; shared with the simulated backend's lock file.
    static int lockExclusive(int fd);

    // Seams for tests: the directories that stand for /dev and /sys, regular
    // files accepted as disks and generic nodes (their device numbers are not
    // compared with sysfs), a fault hook asked before each open of a disk
    // (Open), of a generic node (OpenGeneric) and before each SG_IO request
    // (a non-zero errno makes the call fail with it), and a
    // device that answers SG_IO in place of the kernel (it fills the reply
    // fields of the header as the kernel does; 0, or an errno to fail the
    // ioctl with). Set them before any handle is opened; the defaults are the
    // real system's.
    enum class Call { Open, OpenGeneric, SgIo };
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

    // The generic node of disk `name` ("sdb") as sysfs lists it under its
    // SCSI device: devRoot + "/sg<n>"; empty when it has none.
    static QString genericNodeOf(const QString &name);

    // A chip's identification as the SCSI device reports it (sysfs vendor
    // and model, trailing spaces dropped): the vendor text of a chip type the
    // tool serves and the product text of its boot ROM or its loader.
    static bool isChipIdentification(const QByteArray &vendor, const QByteArray &model);

    // The canonical sysfs device path of disk `name` ("sdb") under sysfsRoot,
    // empty when it has none; *usb tells whether it lies under a USB device.
    static QString sysfsDevice(const QString &sysfsRoot, const QString &name, bool *usb);

    // The USB port of disk `name` ("sdb") under sysfsRoot: the name of the
    // nearest USB device above its sysfs device, "<bus>-<port>[.<port>...]"
    // as the kernel names one ("1-1.3" behind a hub, "2-4" on a root port;
    // its interfaces are "<device>:<config>.<interface>", root hubs
    // "usb<bus>"). Empty when the disk has no sysfs entry or lies on no USB
    // device.
    static QString usbPortOf(const QString &sysfsRoot, const QString &name);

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
    kz_linux_storage(int fd, int genericFd, const QString &path, const QString &genericNode,
                     const Identity &identity);
    int m_fd; // the whole disk: identity and lock
    int m_genericFd; // its generic node: SG_IO
    QString m_path;
    QString m_genericNode;
    Identity m_identity;
    bool m_locked = false;
};

#endif // KZ_LINUX_STORAGE_H
