#ifndef KZ_USB_SCSI_H
#define KZ_USB_SCSI_H

#include "kz_usb_scsi_windows.h"

#include <QObject>

// The platform base of the vendor command set: a QObject on the pass-through
// layer, so that the command set's meta-object also answers to "kz_usb_scsi".
class kz_usb_scsi : public QObject, public kz_usb_scsi_windows
{
    Q_OBJECT
public:
    explicit kz_usb_scsi(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
};

#endif // KZ_USB_SCSI_H
