#ifndef KZ_STORAGE_HANDLE_H
#define KZ_STORAGE_HANDLE_H

#include "kz_attachment.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// One open volume, as returned by kz_storage::createFile. Deleting the handle
// closes it (kz_storage::closeHandle does the same). A handle is used by one
// thread at a time; several handles on one volume may be open at once.
//
// Every operation returns 0 on success or an error code of the kz_storage::Error
// kind (21 not ready, 121 time-out, 1167 device not connected, ...) and also
// stores that code as the calling thread's last error (kz_storage::lastError).
class kz_storage_handle
{
public:
    // Storage descriptor of the volume. The identification texts are laid out in
    // `data` like this: at `vendorIdOffset` the vendor text padded with spaces to
    // 8 characters and NUL-terminated, at `vendorIdOffset + 9` the product text
    // padded with spaces to 16 characters and NUL-terminated.
    struct Descriptor
    {
        quint8 busType = 0; // BusTypeUsb for a USB volume
        quint32 vendorIdOffset = 0; // offset of the vendor text in data
        quint32 productIdOffset = 0; // offset of the product text in data
        QByteArray data; // the whole descriptor buffer
    };

    enum BusType : quint8 {
        BusTypeUnknown = 0,
        BusTypeScsi = 1,
        BusTypeAtapi = 2,
        BusTypeAta = 3,
        BusTypeUsb = 7
    };

    enum Direction : quint8 { DataOut = 0, DataIn = 1 };

    // One SCSI pass-through request with direct buffers.
    struct ScsiRequest
    {
        quint8 cdb[16] = {};
        quint8 cdbLength = 16; // 1..16
        Direction direction = DataIn;
        quint8 *buffer = nullptr; // data-in target or data-out source
        quint32 length = 0; // data phase length in bytes
        quint32 timeoutSeconds = 30;
        quint32 transferred = 0; // out: bytes the device moved
        // Out: what the device and the transport reported. SCSI status 0x02 is
        // CHECK CONDITION, with the sense key, ASC and ASCQ of its sense data;
        // resid is the part of the data phase that did not move. The simulated
        // backend reports only resid.
        quint8 scsiStatus = 0;
        quint16 hostStatus = 0;
        quint16 driverStatus = 0;
        quint8 senseKey = 0;
        quint8 asc = 0;
        quint8 ascq = 0;
        quint32 resid = 0;
    };

    enum ScsiValue : quint8 { StatusCheckCondition = 0x02, SenseUnitAttention = 0x06 };

    // What a volume is, taken when it is opened (or, by kz_storage::identityOf,
    // from its name without opening it): the attachment it belongs to.
    using Identity = kz_attachment;

    virtual ~kz_storage_handle();

    // Storage property query (standard query of the device property).
    virtual int queryProperty(Descriptor &descriptor) = 0;

    // Sends the command block with its data phase on the caller's buffer. Success
    // means the request was carried out; the device's SCSI status is not examined.
    virtual int passThrough(ScsiRequest &request) = 0;

    // The path the handle was opened with.
    virtual QString path() const = 0;

    // The volume's identity as it was opened.
    virtual Identity identity() const { return Identity(); }

    // Exclusive advisory lock of the whole disk, held until unlock() or the
    // handle closes; the system's device manager leaves a locked disk alone.
    // 0, or ErrorBusy when another holder (another handle, in this process or
    // another) keeps it beyond a short wait. The simulated backend locks a
    // file of its own per volume (kz_sim_storage). Blocks for the wait.
    virtual int lock() { return 0; }
    virtual void unlock() { }

protected:
    kz_storage_handle() = default;

private:
    Q_DISABLE_COPY(kz_storage_handle)
};

#endif // KZ_STORAGE_HANDLE_H
