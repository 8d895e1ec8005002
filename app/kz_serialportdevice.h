#ifndef KZ_SERIALPORTDEVICE_H
#define KZ_SERIALPORTDEVICE_H

#include "kz_common.h"
#include "kz_controller_mirror.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThread;
class QTimer;
class kz_serial_port;

// Download controller for chips on a serial port.
//
// It lives in a worker thread of its own and runs every request there, in the
// order the requests were made: the public slots may be called directly from
// any thread (a call from another thread is queued to the controller's
// thread), and the setters update the state read by getDownloadFile() at once.
// While a port is held a presence poll runs every 500 ms through one
// restartable single-shot timer, so at most one poll is ever pending. The link
// object and the timer belong to the controller's thread and are released
// there when that thread finishes.
//
// Openings: every removal, when it is requested, ends the opening in use, and
// the next arrival after it in the queue is the next opening. The removal,
// when it runs in the controller's thread, closes the port. The link of an
// ended opening sends nothing more once the exchange on the wire is over
// (the request stops it from the caller's thread, also in the middle of a
// loader push), and openingState() no longer shows it. An opening reports
// serialPortOpenStatus() before its first presence poll, and deviceOnline()
// whenever its online flag changes, also when an opening clears it.
class KZ_serialportDevice : public QObject, public kz_common
{
    Q_OBJECT

public:
    explicit KZ_serialportDevice(QObject *parent = nullptr);
    ~KZ_serialportDevice() override;

    // The message of a download or a poll with a baud rate of 0.
    static QString msgNoBaudrate();

    // What an opening has come to: its port open, its chip online, or its
    // port failed to open. For a failed opening also the toolkit's error and
    // whether the process may not open the port at all (a PermissionError
    // that is not another program's lock or exclusive hold on the port).
    struct OpeningState
    {
        bool open = false;
        bool online = false;
        bool openFailed = false;
        QSerialPort::SerialPortError openError = QSerialPort::NoError;
        bool accessRefused = false;
    };
    // Thread-safe: the state of the opening in use; all false from the
    // request of a removal until the next opening has got somewhere.
    OpeningState openingState() const;

    // Thread-safe views of the state checked before a download (online: of
    // the opening in use).
    QByteArray getDownloadFile() const;
    bool isOnline() const;
    QString getPortName() const;

    // Period of the presence poll (default 500 ms).
    void setPollIntervalMs(int ms);
    // Applied to every link object made for a port opening (for example
    // shorter protocol waits); none by default.
    void setLinkSetup(std::function<void(kz_serial_port &)> setup);

signals:
    void deviceOnline(bool bOnline);
    void serialPortOpenStatus(bool bOpen);
    void downloadProgress(uint u32Progress);
    void downloadFinished(int i32Ret, QString qsMessage);
    void remoteDeviceCheck();
    void resetChip();
    // After each reset request: whether the reset went to the link.
    void resetOutcome(bool sent);

public slots:
    void startDownload();
    void resetChipSlot();
    void deviceArrived(QString qsDevice);
    void deviceRemoved(QString qsDevice);
    void remoteDeviceCheckSlot();
    void setLoader(QByteArray qbaLoader);
    void setChipType(QString qsChipType);
    void setDownloadFile(QByteArray qbaData);
    void setBaudrate(uchar u8Baudrate);
    void setCmdZoomAddress(uint addr);

private slots:
    void writeProgress(uint u32Progress);

private:
    // The public slots' work, in the controller's thread.
    void openDevice(const QString &qsDevice);
    void removeDevice(quint64 opening);
    void checkDevice();
    void runDownload();
    void schedulePoll();
    // Sets the flag and, when it changed, publishes and reports it.
    void setOnline(bool bOnline);
    void setPortName(const QString &qsName);
    // Copies the opening's state for openingState().
    void publishOpening();
    // The opening this thread runs has been ended by a removal request.
    bool openingEnded() const;
    // Makes sure the link and the timer are released in this thread before
    // it ends.
    void watchCurrentThread();
    void releaseThreadResources();
    int downloadFirmware();

    QByteArray m_qbaLoader;
    QByteArray m_qbaFile;
    QString m_qsChipType;
    QString m_qsPortName;
    bool m_bOnline = false;
    bool m_bLoaderRunning = false;
    bool m_bPortOpen = false; // the opening's port opened
    bool m_bOpenFailed = false; // the opening's port did not open
    QSerialPort::SerialPortError m_openError = QSerialPort::NoError; // and why
    bool m_bAccessRefused = false;
    std::atomic<bool> m_bDownloading {false};
    std::atomic<bool> m_bChecking {false};
    QSharedPointer<kz_serial_port> m_link;
    quint32 m_u32LoaderAddress = 0;
    quint32 m_u32CmdZoomAddress = 0;
    quint8 m_u8Baudrate = 0;

    int m_pollIntervalMs = 500;
    std::function<void(kz_serial_port &)> m_linkSetup;
    std::unique_ptr<QTimer> m_pollTimer;
    QPointer<QThread> m_watchedThread;

    // Copies for readers in other threads (the port name as the device).
    kz_controller_mirror m_mirror;
    // Openings are counted by the removals requested: the count is raised
    // when a removal is requested, the opening this thread runs takes the
    // count of the last removal it ran.
    std::atomic<quint64> m_requestedOpening {0};
    quint64 m_opening = 0;
    mutable QMutex m_openingMutex;
    quint64 m_publishedOpening = 0; // of m_published
    OpeningState m_published;
};

#endif // KZ_SERIALPORTDEVICE_H
