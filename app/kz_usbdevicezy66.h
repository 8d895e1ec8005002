#ifndef KZ_USBDEVICEZY66_H
#define KZ_USBDEVICEZY66_H

#include "kz_usb_scsi_zy66.h"

// Chip device of the USB controller for one chip type. It adds nothing to the
// protocol but a class identity of its own.
class KZ_usbDeviceZy66 : public kz_usb_scsi_zy66
{
    Q_OBJECT
public:
    explicit KZ_usbDeviceZy66(QObject *parent = nullptr);
};

#endif // KZ_USBDEVICEZY66_H
