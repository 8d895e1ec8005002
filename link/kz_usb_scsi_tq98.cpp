/*
 * Writes the chip key for the tq98 variant and confirms it by reading it back. It makes up to
 * m_u32RetryCount single-transfer attempts, each with the key big-endian at block byte 4 and two
 * fixed bytes at 9 and 10.
 */
#include "kz_usb_scsi_tq98.h"

#include "kz_constants.h"
#include "kz_result.h"
#include "kz_trace.h"

#include <QtEndian>

kz_usb_scsi_tq98::kz_usb_scsi_tq98(QObject *parent)
    : kz_usb_scsi_common(parent)
{
}

int kz_usb_scsi_tq98::writeChipKey(ushort chipKey)
{
    static const char fn[] = "kz_usb_scsi_tq98::writeChipKey";
    KZ_TRACE_ENTER(fn);
    int rc = 0;
    for (uint attempt = 0; attempt < m_u32RetryCount; ++attempt) {
        Command c;
        c.sub = SubWriteChipKey;
        c.parameters = [chipKey](uchar *block) {
            qToBigEndian<quint16>(chipKey, block + 4);
            block[9] = kz_const::TQ98_KEY_WRITE_BYTES[0];
            block[10] = kz_const::TQ98_KEY_WRITE_BYTES[1];
        };
        c.attempts = 1; // a failed transfer makes the next attempt
        rc = runCommand(c);
        // A wrong echo ends the call at once; any other transfer failure moves on to the next
        // attempt.
        if (rc == kz_result::WrongEcho)
            KZ_TRACE_RETURN_INT(fn, rc);
        if (rc != 0)
            continue;
        m_u32KeyWriteAnswer = qFromBigEndian<quint32>(m_reply + 2);
        rc = readChipKey(nullptr, nullptr, nullptr);
        if (rc != 0)
            KZ_TRACE_RETURN_INT(fn, rc);
        if (m_u16ChipKey == chipKey)
            KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
        rc = setErrorCode(kz_result::KeyWriteFailed);
    }
    KZ_TRACE_RETURN_INT(fn, setErrorCode(rc));
}
