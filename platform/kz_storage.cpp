/*
 * Implements kz_storage's static calls by reducing a volume path or drive letter to one letter
 * A..Z and routing it to the simulated backend (a socket under kz_platform::simulatedUsbDir) or
 * the real one (kz_linux_storage), chosen on each call by kz_platform::isSimulated. Paths go
 * through letterFromPath, which createFile, genericNodeName and displayName share; the
 * letter-based calls check their letter with volumeLetter instead. createFile, closeHandle,
 * queryDosDevice and queryDescriptor record their outcome in a thread-local last error, so a
 * caller reads lastError on the same thread right after the call.
 */
#include "kz_storage.h"

#include "kz_linux_storage.h"
#include "kz_platform.h"
#include "kz_sim_storage.h"

#include <QFileInfo>
#include <cerrno>

namespace {
// One slot per thread, so an error set on one thread never overwrites another's; it starts as
// ErrorSuccess.
thread_local int t_lastError = 0;

// "\\?\X:", "\\.\X:" or "X:" (an optional trailing backslash allowed).
QChar letterOfDrivePath(const QString &path)
{
    QString p = path;
    if (p.startsWith(QLatin1String("\\\\?\\")) || p.startsWith(QLatin1String("\\\\.\\")))
        p = p.mid(4);
    if (p.endsWith(QLatin1Char('\\')))
        p.chop(1);
    if (p.size() != 2 || p.at(1) != QLatin1Char(':'))
        return QChar();
    const QChar c = p.at(0).toUpper();
    // toUpper leaves digits and symbols unchanged, so they fall outside A..Z here and give null.
    if (c < QLatin1Char('A') || c > QLatin1Char('Z'))
        return QChar();
    return c;
}

// Drive letter X in upper case; a null QChar for anything but A..Z.
QChar volumeLetter(QChar letter)
{
    const QChar c = letter.toUpper();
    return c < QLatin1Char('A') || c > QLatin1Char('Z') ? QChar() : c;
}

// The simulated volume of drive letter X: $KZ_SIM_DIR/usb/<X>.
QString simulatedVolume(QChar letter)
{
    // Only builds the name; whether the socket exists is tested by callers such as queryDosDevice.
    return kz_platform::simulatedUsbDir() + QLatin1Char('/') + letter;
}
} // namespace

int kz_storage::lastError()
{
    return t_lastError;
}

void kz_storage::setLastError(int error)
{
    t_lastError = error;
}

// Unlisted errno values become ErrorGenFailure; connection errors, ENXIO and ENODEV all read as a
// device that is no longer connected.
int kz_storage::errorFromErrno(int e)
{
    switch (e) {
    case 0:
        return ErrorSuccess;
    case ENOENT:
    case ENOTDIR:
        return ErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorAccessDenied;
    case EBADF:
        return ErrorInvalidHandle;
    case ENOMEM:
        return ErrorNotEnoughMemory;
    case ENOMEDIUM:
    case EAGAIN:
        return ErrorNotReady;
    case EINVAL:
    case ENAMETOOLONG:
    case ENOTTY:
        return ErrorInvalidParameter;
    case ETIMEDOUT:
        return ErrorSemTimeout;
    case EBUSY:
        return ErrorBusy;
    case EIO:
        return ErrorIoDevice;
    case ENXIO:
    case ENODEV:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
        return ErrorDeviceNotConnected;
    default:
        return ErrorGenFailure;
    }
}

QChar kz_storage::letterFromPath(const QString &path)
{
    QChar letter = letterOfDrivePath(path);
    if (!letter.isNull())
        return letter;
    // With a simulated directory set, the path must be exactly that directory, a slash and one
    // upper-case letter ("/s/usb/E" passes, "/s/usb/e" and "/s/usb/EF" do not), and any other path
    // gives null without asking the real backend.
    const QString usbDir = kz_platform::simulatedUsbDir();
    if (!usbDir.isEmpty()) {
        if (path.size() == usbDir.size() + 2 && path.startsWith(usbDir + QLatin1Char('/'))) {
            const QChar c = path.at(path.size() - 1);
            if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                return c;
        }
        return QChar();
    }
    // With no simulated directory, device paths such as /dev/sdx are resolved by the real backend.
    return kz_linux_storage::letterForDevice(path);
}

std::unique_ptr<kz_storage_handle> kz_storage::createFile(const QString &path)
{
    const QChar letter = letterFromPath(path);
    // An unrecognised path fails with ErrorFileNotFound before any backend is opened.
    if (letter.isNull()) {
        setLastError(ErrorFileNotFound);
        return nullptr;
    }
    int error = 0;
    kz_storage_handle *handle = nullptr;
    if (kz_platform::isSimulated())
        handle = kz_sim_storage::open(simulatedVolume(letter), error);
    else
        handle = kz_linux_storage::open(kz_linux_storage::devicePathForLetter(letter), error);
    // Success clears any stale last error; on failure the code that open reported is kept.
    setLastError(handle ? ErrorSuccess : error);
    return std::unique_ptr<kz_storage_handle>(handle);
}

QString kz_storage::genericNodeName(const QString &path)
{
    // The simulated backend has no generic node, so an empty name is its normal answer, not an
    // error.
    if (kz_platform::isSimulated())
        return QString();
    const QChar letter = letterFromPath(path);
    // The disk name is "sd" plus the lower-case letter: 'E' gives "sde".
    return letter.isNull()
        ? QString()
        : kz_linux_storage::genericNodeOf(QStringLiteral("sd") + letter.toLower());
}

bool kz_storage::closeHandle(std::unique_ptr<kz_storage_handle> &handle)
{
    if (!handle) {
        setLastError(ErrorInvalidHandle);
        return false;
    }
    // reset deletes the handle, which closes the volume, and leaves the caller's pointer null.
    handle.reset();
    setLastError(ErrorSuccess);
    return true;
}

QString kz_storage::queryDosDevice(QChar letter)
{
    const QChar c = volumeLetter(letter);
    if (c.isNull()) {
        setLastError(ErrorInvalidParameter);
        return QString();
    }
    QString name;
    bool present = false;
    if (kz_platform::isSimulated()) {
        name = simulatedVolume(c);
        const QFileInfo info(name);
        // A directory at the socket path does not count; only a non-directory entry is a present
        // volume.
        present = info.exists() && !info.isDir();
    } else {
        name = kz_linux_storage::devicePathForLetter(c);
        present = QFileInfo::exists(name);
    }
    if (!present) {
        setLastError(ErrorFileNotFound);
        return QString();
    }
    setLastError(ErrorSuccess);
    return name;
}

int kz_storage::queryDescriptor(QChar letter, kz_storage_handle::Descriptor &descriptor)
{
    const QChar c = volumeLetter(letter);
    if (c.isNull()) {
        setLastError(ErrorInvalidParameter);
        return ErrorInvalidParameter;
    }
    int rc = 0;
    if (kz_platform::isSimulated()) {
        int error = 0;
        // The temporary handle has a connection of its own and is closed at the end of this block,
        // so the caller is left holding nothing.
        std::unique_ptr<kz_storage_handle> handle(kz_sim_storage::open(simulatedVolume(c), error));
        // A failed open makes open's error code the result.
        rc = handle ? handle->queryProperty(descriptor) : error;
    } else {
        rc = kz_linux_storage::readSysfsDescriptor(kz_linux_storage::seams().sysfsRoot,
                                                   QStringLiteral("sd") + c.toLower(), descriptor);
    }
    // rc is both stored and returned, 0 included.
    setLastError(rc);
    return rc;
}

kz_storage_handle::Identity kz_storage::identityOf(QChar letter)
{
    const QChar c = volumeLetter(letter);
    // An invalid letter gives a null identity and leaves the last error untouched.
    if (c.isNull())
        return kz_storage_handle::Identity();
    if (kz_platform::isSimulated())
        return kz_sim_storage::identityOf(simulatedVolume(c));
    return kz_linux_storage::identityOf(c);
}

QString kz_storage::displayName(const QString &path)
{
    const QChar letter = letterFromPath(path);
    if (letter.isNull())
        return path;
    return kz_platform::isSimulated() ? simulatedVolume(letter)
                                      : kz_linux_storage::devicePathForLetter(letter);
}

QString kz_storage::usbPort(QChar letter)
{
    const QChar c = volumeLetter(letter);
    if (c.isNull())
        return QString();
    if (kz_platform::isSimulated()) {
        const QFileInfo info(simulatedVolume(c));
        // The simulated port is the letter itself while the socket entry exists: 'E' gives "E".
        return info.exists() && !info.isDir() ? QString(c) : QString();
    }
    return kz_linux_storage::usbPortOf(kz_linux_storage::seams().sysfsRoot,
                                       QStringLiteral("sd") + c.toLower());
}
