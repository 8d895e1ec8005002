#include "kz_linux_storage.h"

#include "kz_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

constexpr int DESCRIPTOR_HEADER = 36;
constexpr int VENDOR_LENGTH = 8;
constexpr int PRODUCT_LENGTH = 16;

// A sysfs attribute line: up to its first NUL or newline, trailing spaces dropped.
QByteArray attributeText(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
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
} // namespace

kz_linux_storage::kz_linux_storage(int fd, const QString &path)
    : m_fd(fd)
    , m_path(path)
{
}

kz_linux_storage::~kz_linux_storage()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

kz_linux_storage *kz_linux_storage::open(const QString &devicePath, int &error)
{
    const QByteArray native = QFile::encodeName(devicePath);
    const int fd = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = kz_storage::errorFromErrno(errno);
        return nullptr;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        error = kz_storage::ErrorFileNotFound;
        return nullptr;
    }
    error = 0;
    return new kz_linux_storage(fd, devicePath);
}

QString kz_linux_storage::devicePathForLetter(QChar letter)
{
    const QChar c = letter.toLower();
    if (c < QLatin1Char('a') || c > QLatin1Char('z'))
        return QString();
    return QStringLiteral("/dev/sd") + c;
}

QChar kz_linux_storage::letterForDevice(const QString &deviceOrName)
{
    QString name = deviceOrName;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    if (name.size() != 3 || !name.startsWith(QLatin1String("sd")))
        return QChar();
    const QChar c = name.at(2);
    if (c < QLatin1Char('a') || c > QLatin1Char('z'))
        return QChar();
    return c.toUpper();
}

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

int kz_linux_storage::readSysfsDescriptor(const QString &sysfsRoot, const QString &name,
                                          Descriptor &descriptor)
{
    const QString block = sysfsRoot + QStringLiteral("/block/") + name;
    const QString device = QFileInfo(block + QStringLiteral("/device")).canonicalFilePath();
    if (device.isEmpty())
        return kz_storage::ErrorFileNotFound;

    // USB when an ancestor of the disk's device belongs to the usb bus.
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    bool usb = false;
    for (QString dir = device; !dir.isEmpty() && dir != root && dir != QLatin1String("/");
         dir = QFileInfo(dir).path()) {
        const QFileInfo subsystem(dir + QStringLiteral("/subsystem"));
        if (subsystem.isSymLink()) {
            const QFileInfo target(subsystem.symLinkTarget());
            if (target.fileName() == QLatin1String("usb")
                && QFileInfo(target.path()).fileName() == QLatin1String("bus")) {
                usb = true;
                break;
            }
        }
    }
    descriptor = makeDescriptor(usb ? BusTypeUsb : BusTypeScsi,
                                attributeText(device + QStringLiteral("/vendor")),
                                attributeText(device + QStringLiteral("/model")));
    return 0;
}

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
    int result = letter.isNull()
        ? int(kz_storage::ErrorInvalidParameter)
        : readSysfsDescriptor(QStringLiteral("/sys"), QStringLiteral("sd") + letter.toLower(),
                              descriptor);
    if (result == kz_storage::ErrorFileNotFound)
        result = kz_storage::ErrorDeviceNotConnected; // the disk went away under the handle
    kz_storage::setLastError(result);
    return result;
}

int kz_linux_storage::passThrough(ScsiRequest &request)
{
    request.transferred = 0;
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
    io.dxfer_direction = request.length == 0 ? SG_DXFER_NONE
        : request.direction == DataIn        ? SG_DXFER_FROM_DEV
                                             : SG_DXFER_TO_DEV;
    const quint64 ms = quint64(request.timeoutSeconds) * 1000u;
    io.timeout = ms > UINT_MAX ? UINT_MAX : unsigned(ms);

    const int rc = ::ioctl(m_fd, SG_IO, &io);
    const int ioctlErrno = rc < 0 ? (errno ? errno : EIO) : 0;
    const int result
        = errorFromSgIo(ioctlErrno, rc < 0 ? 0 : io.host_status, rc < 0 ? 0 : io.driver_status);
    if (result == 0 && io.resid >= 0 && quint32(io.resid) <= request.length)
        request.transferred = request.length - quint32(io.resid);
    kz_storage::setLastError(result);
    return result;
}
