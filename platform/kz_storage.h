#ifndef KZ_STORAGE_H
#define KZ_STORAGE_H

#include "kz_result.h"
#include "kz_storage_handle.h"

#include <QChar>
#include <QString>
#include <memory>

// Storage I/O on drive letters: opening a volume, mapping a drive letter to its
// device name and the calling thread's last error. The backend is chosen per
// call (kz_platform): the real one maps drive letter X to the whole disk
// /dev/sdx, the simulated one to the socket $KZ_SIM_DIR/usb/X.
//
// Accepted volume paths: "\\?\X:", "\\.\X:", "X:" (any case of X), the device
// name that queryDosDevice returns for a letter, and on the real backend a
// whole-disk path "/dev/sdx".
class kz_storage
{
public:
    // Error codes, as the link layer's callers expect them.
    enum Error : int {
        ErrorSuccess = 0,
        ErrorFileNotFound = kz_result::FileNotFound,
        ErrorAccessDenied = kz_result::AccessDenied,
        ErrorInvalidHandle = kz_result::InvalidHandle,
        ErrorNotEnoughMemory = kz_result::NotEnoughMemory,
        // the disk's SCSI generic node may not be opened read-write (ERROR_WRITE_PROTECT)
        ErrorGenericNodeDenied = kz_result::GenericNodeDenied,
        // the disk has no SCSI generic node (ERROR_BAD_UNIT)
        ErrorNoGenericNode = kz_result::NoGenericNode,
        ErrorNotReady = kz_result::NotReady,
        ErrorGenFailure = kz_result::DeviceFailure, // device not functioning
        ErrorNotSupported = kz_result::NotAChip, // the disk is no chip the tool serves
        ErrorInvalidParameter = kz_result::InvalidParameter,
        ErrorSemTimeout = kz_result::Timeout, // the device did not answer in time
        ErrorBusy = kz_result::Busy,
        ErrorIoDevice = kz_result::IoError,
        ErrorDeviceNotConnected = kz_result::DeviceNotConnected
    };

    // Opens the volume (on the real backend the whole disk read-only, shared
    // with other openers, and for a chip its SCSI generic node read-write;
    // kz_linux_storage::open). On failure returns null and sets the last
    // error (2 no such volume, 5 no read access to the disk, 19 no read-write
    // access to its generic node, 20 no generic node, 50 no chip, ...).
    static std::unique_ptr<kz_storage_handle> createFile(const QString &path);

    // The storage descriptor of drive letter X without a handle of the
    // caller's: the real backend reads sysfs alone and opens no device; the
    // simulated one asks the chip over a connection of its own. 0, or the
    // error (also the last error).
    static int queryDescriptor(QChar letter, kz_storage_handle::Descriptor &descriptor);

    // The identity of drive letter X's volume, taken without opening it; null
    // when there is no volume. Equal to the identity of a handle opened on
    // that same attachment.
    static kz_storage_handle::Identity identityOf(QChar letter);

    // The name of a volume path to show to the user: the whole disk's device
    // path ("/dev/sdx") on the real backend, the volume's socket
    // ("$KZ_SIM_DIR/usb/X") when simulated; a path naming no drive letter
    // unchanged.
    static QString displayName(const QString &path);

    // The node that carries a volume path's commands, for texts shown to the
    // user: on the real backend the disk's SCSI generic node ("/dev/sgN")
    // read from sysfs, empty when it has none; empty on the simulated one.
    static QString genericNodeName(const QString &path);

    // The USB port that drive letter X's volume is attached to, which stays
    // the same across re-attachment where the device name may not: on the
    // real backend the sysfs name of the USB device above the disk ("1-1.3",
    // kz_linux_storage::usbPortOf), empty for a disk on no USB bus or no
    // disk; on the simulated one the letter ("E") while the volume is there.
    // Reads names only; opens nothing.
    static QString usbPort(QChar letter);

    // Closes (deletes) a handle; false with ErrorInvalidHandle for null.
    static bool closeHandle(std::unique_ptr<kz_storage_handle> &handle);

    // Device name of drive letter 'A'..'Z' (lower case accepted): "/dev/sdx" or
    // "$KZ_SIM_DIR/usb/X". Empty with ErrorFileNotFound when the letter has no
    // volume, ErrorInvalidParameter for a character that is no letter.
    static QString queryDosDevice(QChar letter);

    // The calling thread's last error, set by every call of this layer.
    static int lastError();
    static void setLastError(int error);

    // Maps a POSIX errno value to an error code of the kind above.
    static int errorFromErrno(int errnoValue);

    // The drive letter a volume path names ('A'..'Z'), or a null QChar.
    static QChar letterFromPath(const QString &path);
};

#endif // KZ_STORAGE_H
