#ifndef KZ_CLI_REPORTER_H
#define KZ_CLI_REPORTER_H

#include <QList>
#include <QPair>
#include <QString>

// What the command line shows, in one place: results on stdout, as text
// lines or (json) one JSON object per line; progress and notes on stderr, on
// a terminal as one line redrawn. Each stream has one kz_line_writer: a line
// is queued and written by the writer's thread, so a reader that stops
// reading never blocks the caller; progress lines are dropped first when a
// writer's queue is full. Text lines are shown escaped
// (KZ_STRING::printableText): no control character of a file or device name
// reaches the terminal or splits a line; JSON keeps the strings as they are.
// Used by one thread, but for message(), which any thread may call.
class kz_cli_reporter
{
public:
    // What info found in a file.
    struct Info
    {
        QString file;
        qint64 size = 0;
        QString checksum;
        int code = 0;
        QString text; // the intake's text of a refused file
        QString format; // "flash image", "older format" or "unknown"
        QString chipType; // empty when refused
        quint16 chipKey = 0;
        bool hasAddress = false;
        quint32 upgradeAddress = 0;
        bool usb = false;
        bool serial = false;
    };
    // A serial port (name, description) found by list.
    using Entry = QPair<QString, QString>;
    // A USB chip found by list: the device to show, its USB port, its type.
    struct Chip
    {
        QString device;
        QString port;
        QString chipType;
    };
    // How much of a download's progress is shown: every report, the first
    // report of each step, or nothing.
    enum class Progress { All, Steps, None };
    // Whether the result tells of a reset: not asked for, sent, not sent.
    enum class Reset { NotAsked, Sent, NotSent };

    explicit kz_cli_reporter(bool json = false);

    // Text to stdout as it is (the help, the version).
    static void print(const QString &text);
    // "tk38-cli: <line>" to stderr.
    static void error(const QString &line);
    // A formatted message of the toolkit's logging to stderr, as it is.
    static void message(const QString &line);
    // Waits until what was queued for stdout and stderr is written, giving
    // up on a stream whose writing has made no progress for stallMs (a reader
    // that stopped reading), then and later. True when every stdout line
    // was written; else false, with the errno of the failed write in error
    // (0: not written in time).
    static bool flush(int stallMs, int *error = nullptr);
    // "%1 (%2)" of a result code and its name (on the serial channel by the
    // serial port's names where they differ).
    static QString codeText(int code, bool serial = false);
    // The time of an event: ISO 8601 local time with milliseconds and the
    // offset from UTC ("2025-03-01T14:05:09.123+01:00").
    static QString timeText();
    // A note to stderr (not in JSON).
    void note(const QString &line);

    void setProgress(Progress progress);
    // Results are named as the serial channel's from now on.
    void setSerialChannel(bool serial);

    // How the command ended when it did not end with a result or summary:
    // text on stderr, or (json) an "error" event with the reason, the text
    // and the exit status.
    void ending(const char *reason, const QString &text, int status);
    // A chip that another process holds for a download: left to it.
    void busy(const QString &device, const QString &port, const QString &text);
    // A reset that could not be sent, in text a line of its own on stderr
    // (json: the result's "reset" field).
    void resetNotSent(const QString &device);

    void info(const Info &info);
    void list(const QList<Chip> &usb, const QList<Entry> &serial);
    // filter: the --device given, empty when none.
    void waiting(const QString &channel, bool loop, int waitSeconds, const QString &filter);
    // port: the USB port, empty on the serial channel.
    void online(const QString &channel, const QString &device, const QString &port,
                const QString &chipType);
    void offline(const QString &channel, const QString &device);
    // A download starts: its progress is shown from nothing.
    void downloadStarted();
    // Never back within a download; on a terminal one line redrawn, else a
    // line at each step and at each 10 %.
    void progress(int percent, const QString &step);
    void result(int code, const QString &text, double seconds, const QString &file,
                const QString &device, const QString &port, Reset reset = Reset::NotAsked);
    void summary(int downloads, int failed);

private:
    void out(const QString &line);
    void progressLine(bool last);

    bool m_json;
    bool m_tty;
    Progress m_progress = Progress::All;
    bool m_serial = false;
    int m_percent = -1;
    QString m_step;
    int m_shownDecile = -1;
    QString m_shownStep;
};

#endif // KZ_CLI_REPORTER_H
