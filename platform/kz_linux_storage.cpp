/*
 * Opens and drives a chip's USB disk on Linux. open() maps a /dev/sd<x> path to its sysfs block
 * entry and checks the node's device number. It then requires a USB-attached SCSI device whose
 * vendor and model name a chip, and opens that device's scsi_generic node read-write after
 * verifying it is the node just checked. The object keeps the block descriptor, which carries the
 * flock lock, and the generic descriptor, over which passThrough() sends SG_IO and turns the reply
 * into kz_storage error codes. sysfs and /dev roots come from a process-wide Seams record whose
 * hooks can inject errnos, replace SG_IO or accept regular files as nodes.
 */
#include "kz_linux_storage.h"

#include "kz_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <iterator>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
// Host and driver status values of an SG_IO reply that matter here.
constexpr int HOST_NO_CONNECT = 0x01;
constexpr int HOST_BUS_BUSY = 0x02;
constexpr int HOST_TIME_OUT = 0x03;
constexpr int HOST_BAD_TARGET = 0x04;
constexpr int DRIVER_BYTE_MASK = 0x0F;
constexpr int DRIVER_TIMEOUT_STATUS = 0x06;
constexpr int DRIVER_SENSE_STATUS = 0x08;

// A disk locked by another holder (the device manager probing it briefly, or
// another download) is asked again this often, for this long.
constexpr int LOCK_RETRY_MS = 50;
constexpr int LOCK_WAIT_MS = 3000;

constexpr int DESCRIPTOR_HEADER = 36;
constexpr int VENDOR_LENGTH = 8;
constexpr int PRODUCT_LENGTH = 16;

// Cuts at the first NUL, then to length, pads with spaces and appends a NUL. Example: "ab" with
// length 8 gives "ab", six spaces and a NUL, 9 bytes.
QByteArray padded(QByteArray text, int length)
{
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    text = text.left(length);
    text.append(QByteArray(length - text.size(), ' '));
    text.append('\0');
    return text;
}
// Function-local static built on first use; setSeams() replaces the whole record.
kz_linux_storage::Seams &seamsStore()
{
    static kz_linux_storage::Seams s;
    return s;
}

// A nonzero return is the errno the call must fail with; 0 lets the real call run.
int injectedFault(kz_linux_storage::Call call, int fd)
{
    const kz_linux_storage::Seams &s = kz_linux_storage::seams();
    return s.fault ? s.fault(call, fd) : 0;
}

// Example: "/dev/sdb" gives letter 'B' and the name "sdb"; a path that is not a whole sd disk
// gives an empty name.
QString diskName(const QString &devicePath)
{
    const QChar letter = kz_linux_storage::letterForDevice(devicePath);
    return letter.isNull() ? QString() : QStringLiteral("sd") + letter.toLower();
}

// One node opened with `flags` | O_NONBLOCK | O_CLOEXEC, the fault hook asked
// first; the descriptor, or -1 with the errno in `error`.
int openNode(const QString &path, int flags, kz_linux_storage::Call call, int &error)
{
    const int injected = injectedFault(call, -1);
    const int fd = injected
        ? -1
        : ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_CLOEXEC);
    // errno is read right after open(), before anything can overwrite it.
    error = fd < 0 ? (injected ? injected : errno) : 0;
    return fd;
}

// The node of `st` is the device whose sysfs "dev" attribute ("8:16") is in
// devFile. A regular file standing for a node (test seam) has no number.
bool isDeviceOf(const struct stat &st, const QString &devFile)
{
    if (kz_linux_storage::seams().acceptRegularFiles && S_ISREG(st.st_mode))
        return true;
    // "8:16" splits into "8" and "16"; anything but exactly two numeric parts, including a missing
    // file, fails the match.
    const QList<QByteArray> parts = kz_linux_storage::sysfsAttribute(devFile).split(':');
    bool majorOk = false, minorOk = false;
    const uint maj = parts.size() == 2 ? parts[0].toUInt(&majorOk) : 0;
    const uint min = parts.size() == 2 ? parts[1].toUInt(&minorOk) : 0;
    return majorOk && minorOk && major(st.st_rdev) == maj && minor(st.st_rdev) == min;
}

bool isNodeKind(const struct stat &st, bool block)
{
    return (block ? S_ISBLK(st.st_mode) : S_ISCHR(st.st_mode))
        || (kz_linux_storage::seams().acceptRegularFiles && S_ISREG(st.st_mode));
}

// The name of the generic node listed under a SCSI device: the one entry
// "sg<digits>" of its scsi_generic directory, else empty.
QString genericNodeName(const QString &scsiDevice)
{
    // Exactly one entry is required; none or several give an empty name.
    const QStringList entries
        = QDir(scsiDevice + QStringLiteral("/scsi_generic"))
              .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    if (entries.size() != 1)
        return QString();
    const QString &name = entries.first();
    if (name.size() < 3 || !name.startsWith(QLatin1String("sg")))
        return QString();
    // Only "sg" followed by digits passes: "sg2" is accepted, "sgx" is refused.
    for (int i = 2; i < name.size(); ++i) {
        if (name.at(i) < QLatin1Char('0') || name.at(i) > QLatin1Char('9'))
            return QString();
    }
    return name;
}
} // namespace

QByteArray kz_linux_storage::sysfsAttribute(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    // Reads at most 256 bytes and keeps only the first line with trailing blanks trimmed. Example:
    // "ABC  \n" gives "ABC"; an unreadable file gives empty.
    QByteArray text = f.read(256);
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    const int nl = text.indexOf('\n');
    if (nl >= 0)
        text.truncate(nl);
    while (!text.isEmpty() && (text.endsWith(' ') || text.endsWith('\t') || text.endsWith('\r')))
        text.chop(1);
    return text;
}

void kz_linux_storage::setSeams(const Seams &seams)
{
    seamsStore() = seams;
}

const kz_linux_storage::Seams &kz_linux_storage::seams()
{
    return seamsStore();
}

kz_linux_storage::kz_linux_storage(int fd, int genericFd, const QString &path,
                                   const QString &genericNode, const Identity &identity)
    : m_fd(fd)
    , m_genericFd(genericFd)
    , m_path(path)
    , m_genericNode(genericNode)
    , m_identity(identity)
{
}

kz_linux_storage::~kz_linux_storage()
{
    ::close(m_genericFd);
    ::close(m_fd); // also ends the lock
}

bool kz_linux_storage::isChipIdentification(const QByteArray &vendor, const QByteArray &model)
{
    // The chip types of the catalogue, and the products of their boot ROM
    // and their loader; the udev rule of the README matches the same texts.
    static const char *const vendors[] = {"zy66", "ko48", "ko25", "ko78"};
    static const char *const models[] = {"uboot1.00", "loader1.00"};
    // Both texts must equal a listed entry exactly. Example: vendor "zy66" with model "loader1.00"
    // matches.
    const auto listed = [](const QByteArray &text, const auto &list) {
        return std::any_of(std::begin(list), std::end(list),
                           [&text](const char *item) { return text == item; });
    };
    return listed(vendor, vendors) && listed(model, models);
}

QString kz_linux_storage::genericNodeOf(const QString &name)
{
    if (name.isEmpty())
        return QString();
    const QString device = sysfsDevice(seams().sysfsRoot, name, nullptr);
    const QString node = device.isEmpty() ? QString() : genericNodeName(device);
    return node.isEmpty() ? QString() : seams().devRoot + QLatin1Char('/') + node;
}

kz_linux_storage *kz_linux_storage::open(const QString &devicePath, int &error)
{
    const QString name = diskName(devicePath);
    int openErrno = 0;
    const int fd = openNode(devicePath, O_RDONLY, Call::Open, openErrno);
    if (fd < 0) {
        error = kz_storage::errorFromErrno(openErrno);
        return nullptr;
    }
    // Every failure after the block node is opened passes through here, which closes the
    // descriptors opened so far and sets error.
    const auto fail = [&error](int code, int fd1, int fd2 = -1) -> kz_linux_storage * {
        ::close(fd1);
        if (fd2 >= 0)
            ::close(fd2);
        error = code;
        return nullptr;
    };
    struct stat st
    {
    };
    // The opened node must be a block device.
    if (::fstat(fd, &st) != 0 || !isNodeKind(st, true))
        return fail(kz_storage::ErrorFileNotFound, fd);
    const QString &sysfsRoot = seams().sysfsRoot;
    // Its major:minor must equal the sysfs dev attribute of sd<x>, so a node belonging to another
    // disk is refused.
    if (!isDeviceOf(st, sysfsRoot + QStringLiteral("/block/") + name + QStringLiteral("/dev")))
        return fail(kz_storage::ErrorDeviceNotConnected, fd);

    // Only a chip's generic node is opened read-write: a disk on USB whose
    // SCSI device names a chip.
    bool usb = false;
    const QString device = sysfsDevice(sysfsRoot, name, &usb);
    if (device.isEmpty())
        return fail(kz_storage::ErrorDeviceNotConnected, fd);
    if (!usb
        || !isChipIdentification(sysfsAttribute(device + QStringLiteral("/vendor")),
                                 sysfsAttribute(device + QStringLiteral("/model"))))
        return fail(kz_storage::ErrorNotSupported, fd);
    const QString generic = genericNodeName(device);
    if (generic.isEmpty())
        return fail(kz_storage::ErrorNoGenericNode, fd);

    // The node is looked at before it is opened: a stale node of another
    // device is refused without being opened (an open takes a reference on
    // that device), and the descriptor must then be that same node. The
    // disk's open descriptor keeps its SCSI host number, and so the sysfs
    // path read here, from going to another disk meanwhile.
    const QString genericPath = seams().devRoot + QLatin1Char('/') + generic;
    const QString genericDev
        = device + QStringLiteral("/scsi_generic/") + generic + QStringLiteral("/dev");
    // Permission errors and a missing node get their own codes; other errnos go through the
    // general mapping.
    const auto openFailure = [](int e) {
        switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
            return int(kz_storage::ErrorGenericNodeDenied);
        case ENOENT:
            return int(kz_storage::ErrorNoGenericNode);
        default:
            return kz_storage::errorFromErrno(e); // EBUSY (held with O_EXCL): ErrorBusy
        }
    };
    struct stat listedSt
    {
    };
    // stat() follows symlinks, so the identity checked is the node's target.
    if (::stat(QFile::encodeName(genericPath).constData(), &listedSt) != 0)
        return fail(openFailure(errno), fd);
    if (!isNodeKind(listedSt, false) || !isDeviceOf(listedSt, genericDev))
        return fail(kz_storage::ErrorDeviceNotConnected, fd);
    const int genericFd = openNode(genericPath, O_RDWR, Call::OpenGeneric, openErrno);
    if (genericFd < 0)
        return fail(openFailure(openErrno), fd);
    struct stat genericSt
    {
    };
    // Matching st_dev and st_ino with the earlier stat refuses a node that was replaced between
    // the stat and the open.
    if (::fstat(genericFd, &genericSt) != 0 || genericSt.st_dev != listedSt.st_dev
        || genericSt.st_ino != listedSt.st_ino || !isNodeKind(genericSt, false)
        || !isDeviceOf(genericSt, genericDev))
        return fail(kz_storage::ErrorDeviceNotConnected, fd, genericFd);

    error = 0;
    return new kz_linux_storage(fd, genericFd, devicePath, genericPath,
                                kz_attachment::fromNodeStat(st, device));
}

int kz_linux_storage::lock()
{
    const int error = lockExclusive(m_fd);
    m_locked = error == 0;
    return error;
}

// Tries a non-blocking exclusive flock, and on EWOULDBLOCK retries every 50 ms until 3000 ms have
// been waited: 61 tries at most. EINTR retries at once without counting. Any other errno fails
// immediately. The result is also stored as the last error.
int kz_linux_storage::lockExclusive(int fd)
{
    int waited = 0;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            kz_storage::setLastError(0);
            return 0;
        }
        const int e = errno;
        if (e == EINTR)
            continue;
        const int error
            = e == EWOULDBLOCK ? int(kz_storage::ErrorBusy) : kz_storage::errorFromErrno(e);
        if (e != EWOULDBLOCK || waited >= LOCK_WAIT_MS) {
            kz_storage::setLastError(error);
            return error;
        }
        QThread::msleep(LOCK_RETRY_MS);
        waited += LOCK_RETRY_MS;
    }
}

// Only a lock this object took is released.
void kz_linux_storage::unlock()
{
    if (m_locked)
        ::flock(m_fd, LOCK_UN);
    m_locked = false;
}

QString kz_linux_storage::devicePathForLetter(QChar letter)
{
    // Example: 'B' gives devRoot + "/sdb"; a character outside a-z gives empty.
    const QChar c = letter.toLower();
    if (c < QLatin1Char('a') || c > QLatin1Char('z'))
        return QString();
    return seams().devRoot + QStringLiteral("/sd") + c;
}

kz_storage_handle::Identity kz_linux_storage::identityOf(QChar letter)
{
    const QString name = diskName(devicePathForLetter(letter));
    if (name.isEmpty())
        return Identity();
    const QString &root = seams().sysfsRoot;
    const Identity id
        = kz_attachment::ofDisk(root, seams().devRoot, name, sysfsDevice(root, name, nullptr));
    // An identity whose node is 0 is returned as the empty Identity.
    return id.node == 0 ? Identity() : id; // no device node: no disk
}

// Accepts a path under devRoot, a "/dev/" path or a bare name. Only three-character names sd<a-z>
// are accepted, so "sda1" and "sdaa" give a null QChar.
QChar kz_linux_storage::letterForDevice(const QString &deviceOrName)
{
    QString name = deviceOrName;
    const QString devRoot = seams().devRoot + QLatin1Char('/');
    if (name.startsWith(devRoot))
        name = name.mid(devRoot.size());
    else if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    if (name.size() != 3 || !name.startsWith(QLatin1String("sd")))
        return QChar();
    const QChar c = name.at(2);
    if (c < QLatin1Char('a') || c > QLatin1Char('z'))
        return QChar();
    return c.toUpper();
}

// Layout: a 36-byte zero header with the bus type in byte 0, then the vendor padded to 8 plus NUL
// at offset 36, then the product padded to 16 plus NUL at offset 45, 62 bytes in all.
kz_storage_handle::Descriptor kz_linux_storage::makeDescriptor(quint8 busType,
                                                               const QByteArray &vendor,
                                                               const QByteArray &product)
{
    Descriptor d;
    d.busType = busType;
    d.vendorIdOffset = DESCRIPTOR_HEADER;
    d.productIdOffset = DESCRIPTOR_HEADER + VENDOR_LENGTH + 1;
    d.data = QByteArray(DESCRIPTOR_HEADER, '\0');
    d.data[0] = char(busType);
    d.data.append(padded(vendor, VENDOR_LENGTH));
    d.data.append(padded(product, PRODUCT_LENGTH));
    return d;
}

QString kz_linux_storage::sysfsDevice(const QString &sysfsRoot, const QString &name, bool *usb)
{
    if (usb)
        *usb = false;
    if (name.isEmpty())
        return QString();
    const QString block = sysfsRoot + QStringLiteral("/block/") + name;
    // canonicalFilePath resolves the device symlink and is empty when it does not exist.
    const QString device = QFileInfo(block + QStringLiteral("/device")).canonicalFilePath();
    if (device.isEmpty() || !usb)
        return device;

    // USB when an ancestor of the disk's device belongs to the usb bus.
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    // Walks up through the parents until the sysfs root or "/", and stops at the first "subsystem"
    // symlink that points to a directory named usb inside one named bus.
    for (QString dir = device; !dir.isEmpty() && dir != root && dir != QLatin1String("/");
         dir = QFileInfo(dir).path()) {
        const QFileInfo subsystem(dir + QStringLiteral("/subsystem"));
        if (subsystem.isSymLink()) {
            const QFileInfo target(subsystem.symLinkTarget());
            if (target.fileName() == QLatin1String("usb")
                && QFileInfo(target.path()).fileName() == QLatin1String("bus")) {
                *usb = true;
                break;
            }
        }
    }
    return device;
}

QString kz_linux_storage::usbPortOf(const QString &sysfsRoot, const QString &name)
{
    const QString device = sysfsDevice(sysfsRoot, name, nullptr);
    if (device.isEmpty())
        return QString();
    // Example: for ".../1-2/1-2:1.0/host3/...", "1-2:1.0" fails the pattern because of the colon,
    // so "1-2" is returned if its subsystem is the usb bus.
    static const QRegularExpression usbDevice(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*$"));
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    for (QString dir = device; !dir.isEmpty() && dir != root && dir != QLatin1String("/");
         dir = QFileInfo(dir).path()) {
        const QString base = QFileInfo(dir).fileName();
        if (!usbDevice.match(base).hasMatch())
            continue;
        const QFileInfo subsystem(dir + QStringLiteral("/subsystem"));
        const QFileInfo target(subsystem.symLinkTarget());
        if (subsystem.isSymLink() && target.fileName() == QLatin1String("usb")
            && QFileInfo(target.path()).fileName() == QLatin1String("bus"))
            return base;
    }
    return QString();
}

int kz_linux_storage::readSysfsDescriptor(const QString &sysfsRoot, const QString &name,
                                          Descriptor &descriptor)
{
    bool usb = false;
    const QString device = sysfsDevice(sysfsRoot, name, &usb);
    if (device.isEmpty())
        return kz_storage::ErrorFileNotFound;
    // A device under USB is reported as USB, any other as SCSI.
    descriptor = makeDescriptor(usb ? BusTypeUsb : BusTypeScsi,
                                sysfsAttribute(device + QStringLiteral("/vendor")),
                                sysfsAttribute(device + QStringLiteral("/model")));
    return 0;
}

// The ioctl errno wins, then the host status. The driver status is masked to its low four bits,
// and a sense-only status counts as success, leaving sense to decodeSense(). Example: driverStatus
// 0x28 masks to 0x08 and gives 0.
int kz_linux_storage::errorFromSgIo(int ioctlErrno, int hostStatus, int driverStatus)
{
    if (ioctlErrno != 0)
        return kz_storage::errorFromErrno(ioctlErrno);
    switch (hostStatus) {
    case 0:
        break;
    case HOST_TIME_OUT:
        return kz_storage::ErrorSemTimeout;
    case HOST_NO_CONNECT:
    case HOST_BAD_TARGET:
        return kz_storage::ErrorDeviceNotConnected;
    case HOST_BUS_BUSY:
        return kz_storage::ErrorBusy;
    default:
        return kz_storage::ErrorGenFailure;
    }
    const int driver = driverStatus & DRIVER_BYTE_MASK;
    if (driver == DRIVER_TIMEOUT_STATUS)
        return kz_storage::ErrorSemTimeout;
    if (driver != 0 && driver != DRIVER_SENSE_STATUS)
        return kz_storage::ErrorGenFailure;
    return 0;
}

int kz_linux_storage::queryProperty(Descriptor &descriptor)
{
    const QChar letter = letterForDevice(m_path);
    // The descriptor is read again from sysfs on each call, by the letter of the path this handle
    // was opened with.
    int result = letter.isNull()
        ? int(kz_storage::ErrorInvalidParameter)
        : readSysfsDescriptor(seams().sysfsRoot, QStringLiteral("sd") + letter.toLower(),
                              descriptor);
    if (result == kz_storage::ErrorFileNotFound)
        result = kz_storage::ErrorDeviceNotConnected; // the disk went away under the handle
    kz_storage::setLastError(result);
    return result;
}

int kz_linux_storage::passThrough(ScsiRequest &request)
{
    // Outputs are reset first, so a rejected or failed request leaves them zero.
    request.transferred = 0;
    request.scsiStatus = request.senseKey = request.asc = request.ascq = 0;
    request.hostStatus = request.driverStatus = 0;
    request.resid = 0;
    // A zero or oversized CDB, or a data length without a buffer, is refused before any I/O.
    if (request.cdbLength == 0 || request.cdbLength > sizeof(request.cdb)
        || (request.length > 0 && !request.buffer)) {
        kz_storage::setLastError(kz_storage::ErrorInvalidParameter);
        return kz_storage::ErrorInvalidParameter;
    }
    unsigned char sense[32] = {};
    sg_io_hdr_t io {};
    io.interface_id = 'S';
    io.cmd_len = request.cdbLength;
    io.cmdp = request.cdb;
    io.mx_sb_len = sizeof(sense);
    io.sbp = sense;
    io.dxfer_len = request.length;
    io.dxferp = request.length ? request.buffer : nullptr;
    // A zero length means no data phase, whatever direction was asked.
    io.dxfer_direction = request.length == 0 ? SG_DXFER_NONE
        : request.direction == DataIn        ? SG_DXFER_FROM_DEV
                                             : SG_DXFER_TO_DEV;
    // Seconds to milliseconds in 64 bits, capped at UINT_MAX. Example: 5 s gives 5000.
    const quint64 ms = quint64(request.timeoutSeconds) * 1000u;
    io.timeout = ms > UINT_MAX ? UINT_MAX : unsigned(ms);

    const int injected = injectedFault(Call::SgIo, m_genericFd);
    int rc = -1;
    int answered = 0;
    if (!injected) {
        if (seams().sgIo) {
            // A nonzero return from the seam is an errno for a failed call; 0 means io was filled
            // as by the ioctl.
            answered = seams().sgIo(m_genericFd, io);
            rc = answered ? -1 : 0;
        } else {
            rc = ::ioctl(m_genericFd, SG_IO, &io);
        }
    }
    // Precedence: injected fault, then the seam's answer, then the ioctl's errno, with EIO when
    // errno was 0.
    const int ioctlErrno = injected ? injected
        : answered                  ? answered
        : rc < 0                    ? (errno ? errno : EIO)
                                    : 0;
    const int result
        = errorFromSgIo(ioctlErrno, rc < 0 ? 0 : io.host_status, rc < 0 ? 0 : io.driver_status);
    // Reply fields are read only after a successful call.
    if (rc == 0) {
        request.scsiStatus = io.status;
        request.hostStatus = io.host_status;
        request.driverStatus = io.driver_status;
        // The written sense length is capped at the 32-byte buffer.
        decodeSense(sense, qMin<int>(io.sb_len_wr, sizeof(sense)), request.senseKey, request.asc,
                    request.ascq);
        // resid is kept only within 0..length; transferred is then length minus resid, set only on
        // success.
        if (io.resid >= 0 && quint32(io.resid) <= request.length)
            request.resid = quint32(io.resid);
    }
    if (result == 0)
        request.transferred = request.length - request.resid;
    kz_storage::setLastError(result);
    return result;
}

// Bit 7 of the response code is masked off. Fixed format (0x70/0x71) gives the key from byte 2 and
// ASC/ASCQ from bytes 12 and 13. Descriptor format (0x72/0x73) uses bytes 1, 2 and 3. Bytes beyond
// length read as 0, and any other code returns false with all three outputs zero.
bool kz_linux_storage::decodeSense(const quint8 *sense, int length, quint8 &key, quint8 &asc,
                                   quint8 &ascq)
{
    key = asc = ascq = 0;
    if (!sense || length < 1)
        return false;
    const quint8 code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && length >= 3) {
        key = sense[2] & 0x0F;
        asc = length > 12 ? sense[12] : 0;
        ascq = length > 13 ? sense[13] : 0;
        return true;
    }
    if ((code == 0x72 || code == 0x73) && length >= 2) {
        key = sense[1] & 0x0F;
        asc = length > 2 ? sense[2] : 0;
        ascq = length > 3 ? sense[3] : 0;
        return true;
    }
    return false;
}
