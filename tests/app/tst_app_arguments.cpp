// The built tool started from a terminal with arguments: --help and --version
// answer on the standard output and end, without a display, a window, a
// per-run folder or settings; any other argument opens the window as before.
// QT_LOGGING_RULES brings the diagnostics that are off by default.

#include "kz_special_files.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

const int kStartMs = 60000; // the start's end (a sanitizer build under load)
const int kExitMs = 15000; // the tool is gone after the signal, its start over

// Folders of one run; the tool's settings, temporary and working folders.
class ToolRun
{
public:
    ToolRun()
    {
        for (const char *sub : {"config", "tmp", "sim/usb", "sim/tty", "work"})
            QDir().mkpath(m_root.filePath(sub));
    }
    ~ToolRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kExitMs);
        }
    }
    QString path(const QString &sub) const { return m_root.filePath(sub); }

    // Starts the tool with arguments; with a display (offscreen) or none at all.
    bool start(const QStringList &arguments, bool display, const QString &loggingRules)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        if (display)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", loggingRules);
        env.insert("QT_MESSAGE_PATTERN", "%{category}: %{message}");
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("TMPDIR", path("tmp"));
        env.insert("KZ_SIM_DIR", path("sim"));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(path("work"));
        m_process.start(QStringLiteral(KZ_TOOL_PATH), arguments);
        return m_process.waitForStarted(kStartMs);
    }

    // Everything below the folder (relative paths), folders included.
    QStringList contentsOf(const QString &sub) const
    {
        QStringList names;
        const QDir dir(path(sub));
        for (const QFileInfo &info :
             dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            names << info.fileName();
        return names;
    }

    QProcess &process() { return m_process; }

private:
    QTemporaryDir m_root;
    QProcess m_process;
};

} // namespace

class tst_app_arguments : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutDisplay_data()
    {
        const QString version = QStringLiteral("tk38_dfu " KZ_PROJECT_VERSION "\n");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("version"); // empty: the usage text
        QTest::newRow("--version") << QStringList {"--version"} << version;
        QTest::newRow("--help") << QStringList {"--help"} << QString();
        QTest::newRow("the first of the two decides")
            << QStringList {"--version", "--help"} << version;
        QTest::newRow("after toolkit options")
            << QStringList {"-style", "fusion", "--help"} << QString();
    }

    void answersWithoutDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, version);
        ToolRun run;
        QVERIFY(run.start(arguments, false, QStringLiteral("kz.*=true")));
        QVERIFY(run.process().waitForFinished(kExitMs));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        const QString out = QString::fromUtf8(run.process().readAllStandardOutput());
        const QString err = QString::fromUtf8(run.process().readAllStandardError());
        QVERIFY2(err.isEmpty(), qPrintable(err));
        if (!version.isEmpty()) {
            QCOMPARE(out, version);
        } else {
            QVERIFY2(out.startsWith("Usage: tk38_dfu [--help | --version]"), qPrintable(out));
            for (const char *part : {"opens its window", "--help", "--version", "KZ_SIM_DIR",
                                     "QT_LOGGING_RULES", "\"kz.*=true\"", "README.md"})
                QVERIFY2(out.contains(QLatin1String(part)), part);
        }
        // Nothing started: no settings, no per-run folder, nothing in the
        // working directory.
        QCOMPARE(run.contentsOf("config"), QStringList());
        QCOMPARE(run.contentsOf("tmp"), QStringList());
        QCOMPARE(run.contentsOf("work"), QStringList());
    }

    // Without a display the window cannot open: one line that names the
    // command line, a failure status, nothing started.
    void withoutDisplayNamesTheCommandLine()
    {
        ToolRun run;
        QVERIFY(run.start({}, false, QString()));
        QVERIFY(run.process().waitForFinished(kExitMs));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 1);
        const QString err = QString::fromUtf8(run.process().readAllStandardError());
        QCOMPARE(err.count(QLatin1Char('\n')), 1);
        QVERIFY2(err.startsWith("tk38_dfu: no display") && err.contains("tk38-cli"),
                 qPrintable(err));
        QCOMPARE(run.contentsOf("config"), QStringList());
        QCOMPARE(run.contentsOf("tmp"), QStringList());
    }

    void otherArgumentsOpenTheWindow_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("diagnostics");
        QTest::newRow("default") << QStringLiteral("qt.qpa.*=false") << false;
        QTest::newRow("kz.*=true") << QStringLiteral("qt.qpa.*=false;kz.*=true") << true;
    }

    void otherArgumentsOpenTheWindow()
    {
        QFETCH(QString, rules);
        QFETCH(bool, diagnostics);
        ToolRun run;
        // Read last of the loaders the window's start looks for in the
        // working directory (the last of its costly part); empty, it leaves
        // the built-in one in use.
        const QString lastLoader = run.path("work/ko78Serialloader.enc");
        QVERIFY(QFile(lastLoader).open(QIODevice::WriteOnly));
        KZ_NodeWatch lastLoaderRead(lastLoader);
        QVERIFY(lastLoaderRead.isValid());
        QVERIFY(run.start({"--helpx", "-version"}, true, rules));
        // The window's start makes the per-run folder "<pid>_<n>" while it
        // builds the window, and reads the loaders once its event loop runs.
        QTRY_COMPARE_WITH_TIMEOUT(run.contentsOf("tmp").size(), 1, kStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(lastLoaderRead.opens() > 0, kStartMs);
        QCOMPARE(::kill(pid_t(run.process().processId()), SIGTERM), 0);
        QVERIFY(run.process().waitForFinished(kExitMs));
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(run.process().readAllStandardOutput().isEmpty());
        const QStringList lines = QString::fromUtf8(run.process().readAllStandardError())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList ours = lines.filter(QRegularExpression("^kz\\.[a-z]+: "));
        if (diagnostics) {
            QVERIFY2(ours.contains("kz.platform: kz_device_notifier: device changes from the "
                                   "simulation source"),
                     qPrintable(lines.join('\n')));
        } else {
            QVERIFY2(ours.isEmpty(), qPrintable(ours.join('\n')));
        }
    }
};

QTEST_GUILESS_MAIN(tst_app_arguments)

#include "tst_app_arguments.moc"
