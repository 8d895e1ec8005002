#ifndef KZ_DOWNLOAD_SESSION_H
#define KZ_DOWNLOAD_SESSION_H

#include "kz_file_intake.h"
#include "kz_serialportdevice.h"
#include "kz_usbdevice.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <functional>

// The one download path of the tool, without widgets: the two download
// controllers with a worker thread each, the loader images, the file intake
// applied to the controllers, the channel in use and the requests that reach
// its controller, the checks made before a download and the reset after a
// success. The window and the command line are two views on it.
//
// Lives in the thread that made it (the GUI or main thread); every function
// is called from there. Requests reach a controller in the order they are
// made (kz_worker_queue.h). Both controllers are owned; what their signals
// report is connected by the view.
class KZ_downloadSession : public QObject
{
    Q_OBJECT
public:
    enum Channel { NoChannel, UsbChannel, SerialChannel };

    explicit KZ_downloadSession(QObject *parent = nullptr);
    // Stops the threads (shutdown(0)) unless shutdown() ran.
    ~KZ_downloadSession() override;

    // File names of the loader images in member order: per chip type of the
    // chip catalogue its USB loader, then its serial loader.
    static QStringList loaderFileNames();
    // Reads every loader image: a file of its name in the current directory
    // replaces the built-in image ":/loader/<name>"; empty when neither reads.
    void loadLoaders();
    // The loader image read for a file name of loaderFileNames(); empty for
    // any other name.
    QByteArray loaderImage(const QString &fileName) const;

    KZ_usbDevice *usbDevice() { return &m_usbDevice; }
    KZ_serialportDevice *serialDevice() { return &m_serialDevice; }

    // Moves each controller into its thread and starts both threads.
    void start();
    // A running USB download is asked to stop (it ends at its next command);
    // the USB thread ends; the serial port is given up, serialWaitMs later
    // (time for the presence poll to see it) the serial thread ends. Once.
    void shutdown(int serialWaitMs);
    // Calls done() in this thread once both controllers have run every
    // request made before this call (and so reported what those did).
    void whenRequestsDone(std::function<void()> done);

    Channel channel() const { return m_channel; }
    // Switches arrivals and downloads to the UART controller; from USB the
    // held USB device is given up first. Nothing when serial already.
    void useSerialChannel();
    // Switches arrivals and downloads to the USB controller, giving up the
    // serial port. True when it came from the serial channel: the USB device
    // held before was given up, and the volumes present must be offered again.
    bool useUsbChannel();
    // The held port given up, the baud rate (units of 10000 baud) and then
    // the port to the UART controller.
    void openSerialPort(const QString &portName, quint8 baudrate);

    // A USB volume ("%1:%2" device text) arrived or went away: to the USB
    // controller on the USB channel, else nothing.
    void usbVolumeArrived(const QString &device);
    void usbVolumeRemoved(const QString &device);

    // The file intake applied: both controllers' files cleared, then the
    // flash-image step and, when it refuses the file, the older-format step,
    // each handing chip, file and upgrade address to the controllers its
    // result names. showMessage gets each step's message, before its
    // requests are made. The last step's result.
    kz_file_intake::Result takeFile(const QByteArray &content,
                                    const std::function<void(const QString &)> &showMessage);

    // The checks before a download on the channel in use, with the baud rate
    // in units of 10000 baud: the text of the first that fails, else empty.
    // fileCheck() holds only the checks of the file armed.
    QString fileCheck() const;
    QString downloadCheck(quint8 baudrate) const;
    // Starts a download on the channel in use (no checks).
    void startDownload();
    // The reset after a successful download, of the chip of the controller
    // that reported it (null: of the channel in use).
    void resetAfterSuccess(QObject *reporter);

    // The text of the port opened last when it does not open; when this
    // user may not open it, with the cause on a second line and a warning on
    // the terminal. Once per failed opening.
    QString portOpenFailure() const;

signals:
    // Wired to the controller of the channel in use.
    void deviceArrived(QString qsDevice);
    void downloadRequested();

private:
    void selectChip(const kz_chip_catalogue::Chip &chip, quint16 u16ChipKey);
    void applyIntake(const kz_file_intake::Result &intake, const QByteArray &content,
                     const std::function<void(const QString &)> &showMessage);

    KZ_usbDevice m_usbDevice;
    QThread m_usbThread;
    KZ_serialportDevice m_serialDevice;
    QThread m_serialThread;
    QVector<QByteArray> m_loaders; // in the order of loaderFileNames()
    Channel m_channel = NoChannel;
    QString m_qsSerialPort; // the port opened last
    bool m_bShutDown = false;
};

#endif // KZ_DOWNLOAD_SESSION_H
