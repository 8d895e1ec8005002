// The built command line on a production line: several simulated chips at
// once, each on a letter of its own, the loop taking every chip in the order
// it came, one process per chip with --device, a chip held by another
// process left to it, one JSON answer for every ending, the time of every
// event and the progress levels.

#include "kz_app_fixtures.h"
#include "kz_cli_run.h"
#include "kz_demo_files.h"
#include "kz_foreign_lock.h"
#include "kz_sim_dir_test.h"
#include "kz_sim_usb_chip.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <signal.h>

namespace {

const quint16 kChipKey = 0x1234; // the simulated chips' default key

// A chip whose download lasts some seconds: 48 sectors' erases of a 190 kB
// file.
kz_sim_usb_chip::Options slowChip(uint32_t sectorEraseUs)
{
    kz_sim_usb_chip::Options o;
    o.timing.enabled = true;
    o.timing.sectorEraseUs = sectorEraseUs;
    return o;
}

} // namespace

class tst_app_cli_line : public KZ_simDirTest
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A shell without job control starts a background command with
        // SIGINT ignored, and the program under test would inherit that.
        ::signal(SIGINT, SIG_DFL);
    }
    // Two chips attached at the start are both downloaded, in the order they
    // came; one re-attached during another's download is downloaded after
    // it; a chip that stays attached is downloaded once.
    void loopTakesEveryChip()
    {
        kz_sim_usb_chip e(m_sim->path(), 'E', slowChip(40000));
        kz_sim_usb_chip f(m_sim->path(), 'F');
        kz_sim_usb_chip g(m_sim->path(), 'G');
        QVERIFY(e.start() && f.start());
        KZ_cliRun cli(KZ_cliRun::Layout::RootFolder);
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        cli.start({"download", cli.writeFile("fw.bin", file), "--loop", "--json"});
        for (int i = 0; i < 2; ++i)
            QCOMPARE(cli.waitEvent("result").value("code").toInt(-1), 0);
        QCOMPARE(cli.devices("result"), (QStringList {e.socketPath(), f.socketPath()}));
        QCOMPARE(e.flash().left(file.size()), file);
        QCOMPARE(f.flash().left(file.size()), file);

        e.fillFlash(0xFF);
        e.unplug();
        e.plug();
        QCOMPARE(cli.waitEvent("online").value("device").toString(), e.socketPath());
        QVERIFY(!cli.waitEvent("progress").isEmpty());
        f.fillFlash(0xFF);
        f.unplug();
        f.plug();
        QCOMPARE(cli.waitEvent("result").value("device").toString(), e.socketPath());
        QCOMPARE(cli.waitEvent("result").value("device").toString(), f.socketPath());
        QCOMPARE(e.flash().left(file.size()), file);
        QCOMPARE(f.flash().left(file.size()), file);

        // A new chip after them; the two that stayed are not taken again.
        QVERIFY(g.start());
        QCOMPARE(cli.waitEvent("result").value("device").toString(), g.socketPath());
        QVERIFY(cli.signal(SIGINT));
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 0);
        QVERIFY(cli.allJson());
        QCOMPARE(cli.devices("result"),
                 (QStringList {e.socketPath(), f.socketPath(), e.socketPath(), f.socketPath(),
                               g.socketPath()}));
        QCOMPARE(cli.devices("offline"), (QStringList {e.socketPath(), f.socketPath()}));
        const QJsonObject summary = cli.events("summary").value(0);
        QCOMPARE(summary.value("downloads").toInt(), 5);
        QCOMPARE(summary.value("failed").toInt(), 0);
    }

    // list names each chip's device and port; one process per chip: each
    // downloads only the chip its --device names, by port or by device; a --device that names no
    // chip is the no-chip ending.
    void devicePerProcess()
    {
        kz_sim_usb_chip e(m_sim->path(), 'E', slowChip(20000));
        kz_sim_usb_chip f(m_sim->path(), 'F', slowChip(20000));
        QVERIFY(e.start() && f.start());
        // D as list shows it: F by its port, E by its device.
        KZ_cliRun list(KZ_cliRun::Layout::RootFolder);
        QVERIFY(list.run({"list", "--json"}));
        QMap<QString, QString> ports;
        for (const QJsonValue &chip : list.events("list").value(0).value("usb").toArray())
            ports.insert(chip.toObject().value("device").toString(),
                         chip.toObject().value("port").toString());
        QCOMPARE(ports.value(e.socketPath()), QStringLiteral("E"));
        QCOMPARE(ports.value(f.socketPath()), QStringLiteral("F"));
        KZ_cliRun text(KZ_cliRun::Layout::RootFolder);
        QVERIFY(text.run({"list"}));
        QVERIFY2(text.out().contains(f.socketPath() + "  ko48  port F"), qPrintable(text.out()));

        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        KZ_cliRun first(KZ_cliRun::Layout::RootFolder), second(KZ_cliRun::Layout::RootFolder);
        first.start({"download", first.writeFile("fw.bin", file), "--json", "--device",
                     ports.value(f.socketPath())});
        second.start(
            {"download", second.writeFile("fw.bin", file), "--json", "--device", e.socketPath()});
        QVERIFY(first.finish() && second.finish());
        QCOMPARE(first.status(), 0);
        QCOMPARE(second.status(), 0);
        QCOMPARE(first.devices("online"), QStringList {f.socketPath()});
        QCOMPARE(first.events("result").value(0).value("port").toString(), QStringLiteral("F"));
        QCOMPARE(second.devices("online"), QStringList {e.socketPath()});
        QCOMPARE(second.devices("result"), QStringList {e.socketPath()});
        QCOMPARE(e.flash().left(file.size()), file);
        QCOMPARE(f.flash().left(file.size()), file);

        KZ_cliRun none(KZ_cliRun::Layout::RootFolder);
        QVERIFY(none.run({"download", none.writeFile("fw.bin", file), "--json", "--device", "Z",
                          "--wait", "0"}));
        QCOMPARE(none.status(), 3);
        QCOMPARE(none.events("waiting").value(0).value("device").toString(), QStringLiteral("Z"));
        QCOMPARE(none.events("error").value(0).value("reason").toString(),
                 QStringLiteral("no_chip"));
        QVERIFY(none.events("online").isEmpty());
    }

    // Two processes on one chip at once: one downloads it, the other leaves
    // it to that one, no failure, and waits on until --wait ends.
    void busyChipLeftToItsHolder()
    {
        // Some 19 s of erases: the second process's start and its 3 s lock
        // wait end well before.
        kz_sim_usb_chip chip(m_sim->path(), 'E', slowChip(400000));
        QVERIFY(chip.start());
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        KZ_cliRun holder(KZ_cliRun::Layout::RootFolder);
        holder.start({"download", holder.writeFile("fw.bin", file), "--json"});
        QVERIFY(!holder.waitEvent("progress").isEmpty());

        KZ_cliRun other(KZ_cliRun::Layout::RootFolder);
        QVERIFY(other.run({"download", other.writeFile("fw.bin", file), "--json", "--wait", "1"}));
        QCOMPARE(other.status(), 3);
        QVERIFY(other.allJson());
        const QJsonObject busy = other.events("busy").value(0);
        QCOMPARE(busy.value("device").toString(), chip.socketPath());
        QCOMPARE(busy.value("port").toString(), QStringLiteral("E"));
        QVERIFY(other.events("result").isEmpty());
        QCOMPARE(other.events("error").value(0).value("reason").toString(),
                 QStringLiteral("no_chip"));

        QVERIFY(holder.finish());
        QCOMPARE(holder.status(), 0);
        QCOMPARE(holder.events("result").value(0).value("code").toInt(-1), 0);
        QCOMPARE(chip.flash().left(file.size()), file);
    }

    // A signal while the chip's lock is awaited: the busy chip is left, and
    // the command still ends with its answer.
    void signalDuringBusyWait()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        QVERIFY(QDir().mkpath(m_sim->path() + "/lock"));
        KZ_ForeignLock lock(m_sim->path() + "/lock/E");
        QVERIFY(lock.held());

        KZ_cliRun cli(KZ_cliRun::Layout::RootFolder);
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey);
        cli.start({"download", cli.writeFile("fw.bin", file), "--json"});
        QVERIFY(!cli.waitEvent("online").isEmpty());
        QVERIFY(cli.signal(SIGTERM));
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 128 + SIGTERM);
        QVERIFY(cli.allJson());
        QCOMPARE(cli.events("busy").size(), 1);
        QVERIFY(cli.events("result").isEmpty());
        const QList<QJsonObject> errors = cli.events("error");
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().value("reason").toString(), QStringLiteral("signal"));
        QCOMPARE(errors.first().value("status").toInt(), 128 + SIGTERM);
        QVERIFY(chip.counters().commands.empty());
    }

    // The loop leaves a chip another process holds and takes the next: not a
    // failure in the summary.
    void loopPassesBusyChip()
    {
        kz_sim_usb_chip e(m_sim->path(), 'E');
        kz_sim_usb_chip f(m_sim->path(), 'F');
        QVERIFY(e.start() && f.start());
        QVERIFY(QDir().mkpath(m_sim->path() + "/lock"));
        KZ_ForeignLock lock(m_sim->path() + "/lock/E");
        QVERIFY(lock.held());

        KZ_cliRun cli(KZ_cliRun::Layout::RootFolder);
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey);
        cli.start({"download", cli.writeFile("fw.bin", file), "--loop", "--json"});
        QCOMPARE(cli.waitEvent("busy").value("device").toString(), e.socketPath());
        QCOMPARE(cli.waitEvent("result").value("device").toString(), f.socketPath());
        QVERIFY(cli.signal(SIGINT));
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 0);
        QCOMPARE(cli.events("result").size(), 1);
        const QJsonObject summary = cli.events("summary").value(0);
        QCOMPARE(summary.value("downloads").toInt(), 1);
        QCOMPARE(summary.value("failed").toInt(), 0);
        QVERIFY(e.flash().left(file.size()) != file);
    }

    // Every ending with --json is one JSON object on stdout: why, its text
    // and the exit status.
    void endings_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("status");
        QTest::newRow("refused file") << "refused"
                                      << "file_refused" << 2;
        QTest::newRow("missing file") << "missing"
                                      << "file_unreadable" << 2;
        QTest::newRow("unknown port") << "unknown port"
                                      << "unknown_port" << 2;
        QTest::newRow("no chip") << "no chip"
                                 << "no_chip" << 3;
        QTest::newRow("other chip type") << "other type"
                                         << "other_chip_type" << 3;
        QTest::newRow("port not opened") << "port"
                                         << "port_open_failed" << 3;
    }
    void endings()
    {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        QFETCH(int, status);
        kz_sim_usb_chip::Options zy66;
        zy66.chipType = QStringLiteral("zy66");
        kz_sim_usb_chip other(m_sim->path(), 'F', zy66);
        if (setup == "other type")
            QVERIFY(other.start());
        if (setup == "port") {
            // A port listed whose device does not open: a folder.
            QVERIFY(QDir().mkpath(m_sim->path() + "/tty"));
            QVERIFY(QDir().mkpath(m_sim->path() + "/folder"));
            QVERIFY(QFile::link(m_sim->path() + "/folder", m_sim->path() + "/tty/chip0"));
        }

        KZ_cliRun cli(KZ_cliRun::Layout::RootFolder);
        QString path = cli.writeFile("fw.bin",
                                     setup == "refused"    ? kz_app_fixtures::pattern(5000, 3)
                                         : setup == "port" ? kz_demo_files::uartFile()
                                                           : kz_app_fixtures::ko48Image(kChipKey));
        if (setup == "missing")
            path = QFileInfo(path).dir().filePath("gone.bin");
        QStringList args {"download", path, "--json", "--wait", "0"};
        if (setup == "unknown port")
            args << "--channel"
                 << "ttyNONE"
                 << "--baud"
                 << "100";
        if (setup == "port")
            args << "--channel" << m_sim->path() + "/tty/chip0"
                 << "--baud"
                 << "100";
        QVERIFY(cli.run(args));
        QVERIFY2(cli.status() == status, qPrintable(cli.out() + cli.err()));
        QVERIFY2(cli.allJson(), qPrintable(cli.out()));
        QCOMPARE(cli.events("error").size(), 1);
        const QJsonObject ending = cli.all().last();
        QCOMPARE(ending.value("event").toString(), QStringLiteral("error"));
        QCOMPARE(ending.value("reason").toString(), reason);
        QCOMPARE(ending.value("status").toInt(), status);
        QVERIFY(!ending.value("text").toString().isEmpty());
        QVERIFY2(!cli.err().contains(ending.value("text").toString()), qPrintable(cli.err()));
    }

    // Every event carries its time, with milliseconds and the offset from
    // UTC, in the order they happened; progress at the level asked, in JSON
    // and in text; the reset's outcome in the result only with --reset.
    void timesAndProgress_data()
    {
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("reset");
        QTest::newRow("all") << "all" << false;
        QTest::newRow("steps, reset") << "steps" << true;
        QTest::newRow("none") << "none" << false;
    }
    void timesAndProgress()
    {
        QFETCH(QString, level);
        QFETCH(bool, reset);
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 60000);
        KZ_cliRun cli(KZ_cliRun::Layout::RootFolder);
        const QString path = cli.writeFile("fw.bin", file);
        QStringList args {"download", path, "--json", "--progress", level};
        if (reset)
            args << "--reset";
        QVERIFY(cli.run(args));
        QCOMPARE(cli.status(), 0);
        QVERIFY(cli.allJson());
        const QRegularExpression iso(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
        QDateTime last;
        for (const QJsonObject &event : cli.all()) {
            const QString time = event.value("time").toString();
            QVERIFY2(iso.match(time).hasMatch(), qPrintable(time));
            const QDateTime at = QDateTime::fromString(time, Qt::ISODateWithMs);
            QVERIFY(at.isValid() && (last.isNull() || at >= last));
            last = at;
        }
        const QList<QJsonObject> progress = cli.events("progress");
        QStringList steps;
        for (const QJsonObject &p : progress)
            steps << p.value("step").toString();
        if (level == "all") {
            QVERIFY(progress.size() > 2);
            QCOMPARE(progress.last().value("percent").toInt(), 100);
        } else if (level == "steps") {
            QCOMPARE(steps, (QStringList {"erase", "write"}));
        } else {
            QCOMPARE(steps, QStringList());
        }
        const QJsonObject result = cli.events("result").value(0);
        QCOMPARE(result.value("code").toInt(-1), 0);
        QCOMPARE(result.contains("reset"), reset);
        if (reset)
            QCOMPARE(result.value("reset").toBool(), true);

        // Text: the same levels on stderr.
        chip.fillFlash(0xFF);
        KZ_cliRun text(KZ_cliRun::Layout::RootFolder);
        QVERIFY(text.run({"download", path, "--progress", level}));
        QCOMPARE(text.status(), 0);
        const int lines = text.err().count(QStringLiteral("progress "));
        if (level == "all")
            QVERIFY2(lines > 2, qPrintable(text.err()));
        else
            QCOMPARE(lines, level == "steps" ? 2 : 0);
    }
};

QTEST_GUILESS_MAIN(tst_app_cli_line)
#include "tst_app_cli_line.moc"
