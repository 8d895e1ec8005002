/*
 * Defines the constructor, which only hands its parent to kz_usb_scsi_tq98.
 */
#include "kz_usbdeviceko48.h"

KZ_usbDeviceKo48::KZ_usbDeviceKo48(QObject *parent)
    : kz_usb_scsi_tq98(parent)
{
}
