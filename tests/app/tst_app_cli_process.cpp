// The built command line tk38-cli at the edges of a process: a reader that
// stops reading, a stdout that cannot be written, names that would steer a
// terminal, "--" before file names and the user's logging rules. Run from
// sh with real redirections on the simulated backend and chips.

#include "kz_app_fixtures.h"
#include "kz_cli_run.h"
#include "kz_sim_dir_test.h"
#include "kz_sim_usb_chip.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <signal.h>

namespace {

const int kRunMs = 60000; // a whole run under the sanitizers on a loaded machine
const quint16 kChipKey = 0x1234; // the simulated chips' default key
const QString kOutputFailed = QStringLiteral("tk38-cli: the output could not be written: ");

// A chip whose erases take some 5 s for the file's 48 sectors: a signal
// sent at the first progress comes during the download, also on a loaded
// machine.
kz_sim_usb_chip::Options slowChip()
{
    kz_sim_usb_chip::Options o;
    o.timing.enabled = true;
    o.timing.sectorEraseUs = 100000;
    return o;
}

} // namespace

class tst_app_cli_process : public KZ_simDirTest
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A shell without job control starts a background command with
        // SIGINT ignored, and the program under test would inherit that.
        ::signal(SIGINT, SIG_DFL);
    }
    // stdout a full pipe that nobody reads: SIGTERM still ends the wait, a
    // running download still runs to its end, and the program then ends
    // with the output given up, status 4 and a line on stderr.
    void stalledReader()
    {
        {
            KZ_cliRun waiting;
            const QString fifo = waiting.stuckPipe();
            QVERIFY(!fifo.isEmpty());
            const QString file = waiting.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
            // The notifier's line tells that the wait has started.
            waiting.setEnv("QT_LOGGING_RULES", "kz.platform.info=true");
            waiting.startRedirected(QStringLiteral(">'%1'").arg(fifo),
                                    {"download", file, "--json"});
            QVERIFY2(waiting.waitErr("device changes from the simulation source"),
                     qPrintable(waiting.err()));
            QVERIFY(waiting.signal(SIGTERM));
            QVERIFY(waiting.finish());
            QCOMPARE(waiting.status(), 4);
            QCOMPARE(waiting.errors(),
                     QStringList {kOutputFailed + QStringLiteral("its reader stopped reading")});
        }

        kz_sim_usb_chip chip(m_sim->path(), 'E', slowChip());
        QVERIFY(chip.start());
        KZ_cliRun cli;
        const QString fifo = cli.stuckPipe();
        QVERIFY(!fifo.isEmpty());
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        cli.startRedirected(QStringLiteral(">'%1'").arg(fifo),
                            {"download", cli.writeFile("fw.bin", file)});
        QVERIFY2(cli.waitErr("progress"), qPrintable(cli.err()));
        QVERIFY(cli.signal(SIGTERM));
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 4);
        QCOMPARE(cli.errors(),
                 (QStringList {"tk38-cli: signal 15: the download runs to its end",
                               kOutputFailed + QStringLiteral("its reader stopped reading")}));
        QVERIFY2(cli.err().contains("progress 100 % write"), qPrintable(cli.err()));
        QCOMPARE(chip.flash().left(file.size()), file);
    }

    // The summary is the last thing the loop does before it ends: a signal
    // during a download with --reset lets the download end and the reset go
    // out, and only then comes the summary.
    void summaryLast()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E', slowChip());
        QVERIFY(chip.start());
        KZ_cliRun cli;
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        cli.startRedirected(
            QString(), {"download", cli.writeFile("fw.bin", file), "--loop", "--reset", "--json"});
        QTRY_VERIFY_WITH_TIMEOUT(chip.counters().sectorErases.size() > 0, kRunMs);
        QVERIFY(cli.signal(SIGTERM));
        QVERIFY2(cli.waitOut("\"event\":\"summary\""), qPrintable(cli.outText() + cli.err()));
        QCOMPARE(chip.counters().resets, uint64_t(1));
        QVERIFY2(QRegularExpression(QStringLiteral("\\{\"event\":\"summary\",\"time\":\"[^\"]+\","
                                                   "\"downloads\":1,\"failed\":0\\}\n$"))
                     .match(cli.outText())
                     .hasMatch(),
                 qPrintable(cli.outText()));
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 0);
        QCOMPARE(chip.flash().left(file.size()), file);
    }

    // stdout on a full disk: status 4, one line that says so, and a
    // download still written whole.
    void failedWrite_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("info") << QStringList {"info", "fw.bin"};
        QTest::newRow("info json") << QStringList {"info", "fw.bin", "--json"};
        QTest::newRow("list json") << QStringList {"list", "--json"};
        QTest::newRow("help") << QStringList {"--help"};
        QTest::newRow("download") << QStringList {"download", "fw.bin"};
        QTest::newRow("download json") << QStringList {"download", "fw.bin", "--json"};
        QTest::newRow("loop json") << QStringList {"download", "fw.bin", "--loop", "--json"};
    }
    void failedWrite()
    {
        QFETCH(QStringList, args);
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        chip.fillFlash(0xFF);
        KZ_cliRun cli;
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey);
        QVERIFY(!cli.writeFile("fw.bin", file).isEmpty());
        const bool download = args.first() == QLatin1String("download");
        const bool loop = args.contains("--loop");
        if (loop) {
            cli.startRedirected(">/dev/full", args);
            // A signal now lets the download run to its end.
            QTRY_COMPARE_WITH_TIMEOUT(chip.flash().left(file.size()), file, kRunMs);
            QVERIFY(cli.signal(SIGTERM));
            QVERIFY(cli.finish());
        } else {
            QVERIFY(cli.runRedirected(">/dev/full", args));
        }
        QCOMPARE(cli.status(), 4);
        QCOMPARE(cli.errors().size(), 1);
        QVERIFY2(cli.errors().first().startsWith(kOutputFailed), qPrintable(cli.err()));
        if (download)
            QCOMPARE(chip.flash().left(file.size()), file);
        else
            QCOMPARE(chip.counters().commands.size(), size_t(0));
    }

    // A name with ESC and a newline: every text line shows it escaped, on
    // one line; JSON carries it as it is.
    void escapedNames()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        const QString name = QStringLiteral("a\x1b[31mb\nc.bin");
        const QString shown = QStringLiteral("a\\x1b[31mb\\x0ac.bin");
        KZ_cliRun info;
        const QString path = info.writeFile(name, kz_app_fixtures::ko48Image(kChipKey));
        QVERIFY(!path.isEmpty());
        QVERIFY(info.runRedirected(QString(), {"info", name}));
        QCOMPARE(info.status(), 0);
        QCOMPARE(info.outLines().value(0), QStringLiteral("file: ") + shown);

        KZ_cliRun json;
        QVERIFY(!json.writeFile(name, kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(json.runRedirected(QString(), {"info", "--json", name}));
        QCOMPARE(json.outLines().size(), 1);
        const QJsonObject object = QJsonDocument::fromJson(json.outText().toUtf8()).object();
        QCOMPARE(object.value("file").toString(), name);

        KZ_cliRun download;
        QVERIFY(!download.writeFile(name, kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(download.runRedirected(QString(), {"download", name}));
        QCOMPARE(download.status(), 0);
        QCOMPARE(download.outLines().size(), 1);
        QVERIFY2(
            download.outText().startsWith(QStringLiteral("success: ") + shown + " downloaded to "),
            qPrintable(download.outText()));

        KZ_cliRun refused;
        QVERIFY(!refused.writeFile(name, kz_app_fixtures::pattern(5000, 3)).isEmpty());
        QVERIFY(refused.runRedirected(QString(), {"download", name}));
        QCOMPARE(refused.status(), 2);
        QCOMPARE(refused.errors().size(), 1);
        QVERIFY2(refused.errors().first().startsWith("tk38-cli: " + shown + " is refused"),
                 qPrintable(refused.err()));
        for (const KZ_cliRun *run : {&info, &download, &refused})
            QVERIFY(!run->outText().contains(QChar(0x1b)) && !run->err().contains(QChar(0x1b)));
    }

    // "--" ends the options of every command: what follows is a file.
    void endOfOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected"); // in stdout, else in stderr
        QTest::newRow("info -- -h") << QStringList {"info", "--", "-h"} << 2
                                    << "tk38-cli: -h is refused: Error: Select File (*.bin).";
        QTest::newRow("info -- -h.bin")
            << QStringList {"info", "--", "-h.bin"} << 0 << "file: -h.bin";
        QTest::newRow("info -- --help.bin")
            << QStringList {"info", "--json", "--", "--help.bin"} << 0 << "\"file\":\"--help.bin\"";
        QTest::newRow("help before --")
            << QStringList {"info", "-h", "--", "-h.bin"} << 0 << "Usage: tk38-cli info";
        QTest::newRow("an option after --") << QStringList {"info", "--", "-h.bin", "--json"} << 2
                                            << "unexpected argument '--json'";
        QTest::newRow("download -- -f.bin")
            << QStringList {"download", "--wait", "0", "--", "-f.bin"} << 0
            << "success: -f.bin downloaded to ";
    }
    void endOfOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, expected);
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        KZ_cliRun cli;
        for (const char *name : {"-h", "-h.bin", "--help.bin", "-f.bin"})
            QVERIFY(!cli.writeFile(name, kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(cli.runRedirected(QString(), args));
        QCOMPARE(cli.status(), status);
        QVERIFY2(cli.outText().contains(expected) || cli.err().contains(expected),
                 qPrintable(cli.outText() + cli.err()));
        QCOMPARE(chip.counters().commands.empty(), !expected.startsWith("success"));
    }

    // The user's qtlogging.ini reaches the command line (here the platform
    // layer's info line on the device-change source); QT_LOGGING_RULES
    // outranks it.
    void userLoggingRules_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<bool>("shown");
        QTest::newRow("none") << QString() << QString() << false;
        QTest::newRow("qtlogging.ini") << "kz.platform.info=true" << QString() << true;
        QTest::newRow("all of kz") << "kz.*=true" << QString() << true;
        QTest::newRow("environment outranks the file") << "kz.platform.info=true"
                                                       << "kz.platform.info=false" << false;
    }
    void userLoggingRules()
    {
        QFETCH(QString, ini);
        QFETCH(QString, environment);
        QFETCH(bool, shown);
        KZ_cliRun cli;
        if (!ini.isEmpty()) {
            QVERIFY(QDir().mkpath(cli.path("config/QtProject")));
            QFile file(cli.path("config/QtProject/qtlogging.ini"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("[Rules]\n" + ini.toUtf8() + "\n") > 0);
        }
        if (!environment.isEmpty())
            cli.setEnv("QT_LOGGING_RULES", environment);
        const QString file = cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
        QVERIFY(cli.runRedirected(QString(), {"download", file, "--wait", "0"}));
        QCOMPARE(cli.status(), 3);
        QCOMPARE(cli.err().contains("kz.platform: kz_device_notifier: device changes from the "
                                    "simulation source\n"),
                 shown);
    }
};

QTEST_GUILESS_MAIN(tst_app_cli_process)
#include "tst_app_cli_process.moc"
