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
// its controller, the checks made before a download, the one-download guard
// and the reset after a success. The window and the command line are two
// views on it: they make requests and show what it reports.
//
// Lives in the thread that made it (the GUI or main thread); every function
// is called from there, and every signal is emitted there. Requests reach a
// controller in the order they are made (kz_worker_queue.h). Both controllers
// are owned and stay inside.
//
// Order of the reports: what a controller reports reaches the view in the
// order the controller reported it. For one download: chipOnline(true)
// before it starts, then progress, then finished last; resetOutcome follows
// the finished() of the download it resets. On the serial channel portOpen
// comes before the chipOnline of the same report, and portOpenFailed before
// that portOpen.
class KZ_downloadSession : public QObject
{
    Q_OBJECT
public:
    enum Channel { NoChannel, UsbChannel, SerialChannel };
    // How startDownload() ended.
    enum Start { Started, Busy, Refused };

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

    // Moves each controller into its thread and starts both threads.
    void start();
    // A running USB download is asked to stop (it ends at its next command);
    // the USB thread ends; the serial port is given up and, when one was in
    // use, waited for until the serial thread has closed it (at most 5 s) and
    // at least serialWaitMs in all (time for the presence poll to see it);
    // the serial thread ends. With no port in use nothing is waited for.
    // Once.
    void shutdown(int serialWaitMs);
    // Calls done() in this thread once both controllers have run every
    // request made before this call (and so reported what those did).
    void whenRequestsDone(std::function<void()> done);

    Channel channel() const { return m_channel; }
    // Arrivals and downloads go to the controller of channel from now on,
    // whatever the channel before. USB: the serial port is given up; from
    // the serial channel the USB device held before is given up too, and
    // true is returned: the volumes present must be offered again. Serial: from
    // USB the held USB device is given up; the held port is given up and
    // the port opened at the baud rate (units of 10000 baud), also when the
    // channel was serial already (another port or rate). False but for USB.
    bool useChannel(Channel channel, const QString &portName = QString(), quint8 baudrate = 0);

    // A USB volume ("%1:%2" device text) arrived or went away: to the USB
    // controller on the USB channel, else nothing.
    void usbVolumeArrived(const QString &device);
    void usbVolumeRemoved(const QString &device);
    // The USB device text held, or the port opened last on the serial
    // channel; empty when none.
    QString heldDevice() const;

    // The file intake applied: both controllers' files cleared, then the
    // flash-image step and, when it refuses the file, the older-format step,
    // each handing chip, file and upgrade address to the controllers its
    // result names. showMessage gets each step's message, before its
    // requests are made. The last step's result.
    kz_file_intake::Result takeFile(const QByteArray &content,
                                    const std::function<void(const QString &)> &showMessage);

    // The checks before a download on the channel in use, with the baud rate
    // in units of 10000 baud: the text of the first that fails, else empty.
    // fileCheck() holds only the checks of the file armed, for a channel.
    QString fileCheck(Channel channel) const;
    QString downloadCheck(quint8 baudrate) const;
    // One download at a time: Busy while one runs (from Started to its
    // finished()); Refused with downloadCheck()'s text in *refusal; else the
    // download starts on the channel in use.
    Start startDownload(quint8 baudrate, QString *refusal = nullptr);
    bool isDownloadRunning() const { return m_running != NoChannel; }
    // The reset after a successful download, of the chip of the channel the
    // last download ran on; resetOutcome() tells whether it was sent.
    void resetChip();

signals:
    // A chip of the channel in use is online or offline: each report of the
    // USB controller on the USB channel; on the serial channel, at a report
    // of the UART controller, the state of the opening in use when it differs
    // from the one reported last for that opening (offline at its start).
    // device: the USB device text, or the port's name.
    void chipOnline(bool online, QString device);
    // Serial channel: each report of the UART controller, whether the port
    // of the opening in use is open.
    void portOpen(bool open);
    // The text of the port opened last when it does not open; when this
    // user may not open it, with the cause on a second line and a warning on
    // the terminal. Once per opening.
    void portOpenFailed(QString text);
    // The running download: percent (0 to 100, as the controller reports
    // it) and its step, "erase" or "write".
    void progress(uint percent, QString step);
    // The running download ended: its code (0 success, else kz_result) and
    // the controller's text. No download runs any more.
    void finished(int code, QString text);
    // After resetChip(): whether the reset reached the chip.
    void resetOutcome(bool sent);

private slots:
    void usbOnline(bool online);
    void serialOnline(bool online);
    void serialOpenStatus(bool open);
    void controllerProgress(uint percent);
    void controllerFinished(int code, QString text);

private:
    void selectChip(const kz_chip_catalogue::Chip &chip, quint16 u16ChipKey);
    void applyIntake(const kz_file_intake::Result &intake, const QByteArray &content,
                     const std::function<void(const QString &)> &showMessage);
    bool fromController(Channel channel) const;
    void reportSerialOpening();
    QString portOpenFailure() const;

    KZ_usbDevice m_usbDevice;
    QThread m_usbThread;
    KZ_serialportDevice m_serialDevice;
    QThread m_serialThread;
    QVector<QByteArray> m_loaders; // in the order of loaderFileNames()
    Channel m_channel = NoChannel;
    QString m_qsSerialPort; // the port opened last
    bool m_bOpenFailureReported = false; // of the port opened last
    bool m_bSerialOnline = false; // reported last for the port opened last
    Channel m_running = NoChannel; // the channel of the running download
    Channel m_lastRun = NoChannel; // the channel of the last download
    bool m_bShutDown = false;

    // Tests reach the controllers through it (tests/app).
    friend class KZ_downloadSessionAccess;
};

#endif // KZ_DOWNLOAD_SESSION_H
