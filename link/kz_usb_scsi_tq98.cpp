#include "kz_usb_scsi_tq98.h"

#include "kz_constants.h"
#include "kz_result.h"
#include "kz_trace.h"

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
        prepare(m_u8ControlOpcode, 0x12, 0xFF);
        putBe16(m_cdb + 4, chipKey);
        m_cdb[9] = kz_const::TQ98_KEY_WRITE_BYTES[0];
        m_cdb[10] = kz_const::TQ98_KEY_WRITE_BYTES[1];
        rc = setErrorCode(ioctl(m_cdb, 16, m_reply, 16, 0));
        if (rc != 0)
            continue;
        if (!echoMatches())
            KZ_TRACE_RETURN_INT(fn, setErrorCode(kz_result::WrongEcho));
        m_u32KeyWriteAnswer = getBe32(m_reply + 2);
        rc = readChipKey(nullptr, nullptr, nullptr);
        if (rc != 0)
            KZ_TRACE_RETURN_INT(fn, rc);
        if (m_u16ChipKey == chipKey)
            KZ_TRACE_RETURN_INT(fn, setErrorCode(0));
        rc = setErrorCode(kz_result::KeyWriteFailed);
    }
    KZ_TRACE_RETURN_INT(fn, setErrorCode(rc));
}
