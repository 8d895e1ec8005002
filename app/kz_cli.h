#ifndef KZ_CLI_H
#define KZ_CLI_H

#include "kz_download_session.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class KZ_usbVolumeWatcher;

// The command line tk38-cli: info, list and download on the window's own
// download session (intake, checks, controllers, result texts). Results go
// to stdout (with --json one object per line), progress and errors to stderr.
// Lives in the main thread with a QCoreApplication; no widget is made.
class KZ_cli : public QObject
{
    Q_OBJECT
public:
    // Exit statuses; a signal while no download runs gives 128 + its number.
    enum Status { Success = 0, DownloadFailed = 1, UsageError = 2, NoChip = 3 };
    // Returned by start() while a download waits for the event loop.
    static constexpr int Running = -1;

    struct Options
    {
        enum Command { NoCommand, Help, Version, Info, List, Download } command = NoCommand;
        bool commandHelp = false; // COMMAND --help
        QString file;
        QString channel = QStringLiteral("usb");
        int baud = 0; // 0: not given
        int waitSeconds = 30;
        bool reset = false;
        bool loop = false;
        bool json = false;
    };
    // Reads the arguments (without the program's name); false with the line
    // that says what is wrong.
    static bool parse(const QStringList &args, Options &options, QString &error);

    explicit KZ_cli(QObject *parent = nullptr);
    ~KZ_cli() override;

    // Runs the command of args: the exit status, or Running, when the loop
    // then ends with QCoreApplication::exit(status).
    int start(const QStringList &args);

public slots:
    // SIGINT, SIGTERM or SIGHUP: ends a wait at once; a running download
    // ends first, then the program.
    void quitRequested(int signalNumber);

private slots:
    void usbArrived(QString device);
    void usbRemoved(QString device);
    void controllerOnline(bool online);
    void progress(uint percent);
    void finished(int code, QString message);

private:
    int runInfo();
    int runList();
    int runDownload();
    // The file's bytes; false (reported) when it cannot be read.
    bool readFile(QByteArray &content);
    void waitExpired();
    // "usb", or the serial port's name as listed.
    QString channelName() const;
    void startDownload();
    void showOnline(bool online);
    void finish(int status);
    // A line to stdout, or to stderr.
    void out(const QString &line);
    static void err(const QString &line);
    // The progress shown on stderr: on a terminal one line redrawn (last:
    // ended), else a line at each step and each 10 %.
    void progressLine(bool last);

    Options m_options;
    KZ_downloadSession *m_session = nullptr;
    KZ_usbVolumeWatcher *m_volumes = nullptr;
    QTimer *m_waitTimer = nullptr;
    QString m_port; // serial channel: the port's name as listed
    QString m_chipType; // of the file
    bool m_online = false;
    QString m_onlineDevice;
    bool m_everOnline = false;
    bool m_downloading = false;
    bool m_finishing = false;
    int m_signal = 0;
    int m_downloads = 0;
    int m_failed = 0;
    int m_percent = -1;
    QString m_step;
    int m_shownDecile = -1;
    QString m_shownStep;
    bool m_tty = false;
    QElapsedTimer m_clock;
};

#endif // KZ_CLI_H
