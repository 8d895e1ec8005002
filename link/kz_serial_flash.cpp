// UART link, flash-writing layer: the incremental sector update. Builds on the
// CRC, erase and write commands of the command layer.
#include "kz_serial_port.h"

#include "kz_flash_range.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <algorithm>

namespace {

// With write strategy 0, writeFlashAlinged treats a device sector with this CRC as already blank,
// and stores this value for sector 0 after erasing that sector.
constexpr ushort kBlankSectorCrc = 0xE03E; // CRC-16 of 4096 bytes of 0xFF

// Texts, in the link's translation context.
const char *const kInvalidData = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Invalid data");
const char *const kGetCrcFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to get CRC, error code=%1");
const char *const kEraseDataFailed
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Failed to erase data, error code=%1");
const char *const kWrongCrc
    = QT_TRANSLATE_NOOP("kz_serial_port", "ERROR: Wrong CRC after writing, 0x%1 != 0x%2 ");
const char *const kEraseSector = QT_TRANSLATE_NOOP("kz_serial_port", "Erase Sector: ");
const char *const kWriteSector = QT_TRANSLATE_NOOP("kz_serial_port", "Write Sector:");

} // namespace

// With a check mode other than 1 the value is the CRC-16 of the bytes. In mode 1 it is a CRC-8
// with seed 0: over the raw bytes when address is -1, and otherwise over a copy scrambled with
// m_addressKey at address plus UART_CRC8_ADDRESS_OFFSET. The caller's data is left unchanged, and
// the same bytes give different values at different addresses.
ushort kz_serial_port::dataChecksum(const char *data, int length, int address)
{
    if (m_checkMode != 1)
        return kz_util::crc16(data, length);
    if (address == -1)
        return kz_util::crc8(data, length, 0);
    QByteArray copy(data, length);
    kz_util::scrambleData(m_addressKey, copy,
                          uint32_t(address) + kz_util::UART_CRC8_ADDRESS_OFFSET);
    return kz_util::crc8(copy, 0);
}

// Maps m_progressDone out of m_progressTotal onto u32ProgressEnd and adds u32ProgressStart, using
// a 64-bit product. With end 100 and start 0, 2048 of 8192 gives 25. A zero total reports end plus
// start.
uint kz_serial_port::progressValue() const
{
    if (m_progressTotal == 0)
        return u32ProgressEnd + u32ProgressStart;
    return uint(qulonglong(u32ProgressEnd) * m_progressDone / m_progressTotal) + u32ProgressStart;
}

int kz_serial_port::writeFlashBuffer(uint address, uint length, const char *data)
{
    // A write shorter than one piece goes out as one command, and its result is not passed through
    // setErrorCode.
    if (length < m_writePieceSize)
        return _writeFlashBuffer(address, length, data);
    for (uint done = 0; done < length;) {
        // With a 4078-byte piece, a 4096-byte sector goes out as 4078 bytes and then 18.
        const uint piece = std::min(m_writePieceSize, length - done);
        const int r = setErrorCode(_writeFlashBuffer(address + done, piece, data + done));
        if (r != 0)
            return r;
        done += piece;
    }
    return 0;
}

// Requires whole 4096-byte sectors at a 4096-aligned address. It reads the device's per-sector
// CRCs and decides, from the last sector to the first, which sectors to erase and write. It then
// writes them and checks one CRC over the whole range.
int kz_serial_port::writeFlashAlinged(uint address, uint unitSize, QByteArray &data)
{
    Q_UNUSED(unitSize) // the work is in 4096-byte sectors whatever the unit
    const char *name = "kz_serial_port::writeFlashAlinged";
    KZ_TRACE_ENTER(name);
    const uint length = uint(data.size());
    if (length == 0 || length % 4096 != 0 || address % 4096 != 0)
        KZ_TRACE_RETURN_INT(name, setError(kz_result::InvalidArgument, tr(kInvalidData)));
    const int n = int(length / 4096);

    int r = getDataCrc16List(address, length);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);
    // A list whose count differs from the sector count returns LayoutMismatch.
    if (m_deviceCrcList.size() != n)
        KZ_TRACE_RETURN_INT(name, setErrorCode(kz_result::LayoutMismatch));
    // 500 ms per sector plus 3000: 16 sectors wait 11000 ms.
    const uint crcWait = uint(n + 6) * 500;
    const bool fromZero = address == 0;
    const char *sectors = data.constData();

    QList<int> writeList;
    bool sectorZeroErased = false;
    bool erasedAny = false;
    // Walking backwards means sector 0 is decided last, after any erase of it that a later sector
    // caused.
    for (int s = n - 1; s >= 0; --s) {
        const char *sector = sectors + qsizetype(s) * 4096;
        // Listed sectors skip the CRC check: they are queued unless they are all 0xFF, and they
        // are never erased here.
        if (m_alwaysWriteSectors.contains(s)) {
            if (!kz_util::isAllFF(reinterpret_cast<const uint8_t *>(sector), 4096))
                writeList.append(s);
            continue;
        }
        const uint sectorAddress = address + uint(s) * 4096;
        const ushort device = m_deviceCrcList.at(s);
        if (device == dataChecksum(sector, 4096, int(sectorAddress))) {
            // A matching sector is skipped, except sector 0 when this pass erased it.
            if (s == 0 && fromZero && sectorZeroErased)
                writeList.append(s);
        } else {
            // With strategy 0 and a range from address 0, the first differing sector other than 0
            // erases sector 0 once and marks its CRC blank. Sector 0 is then rewritten later and
            // not erased a second time.
            if (m_writeStrategy == 0 && fromZero && s != 0 && !sectorZeroErased) {
                r = eraseSector(0);
                if (r != 0)
                    KZ_TRACE_RETURN_INT(name, r);
                m_deviceCrcList[0] = kBlankSectorCrc;
                sectorZeroErased = true;
                emit sendOutputMessage(tr(kEraseSector));
                emit sendOutputMessage(QStringLiteral("0 "));
            }
            // In check mode 1 the checksum depends on the address, so strategy 1 computes the
            // blank value for this sector instead of using the constant.
            const ushort blank = m_writeStrategy == 0
                ? kBlankSectorCrc
                : dataChecksum(QByteArray(4096, char(0xFF)).constData(), 4096, int(sectorAddress));
            // A sector whose device CRC already equals the blank value is only written, not
            // erased.
            if (m_deviceCrcList.at(s) != blank) {
                if (m_writeStrategy == 1 && !erasedAny)
                    emit sendOutputMessage(tr(kEraseSector));
                erasedAny = true;
                r = eraseSector(sectorAddress);
                if (r != 0)
                    KZ_TRACE_RETURN_INT(name, r);
                emit sendOutputMessage(QStringLiteral("%1 ").arg(sectorAddress / 4096));
            }
            writeList.append(s);
        }
        // Each sector adds 2048 here, and each written sector adds 2048 more, so written sectors
        // reach 4096 against m_progressTotal. Skipped sectors only reach half, and success sends
        // 100 explicitly.
        m_progressDone += 2048;
        emit sendWriteProgress(progressValue());
    }

    const ushort expected = dataChecksum(data.constData(), int(length), int(address));
    // With nothing queued, a range CRC that still differs erases the whole range and queues every
    // sector, last first.
    if (writeList.isEmpty()) {
        ushort crc = 0;
        r = getDataCrc16(address, length, &crc, crcWait);
        if (r != 0) {
            emit sendOutputMessage(tr(kGetCrcFailed).arg(r));
            KZ_TRACE_RETURN_INT(name, r);
        }
        if (crc == expected) {
            emit sendWriteProgress(100);
            KZ_TRACE_RETURN_INT(name, 0);
        }
        // eraseFlash with messages false still emits a dot per unit.
        r = eraseFlash(address, length, false, false);
        if (r != 0) {
            emit sendOutputMessage(tr(kEraseDataFailed).arg(r));
            KZ_TRACE_RETURN_INT(name, r);
        }
        for (int s = n - 1; s >= 0; --s)
            writeList.append(s);
    }
    // Strategy 1 writes in ascending order; otherwise the descending order is kept, so sector 0 is
    // written last.
    if (m_writeStrategy == 1)
        std::sort(writeList.begin(), writeList.end());

    sendOutputLineMessage(QString());
    for (int i = 0; i < writeList.size(); ++i) {
        const uint sectorAddress = address + uint(writeList.at(i)) * 4096;
        if (i == 0)
            emit sendOutputMessage(tr(kWriteSector));
        // Each sector goes through writeFlashBuffer, which splits it into device-sized pieces.
        r = writeFlashBuffer(sectorAddress, 4096, sectors + qsizetype(writeList.at(i)) * 4096);
        if (r != 0)
            KZ_TRACE_RETURN_INT(name, r);
        emit sendOutputMessage(QStringLiteral("%1 ").arg(sectorAddress / 4096));
        m_progressDone += 2048;
        emit sendWriteProgress(progressValue());
    }
    sendOutputLineMessage(QString());

    ushort crc = 0;
    r = getDataCrc16(address, length, &crc, crcWait);
    if (r != 0)
        KZ_TRACE_RETURN_INT(name, r);
    // A final mismatch shows both values in hex and stores WriteCheckFailed with the same text.
    if (crc == expected) {
        emit sendWriteProgress(100);
        KZ_TRACE_RETURN_INT(name, 0);
    }
    const QString text = tr(kWrongCrc).arg(QString::number(crc, 16), QString::number(expected, 16));
    emit sendOutputMessage(text);
    KZ_TRACE_RETURN_INT(name, setError(kz_result::WriteCheckFailed, text));
}

// padToSectors pads a copy of data, given fill, fillByte and a callback to readFlash; its failure
// returns ReadBackFailed. Progress is then reset to the padded size, and writeInUnits calls
// writeFlashAlinged for each unit. The done command runs even after a failure, keeping the write's
// error.
int kz_serial_port::writeFlash(const QByteArray &data, uint address, bool fill, char fillByte)
{
    const char *name = "kz_serial_port::writeFlash";
    KZ_TRACE_ENTER(name);
    if (data.isEmpty())
        KZ_TRACE_RETURN_INT(name, setError(kz_result::InvalidArgument, tr(kInvalidData)));

    QByteArray copy = data;
    const auto read
        = [this](QByteArray &bytes, uint at, uint length) { return readFlash(bytes, at, length); };
    if (!kz_flash_range::padToSectors(copy, address, m_sectorSize, fill, fillByte, read))
        KZ_TRACE_RETURN_INT(name, kz_result::ReadBackFailed);

    m_progressDone = 0;
    m_progressTotal = uint(copy.size());
    // Blocks need a flash max page size above 4096 (storage type 6), 64 KiB of
    // data and an address on a 64 KiB boundary.
    kz_flash_range::UnitRule rule;
    rule.blocksAllowed = m_flashMaxPageSize > 4096;
    rule.blockSize = m_blockSize;
    rule.blockAlignment = 65536;
    rule.sectorSize = m_sectorSize;
    setErrorCode(kz_flash_range::writeInUnits(rule, address, copy,
                                              [this](uint at, uint unit, QByteArray &part) {
                                                  return writeFlashAlinged(at, unit, part);
                                              }));
    flashDataDoneKeepError();
    KZ_TRACE_RETURN_INT(name, getErrorCode());
}
