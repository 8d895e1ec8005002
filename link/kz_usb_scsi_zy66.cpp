/*
 * Gives the zy66 variant its own RAM read, RAM write, flash CRC and loader check on top of
 * kz_usb_scsi_common. RAM reads are descrambled with xorKeystream after each successful command.
 * If a whole read fails, it is retried in shrinking pieces. Flash CRCs come from the device only
 * when bootRomName() holds; otherwise the range is read back and the CRC is computed on the host.
 */
#include "kz_usb_scsi_zy66.h"

#include "kz_constants.h"
#include "kz_log.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <algorithm>

void xorKeystream(uint seed, char *buffer, uint length)
{
    // The seed is cut to 31 bits. Splitting the state by 127773 (hi, lo) keeps 16807 * state from
    // overflowing 32 bits. From state 1: hi 0, lo 1, next state 16807, whose low byte 0xA7 is
    // XORed in.
    qint32 state = qint32(seed & 0x7FFFFFFF);
    for (uint i = 0; i < length; ++i) {
        const qint32 hi = state / 127773;
        const qint32 lo = state % 127773;
        state = 16807 * lo - 2836 * hi;
        // A negative result is brought back into range by adding the modulus 2^31 - 1.
        if (state < 0)
            state += 2147483647;
        buffer[i] = char(buffer[i] ^ char(state & 0xFF));
    }
}

kz_usb_scsi_zy66::kz_usb_scsi_zy66(QObject *parent)
    : kz_usb_scsi_common(parent)
{
}

bool kz_usb_scsi_zy66::bootRomName() const
{
    // Only the first occurrence counts, and only at index 4 of the identification text.
    return m_qsInternalName.indexOf(QLatin1String("uboot1.00")) == 4;
}

int kz_usb_scsi_zy66::readRam(uint address, uint length, char *buffer)
{
    // The whole range is tried first; on success it is descrambled as one command's data.
    if (kz_usb_scsi_common::readRam(address, length, buffer, m_u32RamReadAttempts) == 0) {
        xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, buffer, length);
        return 0;
    }
    // Piece by piece; the chip scrambles each command from the seed, so every
    // piece is descrambled on its own (see
    // docs/safeguards.md#link-usb-zy66-ram-read-pieces).
    uint position = 0;
    uint piece = std::min(63u, length);
    int failures = 0;
    while (position < length) {
        const uint size = std::min(piece, length - position);
        const int rc = kz_usb_scsi_common::readRam(address + position, size, buffer + position,
                                                   m_u32RamReadAttempts);
        qCDebug(kzLink, "zy66 RAM read: %u bytes at 0x%x, result %d", size, address + position, rc);
        if (rc == 0) {
            xorKeystream(kz_const::ZY66_RAM_KEYSTREAM_SEED, buffer + position, size);
            position += size;
            // After a piece succeeds, the next try asks for the whole remainder again.
            piece = length - position;
            continue;
        }
        // Failures are counted over the whole read, not in a row. The eleventh failure returns
        // that piece's code with the buffer partly filled.
        if (++failures > 10)
            return rc;
        // A failed piece over 63 bytes drops to 63, a smaller one shrinks by one: 63, 62, 61, down
        // to 1.
        piece = size > 63 ? 63 : std::max(1u, size - 1); // 0 bytes would read as 65536
    }
    // With length 0 and a failed first read, the loop never runs and 0 is still returned.
    return setErrorCode(0);
}

int kz_usb_scsi_zy66::writeRam(uint address, uint length, const char *data)
{
    static const char fn[] = "kz_usb_scsi_zy66::writeRam";
    KZ_TRACE_ENTER(fn);
    // The message is translated in this class's context through staticMetaObject.
    KZ_TRACE_RETURN_INT(fn,
                        sendRawRamWrite(SubWriteRamZy66, address, length, data,
                                        QT_TR_NOOP("ERROR: Failed to write data to ram, error "
                                                   "code=%1"),
                                        &staticMetaObject));
}

int kz_usb_scsi_zy66::getFlashCrc16(uint address, uint length, ushort *crc, bool bDeviceOnly)
{
    static const char fn[] = "kz_usb_scsi_zy66::getFlashCrc16";
    KZ_TRACE_ENTER(fn);
    if (bootRomName())
        KZ_TRACE_RETURN_INT(fn,
                            kz_usb_scsi_common::getFlashCrc16(address, length, crc, bDeviceOnly));
    // The device is not asked: its CRC no longer vouches for reads.
    m_u8DeviceCrc = 0;
    // The caller asked for the device's own CRC, which this path cannot give.
    if (bDeviceOnly)
        KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::CrcQueryFailed));
    QByteArray data;
    // A failed read-back is reported as a wrong acknowledge built from the last reply bytes.
    if (readFlash(data, address, length) != 0)
        KZ_TRACE_RETURN_INT(fn,
                            setError(kz_result::WrongEcho,
                                     tr("ERROR: device returns an incorrect ACK[%1!=%2,%3!=%4]")
                                         .arg(m_reply[0])
                                         .arg(m_u8ControlOpcode)
                                         .arg(m_reply[1])
                                         .arg(int(SubFlashCrc))));
    // A null crc still yields the result code.
    if (crc)
        *crc = kz_util::crc16(data);
    KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
}

int kz_usb_scsi_zy66::checkLoaderVersion()
{
    // The page-size query's result is ignored, and checkLoaderVersion always succeeds.
    if (bootRomName())
        getFlashMaxPageSize(nullptr);
    else
        m_u32CrcChunkSize = 512;
    setErrorCode(0);
    return 0;
}
