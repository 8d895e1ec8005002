#ifndef KZ_RESULT_H
#define KZ_RESULT_H

// Result codes of the system, one name per value. 0 is success, negative
// codes are the system's own failures, positive codes are passed through
// from the operating system or Qt (the few that the system itself tests or
// sets are named here). A code keeps its value in every layer: the window
// shows the code a controller stored, and a controller keeps the code of the
// link or format step that failed.
namespace kz_result {

enum Code : int {
    Success = 0,

    // The system's own failures.
    InvalidArgument = -1, // bad input: empty data, a bad drive letter, a range aligned to no
                          // unit, over-long parameters, a file of no known layout
    NotOpen = -2, // the pass-through layer holds no open volume
    ReadBackFailed = -3, // bytes read back are incomplete or fail their CRC
    WriteCheckFailed = -4, // written bytes do not check (short file write, flash CRC after a
                           // UART write)
    FileOpenFailed = -6, // a file to be written could not be opened
    NoMemory = -7, // no buffer or reply object could be had
    NotUsb = -8, // the volume's bus is not USB
    NoInternalName = -9, // the device's identification text is empty
    DeviceNotOpen = -10, // the port or device is not open
    NoDevice = -11, // no device online, or the chip reports no usable storage
    WrongEcho = -12, // a reply does not echo its command (also a failed CRC read-back)
    NoTemporaryDirectory = -13, // the window has no per-run temporary directory to unpack into
    NameTooLong = -14, // a package item name is longer than 512 UTF-8 bytes
    NotKeyed = -15, // the cipher context holds no key, or its cipher failed
    WriteFailed = -16, // a boot header, loader or RAM image did not go out or reads back
                       // different
    CrcQueryFailed = -17, // a CRC query failed where the device's answer is required
    CheckFailed = -18, // a check value, blank check or write verification failed
    NoFileOnServer = -19, // the service's file list holds no files
    LayoutMismatch = -20, // the CRC list has not one entry per sector, or the storage type
                          // allows no direct access
    KeyMismatch = -21, // the chip key read differs from the expected one
    FlashTooSmall = -24, // the device's flash is smaller than the firmware
    AddressOutsideFile = -25, // the chip's upgrade address lies outside the file (UART)
    AddressMismatch = -26, // the chip's upgrade address differs from the file's (UART)
    NoBaudrate = -27, // the baud setting is 0, so no chip can be reached
    NoLoader = -28, // no serial loader image to push (no file chosen, or none for the chip)
    NotSupported = -30, // the package base neither builds nor reads packages
    UnknownChip = -35, // an empty file, or a flash image of no known chip code
    ComplementFailed = -38, // a unit of a CRC list failed its complement test
    FutureVersion = -50, // a format version other than the supported one
    Failed = -51, // refused or unanswered: a device status not 0, no boot answer, an older
                  // version, an unknown service failure
    InvalidCommand = -53, // the active protection mode cannot carry the command block
    KeyWriteFailed = -57, // a written chip key never read back
    Stopped = -59, // a stop request ended the work before its next command
    ShortRead = -60, // a flash or RAM read delivered fewer bytes than asked for
    ServerMismatch = -65, // the service answered "mismatch"
    HeadCrcWrong = -68, // a head or directory CRC of the flash filesystem differs
    DataCrcWrong = -69, // a data CRC of the flash filesystem's file table differs

    // Codes of the operating system that the system tests or sets itself.
    NotReady = 21, // the device is not ready (ERROR_NOT_READY)
    Misaligned = 22, // a cipher length or address is not a multiple of 16 (ERROR_BAD_COMMAND)
    Timeout = 121, // no answer within the time allowed (ERROR_SEM_TIMEOUT)

    // The storage layer's codes (kz_storage::Error), which a USB result carries.
    FileNotFound = 2, // no such volume
    AccessDenied = 5, // the disk does not open for reading, or a command was refused
    InvalidHandle = 6,
    NotEnoughMemory = 8,
    GenericNodeDenied = 19, // the disk's SCSI generic node does not open read-write
    NoGenericNode = 20, // the disk has no SCSI generic node
    DeviceFailure = 31, // the device is not functioning, or refused a command
    NotAChip = 50, // the disk is no chip the tool serves
    InvalidParameter = 87,
    Busy = 170, // another holder keeps the volume's lock
    IoError = 1117,
    DeviceNotConnected = 1167, // the device went away, or its connection broke

    // The window's own refusal.
    OtherChipName = 221, // an older-format file names a chip this tool does not serve
};

// The serial port's error values (QSerialPort::SerialPortError), which a
// UART result carries where its port failed. They share values with the codes
// above (2, 5, 6, 8), so a UART result is named with its channel.
enum SerialCode : int {
    SerialDeviceNotFound = 1,
    SerialPermission = 2,
    SerialOpen = 3,
    SerialParity = 4,
    SerialFraming = 5,
    SerialBreakCondition = 6,
    SerialWrite = 7,
    SerialRead = 8,
    SerialResource = 9,
    SerialUnsupportedOperation = 10,
    SerialUnknown = 11,
    SerialTimeout = 12,
    SerialNotOpen = 13,
};

enum class Channel { Usb, Uart };

// The name of a code above ("NoDevice"); "Unnamed" for any other value.
const char *name(int code);
// The name of a result of that channel: on the UART a serial port's error
// value 1..13 by SerialCode ("SerialPermission"), else as name(code).
const char *name(int code, Channel channel);

} // namespace kz_result

#endif // KZ_RESULT_H
