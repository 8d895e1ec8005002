#include "kz_usb_scsi_common.h"

#include "kz_aes_cipher.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {
constexpr uint kUnknownChunk = 0xFFFFFFFF;
constexpr uint kMaxPart = 65536;
constexpr uint kFlashId854012 = 0x854012; // a flash that takes each FB.04 twice
constexpr uint kBlockLength = 16;

// Command block fields.
void putAddress(uchar *block, uint address)
{
    qToBigEndian<quint32>(address, block + 2);
}

void putLength(uchar *block, uint length)
{
    qToBigEndian<quint16>(quint16(length & 0xFFFF), block + 6);
}
} // namespace

kz_usb_scsi_common::kz_usb_scsi_common(QObject *parent)
    : kz_usb_scsi(parent)
    , m_scratch(4608)
    , m_unitBuffer64(65536)
    , m_unitBuffer128(131072)
{
}

kz_usb_scsi_common::~kz_usb_scsi_common() = default;

void kz_usb_scsi_common::sendOutputLineMessage(QString qsMessage)
{
    emit sendOutputMessage(qsMessage + QStringLiteral("\n"));
}

// --- the command procedure ------------------------------------------------------

int kz_usb_scsi_common::transferOnce(const Command &c)
{
    switch (c.phase) {
    case Phase::DataIn:
        return read(m_cdb, kBlockLength, reinterpret_cast<uchar *>(c.in), c.length, c.dataAddress);
    case Phase::DataOut:
        return write(m_cdb, kBlockLength, reinterpret_cast<const uchar *>(c.out), c.length,
                     c.dataAddress);
    case Phase::Reply:
        break;
    }
    return ioctl(m_cdb, kBlockLength, m_reply, sizeof(m_reply), 0);
}

int kz_usb_scsi_common::runCommand(const Command &c)
{
    // The block is built once: a retry sends it as the pass-through layer
    // left it (its random last byte included).
    memset(m_cdb, 0, sizeof(m_cdb));
    memset(m_reply, c.replyFill, sizeof(m_reply));
    m_cdb[0] = c.opcode;
    m_cdb[1] = c.sub;
    if (c.parameters)
        c.parameters(m_cdb);

    const uint attempts = c.attempts == UseRetryCount ? m_u32RetryCount : c.attempts;
    int rc = 0;
    bool unitAttentionRetried = false;
    for (uint i = 0; i < attempts; ++i) {
        if (m_pStop && m_pStop->load())
            return setError(kz_result::Stopped,
                            tr("ERROR: Stopped on request before a command to device(%1)")
                                .arg(getOpenDeviceName()));
        rc = setErrorCode(transferOnce(c));
        if (rc == 0 && c.sendTwice)
            rc = setErrorCode(transferOnce(c));
        if (rc == 0 && !unitAttentionRetried && i + 1 < attempts
            && lastRequest().scsiStatus == kz_storage_handle::StatusCheckCondition
            && lastRequest().senseKey == kz_storage_handle::SenseUnitAttention) {
            unitAttentionRetried = true;
            continue;
        }
        if (rc == 0 || (rc == kz_result::Timeout && c.stopOnTimeout))
            break;
    }
    if (rc == kz_result::Timeout && c.stopOnTimeout)
        return rc;
    if (rc != 0) {
        if (!c.transferText)
            return rc;
        const QString text = commandText(c, c.transferText);
        switch (c.transferArgs) {
        case TransferArgs::DeviceAndCode:
            return setError(rc, text.arg(getOpenDeviceName()).arg(rc));
        case TransferArgs::Code:
            return setError(rc, text.arg(rc));
        case TransferArgs::None:
            break;
        }
        return setError(rc, text);
    }
    if (c.phase != Phase::Reply || !c.checkEcho || echoMatches())
        return 0;
    if (!c.echoText)
        return setErrorCode(kz_result::WrongEcho);
    const QString text = commandText(c, c.echoText);
    switch (c.echoArgs) {
    case EchoArgs::ReplyDecimal10:
        return setError(kz_result::WrongEcho, text.arg(m_reply[0], 10).arg(m_reply[1], 10));
    case EchoArgs::ReplyHex:
        return setError(kz_result::WrongEcho, text.arg(m_reply[0], 0, 16).arg(m_reply[1], 0, 16));
    case EchoArgs::ReplyAndSent:
        break;
    }
    return setError(kz_result::WrongEcho, echoText(text));
}

QString kz_usb_scsi_common::commandText(const Command &c, const char *text) const
{
    return (c.texts ? c.texts : &staticMetaObject)->tr(text, nullptr);
}

bool kz_usb_scsi_common::echoMatches() const
{
    return m_reply[0] == m_cdb[0] && m_reply[1] == m_cdb[1];
}

QString kz_usb_scsi_common::echoText(const QString &format) const
{
    return format.arg(m_reply[0]).arg(m_cdb[0]).arg(m_reply[1]).arg(m_cdb[1]);
}

uint kz_usb_scsi_common::partLimit() const
{
    if (m_u32CrcChunkSize == 0)
        return 512;
    return std::min(m_u32CrcChunkSize, kMaxPart);
}

kz_usb_scsi_common::Command kz_usb_scsi_common::dataIn(SubCommand sub, uint blockAddress,
                                                       uint blockLength, char *buffer, uint length,
                                                       uint dataAddress) const
{
    Command c;
    c.opcode = m_u8ReadOpcode;
    c.sub = sub;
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

kz_usb_scsi_common::Command kz_usb_scsi_common::dataOut(SubCommand sub, uint blockAddress,
                                                        uint blockLength, const char *data,
                                                        uint length, uint dataAddress,
                                                        bool crcHighFirst, uchar eraseFlag) const
{
    const ushort crc = kz_util::crc16(data, int(length));
    Command c;
    c.opcode = m_u8WriteOpcode;
    c.sub = sub;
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
    static const char fn[] = "kz_usb_scsi_common::open";
    KZ_TRACE_ENTER(fn);
    if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')))
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::InvalidArgument,
                                     tr("ERROR: Invalid driver letter - %1").arg(QChar(letter))));
    KZ_TRACE_RETURN_INT(fn, open(QStringLiteral("\\\\?\\%1:").arg(QChar(letter))));
}

int kz_usb_scsi_common::open(const QString &path)
{
    static const char fn[] = "kz_usb_scsi_common::open";
    KZ_TRACE_ENTER(fn);
    const int rc = setErrorCode(kz_usb_scsi_windows::open(path));
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn,
                            setError(rc,
                                     tr("ERROR: Failed to open device(%1), error code=%2")
                                         .arg(getOpenDeviceName())
                                         .arg(rc)));
    m_cipher->clearKey();
    KZ_TRACE_RETURN_INT(fn, 0);
}

int kz_usb_scsi_common::chipReset(uint argument)
{
    static const char fn[] = "kz_usb_scsi_common::chipReset";
    KZ_TRACE_ENTER(fn);
    Command c;
    c.opcode = m_u8ControlOpcode;
    c.sub = SubChipReset;
    c.replyFill = 0x00;
    c.parameters = [argument](uchar *block) { putAddress(block, argument); };
    c.transferText
        = QT_TR_NOOP("ERROR: Failed to send reset command to de device(%1), error code=%2");
    c.echoText
        = QT_TR_NOOP("ERROR: Failed to send reset command to device, wrong device ack data[%1,%2]");
    c.echoArgs = EchoArgs::ReplyDecimal10;
    const int rc = runCommand(c);
    if (rc != 0)
        KZ_TRACE_RETURN_INT(fn, rc);
    KZ_TRACE_RETURN_INT(fn, setErrorCode(m_reply[2]));
}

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
    int rc = 0;
    for (uint attempt = 0; attempt < m_u32RetryCount; ++attempt) {
        Command c;
        c.opcode = m_u8WriteOpcode;
        c.sub = sub;
        c.parameters = [address](uchar *block) { putAddress(block, address); };
        c.attempts = 1; // a failed transfer makes the next erase attempt
        c.echoText = echoFormat;
        rc = runCommand(c);
        if (rc == kz_result::WrongEcho)
            return rc;
        if (rc != 0)
            continue;
        if (!m_u32VerifyErase && !bVerify)
            return 0;
        const uint chunk = std::min(unitSize, partLimit());
        bool blank = true;
        for (uint offset = 0; offset < unitSize; offset += chunk) {
            const uint length = std::min(chunk, unitSize - offset);
            ushort crc = 0;
            if (getFlashCrc16(address + offset, length, &crc, false) != 0)
                return setErrorCode(kz_result::CrcQueryFailed);
            if (crc != kz_crypto::blank_crc16(length)) {
                rc = setError(kz_result::CheckFailed, tr(crcText));
                blank = false;
                break;
            }
        }
        if (blank)
            return setErrorCode(0);
    }
    return rc;
}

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

int kz_usb_scsi_common::eraseFlash(uint address, uint length, bool bVerify, bool bMessages)
{
    static const char fn[] = "kz_usb_scsi_common::eraseFlash";
    KZ_TRACE_ENTER(fn);
    uint unit = 0;
    int kind = 0;
    if (address % m_u32BlockSize == 0 && length % m_u32BlockSize == 0) {
        unit = m_u32BlockSize;
        kind = 0;
    } else if (address % m_u32SectorSize == 0 && length % m_u32SectorSize == 0) {
        unit = m_u32SectorSize;
        kind = 1;
    } else if (address % m_u32PageSize == 0 && length % m_u32PageSize == 0) {
        unit = m_u32PageSize;
        kind = 2;
    } else {
        KZ_TRACE_RETURN_INT(fn, kz_result::InvalidArgument);
    }
    static const char *const headers[] = {"Erase Block: ", "Erase Sector: ", "Erase Page: "};
    // The shown index counts 64 KiB blocks also where blocks are 128 KiB.
    static const uint indexUnits[] = {65536, 4096, 256};
    if (bMessages)
        emit sendOutputMessage(QString::fromLatin1(headers[kind]));
    const quint64 end = quint64(address) + length;
    for (quint64 a = address; a < end; a += unit) {
        if (bMessages)
            emit sendOutputMessage(QString::number(a / indexUnits[kind]));
        int rc = 0;
        if (kind == 0)
            rc = eraseBlock(uint(a), bVerify);
        else if (kind == 1)
            rc = eraseSector(uint(a), bVerify);
        else
            rc = erasePage(uint(a), bVerify);
        emit sendOutputMessage(QStringLiteral("."));
        if (rc != 0)
            KZ_TRACE_RETURN_INT(fn, rc);
    }
    KZ_TRACE_RETURN_INT(fn, 0);
}

// --- CRC and geometry ---------------------------------------------------------

bool kz_usb_scsi_common::queryDeviceCrc16(uint start, uint count, ushort *crc)
{
    Command c;
    c.sub = SubFlashCrc;
    c.parameters = [start, count](uchar *block) {
        putAddress(block, start);
        putLength(block, count);
    };
    c.transferText = QT_TR_NOOP("ERROR: Failed to send command to device(%1), error code=%2");
    c.echoText = QT_TR_NOOP("ERROR: Device ack data wrong[%1!=%2,%3!=%4]");
    if (runCommand(c) == 0) {
        m_u8DeviceCrc = 1;
        if (crc)
            *crc = qFromBigEndian<quint16>(m_reply + 2);
        return true;
    }
    m_u8DeviceCrc = 0;
    return false;
}

int kz_usb_scsi_common::getFlashCrc16(uint address, uint length, ushort *crc, bool bDeviceOnly)
{
    static const char fn[] = "kz_usb_scsi_common::getFlashCrc16";
    KZ_TRACE_ENTER(fn);
    if (queryDeviceCrc16(address, length, crc))
        KZ_TRACE_RETURN_INT(fn, 0);
    if (bDeviceOnly)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::CrcQueryFailed));
    QByteArray data;
    if (readFlash(data, address, length) != 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::WrongEcho));
    if (crc)
        *crc = kz_util::crc16(data);
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

int kz_usb_scsi_common::getDataCrc16Direct(quint64 address, uint length, ushort *crc)
{
    static const char fn[] = "kz_usb_scsi_common::getDataCrc16Direct";
    KZ_TRACE_ENTER(fn);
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
    if (m_u32CrcChunkSize == kUnknownChunk) {
        Command c;
        c.sub = SubCrcChunkSize;
        c.checkEcho = false; // a device that does not know the query: 512
        const int rc = runCommand(c);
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
    const uint code = m_reply[2];
    uint id = qFromLittleEndian<quint32>(m_reply + 4);
    if (code == 0)
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::NoDevice, tr("ERROR: No storage device in chip")));
    m_bFlashIdRemapped = false;
    if (m_flashIdRemap.contains(id)) {
        m_u32ReportedFlashId = id;
        m_bFlashIdRemapped = true;
        id = m_flashIdRemap.value(id);
    }
    if (id == 0)
        KZ_TRACE_RETURN_INT(fn, setError(kz_result::NoDevice, tr("ERROR: storage device id is 0")));
    uint type = code;
    if (code == 0x10 || code == 0x11 || code == 0x12)
        type = 2;
    else if (code == 0x16)
        type = 3;
    else if (code == 0x17)
        type = 4;
    m_u32StorageType = type;
    m_u32FlashId = id;
    if (type == 2) {
        m_u32UnitCount = id;
        m_u32UnitSize = qFromLittleEndian<quint32>(m_reply + 8);
        m_u64StorageCapacity = quint64(m_u32UnitCount) * m_u32UnitSize;
        m_u32FlashSize = 0;
    } else if (type == 5 || type == 6) {
        m_u32FlashSize = id;
    } else {
        // 2^n must fit the 32-bit flash size.
        const uint exponent = id & 0xFF;
        if (exponent < 0x10 || exponent > 31)
            KZ_TRACE_RETURN_INT(fn,
                                setError(kz_result::NoDevice,
                                         tr("ERROR: Wrong storage device id=%1").arg(id, 0, 16)));
        m_u32FlashSize = 1u << exponent;
    }
    if (type == 4) {
        m_u32BlockSize = 131072;
        m_unitBuffer = &m_unitBuffer128;
    } else {
        m_u32BlockSize = 65536;
        m_unitBuffer = &m_unitBuffer64;
    }
    if (storageType)
        *storageType = m_u32StorageType;
    if (flashId)
        *flashId = m_u32FlashId;
    if (flashSize)
        *flashSize = m_u32FlashSize;
    if (type == 6) {
        m_u32CrcChunkSize = m_u32FlashSize;
    } else {
        m_u32CrcChunkSize = kUnknownChunk;
        getFlashMaxPageSize(nullptr);
    }
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

// --- chip key -------------------------------------------------------------------

int kz_usb_scsi_common::readChipKey(ushort *chipKey, ushort *word2, ushort *word3)
{
    static const char fn[] = "kz_usb_scsi_common::readChipKey";
    KZ_TRACE_ENTER(fn);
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
        uint8_t pair[2] = {m_reply[7 + 2 * i], m_reply[6 + 2 * i]};
        kz_crypto::decode_key(pair, 2, kz_const::USB_CHIP_KEY_WORD_KEY);
        words[i] = qFromLittleEndian<quint16>(pair);
    }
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

int kz_usb_scsi_common::writeChipKey(ushort chipKey)
{
    static const char fn[] = "kz_usb_scsi_common::writeChipKey";
    KZ_TRACE_ENTER(fn);
    int rc = 0;
    for (uint attempt = 0; attempt < m_u32RetryCount; ++attempt) {
        Command c;
        c.sub = SubWriteChipKey;
        c.parameters = [chipKey](uchar *block) { qToBigEndian<quint16>(chipKey, block + 4); };
        c.attempts = 1; // a failed transfer makes the next attempt
        c.echoText = QT_TR_NOOP(
            "ERROR: Failed to write key to device, wrong device ack data[%1!=%2,%3!=%4]");
        rc = runCommand(c);
        if (rc == kz_result::WrongEcho)
            KZ_TRACE_RETURN_INT(fn, rc);
        if (rc != 0)
            continue;
        rc = readChipKey(nullptr, nullptr, nullptr);
        if (rc != 0)
            continue;
        if (m_u16ChipKey == chipKey)
            KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::KeyMismatch,
                                     tr("ERROR: Failed to write key to device, error code=%1")
                                         .arg(kz_result::KeyMismatch)));
    }
    KZ_TRACE_RETURN_INT(fn, setErrorCode(rc));
}

// --- flash reads ------------------------------------------------------------------

int kz_usb_scsi_common::readFlashData(Command command,
                                      const std::function<int(ushort *)> &deviceCrc)
{
    command.transferText = QT_TR_NOOP("ERROR: Failed to read data from device, error code=%1");
    command.transferArgs = TransferArgs::Code;
    const int rc = runCommand(command);
    if (rc != 0 || !m_u8DeviceCrc)
        return rc;
    ushort crc = 0;
    const int crcRc = deviceCrc(&crc);
    if (crcRc != 0)
        return crcRc;
    if (kz_util::crc16(command.in, int(command.length)) != crc)
        return setError(kz_result::ReadBackFailed, tr("ERROR: Wrong CRC of read data"));
    return 0;
}

int kz_usb_scsi_common::readFlashBuffer(uint address, uint length, char *buffer)
{
    static const char fn[] = "kz_usb_scsi_common::readFlashBuffer";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(
        fn,
        readFlashData(dataIn(SubReadFlash, address, length, buffer, length, address),
                      [&](ushort *crc) { return getFlashCrc16(address, length, crc, true); }));
}

int kz_usb_scsi_common::readDataDirect(quint64 address, uint length, char *buffer)
{
    static const char fn[] = "kz_usb_scsi_common::readDataDirect";
    KZ_TRACE_ENTER(fn);
    if (m_u32UnitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::LayoutMismatch));
    KZ_TRACE_RETURN_INT(
        fn,
        readFlashData(dataIn(SubReadFlash, uint(address / m_u32UnitSize), length / m_u32UnitSize,
                             buffer, length, uint(address)),
                      [&](ushort *crc) { return getDataCrc16Direct(address, length, crc); }));
}

int kz_usb_scsi_common::readChunk(uint offset, uint size, char *buffer)
{
    const uint savedRetries = m_u32RetryCount;
    m_u32RetryCount = 1;
    const uint end = offset + size;
    uint position = offset;
    uint part = size;
    int rc = 0;
    while (position < end) {
        part = std::min(part, end - position);
        rc = readFlashBuffer(position, part, buffer + (position - offset));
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
    m_u32RetryCount = savedRetries;
    return position >= end ? 0 : rc;
}

int kz_usb_scsi_common::readFlash(QByteArray &data, uint address, uint length)
{
    static const char fn[] = "kz_usb_scsi_common::readFlash";
    KZ_TRACE_ENTER(fn);
    data.clear();
    if (!m_unitBuffer)
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::InvalidArgument,
                                     tr("ERROR: Device information has not been read")));
    if (length == 0xFFFFFFFF)
        length = address < m_u32FlashSize ? m_u32FlashSize - address : 0;
    const uint start = address & ~15u;
    const uint head = address - start;
    quint64 total = (quint64(length) + head + 15) & ~quint64(15);
    if (start >= m_u32FlashSize)
        total = 0;
    else if (quint64(start) + total > m_u32FlashSize)
        total = m_u32FlashSize - start;
    const uint chunk
        = uint(std::min<quint64>({quint64(partLimit()), total, quint64(m_unitBuffer->size())}));
    quint64 position = start;
    uint count = 0;
    while (position < start + total) {
        const int rc = readChunk(uint(position), chunk, m_unitBuffer->data());
        if (rc != 0) {
            data.clear();
            KZ_TRACE_RETURN_INT(fn, rc);
        }
        data.append(m_unitBuffer->data(), int(chunk));
        ++count;
        emit sendReadProgress(quint32(quint64(count) * chunk * 100 / total));
        position += chunk;
    }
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
    if (m_u32FlashDataDoneEnable == 0)
        KZ_TRACE_RETURN_INT(fn, 0);
    Command c;
    c.sub = SubFlashDataDone;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}

int kz_usb_scsi_common::flashDataDoneKeepError()
{
    const int code = getErrorCode();
    const QString message = getErrorMessage();
    const int rc = flashDataDone();
    setError(code, message);
    return rc;
}

int kz_usb_scsi_common::setForceEraseBeforeWrite(bool bForce)
{
    m_u32ForceErase = bForce ? 1 : 0;
    return 0;
}

// --- RAM ------------------------------------------------------------------------

int kz_usb_scsi_common::readRam(uint address, uint length, char *buffer, uint retries)
{
    static const char fn[] = "kz_usb_scsi_common::readRam";
    KZ_TRACE_ENTER(fn);
    Command c = dataIn(SubReadRam, address, length, buffer, length, 0);
    c.attempts = retries;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}

int kz_usb_scsi_common::readRam(uint address, uint length, char *buffer)
{
    return readRam(address, length, buffer, m_u32RetryCount);
}

int kz_usb_scsi_common::sendRawRamWrite(SubCommand sub, uint address, uint length, const char *data,
                                        const char *failureText, const QMetaObject *texts)
{
    Command c = dataOut(sub, address, length, data, length, 0, false, 0);
    c.transferText = failureText;
    c.transferArgs = TransferArgs::Code;
    c.texts = texts;
    return runCommand(c);
}

int kz_usb_scsi_common::writeRam(uint address, uint length, const char *data)
{
    static const char fn[] = "kz_usb_scsi_common::writeRam";
    KZ_TRACE_ENTER(fn);
    KZ_TRACE_RETURN_INT(fn,
                        sendRawRamWrite(SubWriteRam, address, length, data,
                                        QT_TR_NOOP("ERROR: Failed to write data to RAM, "
                                                   "error code=%1"),
                                        &staticMetaObject));
}

int kz_usb_scsi_common::writeRam(uint address, const QByteArray &data)
{
    static const char fn[] = "kz_usb_scsi_common::writeRam";
    KZ_TRACE_ENTER(fn);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::InvalidArgument));
    QByteArray image = data;
    if (image.size() % 512)
        image.append(QByteArray(512 - image.size() % 512, '\0'));
    const uint size = uint(image.size());

    for (uint offset = 0; offset < size; offset += 512)
        if (writeRam(address + offset, 512, image.constData() + offset) != 0)
            break;

    bool rewriteUsed = false;
    uint offset = 0;
    uint part = 512;
    int rc = 0;
    while (offset < size) {
        const uint length = std::min(part, size - offset);
        memset(m_scratch.data(), 0, 512);
        rc = readRam(address + offset, length, m_scratch.data());
        if (rc != 0) {
            if (rewriteUsed)
                break;
            part = length / 2;
            if (part == 0)
                break;
            continue;
        }
        if (memcmp(m_scratch.data(), image.constData() + offset, length) != 0) {
            if (rewriteUsed) {
                rc = setErrorCode(kz_result::WriteFailed);
                break;
            }
            rewriteUsed = true;
            rc = writeRam(address + offset, length, image.constData() + offset);
            if (rc != 0)
                break;
            continue;
        }
        offset += length;
        if (part < 512 && offset % 512 == 0)
            part = 512;
    }
    KZ_TRACE_RETURN_INT(fn, rc);
}

int kz_usb_scsi_common::runLoader(const QByteArray &loader, uint address, ushort argument)
{
    static const char fn[] = "kz_usb_scsi_common::runLoader";
    KZ_TRACE_ENTER(fn);
    if (!isOpen())
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::DeviceNotOpen, tr("ERROR: Device is not opened")));
    int rc = writeRam(address, loader);
    if (rc != 0) {
        setError(rc,
                 tr("ERROR: Failed to download loader to device(%1), error code=%2")
                     .arg(getOpenDeviceName())
                     .arg(rc));
    } else {
        rc = cpuRunAddr(address, argument);
        if (rc != 0)
            setError(rc,
                     tr("ERROR: Failed to start loader on device(%1), error code:%2")
                         .arg(getOpenDeviceName())
                         .arg(rc));
    }
    m_u32StorageType = 0;
    KZ_TRACE_RETURN_INT(fn, rc);
}

// --- flash writing ------------------------------------------------------------------

void kz_usb_scsi_common::emitWriteProgress()
{
    if (m_u32BytesTotal == 0) {
        emit sendWriteProgress(u32ProgressStart);
        return;
    }
    // The product is taken in 64 bits: in 32 bits it would wrap for images
    // above 42 MiB.
    emit sendWriteProgress(
        quint32(u32ProgressStart
                + quint64(u32ProgressEnd - u32ProgressStart) * m_u32BytesDone / m_u32BytesTotal));
}

int kz_usb_scsi_common::writeFlash(const QByteArray &data, uint address, bool bFill, char fillByte)
{
    static const char fn[] = "kz_usb_scsi_common::writeFlash";
    KZ_TRACE_ENTER(fn);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(fn, setError(kz_result::InvalidArgument, tr("ERROR: Invalid data")));
    QByteArray image = data;
    const uint head = address % m_u32SectorSize;
    if (head) {
        address -= head;
        if (bFill) {
            image.prepend(QByteArray(int(head), fillByte));
        } else {
            QByteArray before;
            if (readFlash(before, address, head) != 0 || uint(before.size()) != head)
                KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::ReadBackFailed));
            image.prepend(before);
        }
    }
    const uint rest = uint(image.size()) % m_u32SectorSize;
    if (rest) {
        const uint tail = m_u32SectorSize - rest;
        if (bFill) {
            image.append(QByteArray(int(tail), fillByte));
        } else {
            QByteArray after;
            if (readFlash(after, address + uint(image.size()), tail) != 0
                || uint(after.size()) != tail)
                KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::ReadBackFailed));
            image.append(after);
        }
    }
    m_u32BytesDone = 0;
    m_u32BytesWritten = 0;
    m_u32BytesTotal = uint(image.size());

    // Blocks need an unknown or large CRC chunk, 64 KiB of data and an address
    // on a boundary of the block size in use.
    auto chooseUnit = [this](uint a, uint length) {
        const bool bigChunk = m_u32CrcChunkSize == kUnknownChunk || m_u32CrcChunkSize > 4096;
        return (bigChunk && length >= 65536 && a % m_u32BlockSize == 0) ? m_u32BlockSize
                                                                        : m_u32SectorSize;
    };
    uint unit = chooseUnit(address, uint(image.size()));
    int rc = 0;
    const quint64 end = quint64(address) + uint(image.size());
    if (end % unit) {
        const uint cut = uint(end % unit);
        QByteArray tailPart = image.right(int(cut));
        image.chop(int(cut));
        rc = writeFlashAlinged(uint(end - cut), m_u32SectorSize, tailPart);
    }
    if (rc == 0 && !image.isEmpty()) {
        unit = chooseUnit(address, uint(image.size()));
        rc = writeFlashAlinged(address, unit, image);
    }
    flashDataDoneKeepError();
    KZ_TRACE_RETURN_INT(fn, rc);
}

bool kz_usb_scsi_common::unitNeedsWrite(uint unitAddress, uint unitSize, uint part,
                                        const char *data)
{
    m_unitCrcs.clear();
    for (uint offset = 0; offset < unitSize; offset += part) {
        const uint length = std::min(part, unitSize - offset);
        ushort crc = 0;
        // A failed query keeps its code: the unit is written, erased only
        // when erasing is forced.
        if (getFlashCrc16(unitAddress + offset, length, &crc, false) != 0)
            return true;
        m_unitCrcs.push_back(crc);
        if (crc != kz_util::crc16(data + offset, int(length))) {
            setErrorCode(kz_result::CheckFailed);
            return true;
        }
    }
    return false;
}

bool kz_usb_scsi_common::unitReadsBlank(uint unitAddress, uint unitSize, uint part)
{
    uint index = 0;
    for (uint offset = 0; offset < unitSize; offset += part, ++index) {
        const uint length = std::min(part, unitSize - offset);
        ushort crc = 0;
        if (index < m_unitCrcs.size())
            crc = m_unitCrcs[index];
        else if (getFlashCrc16(unitAddress + offset, length, &crc, false) != 0)
            return false;
        if (crc != kz_crypto::blank_crc16(length))
            return false;
    }
    return true;
}

int kz_usb_scsi_common::eraseUnitForWrite(uint unitAddress, uint unitSize, uint part, bool compared)
{
    if (!m_u32ForceErase && getErrorCode() != kz_result::CheckFailed)
        return 0;
    if (!m_u32ForceErase && compared && unitReadsBlank(unitAddress, unitSize, part))
        return 0;
    if (m_u8PendingBootErase && m_u32BootEraseLimit < unitAddress) {
        for (quint64 s = 0; s <= m_u32BootEraseLimit; s += m_u32SectorSize) {
            const int rc = eraseSector(uint(s), true);
            if (rc != 0)
                return rc;
        }
        m_u8PendingBootErase = 0;
    }
    return eraseFlash(unitAddress, unitSize, false, false);
}

int kz_usb_scsi_common::writeUnit(uint unitAddress, uint unitSize, uint part, const char *data)
{
    const uint parts = (unitSize + part - 1) / part;
    for (uint p = parts; p-- > 0;) {
        const uint offset = p * part;
        const uint length = std::min(part, unitSize - offset);
        const int rc = writeFlashBuffer(unitAddress + offset, length, data + offset, 0);
        if (rc != 0)
            return rc;
    }
    return 0;
}

kz_usb_scsi_common::Verify kz_usb_scsi_common::verifyUnit(uint unitAddress, uint unitSize,
                                                          uint part, const char *data,
                                                          uint &retries, int *code)
{
    for (uint offset = 0; offset < unitSize; offset += part) {
        const uint length = std::min(part, unitSize - offset);
        ushort crc = 0;
        const int rc = getFlashCrc16(unitAddress + offset, length, &crc, false);
        if (rc != 0) {
            if (retries++ < m_u32RetryCount)
                return Verify::Again;
            *code = rc;
            return Verify::Failed;
        }
        if (crc != kz_util::crc16(data + offset, int(length))) {
            // Read back as blank: the device took the data CRC in the other
            // byte order, so later FB.04 commands send it that way.
            if (crc == kz_crypto::blank_crc16(length))
                m_u8CrcByteOrder ^= 1;
            const uint before = retries++;
            setError(kz_result::CheckFailed,
                     tr("ERROR: Failed to verify data, error code=%1").arg(kz_result::CheckFailed));
            if (before < m_u32RetryCount)
                return Verify::Again;
            *code = kz_result::CheckFailed;
            return Verify::Failed;
        }
    }
    return Verify::Done;
}

int kz_usb_scsi_common::writeFlashAlinged(uint address, uint unitSize, QByteArray &data)
{
    static const char fn[] = "kz_usb_scsi_common::writeFlashAlinged";
    KZ_TRACE_ENTER(fn);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(
            fn, setError(kz_result::InvalidArgument, tr("ERROR: The length of data is 0")));
    if (unitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::InvalidArgument));
    const uint part = std::min(unitSize, partLimit());
    uint retries = 0; // repeated unit writes of the whole call
    bool header = false;
    const uint units = uint(data.size()) / unitSize;
    const char *bytes = data.constData();

    // From the last unit to the first, so that the image head is written last.
    for (uint u = units; u-- > 0;) {
        const uint unitAddress = address + u * unitSize;
        const char *unitData = bytes + quint64(u) * unitSize;
        emitWriteProgress();
        m_u32BytesDone += unitSize;

        if (m_u32SkipEqual && !unitNeedsWrite(unitAddress, unitSize, part, unitData))
            continue;

        if (!header) {
            emit sendOutputMessage(unitSize == m_u32SectorSize ? QStringLiteral("Write sector:")
                                                               : QStringLiteral("Write block:"));
            header = true;
        }
        m_u32BytesWritten += unitSize;
        emit sendOutputMessage(QStringLiteral("%1 ").arg(unitAddress / unitSize));

        // Only the comparison's verdict may spare the erase, not a failed verification.
        bool compared = m_u32SkipEqual != 0;
        for (;;) {
            int rc = eraseUnitForWrite(unitAddress, unitSize, part, compared);
            compared = false;
            if (rc != 0)
                KZ_TRACE_RETURN_INT(fn, rc);
            // A failed part is checked by the verification all the same.
            const int writeRc = writeUnit(unitAddress, unitSize, part, unitData);
            if (!m_u32VerifyAfterWrite) {
                if (writeRc != 0)
                    KZ_TRACE_RETURN_INT(fn, writeRc);
                break;
            }
            const Verify verified = verifyUnit(unitAddress, unitSize, part, unitData, retries, &rc);
            if (verified == Verify::Failed)
                KZ_TRACE_RETURN_INT(fn, rc);
            if (verified == Verify::Done)
                break;
        }
    }
    emitWriteProgress();
    if (header)
        emit sendOutputMessage(QStringLiteral("\n"));
    KZ_TRACE_RETURN_INT(fn, getErrorCode());
}

int kz_usb_scsi_common::writeFlashBufferOnce(uint address, uint length, const char *data,
                                             uchar eraseFlag)
{
    Command c = dataOut(SubWriteFlash, address, length, data, length, address,
                        m_u8CrcByteOrder != 0, eraseFlag);
    c.sendTwice = m_u32FlashId == kFlashId854012;
    c.transferText = QT_TR_NOOP("ERROR: Failed to write data to device");
    c.transferArgs = TransferArgs::None;
    return runCommand(c);
}

int kz_usb_scsi_common::writeFlashBuffer(uint address, uint length, const char *data,
                                         uchar eraseFlag)
{
    static const char fn[] = "kz_usb_scsi_common::writeFlashBuffer";
    KZ_TRACE_ENTER(fn);
    if (m_u8HeadLast && (address == 0 || address == 4096 || address == 65536) && length > 512) {
        uint head = 512;
        if (address == 0 && length >= 8192
            && kz_util::isAllFF(reinterpret_cast<const uint8_t *>(data), 4096))
            head = 4608;
        int rc = writeFlashBuffer(address + head, length - head, data + head, eraseFlag);
        if (rc == 0)
            rc = writeFlashBuffer(address, head, data, eraseFlag);
        KZ_TRACE_RETURN_INT(fn, rc);
    }
    // A 16-bit length field cannot carry more than 65536 bytes: longer ranges
    // go as several commands, the last piece first.
    if (length > kMaxPart) {
        for (uint offset = (length - 1) / kMaxPart * kMaxPart;; offset -= kMaxPart) {
            const int rc = writeFlashBufferOnce(
                address + offset, std::min(kMaxPart, length - offset), data + offset, eraseFlag);
            if (rc != 0)
                KZ_TRACE_RETURN_INT(fn, rc);
            if (offset == 0)
                break;
        }
        KZ_TRACE_RETURN_INT(fn, 0);
    }
    KZ_TRACE_RETURN_INT(fn, writeFlashBufferOnce(address, length, data, eraseFlag));
}

int kz_usb_scsi_common::writeDataDirect(quint64 address, uint length, const char *data)
{
    static const char fn[] = "kz_usb_scsi_common::writeDataDirect";
    KZ_TRACE_ENTER(fn);
    if (m_u32StorageType != 2 || m_u32UnitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::LayoutMismatch));
    Command c = dataOut(SubWriteFlash, uint(address / m_u32UnitSize), length / m_u32UnitSize, data,
                        length, uint(address), true, 0);
    c.transferText = QT_TR_NOOP("ERROR: Failed to write data to device");
    c.transferArgs = TransferArgs::None;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}
