#ifndef KZ_USB_SCSI_WINDOWS_H
#define KZ_USB_SCSI_WINDOWS_H

#include "kz_common.h"
#include "kz_storage_handle.h"

#include <QString>

#include <functional>
#include <memory>

class kz_aes_cipher;

// Pass-through layer of the USB link: opens a volume by path, reads the
// device's identification text through the storage property query and
// carries one command block (at most 16 bytes) with an optional data phase.
// Runs on the platform layer's storage interface.
//
// Modes: plain (the one the tool uses), CRC-encode (16-byte XOR key) and the
// cipher mode of the owned kz_aes_cipher context, which nothing keys.
//
// This layer keeps its own result in lastResult() and writes only the message
// of its error holder; the command set stores the returned codes.
class kz_usb_scsi_windows : public kz_common
{
public:
    kz_usb_scsi_windows();
    ~kz_usb_scsi_windows();

    // Opens the volume; the device name becomes the path as the platform
    // shows it (on Linux the whole disk, "/dev/sdx"), with the drive letter
    // and a colon put in front when the path is a drive's device name.
    int open(const QString &path);
    // 0, or kz_result::NotOpen when nothing is open.
    int close();
    bool isOpen() const;
    const QString &getOpenDeviceName() const { return m_qsDeviceName; }

    // Identification text: vendor text plus the text 9 bytes after it, every
    // space removed. 0, NotOpen, NotUsb, NoInternalName (empty), or the query's error
    // (21 after the not-ready retries).
    int queryInternalName(QString &name, bool refresh);
    // The identification text of drive letter X without opening it (on Linux
    // from sysfs alone); results as queryInternalName.
    static int probeInternalName(char letter, QString &name);

    // The opened volume's identity (null when nothing is open).
    kz_storage_handle::Identity deviceIdentity() const;
    // Exclusive lock of the opened disk until unlockDevice() or close; 0,
    // NotOpen, or the platform's error (170 busy: another holder keeps it).
    int lockDevice();
    void unlockDevice();

    // One data-in transfer; *transferred receives the reported byte count.
    int read(uchar *cdb, int cdbLength, uchar *buffer, uint length, uint address,
             int *transferred = nullptr);
    // One data-out transfer.
    int write(uchar *cdb, int cdbLength, const uchar *data, uint length, uint address);
    // read() without the transferred count, for 16-byte replies.
    int ioctl(uchar *cdb, int cdbLength, uchar *buffer, uint length, uint address);

    int lastResult() const { return m_i32LastResult; }
    // What the device and the transport reported for the last request that
    // was carried out: SCSI status, host and driver status, sense, resid. A
    // failed or short request, or one with a SCSI status, is traced with them.
    const kz_storage_handle::ScsiRequest &lastRequest() const { return m_lastRequest; }

    // Seconds allowed for each pass-through request (30).
    void setTimeoutSeconds(uint seconds) { m_u32Timeout = seconds; }
    // Pause between not-ready answers of the property query (50 ms).
    void setNotReadyWaitMs(int ms) { m_iNotReadyWaitMs = ms; }

protected:
    uint m_u32Timeout = 30;
    QString m_qsDeviceName;
    uint m_u32QueryRetryCount = 20;
    int m_i32LastResult = 0;
    std::unique_ptr<kz_storage_handle> m_handle;
    QString m_qsInternalName;
    quint8 m_u8CrcEncodeMode = 0;
    quint8 m_crcEncodeKey[16] = {};
    quint8 m_referenceKey[16] = {};
    quint8 m_u8OverrideByte = 0xFF;
    kz_aes_cipher *m_cipher;
    int m_iNotReadyWaitMs = 50;
    kz_storage_handle::ScsiRequest m_lastRequest;

private:
    static int nameFromDescriptor(const kz_storage_handle::Descriptor &descriptor, QString &name);
    int queryWithRetries(const std::function<int(kz_storage_handle::Descriptor &)> &query,
                         kz_storage_handle::Descriptor &descriptor) const;
    void traceRequest(const char *function, int rc) const;
    int transfer(const char *function, uchar *cdb, int cdbLength, uchar *buffer, uint length,
                 uint address, bool dataIn, int *transferred);
    int invalidCommand();
};

#endif // KZ_USB_SCSI_WINDOWS_H
