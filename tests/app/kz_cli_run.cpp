/*
 * Drives one run of the command-line program inside a temporary root. The constructor lays out the
 * folders, and prepare() builds the environment and working directory that every start path
 * (direct, through sh, through bash) goes through. finish() and the wait methods then poll the
 * process with a time bound. Each poll calls read(), which appends raw stdout and stderr and
 * splits stdout into complete lines, keeping each line that parses as a JSON object as an event.
 * waitEvent() consumes events through the cursor m_next, while the other accessors read the
 * gathered lists without consuming them.
 */
#include "kz_cli_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// m_files is "work" for WorkFolder and empty for RootFolder; writeFile() and prepare() test it for
// emptiness to choose between the subfolder and the root.
KZ_cliRun::KZ_cliRun(Layout layout)
    : m_files(layout == Layout::WorkFolder ? QStringLiteral("work") : QString())
{
    if (layout == Layout::WorkFolder) {
        for (const char *sub : {"config", "tmp", "work"})
            QDir().mkpath(m_root.filePath(sub));
    } else {
        // RootFolder makes only "tmp"; "config" is not created beforehand, so it exists only if
        // the program makes it.
        QDir().mkpath(m_root.filePath("tmp"));
    }
}

KZ_cliRun::~KZ_cliRun()
{
    // A program still running is killed so it does not outlive the test; the QTemporaryDir member
    // removes the root after this body.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kRunMs);
    }
    // The descriptor from stuckPipe() stays open until now, so the FIFO stays full for the whole
    // run.
    if (m_fifo >= 0)
        ::close(m_fifo);
}

QString KZ_cliRun::path(const QString &sub) const
{
    return m_root.filePath(sub);
}

QString KZ_cliRun::writeFile(const QString &name, const QByteArray &data) const
{
    // A name with a slash lands in a subfolder, which must already exist or the open fails and an
    // empty path is returned.
    QFile file(m_files.isEmpty() ? path(name) : path(m_files + '/' + name));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return QString();
    return file.fileName();
}

void KZ_cliRun::setEnv(const QString &name, const QString &value)
{
    m_env.insert(name, value);
}

QString KZ_cliRun::stuckPipe()
{
    const QString fifo = path("stuck");
    if (::mkfifo(qPrintable(fifo), 0600) != 0)
        return QString();
    // Read-write: the program's open does not wait for a reader.
    m_fifo = ::open(qPrintable(fifo), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fifo < 0)
        return QString();
    // The pipe is filled in 4096-byte blocks until the non-blocking write fails; only EAGAIN means
    // the buffer is full, and any other error gives an empty path.
    const QByteArray block(4096, 'x');
    while (::write(m_fifo, block.constData(), size_t(block.size())) > 0) { }
    return errno == EAGAIN ? fifo : QString();
}

void KZ_cliRun::prepare()
{
    // It starts from the test's own environment, so KZ_SIM_DIR passes through, and every display
    // variable is dropped so the program sees no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert("XDG_CONFIG_HOME", path("config"));
    env.insert("TMPDIR", path("tmp"));
    // Variables from setEnv() go in last and override the same names set above, XDG_CONFIG_HOME
    // and TMPDIR included.
    env.insert(m_env);
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_files.isEmpty() ? m_root.path() : path(m_files));
}

void KZ_cliRun::start(const QStringList &args)
{
    prepare();
    m_process.start(QStringLiteral(KZ_CLI_PATH), args);
}

void KZ_cliRun::startShell(const QString &shell, const QString &script, const QStringList &args)
{
    prepare();
    // With -c, the word after the script becomes $0 and the rest become $1 onward, so scripts name
    // the program as "$0" and its arguments as "$@".
    m_process.start(shell,
                    QStringList {QStringLiteral("-c"), script, QStringLiteral(KZ_CLI_PATH)} + args);
}

void KZ_cliRun::startRedirected(const QString &redirections, const QStringList &args)
{
    // exec replaces sh with the program, so its process id and exit status are the program's own
    // and the redirections apply to it; for example, "<&- >&-" runs it with stdin and stdout
    // closed.
    startShell(QStringLiteral("sh"), QStringLiteral("exec \"$0\" \"$@\" ") + redirections, args);
}

bool KZ_cliRun::run(const QStringList &args, int ms)
{
    start(args);
    return finish(ms);
}

bool KZ_cliRun::runRedirected(const QString &redirections, const QStringList &args)
{
    startRedirected(redirections, args);
    return finish();
}

bool KZ_cliRun::runReaderGone(const QStringList &args)
{
    // true exits without reading, so the program writes into a pipe with no reader; PIPESTATUS[0],
    // a bash feature, returns the program's status rather than that of true.
    startShell(QStringLiteral("bash"),
               QStringLiteral("\"$0\" \"$@\" 2>&1 | true; exit \"${PIPESTATUS[0]}\""), args);
    return finish();
}

bool KZ_cliRun::finish(int ms)
{
    // The output is read even after a time-out so that what came so far stays available; a crash
    // gives false even when it ended in time.
    const bool ended = m_process.waitForFinished(ms);
    read();
    return ended && m_process.exitStatus() == QProcess::NormalExit;
}

bool KZ_cliRun::signal(int signalNumber) const
{
    return ::kill(pid_t(m_process.processId()), signalNumber) == 0;
}

int KZ_cliRun::status() const
{
    return m_process.exitCode();
}

qint64 KZ_cliRun::pid() const
{
    return m_process.processId();
}

QJsonObject KZ_cliRun::waitEvent(const QString &event, int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Unconsumed events are checked first, so an event read during an earlier wait is returned
        // at once; an event of another kind passed over here is not seen again by waitEvent().
        while (m_next < m_events.size()) {
            const QJsonObject object = m_events.at(m_next++);
            if (object.value("event").toString() == event)
                return object;
        }
        // The list is drained before this check, so events already read are still returned after
        // the program has ended.
        if (clock.elapsed() > ms || m_process.state() == QProcess::NotRunning)
            return QJsonObject();
        m_process.setReadChannel(QProcess::StandardOutput);
        // Each round waits at most 100 ms, so the time bound and the end of the process are
        // checked often.
        m_process.waitForReadyRead(100);
        read();
    }
}

bool KZ_cliRun::waitFor(const QString &text, QProcess::ProcessChannel channel)
{
    QElapsedTimer clock;
    clock.start();
    // The whole gathered text is searched each round, so a text split across two reads is still
    // found.
    while (!(channel == QProcess::StandardError ? err() : outText()).contains(text)) {
        if (clock.elapsed() > kRunMs || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.setReadChannel(channel);
        m_process.waitForReadyRead(100);
        read();
    }
    return true;
}

bool KZ_cliRun::waitErr(const QString &text)
{
    return waitFor(text, QProcess::StandardError);
}

bool KZ_cliRun::waitOut(const QString &text)
{
    return waitFor(text, QProcess::StandardOutput);
}

void KZ_cliRun::read()
{
    const QByteArray out = m_process.readAllStandardOutput();
    // stdout goes both into the raw copy and into m_pending, which holds the tail not yet ended by
    // a newline.
    m_stdout += out;
    m_pending += out;
    m_stderr += m_process.readAllStandardError();
    int end;
    // Only complete lines are taken: from "a\n{"event":"x"}\nb", the lines "a" and the object are
    // added, one event is added, and "b" waits in m_pending.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        m_lines << QString::fromUtf8(line);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // Lines that fail to parse or parse to a non-object (an array, a number) are kept only as
        // lines, which is the difference allJson() detects.
        if (error.error == QJsonParseError::NoError && document.isObject())
            m_events << document.object();
    }
}

QStringList KZ_cliRun::lines() const
{
    return m_lines;
}

bool KZ_cliRun::allJson() const
{
    // Each event came from exactly one line, so equal sizes mean every line was an object; with no
    // lines at all it is true.
    return m_events.size() == m_lines.size();
}

const QList<QJsonObject> &KZ_cliRun::all() const
{
    return m_events;
}

QList<QJsonObject> KZ_cliRun::events(const QString &event) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &object : m_events) {
        if (object.value("event").toString() == event)
            found << object;
    }
    return found;
}

QStringList KZ_cliRun::devices(const QString &event) const
{
    QStringList found;
    for (const QJsonObject &object : events(event))
        found << object.value("device").toString();
    return found;
}

QString KZ_cliRun::out() const
{
    // Joins only complete lines, leaving out the unterminated tail that outText() includes.
    return m_lines.join('\n');
}

QString KZ_cliRun::outText() const
{
    return QString::fromUtf8(m_stdout);
}

QStringList KZ_cliRun::outLines() const
{
    return outText().split('\n', Qt::SkipEmptyParts);
}

QString KZ_cliRun::err() const
{
    return QString::fromUtf8(m_stderr);
}

QStringList KZ_cliRun::errors() const
{
    // Only lines starting with the program's own prefix are kept; any other stderr lines are
    // dropped.
    return err().split('\n', Qt::SkipEmptyParts).filter(QRegularExpression("^tk38-cli: "));
}

QStringList KZ_cliRun::leftOver() const
{
    QStringList left;
    // Hidden and system entries count too, so dot files and sockets appear; only names one level
    // deep are listed, and "work" is not checked.
    for (const char *sub : {"config", "tmp"})
        left << QDir(path(sub)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                          | QDir::System);
    return left;
}
