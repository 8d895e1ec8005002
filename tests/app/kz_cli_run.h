#ifndef KZ_CLI_RUN_H
#define KZ_CLI_RUN_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// One run of the built tk38-cli (KZ_CLI_PATH, defined by each test target) in
// fresh folders of its own: a temporary root holding its settings folder
// ("config", XDG_CONFIG_HOME), its temporary folder ("tmp", TMPDIR) and its
// working directory, with no display in its environment. KZ_SIM_DIR and the
// rest come from the test's own environment. Started directly, or from sh
// with redirections ("exec tk38-cli ARGS REDIRECTIONS": the process is the
// program's own). stdout is kept as it came and as lines, each line that is
// a JSON object also as an event; stderr as it came.
//
// Used on the test's thread alone; it waits for the process by polling, with
// a bound. Owns the process, which it kills on destruction, the folders,
// which it removes, and the descriptor of stuckPipe().
class KZ_cliRun
{
public:
    static const int kRunMs = 60000; // a whole run under the sanitizers on a loaded machine

    enum class Layout {
        WorkFolder, // files and working directory in "work"; "config" made beforehand
        RootFolder, // files and working directory in the root; no "config" beforehand
    };

    explicit KZ_cliRun(Layout layout = Layout::WorkFolder);
    ~KZ_cliRun();
    KZ_cliRun(const KZ_cliRun &) = delete;
    KZ_cliRun &operator=(const KZ_cliRun &) = delete;

    // A path below the root folder.
    QString path(const QString &sub) const;
    // Writes a file into the folder of files; its path, empty on failure.
    QString writeFile(const QString &name, const QByteArray &data) const;
    // A variable added to the environment of the runs started after.
    void setEnv(const QString &name, const QString &value);
    // A FIFO that nobody reads, filled up: a writer to it blocks. Its path,
    // empty on failure.
    QString stuckPipe();

    void start(const QStringList &args);
    // Starts it from sh with the redirections given (">/dev/full", "<&- >&-",
    // none); the exit status is the program's own.
    void startRedirected(const QString &redirections, const QStringList &args);
    // Runs to the end; false when it did not end normally within the time.
    bool run(const QStringList &args, int ms = kRunMs);
    bool runRedirected(const QString &redirections, const QStringList &args);
    // Runs it with stdout and stderr into a pipe whose reader has ended
    // before the first line; the exit status is the program's own.
    bool runReaderGone(const QStringList &args);
    // Waits for the end; false when it did not end normally within the time.
    bool finish(int ms = kRunMs);

    bool signal(int signalNumber) const;
    int status() const;
    qint64 pid() const;

    // The next JSON line of the event; empty on time-out or at the end.
    QJsonObject waitEvent(const QString &event, int ms = kRunMs);
    // Waits until stderr (stdout) holds the text; false when the program
    // ended or the time ran out first.
    bool waitErr(const QString &text);
    bool waitOut(const QString &text);

    // The complete stdout lines.
    QStringList lines() const;
    // Every stdout line is a JSON object.
    bool allJson() const;
    const QList<QJsonObject> &all() const;
    QList<QJsonObject> events(const QString &event) const;
    // The device of each event of a kind, in order.
    QStringList devices(const QString &event) const;
    // The complete stdout lines joined by '\n'.
    QString out() const;
    // stdout as it came, and its non-empty lines.
    QString outText() const;
    QStringList outLines() const;
    QString err() const;
    // The stderr lines of the program itself ("tk38-cli: ...").
    QStringList errors() const;
    // What the run left in its settings and temporary folders.
    QStringList leftOver() const;

private:
    void prepare();
    void startShell(const QString &shell, const QString &script, const QStringList &args);
    bool waitFor(const QString &text, QProcess::ProcessChannel channel);
    void read();

    QTemporaryDir m_root;
    const QString m_files;
    QProcess m_process;
    QProcessEnvironment m_env;
    QByteArray m_stdout;
    QByteArray m_pending; // stdout after the last complete line
    QByteArray m_stderr;
    QStringList m_lines;
    QList<QJsonObject> m_events;
    int m_next = 0;
    int m_fifo = -1;
};

#endif // KZ_CLI_RUN_H
