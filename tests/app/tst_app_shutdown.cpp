// The built tool as a desktop ends it: offscreen, on the simulated backend
// with no chips, with a settings folder, a temporary folder and a working
// directory of its own. A logout, Ctrl+C or a closed terminal (SIGTERM,
// SIGINT, SIGHUP) must end it as its close button does: settings written and
// its per-run folder "<pid>_<n>" removed. Files named like its loaders that are
// no regular files must neither hold up its start nor stop it from answering.
// Started under a file-size limit (ulimit -f), a copy that carries help files
// larger than the limit leaves them out and still ends cleanly. The settings
// file it writes is its owner's only. The time the tool has to end counts
// from the end of its start: a signal during the start waits for it.

#include "kz_file_size_limit.h"
#include "kz_special_files.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kStartMs = 60000; // the start's end (a sanitizer build under load)
const int kExitMs = 15000; // the tool is gone after the signal, its start over
// Read last of the loaders the window's start looks for in the working
// directory; empty, it leaves the built-in one in use.
const char kLastLoader[] = "work/ko78Serialloader.enc";

// Settings the window restores and writes back: "Channel" names a port that
// does not exist, so the window keeps "USB" and writes that.
void seedSettings(const QString &file)
{
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue("AutoDownload", false);
    settings.setValue("AutoReset", true);
    settings.setValue("Channel", "ttyGONE(no such port)");
    settings.setValue("Baudrate", "50");
    settings.sync();
}

// One run of the tool in fresh folders.
class ToolRun
{
public:
    ToolRun()
    {
        for (const char *sub : {"config", "cache", "tmp", "sim/usb", "sim/tty", "work"})
            QDir().mkpath(m_root.filePath(sub));
        seedSettings(settingsFile());
        QFile(path(kLastLoader)).open(QIODevice::WriteOnly);
        m_lastLoaderRead.emplace(path(kLastLoader));
    }
    ~ToolRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kExitMs);
        }
    }

    QString path(const QString &sub) const { return m_root.filePath(sub); }
    QString settingsFile() const { return path("config/TK38_DFU/tk38_dfu.conf"); }

    // Starts program (the built tool unless named), with fileSizeLimit bytes
    // as its file-size limit when it is not negative, through a shell that
    // applies the redirections ("<&- >&-") when there are any.
    bool start(const QString &program = QStringLiteral(KZ_TOOL_PATH), qint64 fileSizeLimit = -1,
               const QString &redirections = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("TMPDIR", path("tmp"));
        env.insert("KZ_SIM_DIR", path("sim"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(path("work"));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // The tool inherits the limit that this process has while it starts
        // the tool (the start forks at once), and SIGXFSZ at its default
        // (initTestCase): the tool must catch it itself.
        {
            std::optional<KZ_FileSizeLimit> limit;
            if (fileSizeLimit >= 0)
                limit.emplace(rlim_t(fileSizeLimit), KZ_FileSizeLimit::KeepSignal);
            if (redirections.isEmpty())
                m_process.start(program, QStringList());
            else
                m_process.start(
                    QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + redirections, program});
        }
        return m_process.waitForStarted(kStartMs);
    }

    // Waits (kStartMs) until the window's start has read its loaders, the
    // last of its costly part: the widgets are built, the event loop runs.
    // True once they are read, the tool ended since or not; false when it
    // ended without reading them or the bound passed.
    bool waitForStartUp()
    {
        if (!m_lastLoaderRead->isValid())
            return false;
        const bool done = QTest::qWaitFor(
            [this] {
                return m_lastLoaderRead->opens() > 0 || m_process.state() == QProcess::NotRunning;
            },
            kStartMs);
        return done && m_lastLoaderRead->opens() > 0;
    }

    // The per-run folders "<pid>_<n>" in the tool's temporary folder.
    QStringList runFolders() const
    {
        return QDir(path("tmp"))
            .entryList({QStringLiteral("%1_*").arg(m_process.processId())},
                       QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_root;
    QProcess m_process;
    std::optional<KZ_NodeWatch> m_lastLoaderRead;
};

// The process has a handler for signalNumber (its SigCgt mask).
bool catchesSignal(pid_t pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask >> (signalNumber - 1)) & 1;
        }
    }
    return false;
}

// Checks that the tool, sent a quit signal, ends as its close button ends
// it: at once, by itself, with exit code 0.
void expectEnd(QProcess &tool)
{
    const bool ended = tool.waitForFinished(kExitMs);
    const QByteArray output = tool.readAll();
    QVERIFY2(ended, output.constData());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tool.exitCode() == 0, output.constData());
}

// Sends signalNumber to the tool, its start over, and expectEnd().
void endBySignal(QProcess &tool, int signalNumber)
{
    QCOMPARE(::kill(pid_t(tool.processId()), signalNumber), 0);
    expectEnd(tool);
}

} // namespace

class tst_app_shutdown : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(QStringLiteral(KZ_TOOL_PATH)).isExecutable());
        // A signal ignored by whoever started this test stays ignored in the
        // tool (as after nohup); these tests need the usual handling.
        for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ})
            ::signal(signalNumber, SIG_DFL);
    }

    void signalEndsToolAsCloseDoes_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("specialLoaderFiles");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, loader names on a FIFO, a device and a folder")
            << int(SIGTERM) << true;
    }

    void signalEndsToolAsCloseDoes()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, specialLoaderFiles);
        ToolRun run;
        if (specialLoaderFiles) {
            // A FIFO without a writer blocks a plain open for ever, the
            // device reads without end, the folder does not read.
            QCOMPARE(::mkfifo(QFile::encodeName(run.path("work/ko48loader.bin")).constData(), 0600),
                     0);
            QVERIFY(QFile::link("/dev/zero", run.path("work/zy66loader.enc")));
            QVERIFY(QDir().mkpath(run.path("work/ko25loader.bin")));
        }
        QVERIFY(run.start());
        QProcess &tool = run.process();

        // The folder is made while the window is built, after the signals are
        // handled.
        QTRY_COMPARE_WITH_TIMEOUT(run.runFolders().size(), 1, kStartMs);
        const QString runFolder = run.path("tmp/" + run.runFolders().at(0));
        QVERIFY(run.waitForStartUp());
        endBySignal(tool, signalNumber);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(runFolder));

        // Restored at start, then written with what the window shows.
        QSettings settings(run.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value("Channel").toString(), QStringLiteral("USB"));
        QCOMPARE(settings.value("AutoReset").toBool(), true);
        QCOMPARE(settings.value("AutoDownload").toBool(), false);
        QCOMPARE(settings.value("Baudrate").toString(), QStringLiteral("50"));
    }

    // A signal at the first instant the tool can catch it (before its
    // application object and window are built) waits for the event loop and
    // then ends the tool as its close button does, once the start is over.
    void signalAtStartEndsToolCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void signalAtStartEndsToolCleanly()
    {
        QFETCH(int, signalNumber);
        ToolRun run;
        QVERIFY(run.start());
        QProcess &tool = run.process();
        const pid_t pid = pid_t(tool.processId());
        QElapsedTimer waited;
        waited.start();
        while (!catchesSignal(pid, signalNumber) && waited.elapsed() < kStartMs)
            ::usleep(200);
        QVERIFY(catchesSignal(pid, signalNumber));
        QCOMPARE(::kill(pid, signalNumber), 0);
        QVERIFY(run.waitForStartUp());
        expectEnd(tool);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(run.runFolders().isEmpty());
        QSettings settings(run.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value("Channel").toString(), QStringLiteral("USB"));
        QCOMPARE(settings.value("AutoReset").toBool(), true);
        QCOMPARE(settings.value("Baudrate").toString(), QStringLiteral("50"));
    }

    // Every help file larger than the limit is left out, with the folder made
    // for it alone; the smaller ones are unpacked, and the tool ends as ever.
    void fileSizeLimitLeavesHelpFilesOut()
    {
        const qint64 limit = 100000;
        ToolRun run;
        // Unpacked in the order of their names: the last one, small, is there
        // once the others were tried.
        const QList<QPair<QString, QByteArray>> help = {
            {"big.pdf", QByteArray(2 * limit, 'b')},
            {"guide/large.txt", QByteArray(limit + 1, 'l')},
            {"manual.txt", "manual"},
            {"zz_last.txt", "last"},
        };
        for (const auto &file : help) {
            const QString name = run.path("help/" + file.first);
            QVERIFY(QDir().mkpath(QFileInfo(name).path()));
            QFile out(name);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(file.second) == file.second.size());
        }
        const QString tool = run.path("tk38_dfu");
        QProcess append;
        append.setProcessChannelMode(QProcess::MergedChannels);
        append.start(QStringLiteral(KZ_APPEND_HELP_PATH),
                     {QStringLiteral(KZ_TOOL_PATH), run.path("help"), tool});
        QVERIFY(append.waitForFinished(kStartMs));
        QVERIFY2(append.exitStatus() == QProcess::NormalExit && append.exitCode() == 0,
                 append.readAll().constData());
        QVERIFY(QFileInfo(tool).size() > limit); // only writes are limited

        QVERIFY(run.start(tool, limit));
        QProcess &process = run.process();
        const auto lastUnpacked = [&] {
            const QStringList folders = run.runFolders();
            if (folders.size() != 1)
                return false;
            QFile last(run.path("tmp/" + folders.at(0) + "/help/zz_last.txt"));
            return last.open(QIODevice::ReadOnly) && last.readAll() == "last";
        };
        QTRY_VERIFY_WITH_TIMEOUT(lastUnpacked() || process.state() == QProcess::NotRunning,
                                 kStartMs);
        QVERIFY2(process.state() == QProcess::Running, process.readAll().constData());
        const QString runFolder = run.path("tmp/" + run.runFolders().at(0));
        QStringList unpacked;
        QDirIterator it(runFolder, QDir::AllEntries | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            unpacked.append(QDir(runFolder).relativeFilePath(it.next()));
        unpacked.sort();
        QCOMPARE(unpacked, QStringList({"help", "help/manual.txt", "help/zz_last.txt"}));

        QVERIFY(run.waitForStartUp());
        endBySignal(process, SIGTERM);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(runFolder));
        QVERIFY(run.runFolders().isEmpty());
        QSettings settings(run.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value("Channel").toString(), QStringLiteral("USB"));
    }

    // Under the usual umask: no file yet, one made from the umask, one the
    // user made stricter (-1: no file).
    void settingsFileOwnerOnly_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("no settings file") << -1 << 0600;
        QTest::newRow("0644, from the umask") << 0644 << 0600;
        QTest::newRow("0400 stays") << 0400 << 0400;
    }

    void settingsFileOwnerOnly()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        ToolRun run;
        const QByteArray file = QFile::encodeName(run.settingsFile());
        if (before < 0)
            QVERIFY(QFile::remove(run.settingsFile()));
        else
            QCOMPARE(::chmod(file.constData(), mode_t(before)), 0);
        const mode_t old = ::umask(022);
        const bool started = run.start();
        ::umask(old);
        QVERIFY(started);
        QTRY_COMPARE_WITH_TIMEOUT(run.runFolders().size(), 1, kStartMs);
        QVERIFY(run.waitForStartUp());
        endBySignal(run.process(), SIGTERM);
        if (QTest::currentTestFailed())
            return;
        struct stat st
        {
        };
        QCOMPARE(::lstat(file.constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), after);
        if (after & 0200) {
            QSettings settings(run.settingsFile(), QSettings::IniFormat);
            QCOMPARE(settings.value("Channel").toString(), QStringLiteral("USB"));
        }
    }

    // Started with its output closed, the tool takes no line of its own for
    // a signal: it runs until one comes, then ends as its close button does.
    void closedOutputKeepsToolRunning_data()
    {
        QTest::addColumn<QString>("redirections");
        QTest::newRow("stdout and stderr") << QStringLiteral(">&- 2>&-");
        QTest::newRow("all three") << QStringLiteral("<&- >&- 2>&-");
    }
    void closedOutputKeepsToolRunning()
    {
        QFETCH(QString, redirections);
        ToolRun run;
        QVERIFY(run.start(QStringLiteral(KZ_TOOL_PATH), -1, redirections));
        QProcess &tool = run.process();
        QTRY_COMPARE_WITH_TIMEOUT(run.runFolders().size(), 1, kStartMs);
        const QString runFolder = run.path("tmp/" + run.runFolders().at(0));
        QVERIFY(!tool.waitForFinished(3000));
        endBySignal(tool, SIGTERM);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!QFileInfo::exists(runFolder));
    }

    void ignoredHangupStaysIgnored()
    {
        // Started as by nohup: the hangup is not the tool's to answer.
        ToolRun run;
        ::signal(SIGHUP, SIG_IGN);
        const bool started = run.start();
        ::signal(SIGHUP, SIG_DFL);
        QVERIFY(started);
        QProcess &tool = run.process();
        QTRY_COMPARE_WITH_TIMEOUT(run.runFolders().size(), 1, kStartMs);
        const QString runFolder = run.path("tmp/" + run.runFolders().at(0));
        QVERIFY(run.waitForStartUp());

        QCOMPARE(::kill(pid_t(tool.processId()), SIGHUP), 0);
        QVERIFY(!tool.waitForFinished(3000));
        QCOMPARE(::kill(pid_t(tool.processId()), SIGTERM), 0);
        QVERIFY(tool.waitForFinished(kExitMs));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(runFolder));
    }
};

QTEST_GUILESS_MAIN(tst_app_shutdown)
#include "tst_app_shutdown.moc"
