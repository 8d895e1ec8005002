// A capability left on an executable of the tool gives nothing: copies of
// the built window and command line given a file capability
// (cap_sys_rawio+ep, as an earlier set-up prescribed) and started by another
// user than root. In the window a style plugin of that user's, named by its
// environment, reads the capabilities of the process it runs in; the command
// line's are read from /proc while it waits for a chip. Root keeps its own.

#include "kz_demo_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kRunMs = 60000; // the plugin is asked for its style (a sanitizer build under load)
const uid_t kNobody = 65534;
const quint64 kRawIo = quint64(1) << 17; // CAP_SYS_RAWIO

// The capability sets of a /proc/<pid>/status text: "CapPrm" -> value.
QMap<QString, quint64> capabilitySets(const QByteArray &status)
{
    QMap<QString, quint64> sets;
    for (const QByteArray &line : status.split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() == 2 && parts[0].startsWith("Cap") && parts[0].endsWith(':'))
            sets.insert(QString::fromLatin1(parts[0].chopped(1)),
                        parts[1].toULongLong(nullptr, 16));
    }
    return sets;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class tst_app_capabilities : public QObject
{
    Q_OBJECT

private:
    // The XXXXXX is replaced by random characters, so each test run gets a fresh directory;
    // QTemporaryDir removes it with all copies when the test object is destroyed.
    QTemporaryDir m_dir {QDir::tempPath() + QStringLiteral("/kzcap-XXXXXX")};
    // Filled in by initTestCase; start() needs it for every run that is not as root, so nothing
    // may run before initTestCase has found setpriv.
    QString m_setpriv;

    QString path(const QString &sub) const { return m_dir.filePath(sub); }

    // Starts program with args, as uid/gid 65534 unless asRoot (setpriv
    // executes it in its own process).
    void start(QProcess &process, const QString &program, const QStringList &args, bool asRoot,
               const QProcessEnvironment &env, const QString &workDir)
    {
        // QProcess applies the environment and working directory only when the process starts, so
        // both are set before either start call below.
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(workDir);
        if (asRoot) {
            process.start(program, args);
        } else {
            // setpriv switches real and effective uid and gid to 65534, drops supplementary groups
            // and then execs the program, so the capability-bearing file is executed by a process
            // that is already not root, and it keeps the same pid.
            process.start(
                m_setpriv,
                QStringList {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program}
                    + args);
        }
    }

    // Runs program with args, as uid/gid 65534 unless asRoot; its output.
    QByteArray run(const QString &program, const QStringList &args, bool asRoot,
                   const QProcessEnvironment &env, const QString &workDir, int *exitCode)
    {
        QProcess process;
        // Merged so that the returned text also carries stderr, which the callers print when a
        // check fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        start(process, program, args, asRoot, env, workDir);
        // On timeout the child is killed and reaped and the result is -1; a crash gives -2;
        // neither can be confused with a real exit status, which is 0 to 255.
        if (!process.waitForFinished(kRunMs)) {
            process.kill();
            process.waitForFinished();
            *exitCode = -1;
        } else {
            *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        }
        return process.readAll();
    }

    // A folder of uid 65534's own for one run.
    bool makeRunDir(const QString &dir)
    {
        // The empty suffix creates the run directory itself and must come first. mkdir fails on an
        // existing folder, so every run needs a new name. chown hands each folder to uid 65534 so
        // the tool can write its config, cache, simulated bus and work files there.
        for (const char *sub : {"", "/config", "/cache", "/sim", "/sim/usb", "/sim/tty", "/work"}) {
            const QByteArray native = QFile::encodeName(dir + QLatin1String(sub));
            if (::mkdir(native.constData(), 0755) != 0
                || ::chown(native.constData(), kNobody, kNobody) != 0)
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: setting a file capability takes CAP_SETFCAP and starting the tool "
                  "as uid 65534 takes CAP_SETUID");
        // findExecutable with an explicit list searches only those folders, not PATH, so the bin
        // folders are listed alongside the sbin ones.
        const QStringList sbin {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
        const QString setcap = QStandardPaths::findExecutable("setcap", sbin);
        m_setpriv = QStandardPaths::findExecutable("setpriv", sbin);
        if (setcap.isEmpty())
            QSKIP("setcap (libcap2-bin) is not installed");
        if (m_setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is not installed");
        QVERIFY(m_dir.isValid());
        // The temporary directory starts owner-only; read and execute for group and others let uid
        // 65534 enter it and reach the copies.
        QVERIFY(QFile::setPermissions(m_dir.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                          | QFile::ExeGroup));
        // The capability is set on copies in the temporary directory, so the built executables are
        // left as they are; cat serves as the control program.
        QVERIFY(QFile::copy(QStringLiteral(KZ_TOOL_PATH), path("tk38_dfu")));
        QVERIFY(QFile::copy(QStringLiteral(KZ_CLI_PATH), path("tk38-cli")));
        QVERIFY(QFile::copy(QStringLiteral("/bin/cat"), path("cat")));
        QVERIFY(QDir().mkpath(path("plugins/styles")));
        // QT_PLUGIN_PATH points at the plugins folder, and Qt looks for style plugins in its
        // styles subfolder, so the probe must sit there.
        QVERIFY(QFile::copy(QStringLiteral(KZ_CAP_PROBE_PLUGIN),
                            path("plugins/styles/")
                                + QFileInfo(QStringLiteral(KZ_CAP_PROBE_PLUGIN)).fileName()));
        for (const QString &program : {path("tk38_dfu"), path("tk38-cli"), path("cat")}) {
            QVERIFY(QFile::setPermissions(
                program, QFile::permissions(program) | QFile::ExeOther | QFile::ReadOther));
            QProcess set;
            set.setProcessChannelMode(QProcess::MergedChannels);
            // +ep puts the capability in both the file's permitted and effective sets; setcap
            // fails when the file system cannot store the attribute, which skips the test instead
            // of failing it.
            set.start(setcap, {"cap_sys_rawio+ep", program});
            QVERIFY(set.waitForFinished(10000));
            if (set.exitCode() != 0)
                QSKIP(qPrintable("the file system of " + m_dir.path()
                                 + " takes no file capability: "
                                 + QString::fromLocal8Bit(set.readAll())));
        }

        // The set-up works here: a program without the drop, given the same
        // file capability, runs with it.
        int exitCode = 0;
        // cat reads /proc/self/status, which is its own process, run as uid 65534 like the tool.
        const QByteArray status
            = run(path("cat"), {"/proc/self/status"}, false,
                  QProcessEnvironment::systemEnvironment(), m_dir.path(), &exitCode);
        QCOMPARE(exitCode, 0);
        const QMap<QString, quint64> sets = capabilitySets(status);
        // Exact equality: CapPrm and CapEff must both be 0x20000, only raw I/O. Any other value
        // means the host, not the tool, decides the outcome, so the test is skipped.
        if (sets.value("CapPrm") != kRawIo || sets.value("CapEff") != kRawIo)
            QSKIP(qPrintable("a file capability takes no effect here (no_new_privs, a nosuid "
                             "mount or a bounding set without it): "
                             + QString::fromLatin1(status)));
    }

    void capabilitiesAtStart_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("asRoot");
        for (const char *program : {"tk38_dfu", "tk38-cli"}) {
            QTest::addRow("%s, another user: every set empty", program) << program << false;
            QTest::addRow("%s, root: its own sets", program) << program << true;
        }
    }

    void capabilitiesAtStart()
    {
        QFETCH(QString, program);
        QFETCH(bool, asRoot);
        // A separate folder per row, since makeRunDir fails on a folder that already exists.
        const QString dir = path(program + (asRoot ? "-run-root" : "-run-nobody"));
        QVERIFY(makeRunDir(dir));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("HOME", dir);
        env.insert("XDG_CONFIG_HOME", dir + "/config");
        env.insert("XDG_CACHE_HOME", dir + "/cache");
        env.insert("KZ_SIM_DIR", dir + "/sim");
        QByteArray status, output;
        if (program == "tk38_dfu") {
            // Offscreen means no display is needed. The probe style writes the status text to the
            // KZ_CAP_PROBE_OUT file, which is read back at the end of this branch.
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("QT_PLUGIN_PATH", path("plugins"));
            env.insert("QT_STYLE_OVERRIDE", "kzcapprobe");
            env.insert("KZ_CAP_PROBE_OUT", dir + "/status");
            int exitCode = 0;
            // The window is expected to exit on its own with status 0 within kRunMs; otherwise run
            // reports -1 and the output is shown.
            output = run(path(program), {}, asRoot, env, dir + "/work", &exitCode);
            QVERIFY2(exitCode == 0, output.constData());
            status = readFile(dir + "/status");
        } else {
            // Waiting for a chip on the empty simulated bus, it is looked at
            // from outside, then ended.
            QVERIFY(kz_demo_files::write(dir + "/work"));
            const QString file = dir + "/work/" + kz_demo_files::usbFileName;
            // The demo file is written by this root process; read for others lets the tool running
            // as uid 65534 open it.
            QVERIFY(QFile::setPermissions(file, QFile::permissions(file) | QFile::ReadOther));
            QProcess cli;
            start(cli, path(program), {"download", file, "--wait", "300", "--json"}, asRoot, env,
                  dir + "/work");
            QVERIFY2(cli.waitForStarted(kRunMs), qPrintable(cli.errorString()));
            QDeadlineTimer deadline(kRunMs);
            // Reads stdout until the JSON waiting event appears, the deadline passes or the tool
            // exits; in the last two cases status stays empty and the checks below fail, showing
            // the output.
            while (!output.contains("\"event\":\"waiting\"") && !deadline.hasExpired()
                   && cli.state() == QProcess::Running) {
                // remainingTime can reach 0; qMax keeps each wait at least 1 ms.
                cli.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
                output += cli.readAllStandardOutput();
            }
            if (output.contains("\"event\":\"waiting\""))
                status = readFile(QStringLiteral("/proc/%1/status").arg(cli.processId()));
            cli.terminate();
            QVERIFY(cli.waitForFinished(kRunMs));
            output += cli.readAll();
            // setpriv execs the tool under the same pid, so this name check confirms that the
            // status read belongs to tk38-cli and not to setpriv.
            QVERIFY2(status.contains("Name:\ttk38-cli\n"), (output + status).constData());
            QCOMPARE(cli.exitCode(), 143); // SIGTERM while no download ran
        }
        QVERIFY2(!status.isEmpty(), output.constData());
        const QMap<QString, quint64> sets = capabilitySets(status);
        // QMap::value returns 0 for an absent key, so without this presence check an empty or
        // foreign status would pass the zero checks below.
        QVERIFY2(sets.contains("CapPrm") && sets.contains("CapAmb"), status.constData());
        if (asRoot) {
            // Run as root, the tool's effective set must equal this test process's own and still
            // contain raw I/O.
            const QMap<QString, quint64> own = capabilitySets(readFile("/proc/self/status"));
            QCOMPARE(sets.value("CapEff"), own.value("CapEff"));
            QVERIFY(sets.value("CapEff") & kRawIo);
        } else {
            // All four uid fields (real, effective, saved and file system) must be 65534, proving
            // setpriv's switch took hold.
            QVERIFY2(status.contains(QByteArray("Uid:\t65534\t65534\t65534\t65534")),
                     status.constData());
            for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
                QVERIFY2(sets.value(set) == 0,
                         qPrintable(QString("%1 %2").arg(set).arg(sets.value(set), 0, 16)));
        }
    }
};

// The test process itself needs no GUI; the window runs only in the child process.
QTEST_GUILESS_MAIN(tst_app_capabilities)
#include "tst_app_capabilities.moc"
