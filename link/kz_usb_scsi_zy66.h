#ifndef KZ_USB_SCSI_ZY66_H
#define KZ_USB_SCSI_ZY66_H

#include "kz_usb_scsi_common.h"

// The zy66 variant: its boot ROM scrambles RAM reads, takes the RAM write as
// sub-command 0x31 and computes flash CRCs only while the device identified
// as its boot ROM.
//
// RAM-read keystream: every FD.07 reply is XORed with the low bytes of the
// xorKeystream sequence started afresh from the fixed seed for that command,
// so each command's data is descrambled on its own.
class kz_usb_scsi_zy66 : public kz_usb_scsi_common
{
    Q_OBJECT
public:
    explicit kz_usb_scsi_zy66(QObject *parent = nullptr);

    using kz_usb_scsi_common::readRam;
    using kz_usb_scsi_common::writeRam;

    int readRam(uint address, uint length, char *buffer) override;
    int writeRam(uint address, uint length, const char *data) override;
    int getFlashCrc16(uint address, uint length, ushort *crc, bool bDeviceOnly) override;
    virtual int checkLoaderVersion();

    // Pieces of the fallback RAM read (63 bytes at first); a parameter so
    // that tests need not use many pieces.
    void setRamReadAttempts(uint attempts) { m_u32RamReadAttempts = attempts; }

private:
    bool bootRomName() const;
    uint m_u32RamReadAttempts = 10;
};

// Park-Miller minimal standard generator (multiplier 16807, modulus 2^31 - 1,
// Schrage's decomposition); XORs each byte with the low 8 bits of the next
// state.
void xorKeystream(uint seed, char *buffer, uint length);

#endif // KZ_USB_SCSI_ZY66_H
