#ifndef KZ_USB_SCSI_TQ98_H
#define KZ_USB_SCSI_TQ98_H

#include "kz_usb_scsi_common.h"

// The variant of the ko48, ko25 and ko78 chips: writes the chip key with two
// fixed bytes in the command block and keeps the device's answer word.
class kz_usb_scsi_tq98 : public kz_usb_scsi_common
{
    Q_OBJECT
public:
    explicit kz_usb_scsi_tq98(QObject *parent = nullptr);

    int writeChipKey(ushort chipKey) override;
};

#endif // KZ_USB_SCSI_TQ98_H
