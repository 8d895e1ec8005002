#ifndef KZ_CLI_COMMANDS_H
#define KZ_CLI_COMMANDS_H

#include "kz_cli_arguments.h"
#include "kz_cli_reporter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class KZ_chipQueue;
class KZ_downloadSession;
class KZ_usbVolumeWatcher;

// The command line's commands info, list and download, on the engine's
// download session (file reading, intake, checks, controllers, result
// texts); what they find goes to the reporter. Lives in the main thread with
// a QCoreApplication; no widget is made.
class kz_cli_commands : public QObject
{
    Q_OBJECT
public:
    // Exit statuses; a signal while no download runs gives 128 + its number.
    enum Status { Success = 0, DownloadFailed = 1, UsageError = 2, NoChip = 3, OutputFailed = 4 };
    // Returned by start() while a download waits for the event loop.
    static constexpr int Running = -1;

    explicit kz_cli_commands(QObject *parent = nullptr);
    ~kz_cli_commands() override;

    // Runs the command of args: the exit status, or Running, when the loop
    // then ends with QCoreApplication::exit(status).
    int start(const QStringList &args);
    // The status that the process ends with, once the command's status is
    // known: the output written first (a stream stalled for 1 s given up),
    // OutputFailed, said on stderr, when a stdout line could not be written.
    static int exitStatus(int status);

public slots:
    // SIGINT, SIGTERM or SIGHUP: ends a wait at once; a running download
    // ends first, then the program.
    void quitRequested(int signalNumber);

private slots:
    void usbRemoved(QString device);
    void chipOnline(bool online, QString device);
    void finished(int code, QString message);
    void resetOutcome(bool sent);

private:
    int runInfo();
    int runList();
    int runDownload();
    // The file's bytes read as the window's file chooser reads a file; false
    // (reported) when it is refused or cannot be read.
    bool readFile(QByteArray &content);
    void waitExpired();
    // The wait over without a download: no chip, or one of another type.
    void endWithoutChip();
    // A quit signal (m_signal) while no download runs: with --loop the
    // summary of what ran; else the signal's ending, 128 + its number.
    void endOnSignal();
    // The result of the download that ended (after its reset's outcome when
    // one was asked for), then what comes next.
    void downloadEnded(kz_cli_reporter::Reset reset);
    // "usb", or the serial port's name as listed.
    QString channelName() const;
    void startDownload();
    void finish(int status);

    kz_cli_arguments::Options m_options;
    kz_cli_reporter m_reporter;
    KZ_downloadSession *m_session = nullptr;
    KZ_usbVolumeWatcher *m_volumes = nullptr;
    KZ_chipQueue *m_queue = nullptr;
    QTimer *m_waitTimer = nullptr;
    QString m_port; // serial channel: the port's name as listed
    QString m_chipType; // of the file
    bool m_online = false;
    QString m_onlineDevice; // to show
    QString m_onlinePort; // USB port
    QString m_onlineText; // device text
    // USB device texts reported online and not yet offline, with their
    // device names (which need the volume to be read).
    QHash<QString, QString> m_shownOnline;
    QString m_otherChip; // text of a chip of another type seen, empty when none
    bool m_waitOver = false;
    bool m_resetPending = false;
    // The download that ended, while its reset's outcome is awaited.
    int m_code = 0;
    QString m_message;
    double m_seconds = 0;
    bool m_finishing = false;
    int m_signal = 0;
    int m_downloads = 0;
    int m_failed = 0;
    QElapsedTimer m_clock;
};

#endif // KZ_CLI_COMMANDS_H
