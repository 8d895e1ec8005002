// USB link, command layer: the command procedure, the command blocks and the
// vendor commands. Builds on the SCSI pass-through layer (kz_usb_scsi_windows).
#include "kz_usb_scsi_common.h"

#include "kz_aes_cipher.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_flash_geometry.h"
#include "kz_flash_range.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_usb_scsi_common_p.h"
#include "kz_util.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

using kz_usb_scsi_link::kMaxPart;
using kz_usb_scsi_link::kUnknownChunk;

namespace {
// Length of every command block and of the reply that transferOnce asks for; the pass-through
// layer gets it with each call.
constexpr uint kBlockLength = 16;

// Command block fields.
void putAddress(uchar *block, uint address)
{
    // Address field: block bytes 2 to 5, big-endian, so address 0x00012345 goes out as 00 01 23
    // 45.
    qToBigEndian<quint32>(address, block + 2);
}

// Length field: block bytes 6 and 7, big-endian. Only the low 16 bits are kept, so 0x10000 (65536)
// is sent as 0, which the chip takes as 65536, and 0x10010 is sent as 0x0010.
void putLength(uchar *block, uint length)
{
    qToBigEndian<quint16>(quint16(length & 0xFFFF), block + 6);
}
} // namespace

// m_unitBuffer stays null until getOnlineDevice picks the 64 KiB or the 128 KiB buffer, and
// readFlash refuses to run before that.
kz_usb_scsi_common::kz_usb_scsi_common(QObject *parent)
    : kz_usb_scsi(parent)
    , m_scratch(4608)
    , m_unitBuffer64(65536)
    , m_unitBuffer128(131072)
{
}

kz_usb_scsi_common::~kz_usb_scsi_common() = default;

// Slot form of sendOutputMessage that ends the text with a newline.
void kz_usb_scsi_common::sendOutputLineMessage(QString qsMessage)
{
    emit sendOutputMessage(qsMessage + QStringLiteral("\n"));
}

// --- the command procedure ------------------------------------------------------

int kz_usb_scsi_common::transferOnce(const Command &c)
{
    // Only data-in and data-out transfers carry a caller buffer and a data address. Reply-type
    // commands fall through to the ioctl below.
    switch (c.phase) {
    case Phase::DataIn:
        return read(m_cdb, kBlockLength, reinterpret_cast<uchar *>(c.in), c.length, c.dataAddress);
    case Phase::DataOut:
        return write(m_cdb, kBlockLength, reinterpret_cast<const uchar *>(c.out), c.length,
                     c.dataAddress);
    // The reply goes into m_reply, which holds all 16 bytes, with data address 0. runCommand
    // pre-filled it, so bytes the device did not send keep replyFill.
    case Phase::Reply:
        break;
    }
    // Reached only for Phase::Reply, because the data phases return from the switch.
    return ioctl(m_cdb, kBlockLength, m_reply, sizeof(m_reply), 0);
}

// Order: build block, loop attempts (stop check, transfer, optional second send, one UNIT
// ATTENTION resend, short-read check), then failure text, then echo check. Returns 0, the last
// transfer code, or WrongEcho.
int kz_usb_scsi_common::runCommand(const Command &c)
{
    // The block is built once: a retry sends it as the pass-through layer
    // left it (its random last byte included).
    memset(m_cdb, 0, sizeof(m_cdb));
    // Pre-filling makes a short reply detectable: with the default 0xFF fill, missing bytes read
    // as 0xFF. chipReset fills with 0, so a missing status byte reads as 0.
    memset(m_reply, c.replyFill, sizeof(m_reply));
    m_cdb[0] = c.opcode;
    m_cdb[1] = c.sub;
    if (c.parameters)
        c.parameters(m_cdb);

    // UseRetryCount takes m_u32RetryCount as it is at this call. readChunk lowers it to 1 for its
    // reads.
    const uint attempts = c.attempts == UseRetryCount ? m_u32RetryCount : c.attempts;
    int rc = 0;
    bool unitAttentionRetried = false;
    // Each attempt resends the same m_cdb, which was built only once above the loop.
    for (uint i = 0; i < attempts; ++i) {
        if (m_pStop && m_pStop->load())
            return setError(kz_result::Stopped,
                            tr("ERROR: Stopped on request before a command to device(%1)")
                                .arg(getOpenDeviceName()));
        // setErrorCode stores every attempt's code in the holder, so a success after failures
        // leaves 0 stored.
        rc = setErrorCode(transferOnce(c));
        // sendTwice sends only after a successful first transfer, and the second result replaces
        // the first.
        if (rc == 0 && c.sendTwice)
            rc = setErrorCode(transferOnce(c));
        // The UNIT ATTENTION resend uses up one of the attempts, since continue still advances i.
        // It happens at most once per command and only when an attempt remains. With attempts == 1
        // the status is ignored and the transfer counts as succeeded.
        if (rc == 0 && !unitAttentionRetried && i + 1 < attempts
            && lastRequest().scsiStatus == kz_storage_handle::StatusCheckCondition
            && lastRequest().senseKey == kz_storage_handle::SenseUnitAttention) {
            // Set before continue, so a second UNIT ATTENTION is treated as a normal successful
            // transfer.
            unitAttentionRetried = true;
            continue;
        }
        // Data that did not arrive (resid) is missing data, whatever the
        // status: the buffer still holds what was there before.
        if (rc == 0 && c.phase == Phase::DataIn && lastRequest().transferred < c.length)
            rc = setErrorCode(kz_result::ShortRead);
        // Stop at the first success. With stopOnTimeout, also stop at the first time-out; any
        // other failure tries again.
        if (rc == 0 || (rc == kz_result::Timeout && c.stopOnTimeout))
            break;
    }
    // The time-out code was already stored by setErrorCode, so this return adds no text.
    if (rc == kz_result::Timeout && c.stopOnTimeout)
        return rc;
    if (rc != 0) {
        // A command without a transfer text keeps only the code stored by setErrorCode.
        if (!c.transferText)
            return rc;
        // Example with DeviceAndCode: "…device(%1), error code=%2" becomes the device name and
        // then rc, for instance -5.
        const QString text = commandText(c, c.transferText);
        switch (c.transferArgs) {
        case TransferArgs::DeviceAndCode:
            return setError(rc, text.arg(getOpenDeviceName()).arg(rc));
        case TransferArgs::Code:
            return setError(rc, text.arg(rc));
        case TransferArgs::None:
            // None uses the text as it is, with no arguments.
            break;
        }
        return setError(rc, text);
    }
    // Data-phase commands and commands with checkEcho off succeed here after the transfer
    // succeeded. Reply commands must echo opcode and sub-command in reply bytes 0 and 1.
    if (c.phase != Phase::Reply || !c.checkEcho || echoMatches())
        return 0;
    // With no echo text, only the WrongEcho code is stored and the message is left as it was.
    if (!c.echoText)
        return setErrorCode(kz_result::WrongEcho);
    const QString text = commandText(c, c.echoText);
    switch (c.echoArgs) {
    // Field width 10 pads each reply byte to ten columns, so 7 becomes nine spaces then "7".
    case EchoArgs::ReplyDecimal10:
        return setError(kz_result::WrongEcho, text.arg(m_reply[0], 10).arg(m_reply[1], 10));
    case EchoArgs::ReplyHex:
        // Hexadecimal with no padding, so 0xFB shows as "fb".
        return setError(kz_result::WrongEcho, text.arg(m_reply[0], 0, 16).arg(m_reply[1], 0, 16));
    case EchoArgs::ReplyAndSent:
        break;
    }
    // ReplyAndSent fills the four-argument "[%1!=%2,%3!=%4]" form through echoText.
    return setError(kz_result::WrongEcho, echoText(text));
}

// A command can name another class's meta-object so its texts are looked up in that translation
// context.
QString kz_usb_scsi_common::commandText(const Command &c, const char *text) const
{
    return (c.texts ? c.texts : &staticMetaObject)->tr(text, nullptr);
}

// Only bytes 0 and 1 are compared. Status and data bytes are left to the caller.
bool kz_usb_scsi_common::echoMatches() const
{
    return m_reply[0] == m_cdb[0] && m_reply[1] == m_cdb[1];
}

// Argument order is reply 0, sent 0, reply 1, sent 1. For example "[fd!=fc,…]" reads as reply
// against sent, in decimal.
QString kz_usb_scsi_common::echoText(const QString &format) const
{
    return format.arg(m_reply[0]).arg(m_cdb[0]).arg(m_reply[1]).arg(m_cdb[1]);
}

// A CRC chunk size of 0 falls back to 512. Any other size, including the unknown marker, is capped
// at kMaxPart, so it fits in the 16-bit length field.
uint kz_usb_scsi_common::partLimit() const
{
    // Zero is tested first. Otherwise a zero chunk would give a zero part size, and loops stepping
    // by it would never advance.
    if (m_u32CrcChunkSize == 0)
        return 512;
    return std::min(m_u32CrcChunkSize, kMaxPart);
}

// blockAddress and blockLength are what the chip sees; length is the byte count actually
// transferred. The two differ for unit-addressed reads, where the fields hold unit indices.
kz_usb_scsi_common::Command kz_usb_scsi_common::dataIn(SubCommand sub, uint blockAddress,
                                                       uint blockLength, char *buffer, uint length,
                                                       uint dataAddress) const
{
    Command c;
    c.opcode = m_u8ReadOpcode;
    c.sub = sub;
    // The lambda captures by value, so the command can be built, copied and run later.
    c.parameters = [blockAddress, blockLength](uchar *block) {
        putAddress(block, blockAddress);
        putLength(block, blockLength);
    };
    c.phase = Phase::DataIn;
    c.in = buffer;
    c.length = length;
    c.dataAddress = dataAddress;
    return c;
}

// The CRC-16 covers exactly `length` bytes of data. A wrong length gives the chip a CRC of a
// different range.
kz_usb_scsi_common::Command kz_usb_scsi_common::dataOut(SubCommand sub, uint blockAddress,
                                                        uint blockLength, const char *data,
                                                        uint length, uint dataAddress,
                                                        bool crcHighFirst, uchar eraseFlag) const
{
    // The CRC is computed once, when the command is built, so a retry resends the same CRC.
    const ushort crc = kz_util::crc16(data, int(length));
    Command c;
    c.opcode = m_u8WriteOpcode;
    c.sub = sub;
    // Block byte 8 stays zero. Bytes 9 and 10 hold the CRC in the order the caller chose, and byte
    // 11 holds the erase flag.
    c.parameters = [blockAddress, blockLength, crc, crcHighFirst, eraseFlag](uchar *block) {
        putAddress(block, blockAddress);
        putLength(block, blockLength);
        if (crcHighFirst)
            qToBigEndian<quint16>(crc, block + 9);
        else
            qToLittleEndian<quint16>(crc, block + 9);
        block[11] = eraseFlag;
    };
    c.phase = Phase::DataOut;
    c.out = data;
    c.length = length;
    c.dataAddress = dataAddress;
    return c;
}

// --- open, reset, start -------------------------------------------------------

int kz_usb_scsi_common::open(char letter)
{
    // The static name serves the trace macros on entry and on every return path.
    static const char fn[] = "kz_usb_scsi_common::open";
    KZ_TRACE_ENTER(fn);
    // Only ASCII letters are accepted, in either case. Digits and punctuation are rejected before
    // any device access.
    if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::InvalidArgument,
                                     tr("ERROR: Invalid driver letter - %1").arg(QChar(letter))));
    // For 'e' this opens the path "\\?\e:".
    KZ_TRACE_RETURN_INT(fn, open(QStringLiteral("\\\\?\\%1:").arg(QChar(letter))));
}

int kz_usb_scsi_common::open(const QString &path)
{
    static const char fn[] = "kz_usb_scsi_common::open";
    KZ_TRACE_ENTER(fn);
    // The pass-through layer's code is stored first, so even the failure text below keeps that
    // code.
    const int rc = setErrorCode(kz_usb_scsi_windows::open(path));
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn,
                            setError(rc,
                                     tr("ERROR: Failed to open device(%1), error code=%2")
                                         .arg(getOpenDeviceName())
                                         .arg(rc)));
    // After every successful open the cipher holds no key, so a key can only come from a later key
    // exchange on this device.
    m_cipher->clearKey();
    KZ_TRACE_RETURN_INT(fn, 0);
}

int kz_usb_scsi_common::chipReset(uint argument)
{
    static const char fn[] = "kz_usb_scsi_common::chipReset";
    KZ_TRACE_ENTER(fn);
    // Reset goes out under the control opcode configured in m_u8ControlOpcode.
    Command c;
    c.opcode = m_u8ControlOpcode;
    c.sub = SubChipReset;
    // Zero fill: if the reply is short, the status in byte 2 reads as 0.
    c.replyFill = 0x00;
    // The argument goes into the address field, bytes 2 to 5.
    c.parameters = [argument](uchar *block) { putAddress(block, argument); };
    // A chip that does not answer gets no second reset: the caller's handle,
    // its lock and the thread are free again within one time-out.
    c.stopOnTimeout = true;
    c.transferText
        = QT_TR_NOOP("ERROR: Failed to send reset command to de device(%1), error code=%2");
    c.echoText
        = QT_TR_NOOP("ERROR: Failed to send reset command to device, wrong device ack data[%1,%2]");
    // ReplyDecimal10 shows only the reply's two bytes, not the bytes sent.
    c.echoArgs = EchoArgs::ReplyDecimal10;
    const int rc = runCommand(c);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    // A device status is stored as the holder's code and returned. Status 0 is success; any other
    // value 1 to 255 reaches the caller as a positive code.
    KZ_TRACE_RETURN_INT(fn, setErrorCode(m_reply[2]));
}

// Starts code at `address`. The 16-bit argument travels in the length field, bytes 6 and 7.
int kz_usb_scsi_common::cpuRunAddr(uint address, ushort argument)
{
    static const char fn[] = "kz_usb_scsi_common::cpuRunAddr";
    KZ_TRACE_ENTER(fn);
    Command c;
    c.opcode = m_u8WriteOpcode;
    c.sub = SubRunAddress;
    c.replyFill = 0x00;
    c.parameters = [address, argument](uchar *block) {
        putAddress(block, address);
        // putLength keeps the low 16 bits, so any ushort argument arrives unchanged.
        putLength(block, argument);
    };
    c.transferText = QT_TR_NOOP("ERROR: Failed to start device(%1), error code=%2");
    c.echoText = QT_TR_NOOP("ERROR: Failed to start device, wrong device ack data, [%1,%2]");
    c.echoArgs = EchoArgs::ReplyHex;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}

// --- erase --------------------------------------------------------------------

int kz_usb_scsi_common::eraseUnit(SubCommand sub, uint unitSize, uint address, bool bVerify,
                                  const char *echoFormat, const char *crcText)
{
    // Erases one unit, then optionally checks it is blank, repeating up to m_u32RetryCount times.
    // A wrong echo ends at once, while a failed transfer or a non-blank unit starts another
    // attempt. It returns the last code.
    int rc = 0;
    for (uint attempt = 0; attempt < m_u32RetryCount; ++attempt) {
        Command c;
        c.opcode = m_u8WriteOpcode;
        c.sub = sub;
        c.parameters = [address](uchar *block) { putAddress(block, address); };
        // With one attempt per command, each transfer failure here makes the outer loop erase
        // again.
        c.attempts = 1; // a failed transfer makes the next erase attempt
        c.echoText = echoFormat;
        rc = runCommand(c);
        // A wrong echo means the device is not answering this command set, so more attempts would
        // not help.
        if (rc == kz_result::WrongEcho)
            return rc;
        if (rc != 0)
            continue;
        // Verification runs when either the member flag or the caller asks for it.
        if (!m_u32VerifyErase && !bVerify)
            return 0;
        // Example: a 65536-byte block with a 4096-byte part limit needs 16 CRC queries. A 256-byte
        // page takes one query of 256 bytes.
        const uint chunk = std::min(unitSize, partLimit());
        bool blank = true;
        for (uint offset = 0; offset < unitSize; offset += chunk) {
            const uint length = std::min(chunk, unitSize - offset);
            ushort crc = 0;
            // A CRC query that fails ends the erase at once, without another attempt.
            if (getFlashCrc16(address + offset, length, &crc, false) != 0)
                return setErrorCode(kz_result::CrcQueryFailed);
            // The blank CRC depends on the length, so a short last piece is checked against its
            // own length.
            if (crc != kz_crypto::blank_crc16(length)) {
                // CheckFailed stays as rc. If it is the last attempt, that is what the caller
                // gets.
                rc = setError(kz_result::CheckFailed, tr(crcText));
                blank = false;
                break;
            }
        }
        // setErrorCode(0) clears the CheckFailed that an earlier attempt may have left.
        if (blank)
            return setErrorCode(0);
    }
    return rc;
}

// Unit size is m_u32BlockSize; it is 65536 until getOnlineDevice sets it from the device.
int kz_usb_scsi_common::eraseBlock(uint address, bool bVerify)
{
    static const char fn[] = "kz_usb_scsi_common::eraseBlock";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(
        fn,
        eraseUnit(SubEraseBlock, m_u32BlockSize, address, bVerify,
                  QT_TR_NOOP("ERROR: faile to erase block, wrong device ack data[%1!=%2,%3!=%4]"),
                  QT_TR_NOOP("ERROR: Wrong CRC after block erasing")));
}

// Unit size is m_u32SectorSize (4096).
int kz_usb_scsi_common::eraseSector(uint address, bool bVerify)
{
    static const char fn[] = "kz_usb_scsi_common::eraseSector";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(
        fn,
        eraseUnit(SubEraseSector, m_u32SectorSize, address, bVerify,
                  QT_TR_NOOP("ERROR: Failed to erase sector, wrong device ack data[%1!=%2,%3!=%4]"),
                  QT_TR_NOOP("ERROR: Wrong CRC after sector erasing")));
}

// Unit size is m_u32PageSize (256).
int kz_usb_scsi_common::erasePage(uint address, bool bVerify)
{
    static const char fn[] = "kz_usb_scsi_common::erasePage";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(
        fn,
        eraseUnit(SubErasePage, m_u32PageSize, address, bVerify,
                  QT_TR_NOOP("ERROR: Failed to erase page, wrong device ack data[%1!=%2,%3!=%4]"),
                  QT_TR_NOOP("ERROR: Wrong CRC after page erasing")));
}

// Erases [address, address+length) in units of one kind, chosen by kz_flash_range::eraseUnit from
// the range and the three sizes. The first failing unit ends the whole erase.
int kz_usb_scsi_common::eraseFlash(uint address, uint length, bool bVerify, bool bMessages)
{
    static const char fn[] = "kz_usb_scsi_common::eraseFlash";
    KZ_TRACE_ENTER(fn);
    using kz_flash_range::EraseKind;
    // EraseKind::None, meaning no unit fits the range, returns InvalidArgument with no text.
    const kz_flash_range::EraseUnit unit = kz_flash_range::eraseUnit(
        address, length, m_u32BlockSize, m_u32SectorSize, m_u32PageSize);
    if (unit.kind == EraseKind::None)
        KZ_TRACE_RETURN_INT(fn, kz_result::InvalidArgument);
    // The header is picked by the kind's value. None never gets here, because it returned above.
    static const char *const headers[] = {"Erase Block: ", "Erase Sector: ", "Erase Page: "};
    if (bMessages)
        emit sendOutputMessage(QString::fromLatin1(headers[int(unit.kind)]));
    // The end is computed in 64 bits so the loop cannot wrap. Address 0xFFFF0000 with length
    // 0x20000 ends at 0x1_0001_0000 instead of wrapping to 0x10000.
    const quint64 end = quint64(address) + length;
    for (quint64 a = address; a < end; a += unit.size) {
        // The number printed is the unit's index, e.g. address 0x30000 with a 0x10000 index unit
        // prints 3.
        if (bMessages)
            emit sendOutputMessage(QString::number(a / unit.indexUnit));
        int rc = 0;
        if (unit.kind == EraseKind::Block)
            rc = eraseBlock(uint(a), bVerify);
        else if (unit.kind == EraseKind::Sector)
            rc = eraseSector(uint(a), bVerify);
        else
            rc = erasePage(uint(a), bVerify);
        // The dot is emitted after every unit, whatever bMessages says and whether the unit failed
        // or not.
        emit sendOutputMessage(QStringLiteral("."));
        if (rc != 0)
            KZ_TRACE_RETURN_INT(fn, rc);
    }
    KZ_TRACE_RETURN_INT(fn, 0);
}

// --- CRC and geometry ---------------------------------------------------------

bool kz_usb_scsi_common::queryDeviceCrc16(uint start, uint count, ushort *crc)
{
    // The default control opcode and echo check apply. start and count are whatever unit the
    // caller uses: bytes, or unit indices in getDataCrc16Direct.
    Command c;
    c.sub = SubFlashCrc;
    c.parameters = [start, count](uchar *block) {
        putAddress(block, start);
        putLength(block, count);
    };
    c.transferText = QT_TR_NOOP("ERROR: Failed to send command to device(%1), error code=%2");
    c.echoText = QT_TR_NOOP("ERROR: Device ack data wrong[%1!=%2,%3!=%4]");
    // m_u8DeviceCrc records whether the last query succeeded. readFlashData only compares a read
    // against a device CRC while it is set.
    if (runCommand(c) == 0) {
        m_u8DeviceCrc = 1;
        // The device's CRC is read big-endian from reply bytes 2 and 3.
        if (crc)
            *crc = qFromBigEndian<quint16>(m_reply + 2);
        return true;
    }
    m_u8DeviceCrc = 0;
    return false;
}

// Asks the device for the CRC first. Only when that fails and bDeviceOnly is false does it read
// the range and compute the CRC locally.
int kz_usb_scsi_common::getFlashCrc16(uint address, uint length, ushort *crc, bool bDeviceOnly)
{
    static const char fn[] = "kz_usb_scsi_common::getFlashCrc16";
    KZ_TRACE_ENTER(fn);
    if (queryDeviceCrc16(address, length, crc))
        KZ_TRACE_RETURN_INT(fn, 0);
    if (bDeviceOnly)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::CrcQueryFailed));
    // The failed query just cleared m_u8DeviceCrc, so this read does not compare against a device
    // CRC.
    QByteArray data;
    // A read failure is stored as WrongEcho, replacing the read's own code.
    if (readFlash(data, address, length) != 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::WrongEcho));
    if (crc)
        *crc = kz_util::crc16(data);
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

// Byte address and length become unit index and unit count. With 512-byte units, address 4096 and
// length 2048 query units 8 to 11.
int kz_usb_scsi_common::getDataCrc16Direct(quint64 address, uint length, ushort *crc)
{
    static const char fn[] = "kz_usb_scsi_common::getDataCrc16Direct";
    KZ_TRACE_ENTER(fn);
    // Units of size 0 would divide by zero, so the query is refused before it is sent.
    if (m_u32UnitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::CrcQueryFailed));
    if (queryDeviceCrc16(uint(address / m_u32UnitSize), length / m_u32UnitSize, crc))
        KZ_TRACE_RETURN_INT(fn, 0);
    KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::CrcQueryFailed));
}

int kz_usb_scsi_common::getFlashMaxPageSize(uint *size)
{
    static const char fn[] = "kz_usb_scsi_common::getFlashMaxPageSize";
    KZ_TRACE_ENTER(fn);
    // Queries only while the size is unknown. Later calls return the cached value without a
    // transfer.
    if (m_u32CrcChunkSize == kUnknownChunk) {
        Command c;
        c.sub = SubCrcChunkSize;
        // With the echo check off, runCommand succeeds on any reply. echoMatches below decides
        // whether to use the reported size or 512.
        c.checkEcho = false; // a device that does not know the query: 512
        const int rc = runCommand(c);
        // The chunk size is read big-endian from reply bytes 2 to 5.
        m_u32CrcChunkSize = (rc == 0 && echoMatches()) ? qFromBigEndian<quint32>(m_reply + 2) : 512;
    }
    if (size)
        *size = m_u32CrcChunkSize;
    KZ_TRACE_RETURN_INT(fn, 0);
}

int kz_usb_scsi_common::getOnlineDevice(uint *storageType, uint *flashId, uint *flashSize,
                                        QByteArray param)
{
    static const char fn[] = "kz_usb_scsi_common::getOnlineDevice";
    KZ_TRACE_ENTER(fn);
    // Parameters go into block bytes 2 to 15, so at most 14 bytes fit.
    if (param.size() > 14)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::InvalidArgument));
    Command c;
    c.sub = SubDeviceInfo;
    c.parameters
        = [&param](uchar *block) { memcpy(block + 2, param.constData(), size_t(param.size())); };
    c.stopOnTimeout = true; // the device does not answer: no more attempts
    c.transferText = QT_TR_NOOP("ERROR: Failed to query device(%1) information, error code=%2");
    c.echoText = QT_TR_NOOP(
        "ERROR: Failed to query device information, wrong device ack data[%1!=%2,%3!=%4]");
    const int rc = runCommand(c);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    kz_flash_geometry::Report report;
    // Flash id and unit size are read little-endian, unlike the big-endian CRC fields of other
    // replies.
    report.code = m_reply[2];
    report.flashId = qFromLittleEndian<quint32>(m_reply + 4);
    report.unitSize = qFromLittleEndian<quint32>(m_reply + 8);
    m_geometry = kz_flash_geometry::decode(report, m_flashIdRemap,
                                           kz_flash_geometry::UnitsRule::CountAndSize);
    const kz_flash_geometry::Geometry &g = m_geometry;
    // No storage and a zero id fail before any member changes.
    if (g.fault == kz_flash_geometry::Fault::NoStorage)
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::NoDevice, tr("ERROR: No storage device in chip")));
    if (g.fault == kz_flash_geometry::Fault::IdZero)
        KZ_TRACE_RETURN_INT(fn, setError(kz_result::NoDevice, tr("ERROR: storage device id is 0")));
    // Type and id are stored before the WrongId check, so storageType() shows what the device
    // reported even when that check fails.
    m_u32StorageType = uint(g.type);
    m_u32FlashId = g.flashId;
    if (g.fault == kz_flash_geometry::Fault::WrongId)
        KZ_TRACE_RETURN_INT(
            fn,
            setError(kz_result::NoDevice,
                     tr("ERROR: Wrong storage device id=%1").arg(g.flashId, 0, 16)));
    // Only a unit-addressed storage sets m_u32UnitSize. Other types keep the previous value.
    if (g.type == kz_flash_geometry::StorageType::Units)
        m_u32UnitSize = g.unitSize;
    m_u32FlashSize = g.flashSize;
    m_u32BlockSize = g.blockSize;
    // The read buffer follows the block size. Until this line runs, readFlash refuses to read.
    m_unitBuffer = g.largeBlocks() ? &m_unitBuffer128 : &m_unitBuffer64;
    g.copyOut(storageType, flashId, flashSize);
    // For this type the CRC chunk is the whole flash. partLimit still caps each part to kMaxPart.
    if (g.type == kz_flash_geometry::StorageType::SizedByIdWhole) {
        m_u32CrcChunkSize = m_u32FlashSize;
    } else {
        // Reset to unknown so getFlashMaxPageSize really queries the newly reported device.
        m_u32CrcChunkSize = kUnknownChunk;
        // The query's result is ignored: on a bad or missing answer getFlashMaxPageSize falls back
        // to 512 by itself.
        getFlashMaxPageSize(nullptr);
    }
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

// --- chip key -------------------------------------------------------------------

int kz_usb_scsi_common::readChipKey(ushort *chipKey, ushort *word2, ushort *word3)
{
    static const char fn[] = "kz_usb_scsi_common::readChipKey";
    KZ_TRACE_ENTER(fn);
    // Refused before any transfer when no device is open.
    if (!isOpen())
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::DeviceNotOpen, tr("ERROR: Device is not opened")));
    Command c;
    c.sub = SubReadChipKey;
    c.parameters
        = [](uchar *block) { qToBigEndian<quint16>(kz_const::USB_CHIP_KEY_GUARD, block + 2); };
    c.transferText = QT_TR_NOOP("ERROR: Failed to read chip key, error code=%1");
    c.transferArgs = TransferArgs::Code;
    c.echoText = QT_TR_NOOP("ERROR: Failed to read chip key, wrong device ack data[%1!=%2,%3!=%4]");
    const int rc = runCommand(c);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    ushort words[3];
    for (int i = 0; i < 3; ++i) {
        // Word i comes from reply bytes 6+2i and 7+2i, taken in swapped order. For i = 0, byte 7
        // goes first and byte 6 second, then the pair is decoded and read little-endian.
        uint8_t pair[2] = {m_reply[7 + 2 * i], m_reply[6 + 2 * i]};
        kz_crypto::decode_key(pair, 2, kz_const::USB_CHIP_KEY_WORD_KEY);
        words[i] = qFromLittleEndian<quint16>(pair);
    }
    // The three words are cached even when no output pointer is given. writeChipKey relies on
    // this, since it passes null pointers.
    m_u16ChipKey = words[0];
    m_u16ChipKeyWord2 = words[1];
    m_u16ChipKeyWord3 = words[2];
    if (chipKey)
        *chipKey = words[0];
    if (word2)
        *word2 = words[1];
    if (word3)
        *word3 = words[2];
    KZ_TRACE_RETURN_INT(fn, 0);
}

// Writes the key and reads it back to confirm. Transfer and read-back failures try again; a wrong
// echo or a key that reads back different ends at once.
int kz_usb_scsi_common::writeChipKey(ushort chipKey)
{
    static const char fn[] = "kz_usb_scsi_common::writeChipKey";
    KZ_TRACE_ENTER(fn);
    int rc = 0;
    for (uint attempt = 0; attempt < m_u32RetryCount; ++attempt) {
        Command c;
        c.sub = SubWriteChipKey;
        // The key goes big-endian into bytes 4 and 5, unlike the read guard at bytes 2 and 3.
        c.parameters = [chipKey](uchar *block) { qToBigEndian<quint16>(chipKey, block + 4); };
        c.attempts = 1; // a failed transfer makes the next attempt
        c.echoText = QT_TR_NOOP(
            "ERROR: Failed to write key to device, wrong device ack data[%1!=%2,%3!=%4]");
        rc = runCommand(c);
        if (rc == kz_result::WrongEcho)
            KZ_TRACE_RETURN_INT(fn, rc);
        if (rc != 0)
            continue;
        // Read back through readChipKey, which refreshes m_u16ChipKey.
        rc = readChipKey(nullptr, nullptr, nullptr);
        if (rc != 0)
            continue;
        if (m_u16ChipKey == chipKey)
            KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
        // A read-back that differs means the device refused the key, so no further attempt is
        // made.
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::KeyMismatch,
                                     tr("ERROR: Failed to write key to device, error code=%1")
                                         .arg(kz_result::KeyMismatch)));
    }
    // Reached only when every attempt failed to transfer or read back; the last code is returned.
    KZ_TRACE_RETURN_INT(fn, setErrorCode(rc));
}

// --- flash reads ------------------------------------------------------------------

int kz_usb_scsi_common::readFlashData(Command command,
                                      const std::function<int(ushort *)> &deviceCrc)
{
    // The transfer text takes only the code as its argument.
    command.transferText = QT_TR_NOOP("ERROR: Failed to read data from device, error code=%1");
    command.transferArgs = TransferArgs::Code;
    const int rc = runCommand(command);
    // Data is checked against a CRC only while the last device CRC query succeeded. Without that,
    // any successful read is accepted as it is.
    if (rc != 0 || !m_u8DeviceCrc)
        return rc;
    ushort crc = 0;
    const int crcRc = deviceCrc(&crc);
    if (crcRc != 0)
        return crcRc;
    // The local CRC covers the same command.length bytes the device was asked about.
    if (kz_util::crc16(command.in, int(command.length)) != crc)
        return setError(kz_result::ReadBackFailed, tr("ERROR: Wrong CRC of read data"));
    return 0;
}

int kz_usb_scsi_common::readFlashBuffer(uint address, uint length, char *buffer)
{
    static const char fn[] = "kz_usb_scsi_common::readFlashBuffer";
    KZ_TRACE_ENTER(fn);
    // Fields hold the byte address and byte length directly. The CRC must come from the device
    // (bDeviceOnly), so a failed CRC query fails the read instead of triggering another read.
    KZ_TRACE_RETURN_INT(
        fn,
        readFlashData(dataIn(SubReadFlash, address, length, buffer, length, address),
                      [&](ushort *crc) { return getFlashCrc16(address, length, crc, true); }));
}

int kz_usb_scsi_common::readDataDirect(quint64 address, uint length, char *buffer)
{
    static const char fn[] = "kz_usb_scsi_common::readDataDirect";
    KZ_TRACE_ENTER(fn);
    // Unit-addressed reads need a unit size from getOnlineDevice.
    if (m_u32UnitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::LayoutMismatch));
    // Fields hold unit index and count, while the data address is the byte address truncated to 32
    // bits.
    KZ_TRACE_RETURN_INT(
        fn,
        readFlashData(dataIn(SubReadFlash, uint(address / m_u32UnitSize), length / m_u32UnitSize,
                             buffer, length, uint(address)),
                      [&](ushort *crc) { return getDataCrc16Direct(address, length, crc); }));
}

// Reads size bytes from offset into buffer. A failing part is halved and retried in place; after a
// success the part grows back to everything left.
int kz_usb_scsi_common::readChunk(uint offset, uint size, char *buffer)
{
    const uint savedRetries = m_u32RetryCount;
    // With one attempt per command, a failing part is halved quickly instead of being retried 20
    // times.
    m_u32RetryCount = 1;
    // Callers keep offset + size within the flash size, so this cannot wrap.
    const uint end = offset + size;
    uint position = offset;
    uint part = size;
    int rc = 0;
    while (position < end) {
        part = std::min(part, end - position);
        rc = readFlashBuffer(position, part, buffer + (position - offset));
        // Example: a 4096-byte part failing again and again goes 2048, 1024 … 16, then stops,
        // since 16/2 < 16. The smallest part tried is therefore 16 to 31 bytes.
        if (rc != 0) {
            // Halving stops below 16 bytes.
            if (part / 2 < 16)
                break;
            part /= 2;
            continue;
        }
        position += part;
        part = end - position;
    }
    // The retry count is restored on every path, because the loop has no early return.
    m_u32RetryCount = savedRetries;
    // Success only when the whole range was read. Otherwise it returns the code of the last failed
    // part.
    return position >= end ? 0 : rc;
}

int kz_usb_scsi_common::readFlash(QByteArray &data, uint address, uint length)
{
    static const char fn[] = "kz_usb_scsi_common::readFlash";
    KZ_TRACE_ENTER(fn);
    data.clear();
    // getOnlineDevice must have run first; it is what picks the buffer.
    if (!m_unitBuffer)
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::InvalidArgument,
                                     tr("ERROR: Device information has not been read")));
    // Example: address 0x1000 on a 0x10000-byte flash reads 0xF000 bytes. An address at or past
    // the end reads nothing.
    if (length == 0xFFFFFFFF)
        length = address < m_u32FlashSize ? m_u32FlashSize - address : 0;
    // The read is widened to 16-byte alignment. Address 0x1005 with length 20 gives start 0x1000,
    // head 5 and total (20+5+15)&~15 = 32.
    const uint start = address & ~15u;
    const uint head = address - start;
    quint64 total = (quint64(length) + head + 15) & ~quint64(15);
    // The aligned range is clipped to the flash, so the device is never asked past its end.
    if (start >= m_u32FlashSize)
        total = 0;
    else if (quint64(start) + total > m_u32FlashSize)
        total = m_u32FlashSize - start;
    // A part is at most the part limit, the whole range and the unit buffer.
    const uint chunk
        = uint(std::min<quint64>({quint64(partLimit()), total, quint64(m_unitBuffer->size())}));
    const int rc = kz_flash_range::readPieces(
        data, start, total, chunk, m_unitBuffer->data(),
        [this](uint at, uint size, char *buffer) { return readChunk(at, size, buffer); },
        [this](uint percent) { emit sendReadProgress(percent); });
    // On failure the partial data is dropped, so the caller never sees a half-filled array.
    if (rc != 0) {
        data.clear();
        KZ_TRACE_RETURN_INT(fn, rc);
    }
    // Trims the aligned read back to the requested bytes; in the example, 20 bytes from offset 5.
    // If the range was clipped at the flash end, fewer bytes come back.
    data = data.mid(int(head), int(length));
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

int kz_usb_scsi_common::flashDataDone()
{
    static const char fn[] = "kz_usb_scsi_common::flashDataDone";
    KZ_TRACE_ENTER(fn);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::DeviceNotOpen, tr("ERROR: Device is not opened")));
    // Disabled by default (0): returns success without sending anything.
    if (m_u32FlashDataDoneEnable == 0)
        KZ_TRACE_RETURN_INT(fn, 0);
    Command c;
    c.sub = SubFlashDataDone;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}

// Sends the end-of-data command but restores the stored code and text afterwards, so an earlier
// failure's message survives. The command's own result is returned.
int kz_usb_scsi_common::flashDataDoneKeepError()
{
    const int code = getErrorCode();
    const QString message = getErrorMessage();
    const int rc = flashDataDone();
    setError(code, message);
    return rc;
}

// Only stores the flag; it always returns 0.
int kz_usb_scsi_common::setForceEraseBeforeWrite(bool bForce)
{
    m_u32ForceErase = bForce ? 1 : 0;
    return 0;
}
