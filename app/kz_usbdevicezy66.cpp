/*
 * Defines the constructor, which only hands its parent to kz_usb_scsi_zy66.
 */
#include "kz_usbdevicezy66.h"

KZ_usbDeviceZy66::KZ_usbDeviceZy66(QObject *parent)
    : kz_usb_scsi_zy66(parent)
{
}
