/*
 * Defines the constructor, which only hands its parent to kz_usb_scsi_tq98.
 */
#include "kz_usbdeviceko25.h"

KZ_usbDeviceKo25::KZ_usbDeviceKo25(QObject *parent)
    : kz_usb_scsi_tq98(parent)
{
}
