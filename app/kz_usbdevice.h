#ifndef KZ_USBDEVICE_H
#define KZ_USBDEVICE_H

#include "kz_attachment.h"
#include "kz_common.h"
#include "kz_controller_mirror.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>

class kz_usb_scsi_common;

// Download controller for chips that enumerate as a USB mass-storage volume.
//
// It lives in a worker thread of its own and runs every request there, in the
// order the requests were made. The public slots may be called directly from
// any thread: a call from a thread other than the controller's is queued to
// the controller's thread (after every earlier request), and the setters
// update the state read by getDownloadFile(), getDeviceText() and
// getChipType() at once, so that a check right after a request already sees
// it. Downloads, probes and resets block the controller's thread only.
//
// A chip device's drive is open only while a download or a reset runs: the
// download opens, checks and locks the held disk and closes it at its end,
// whatever the outcome; the reset opens, checks and locks it again and closes
// it once the reset is sent. A removed disk is therefore never held open.
//
// resetChip() resets only the attachment that the last successful download
// wrote, once; a reset that is not sent is written, with its reason and the
// disk, to the trace log and the debug output.
class KZ_usbDevice : public QObject, public kz_common
{
    Q_OBJECT

public:
    explicit KZ_usbDevice(QObject *parent = nullptr);
    ~KZ_usbDevice() override;

    // Thread-safe views of the state checked before a download.
    QByteArray getDownloadFile() const;
    QString getDeviceText() const;
    QString getChipType() const;

    // Pause between accepting an arrived volume and reporting it online
    // (default: the platform's settle delay).
    void setSettleDelayMs(int ms);

    // Stop request, callable from any thread (the window's destructor): the
    // command procedure checks it before every command, so a running download
    // ends, as a failure, within one command's time-out; every later command
    // fails at once.
    void requestStop();

    // Seconds allowed for each command of the chip devices (default 30); a
    // request like the setters.
    void setCommandTimeoutSeconds(uint seconds);

signals:
    void deviceOnline(bool bOnline);
    void downloadProgress(uint u32Progress);
    void downloadFinished(int i32Ret, QString qsMessage);
    // After each resetChip(): whether the reset went to the chip.
    void resetOutcome(bool sent);

public slots:
    void startDownload();
    void resetChip();
    void deviceArrived(QString qsDevice);
    void deviceRemoved(QString qsDevice);
    void setLoader(QByteArray qbaLoader);
    void setChipType(QString qsChipType);
    void setChipKey(ushort u16ChipKey);
    void setDownloadFile(QByteArray qbaData);

private slots:
    void writeProgress(uint u32Progress);

private:
    // The public slots' work, in the controller's thread.
    void acceptDevice(const QString &qsDevice);
    void removeDevice(const QString &qsDevice);
    void runDownload();
    // True when the reset went out.
    bool sendReset();

    // Whether the volume of the text's drive letter is a chip to accept; its
    // identity is taken for the check before each download.
    bool probeDevice(const QString &qsDevice, kz_attachment &identity);
    int downloadFirmware();
    // Opens the held device's drive on `device`, checks that it is the disk
    // accepted at arrival and locks it; on any failure the drive is closed
    // and `code` holds the failing step's result (kz_result::NoDevice for
    // another disk: the held device is forgotten and the disk now on its
    // letter probed as an arrival).
    enum class Held { Open, NotOpened, OtherDisk, NotLocked };
    Held openHeldDevice(kz_usb_scsi_common *device, int &code);
    // Closes every chip device's drive (which ends its lock).
    void closeChipDevices();
    // No device held any more; reports it offline.
    void forgetDevice();
    // The volume now on drive `letter`, probed and taken as an arrival.
    void probeLetter(QChar letter);
    // The steps from the identification text on, with the drive open and locked.
    int runDownloadSteps(kz_usb_scsi_common *device);

    QByteArray m_qbaLoader;
    QByteArray m_qbaFile;
    ushort m_u16ChipKey = 0;
    QString m_qsChipType;
    QString m_qsDevice;
    kz_attachment m_heldIdentity; // of the held device
    // The attachment the last successful download wrote (null: none, or its
    // reset was asked already) and its disk's name.
    kz_attachment m_writtenIdentity;
    QString m_qsWrittenDisk;
    // One chip device per row of the chip catalogue, in its order; owned.
    QVector<kz_usb_scsi_common *> m_devices;
    kz_usb_scsi_common *m_pChipDevice = nullptr;
    quint32 m_u32LoaderAddress = 0;

    int m_settleDelayMs;
    std::atomic<bool> m_stopRequested {false};

    // Copies for readers in other threads; the setters write them when the
    // request is made, the worker writes the device text when it changes.
    kz_controller_mirror m_mirror;
};

#endif // KZ_USBDEVICE_H
