// UART link, command layer: the download loader's commands, the flash
// geometry, range erase and range read. Builds on the command procedure.
#include "kz_serial_port.h"

#include "kz_flash_geometry.h"
#include "kz_flash_range.h"
#include "kz_result.h"
#include "kz_serial_port_p.h"
#include "kz_trace.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

using kz_serial_link::bytes;
using kz_serial_link::kCommandWaitMs;
using kz_serial_link::kKeyCode;
using kz_serial_link::kKeyEcho;
using kz_serial_link::kNotOpenedLower;

namespace {

// queryBufferSize subtracts this from the buffer size the device reports to get the write piece
// size, so a report of 4114 bytes gives pieces of 4096.
constexpr uint kFrameSize = 18; // what a data frame costs of the device buffer

// Texts, in the link's translation context.
const char *const kInfoCode = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query device information, error code=%1 ");
// Each command hands runCommand two of these texts: one with a single %1 for an error code, and
// one with %1 - %2 for wrong ack data.
const char *const kInfoEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query device information, wrong device ack data[%1 - %2]");
const char *const kResetCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to reset device, error code=%1");
const char *const kResetEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to reset device, wrong device ack data[%1 - %2]");
const char *const kBufferCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: failed to query buffer size, error code=%1 ");
const char *const kBufferEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: failed to query buffer size, wrong device ack data[%1 - %2]");
const char *const kBurnCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to burn chip key, error code=%1");
const char *const kBurnEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to burn chip key, wrong device ack data[%1 - %2]");
const char *const kBlockCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase block, error code=%1");
const char *const kBlockEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase block, wrong device ack data[%1 - %2]");
const char *const kSectorCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase sector, error code=%1");
const char *const kSectorEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase sector, wrong device ack data[%1 - %2]");
const char *const kPageCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase page, error code=%1");
const char *const kPageEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to erase page, wrong device ack data[%1 - %2]");
const char *const kWriteCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write data to device, error code=%1");
// Only _writeFlashBuffer uses this, as the Command's statusText beside its code and echo texts.
const char *const kWriteStatus
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to write date to device, error code=%1");
const char *const kWriteEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to write data to device, wrong device ack data[%1 - %2]");
const char *const kReadCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to read data from device, error code=%1");
const char *const kReadEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to read data form device, wrong device ack data [%1 - %2]");
const char *const kListCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to query CRC list, error code=%1");
const char *const kListEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query CRC list, wrong device ack data[%1 - %2]");
const char *const kCrcCode
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to query CRC, error code=%1 ");
const char *const kCrcEcho = QT_TRANSLATE_NOOP(
    "kz_serial_port", "ERROR: Failed to query CRC, wrong device ack data[%1 - %2]");
const char *const kNoStorage
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: No storage device in chip");
// readDeviceID shows this on the IdZero fault; kWrongId below prints the decoded flash id in
// hexadecimal.
const char *const kIdZero = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Storage device id is 0");
const char *const kWrongId
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Wrong storage device id=%1");

// Texts of the translation context that no operation uses.
[[maybe_unused]] const char *const kUnusedTexts[] = {
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase device, error code=%1"),
    QT_TRANSLATE_NOOP("kz_serial_port",
                      "ERROR: Failed to erase device, wrong device ack data[%1 - %2]"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to read chip key, error code=%1 "),
    QT_TRANSLATE_NOOP("kz_serial_port",
                      "ERROR: Failed to read chip key, wrong device ack data[%1 - %2]"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Init device timeout"),
    QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: The length of data is 0"),
};

} // namespace

// Sends the device-id command and decodes the ack's storage type and flash id into m_geometry.
// Once no fault remains, it stores the flash and block sizes, picks the read buffer, fills the
// caller's outputs and refreshes the write piece size. Each fault returns NoDevice with its own
// text before any size is stored.
int kz_serial_port::readDeviceID(uint *storageType, uint *flashId, uint *flashSize,
                                 QByteArray parameter)
{
    const char *name = "kz_serial_port::readDeviceID";
    KZ_TRACE_ENTER(name);
    // The parameter bytes go to block offsets 2 to 15, so at most 14 fit; a longer one returns
    // InvalidArgument without setting an error text.
    if (parameter.size() > 14)
        KZ_TRACE_RETURN_INT(name, kz_result::InvalidArgument);

    Command c;
    c.code = CmdDeviceId;
    c.codeText = kInfoCode;
    c.echoText = kInfoEcho;
    // Capturing parameter by reference holds because runCommand is called, and returns, within
    // this function.
    c.parameters = [&parameter](uchar *block) {
        if (parameter.isEmpty())
            return;
        std::memcpy(block + 2, parameter.constData(), size_t(parameter.size()));
        // Little-endian fields in, big-endian fields out.
        std::reverse(block + 2, block + 6);
        // The fields are four bytes at 2, four at 6, two at 10 and two at 12. Reversing each one
        // turns 01 02 03 04 into 04 03 02 01.
        std::reverse(block + 6, block + 10);
        std::reverse(block + 10, block + 12);
        std::reverse(block + 12, block + 14);
    };
    int r = runCommand(c);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);

    // The ack holds the storage type big-endian at bytes 4-5 and the flash id at bytes 6-9; these
    // raw values go into the members before decoding.
    m_storageType = qFromBigEndian<quint16>(m_ack + 4);
    m_flashId = qFromBigEndian<quint32>(m_ack + 6);
    kz_flash_geometry::Report report;
    report.code = m_storageType;
    report.flashId = m_flashId;
    m_geometry
        = kz_flash_geometry::decode(report, m_flashIdMap, kz_flash_geometry::UnitsRule::Exponent);
    const kz_flash_geometry::Geometry &g = m_geometry;
    if (g.fault == kz_flash_geometry::Fault::NoStorage)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::NoDevice, tr(kNoStorage)));
    // The members take decoded values only as each check passes. A NoStorage return leaves both
    // values raw, IdZero leaves the type raw, and WrongId leaves the sizes untouched.
    m_flashId = g.flashId;
    if (g.fault == kz_flash_geometry::Fault::IdZero)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::NoDevice, tr(kIdZero)));
    m_storageType = uint(g.type);
    if (g.fault == kz_flash_geometry::Fault::WrongId)
        KZ_TRACE_RETURN_INT(
            name, setError(kz_result::NoDevice, tr(kWrongId).arg(QString::number(m_flashId, 16))));
    m_flashSize = g.flashSize;
    m_blockSize = g.blockSize;
    // Large-block geometry selects the 128 buffer and any other the 64 one; readFlash never asks
    // for a piece larger than the selected buffer.
    m_readBuffer = g.largeBlocks() ? &m_readBuffer128 : &m_readBuffer64;
    g.copyOut(storageType, flashId, flashSize);
    // For this type the largest page is the whole flash, which is why readFlash also caps its
    // pieces by the read buffer size.
    if (g.type == kz_flash_geometry::StorageType::SizedByIdWhole)
        m_flashMaxPageSize = m_flashSize;

    queryBufferSize(nullptr); // its failure keeps the default piece size
    KZ_TRACE_RETURN_INT(name, 0);
}

// Puts argument big-endian at bytes 2-5 and sets timeoutIsSuccess, as flashDataDone also does.
int kz_serial_port::chipReset(uint argument)
{
    const char *name = "kz_serial_port::chipReset";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdReset;
    c.codeText = kResetCode;
    c.echoText = kResetEcho;
    c.timeoutIsSuccess = true;
    c.parameters = [argument](uchar *block) { qToBigEndian<quint32>(argument, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

// Uses a random command block and the key exchange's texts. The address comes from ack bytes 4-7
// and is written only on success, and only when address is non-null.
int kz_serial_port::queryUpdateAddress(uint *address)
{
    const char *name = "kz_serial_port::queryUpdateAddress";
    KZ_TRACE_ENTER(name);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpenedLower)));
    Command c;
    c.code = CmdUpdateAddress;
    c.randomBlock = true;
    c.codeText = kKeyCode;
    c.echoText = kKeyEcho;
    const int r = runCommand(c);
    if (r == 0 && address)
        *address = qFromBigEndian<quint32>(m_ack + 4);
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::queryBufferSize(uint *size)
{
    const char *name = "kz_serial_port::queryBufferSize";
    KZ_TRACE_ENTER(name);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::DeviceNotOpen, tr(kNotOpenedLower)));
    // Resetting to 4096 before the query means a failed or too-small report leaves 4096, even when
    // an earlier query had set another size.
    m_writePieceSize = 4096;
    Command c;
    c.code = CmdBufferSize;
    c.randomBlock = true;
    c.codeText = kBufferCode;
    c.echoText = kBufferEcho;
    const int r = runCommand(c);
    if (r == 0) {
        // A buffer of one frame or less would give no room for data (or a
        // wrapped size); such a report keeps the default piece size.
        const uint buffer = qFromBigEndian<quint32>(m_ack + 4);
        // The > test also keeps the unsigned subtraction from wrapping. A report of 18 or less
        // leaves 4096, 4114 gives 4096, and 1042 gives 1024.
        if (buffer > kFrameSize)
            m_writePieceSize = buffer - kFrameSize;
        // size receives the piece size, not the raw buffer size, and is left unchanged on failure.
        if (size)
            *size = m_writePieceSize;
    }
    KZ_TRACE_RETURN_INT(name, r);
}

int kz_serial_port::writeChipKey(ushort chipKey)
{
    const char *name = "kz_serial_port::writeChipKey";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdWriteChipKey;
    c.codeText = kBurnCode;
    c.echoText = kBurnEcho;
    // The chip key goes big-endian into bytes 2-3, with no other parameter.
    c.parameters = [chipKey](uchar *block) { qToBigEndian<quint16>(chipKey, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::eraseBlock(uint address)
{
    const char *name = "kz_serial_port::eraseBlock";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdEraseBlock;
    c.codeText = kBlockCode;
    c.echoText = kBlockEcho;
    // Block, sector and page erase all put the address big-endian at bytes 2-5.
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::eraseSector(uint address)
{
    const char *name = "kz_serial_port::eraseSector";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdEraseSector;
    c.codeText = kSectorCode;
    c.echoText = kSectorEcho;
    // Only sector erase sets a timeout policy; block and page erase keep the Command's default.
    c.onTimeout = OnTimeout::RetryFirstThree;
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::erasePage(uint address)
{
    const char *name = "kz_serial_port::erasePage";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdErasePage;
    c.codeText = kPageCode;
    c.echoText = kPageEcho;
    c.parameters = [address](uchar *block) { qToBigEndian<quint32>(address, block + 2); };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

// Computes the check value over the data first, then puts address, length and that value
// big-endian at bytes 2-5, 6-9 and 10-11. The exchange is replaced so that the data follows the
// 16-byte command and a 16-byte ack is read back. writeFlashBuffer splits larger writes into
// device-sized pieces before calling this.
int kz_serial_port::_writeFlashBuffer(uint address, uint length, const char *data)
{
    const char *name = "kz_serial_port::_writeFlashBuffer";
    KZ_TRACE_ENTER(name);
    const ushort cv = checkValue(data, int(length));
    Command c;
    c.code = CmdWriteFlash;
    c.codeText = kWriteCode;
    c.echoText = kWriteEcho;
    c.statusText = kWriteStatus;
    c.onTimeout = OnTimeout::FlushAndRetry;
    c.parameters = [address, length, cv](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
        qToBigEndian<quint16>(cv, block + 10);
    };
    // The lambda keeps only the pointer and the length, so data must stay valid until runCommand
    // returns.
    c.exchange = [this, data, length] {
        return sendCommandWithData(reinterpret_cast<const char *>(m_command), 16, data, int(length),
                                   reinterpret_cast<char *>(m_ack), 16);
    };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

// buffer must hold at least length bytes; the exchange reads the data into it after sending the
// 16-byte command, with a 16-byte ack.
int kz_serial_port::readFlashBuffer(uint address, uint length, char *buffer)
{
    const char *name = "kz_serial_port::readFlashBuffer";
    KZ_TRACE_ENTER(name);
    Command c;
    c.code = CmdReadFlash;
    c.codeText = kReadCode;
    c.echoText = kReadEcho;
    c.onTimeout = OnTimeout::Retry;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    c.exchange = [this, buffer, length] {
        return sendCommandReadData(reinterpret_cast<const char *>(m_command), 16, buffer,
                                   int(length), reinterpret_cast<char *>(m_ack), 16);
    };
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

int kz_serial_port::getDataCrc16List(uint address, uint length)
{
    const char *name = "kz_serial_port::getDataCrc16List";
    KZ_TRACE_ENTER(name);
    // One four-byte unit per 4096 bytes, rounded up in 64 bits so a length near 0xFFFFFFFF cannot
    // wrap. For example, length 10000 gives 3 units and a 12-byte reply.
    const int units = int((qulonglong(length) + 4095) / 4096);
    QByteArray data(units * 4, '\0');
    Command c;
    c.code = CmdCrcList;
    c.codeText = kListCode;
    c.echoText = kListEcho;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    // data is captured by reference and sized beforehand, so the reply lands straight in it; the
    // wait is kCommandWaitMs.
    c.exchange = [this, &data] {
        return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                           reinterpret_cast<char *>(m_ack), 16, data.data(), data.size(),
                           kCommandWaitMs);
    };
    // Each unit is a CRC followed by its complement, both big-endian. 12 34 ED CB passes because
    // ~0xEDCB is 0x1234, and any failing unit rejects the whole list.
    c.checkData = [&data]() -> int {
        for (int i = 0; i + 4 <= data.size(); i += 4)
            if (qFromBigEndian<quint16>(bytes(data) + i)
                != ushort(~qFromBigEndian<quint16>(bytes(data) + i + 2)))
                return kz_result::ComplementFailed;
        return 0;
    };
    const int r = runCommand(c);
    // m_deviceCrcList is replaced only on success; a failure leaves the previous list in place.
    if (r == 0) {
        m_deviceCrcList.clear();
        for (int i = 0; i < units; ++i)
            m_deviceCrcList.append(qFromBigEndian<quint16>(bytes(data) + 4 * i));
    }
    KZ_TRACE_RETURN_INT(name, r);
}

// Asks for one CRC over the whole range with the caller's timeout. The reply unit has the same
// CRC-and-complement form as the list units, and crc is written only on success.
int kz_serial_port::getDataCrc16(uint address, uint length, ushort *crc, uint timeoutMs)
{
    const char *name = "kz_serial_port::getDataCrc16";
    KZ_TRACE_ENTER(name);
    uchar unit[4] = {};
    Command c;
    c.code = CmdCrc;
    c.codeText = kCrcCode;
    c.echoText = kCrcEcho;
    c.onTimeout = OnTimeout::FlushAndRetry;
    c.parameters = [address, length](uchar *block) {
        qToBigEndian<quint32>(address, block + 2);
        qToBigEndian<quint32>(length, block + 6);
    };
    c.exchange = [this, &unit, timeoutMs] {
        return sendCommand(reinterpret_cast<const char *>(m_command), 16,
                           reinterpret_cast<char *>(m_ack), 16, reinterpret_cast<char *>(unit), 4,
                           timeoutMs);
    };
    c.checkData = [&unit] {
        return qFromBigEndian<quint16>(unit) == ushort(~qFromBigEndian<quint16>(unit + 2))
            ? 0
            : kz_result::ComplementFailed;
    };
    const int r = runCommand(c);
    if (r == 0 && crc)
        *crc = qFromBigEndian<quint16>(unit);
    KZ_TRACE_RETURN_INT(name, r);
}

// Does nothing and returns 0 unless m_flashDataDone is set. It reuses the reset texts and sets
// timeoutIsSuccess, like chipReset.
int kz_serial_port::flashDataDone()
{
    const char *name = "kz_serial_port::flashDataDone";
    KZ_TRACE_ENTER(name);
    if (!m_flashDataDone)
        KZ_TRACE_RETURN_INT(name, 0);
    Command c;
    c.code = CmdFlashDataDone;
    c.codeText = kResetCode;
    c.echoText = kResetEcho;
    c.timeoutIsSuccess = true;
    KZ_TRACE_RETURN_INT(name, runCommand(c));
}

// Saves and restores the current error code and message, so the done command's own result cannot
// replace the outcome of the write before it.
void kz_serial_port::flashDataDoneKeepError()
{
    const int code = getErrorCode();
    const QString message = getErrorMessage();
    flashDataDone();
    setError(code, message);
}

// Both getters only copy a member out, skip a null pointer and return 0.
int kz_serial_port::getFlashMaxPageSize(uint *size)
{
    const char *name = "kz_serial_port::getFlashMaxPageSize";
    KZ_TRACE_ENTER(name);
    if (size)
        *size = m_flashMaxPageSize;
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::getBufferMaxSize(uint *size)
{
    const char *name = "kz_serial_port::getBufferMaxSize";
    KZ_TRACE_ENTER(name);
    if (size)
        *size = m_writePieceSize;
    KZ_TRACE_RETURN_INT(name, 0);
}

// Erases whole units over the range, using whichever of block, sector or page eraseUnit picks for
// the address and length. The first failing erase ends the loop with its code.
int kz_serial_port::eraseFlash(uint address, uint length, bool reserved, bool messages)
{
    Q_UNUSED(reserved)
    const char *name = "kz_serial_port::eraseFlash";
    KZ_TRACE_ENTER(name);
    // Address 0 with length 0xFFFFFFFF stands for the whole flash.
    if (address == 0 && length == 0xFFFFFFFFu)
        length = m_flashSize;

    using kz_flash_range::EraseKind;
    const kz_flash_range::EraseUnit unit
        = kz_flash_range::eraseUnit(address, length, m_blockSize, m_sectorSize, m_pageSize);
    // A range that eraseUnit cannot cover returns InvalidArgument with no error text.
    if (unit.kind == EraseKind::None)
        KZ_TRACE_RETURN_INT(name, kz_result::InvalidArgument);

    static const char *const headers[] = {"Erase block: ", "Erase sector: ", "Erase page: "};
    // The 64-bit end keeps address plus length from wrapping past 4 GiB.
    const qulonglong end = qulonglong(address) + length;
    for (qulonglong at = address; at < end; at += unit.size) {
        if (messages) {
            // The header is printed once before the first unit, then each unit's index as at /
            // indexUnit; with an index unit of 4096, address 0x3000 prints 3.
            if (at == address)
                emit sendOutputMessage(QString::fromLatin1(headers[int(unit.kind)]));
            emit sendOutputMessage(QString::number(at / unit.indexUnit));
        }
        // The dot is emitted for every unit, even when messages is false.
        emit sendOutputMessage(QStringLiteral("."));
        const int r = unit.kind == EraseKind::Block ? eraseBlock(uint(at))
            : unit.kind == EraseKind::Sector        ? eraseSector(uint(at))
                                                    : erasePage(uint(at));
        if (r != 0)
            KZ_TRACE_RETURN_INT(name, r);
    }
    KZ_TRACE_RETURN_INT(name, 0);
}

int kz_serial_port::readFlash(QByteArray &data, uint address, uint length)
{
    const char *name = "kz_serial_port::readFlash";
    KZ_TRACE_ENTER(name);
    // An address at or past the flash end leaves 0 bytes available, so the call returns 0 with
    // data empty. With a 0x100000 flash, address 0xFF000 and length 0xFFFFFFFF read 0x1000 bytes.
    const uint available = address < m_flashSize ? m_flashSize - address : 0;
    if (length == 0xFFFFFFFFu || length > available)
        length = available;
    // A piece never exceeds the read buffer (the flash max page size can,
    // for storage type 6).
    const uint piece = std::min({length, m_flashMaxPageSize, uint(m_readBuffer->size())});
    data.clear();
    if (length == 0)
        KZ_TRACE_RETURN_INT(name, 0);
    // readPieces reads piece-sized parts into m_readBuffer through readFlashBuffer and reports
    // percentages through sendReadProgress.
    const int r = kz_flash_range::readPieces(
        data, address, length, piece, m_readBuffer->data(),
        [this](uint at, uint size, char *buffer) { return readFlashBuffer(at, size, buffer); },
        [this](uint percent) { emit sendReadProgress(percent); });
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);
    // Drops anything past length that readPieces appended.
    data.truncate(int(length));
    KZ_TRACE_RETURN_INT(name, 0);
}
