#ifndef KZ_USBDEVICEKO78_H
#define KZ_USBDEVICEKO78_H

#include "kz_usb_scsi_tq98.h"

// Chip device of the USB controller for one chip type. It adds nothing to the
// protocol but a class identity of its own.
class KZ_usbDeviceKo78 : public kz_usb_scsi_tq98
{
    Q_OBJECT
public:
    explicit KZ_usbDeviceKo78(QObject *parent = nullptr);
};

#endif // KZ_USBDEVICEKO78_H
