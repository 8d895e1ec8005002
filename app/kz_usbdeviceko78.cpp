/*
 * Defines the constructor, which only hands its parent to kz_usb_scsi_tq98.
 */
#include "kz_usbdeviceko78.h"

KZ_usbDeviceKo78::KZ_usbDeviceKo78(QObject *parent)
    : kz_usb_scsi_tq98(parent)
{
}
