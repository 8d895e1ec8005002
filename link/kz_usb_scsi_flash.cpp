// USB link, flash-writing layer: writeFlash and its unit steps, and the FB.04
// data command. Builds on the CRC, erase and read commands of the command layer.
#include "kz_usb_scsi_common.h"

#include "kz_crypto.h"
#include "kz_flash_range.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_usb_scsi_common_p.h"
#include "kz_util.h"

#include <algorithm>

using kz_usb_scsi_link::kMaxPart;
using kz_usb_scsi_link::kUnknownChunk;

namespace {
constexpr uint kFlashId854012 = 0x854012; // a flash that takes each FB.04 twice
} // namespace

// Sends progress scaled from u32ProgressStart to u32ProgressEnd by the share of bytes done. With
// start 10, end 90 and 50 of 200 bytes done it sends 10 + 80 * 50 / 200 = 30. With no total it
// sends the start value.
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

// Copies the data and pads the copy to sector bounds, handing readFlash to padToSectors as its
// reader. writeInUnits then cuts the image into blocks or sectors and calls writeFlashAlinged for
// each run. The byte counters are reset here, so progress and the written count cover this call
// only, and the total includes any padding.
int kz_usb_scsi_common::writeFlash(const QByteArray &data, uint address, bool bFill, char fillByte)
{
    static const char fn[] = "kz_usb_scsi_common::writeFlash";
    KZ_TRACE_ENTER(fn);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(fn, setError(kz_result::InvalidArgument, tr("ERROR: Invalid data")));
    QByteArray image = data;
    const auto read
        = [this](QByteArray &bytes, uint at, uint length) { return readFlash(bytes, at, length); };
    if (!kz_flash_range::padToSectors(image, address, m_u32SectorSize, bFill, fillByte, read))
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::ReadBackFailed));
    m_u32BytesDone = 0;
    m_u32BytesWritten = 0;
    m_u32BytesTotal = uint(image.size());

    // Blocks need an unknown or large CRC chunk, 64 KiB of data and an address
    // on a boundary of the block size in use.
    kz_flash_range::UnitRule rule;
    rule.blocksAllowed = m_u32CrcChunkSize == kUnknownChunk || m_u32CrcChunkSize > 4096;
    rule.blockSize = m_u32BlockSize;
    rule.blockAlignment = m_u32BlockSize;
    rule.sectorSize = m_u32SectorSize;
    const int rc = kz_flash_range::writeInUnits(
        rule, address, image,
        [this](uint at, uint unit, QByteArray &part) { return writeFlashAlinged(at, unit, part); });
    flashDataDoneKeepError();
    KZ_TRACE_RETURN_INT(fn, rc);
}

// Compares the unit part by part with the device's CRC-16 and returns true at the first difference
// or failed query. Each CRC read is kept in m_unitCrcs in part order for unitReadsBlank, so after
// an early return the list holds only the parts read so far. A mismatch leaves CheckFailed as the
// error code, which is what lets eraseUnitForWrite erase.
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

// True only if every part has the CRC-16 of blank flash of its length. It reuses cached CRCs by
// index and queries the parts beyond the cache. A failed query counts as not blank, so the unit
// gets erased.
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

// Without forced erasing, the unit is erased only when the stored error code is CheckFailed, as a
// mismatch in unitNeedsWrite or verifyUnit leaves it. Otherwise 0 is returned with no erase.
int kz_usb_scsi_common::eraseUnitForWrite(uint unitAddress, uint unitSize, uint part, bool compared)
{
    if (!m_u32ForceErase && getErrorCode() != kz_result::CheckFailed)
        return 0;
    // A unit the pre-erase left blank is written without a second erase (see
    // docs/safeguards.md#link-usb-no-erase-of-blank-unit).
    if (!m_u32ForceErase && compared && unitReadsBlank(unitAddress, unitSize, part))
        return 0;
    // A pending boot erase runs once, before the first erased unit above m_u32BootEraseLimit, and
    // covers every sector from 0 through the limit. With a limit of 0x2FFF and 4 KiB sectors these
    // are 0, 0x1000 and 0x2000. The 64-bit counter cannot wrap near the top of the 32-bit range,
    // and the flag is cleared only after all sectors succeed.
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
    // Parts go from the last to the first, and the first failure stops the unit. A 10000-byte unit
    // with 4096-byte parts is written at offsets 8192 (1808 bytes), 4096 and 0.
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

// retries is shared by all units of one writeFlashAlinged call and grows by one per failed check.
// While its old value is below m_u32RetryCount the caller gets Again and rewrites the unit;
// otherwise it gets Failed with the code in *code. With a retry count of 2, the third failure is
// final.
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
            // CheckFailed is stored before the verdict, so on Again eraseUnitForWrite erases the
            // unit before the rewrite.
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

// Writes the whole units of data starting at address, in parts of at most partLimit() bytes. For
// each unit it may skip equal data, then erases, writes and, when enabled, verifies, repeating
// while verifyUnit returns Again. The result is the stored error code at the end.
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
        // Progress is sent before the unit is counted. Skipped units still advance m_u32BytesDone,
        // but only units written add to m_u32BytesWritten.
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
            // Without verification a failed write ends the call. With verification, writeRc is not
            // used and verifyUnit decides.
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
    // The CRC byte order flag follows m_u8CrcByteOrder, which verifyUnit may have flipped. The
    // failure message carries no error code.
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
    // With m_u8HeadLast set, a range over 512 bytes at 0, 4096 or 65536 is written tail first and
    // head last. The head is 512 bytes, or 4608 when a range of at least 8192 bytes at 0 starts
    // with 4096 bytes of 0xFF. No tail start is itself a trigger address, so the range splits only
    // once.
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
        // The first offset is the last multiple of 65536 below length. For 200000 bytes the
        // commands go at 196608 (3392 bytes), 131072, 65536 and 0, and the loop stops on offset 0
        // so the unsigned offset never wraps.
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
    // Only storage type 2 with a nonzero unit size is written, and runLoader resets the type to 0.
    // The address and count fields get the unit index and whole-unit count: with 512-byte units,
    // address 1048576 and 4096 bytes give 2048 and 8.
    if (m_u32StorageType != 2 || m_u32UnitSize == 0)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::LayoutMismatch));
    Command c = dataOut(SubWriteFlash, uint(address / m_u32UnitSize), length / m_u32UnitSize, data,
                        length, uint(address), true, 0);
    c.transferText = QT_TR_NOOP("ERROR: Failed to write data to device");
    c.transferArgs = TransferArgs::None;
    KZ_TRACE_RETURN_INT(fn, runCommand(c));
}
