// The built command line tk38-cli, run as a script runs it: no display, on
// the simulated backend with the simulated chips of tools/, in folders of its
// own (working directory, settings, temporary directory), which it must
// leave as they were. Downloads are checked on the chip's flash, the output
// on the JSON lines it prints.

#include "kz_app_fixtures.h"
#include "kz_cli_run.h"
#include "kz_demo_files.h"
#include "kz_fixture_writer.h"
#include "kz_fixture_writer_gen2.h"
#include "kz_result.h"
#include "kz_sim_dir_test.h"
#include "kz_sim_uart_chip.h"
#include "kz_sim_usb_chip.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <signal.h>
#include <sys/stat.h>

namespace {

using W = kz_fixture_writer;
using W2 = kz_fixture_writer_gen2;

// Every file this test writes carries this key, so a chip left at its default options accepts it;
// failedDownload gives its chip 0x4321 instead to force a key mismatch.
const quint16 kChipKey = 0x1234; // the simulated chips' default key
// The success text in full; the JSON result's "text" must equal it and the text-mode line must end
// with it.
const QString kSuccess = QStringLiteral("下载成功");

// A file of each chip type that the intake takes for USB: older format for
// zy66, a first-generation image for ko48, second-generation ones for ko25
// and ko78.
QByteArray usbFile(const QString &chipType)
{
    // zy66 and ko48 return early, so only ko25, ko78 or any other type reaches the
    // second-generation builder below.
    if (chipType == QLatin1String("zy66"))
        return W::olderFormatFile("zy66", kChipKey, 0x1000);
    if (chipType == QLatin1String("ko48"))
        return kz_app_fixtures::ko48Image(kChipKey);
    // chipCode is 16 only for ko25; every other type that gets here, ko78 included, gets 27.
    W2::Image image;
    image.chipCode = chipType == QLatin1String("ko25") ? 16 : 27;
    image.chipKey = kChipKey;
    // A single node named app.bin whose content comes from pattern(9000, 7), keyed like the other
    // files.
    image.app = {W2::Node::file(QStringLiteral("app.bin"), kz_app_fixtures::pattern(9000, 7))};
    return W2::build(image);
}

// The progress events of one download: percent from 0 to 100 never going
// back, steps in the order given.
void checkProgress(const QList<QJsonObject> &progress, const QStringList &steps)
{
    // An empty list fails here at once, naming the cause.
    QVERIFY(!progress.isEmpty());
    // Starting at -1 lets the first event report 0 %.
    int last = -1;
    QStringList seen;
    for (const QJsonObject &p : progress) {
        // A missing percent reads as -1, which fails the check once any earlier event has reported
        // 0 or more.
        const int percent = p.value("percent").toInt(-1);
        QVERIFY2(percent >= last && percent <= 100, qPrintable(QString::number(percent)));
        last = percent;
        const QString step = p.value("step").toString();
        // Runs of one step collapse into one entry: erase, erase, write, write gives {erase,
        // write}; a return to erase after write adds a third entry and the compare fails.
        if (seen.isEmpty() || seen.last() != step)
            seen << step;
    }
    // The last event must reach exactly 100.
    QCOMPARE(last, 100);
    QCOMPARE(seen, steps);
}

} // namespace

class tst_app_cli : public KZ_simDirTest
{
    Q_OBJECT

private slots:
    // Runs once before any slot, so every child process started later inherits the default SIGINT
    // handling.
    void initTestCase()
    {
        // A shell without job control starts a background command with
        // SIGINT ignored, and the program under test would inherit that.
        ::signal(SIGINT, SIG_DFL);
    }
    void usbDownloadPerChipType_data()
    {
        QTest::addColumn<QString>("chipType");
        // One row per chip type, each row named by its type.
        for (const char *type : {"zy66", "ko48", "ko25", "ko78"})
            QTest::newRow(type) << QString::fromLatin1(type);
    }
    void usbDownloadPerChipType()
    {
        QFETCH(QString, chipType);
        kz_sim_usb_chip::Options o;
        o.chipType = chipType;
        // Each row's chip sits on letter E with only its type changed.
        kz_sim_usb_chip chip(m_sim->path(), 'E', o);
        QVERIFY(chip.start());

        KZ_cliRun cli;
        const QByteArray file = usbFile(chipType);
        const QString path = cli.writeFile("fw.bin", file);
        // --wait 20 gives the chip up to 20 s to come online before the run gives up.
        QVERIFY(cli.run({"download", path, "--json", "--wait", "20"}));
        // On failure the message shows stdout and stderr together.
        QVERIFY2(cli.status() == 0, qPrintable(cli.out() + cli.err()));
        QVERIFY2(cli.allJson(), qPrintable(cli.out()));

        // Every output line must be one of four event kinds: one waiting, one online, N progress
        // and one result sum to N + 3 lines, and any other event breaks the equality.
        QCOMPARE(cli.lines().size(),
                 cli.events("waiting").size() + cli.events("online").size()
                     + cli.events("progress").size() + cli.events("result").size());
        // value(0) on an empty list yields an empty object, so a missing event fails as a
        // mismatched string, not as a crash.
        QCOMPARE(cli.events("waiting").value(0).value("channel").toString(), QStringLiteral("usb"));
        const QJsonObject online = cli.events("online").value(0);
        QCOMPARE(online.value("chip_type").toString(), chipType);
        // The reported device is the simulator's socket path for this chip.
        QCOMPARE(online.value("device").toString(), chip.socketPath());
        checkProgress(cli.events("progress"), {"erase", "write"});
        const QJsonObject result = cli.events("result").value(0);
        QCOMPARE(result.value("code").toInt(-1), 0);
        QCOMPARE(result.value("name").toString(), QStringLiteral("Success"));
        QCOMPARE(result.value("text").toString(), kSuccess);
        // A missing seconds field reads as -1 and fails.
        QVERIFY(result.value("seconds").toDouble(-1) >= 0);

        // Only the first file.size() bytes of the flash are compared; the rest is not checked.
        QCOMPARE(chip.flash().left(file.size()), file);
        QCOMPARE(cli.leftOver(), QStringList());
    }

    // The serial channel in text mode, the chip reset after the success.
    void serialDownload()
    {
        kz_sim_uart_chip::Options o;
        // The same upgrade address that info reports for the demo's older-format file.
        o.upgradeAddress = 0x1000;
        kz_sim_uart_chip chip(m_sim->path(), "chip0", o);
        QVERIFY(chip.start());
        // The port path is built from the chip's name, chip0, under the simulation's tty folder.
        const QString port = m_sim->path() + "/tty/chip0";

        KZ_cliRun cli;
        const QByteArray file = kz_demo_files::uartFile();
        const QString path = cli.writeFile("serial.bin", file);
        // Baud 100 lies inside the 1 to 255 range that badInput checks; --reset asks for the
        // chip's reset after success.
        QVERIFY(cli.run({"download", "--baud", "100", path, "--channel", port, "--reset"}));
        QVERIFY2(cli.status() == 0, qPrintable(cli.out() + cli.err()));
        // Text mode prints one line on stdout, the success line; progress goes to stderr.
        QCOMPARE(cli.lines().size(), 1);
        QVERIFY2(cli.out().startsWith("success: ") && cli.out().endsWith(kSuccess),
                 qPrintable(cli.out()));
        // Not a terminal: a line per step and 10 %, not one per report.
        QVERIFY2(cli.err().contains("progress 100 % write"), qPrintable(cli.err()));
        // The bound allows about one line per 10 % plus the step changes.
        QVERIFY(cli.err().count("progress") <= 12);

        const QByteArray flash = chip.flash();
        // Only the part from the upgrade address 0x1000 onward is compared with the file.
        QCOMPARE(flash.mid(0x1000, file.size() - 0x1000), file.mid(0x1000));
        // Polled for up to 10 s rather than read once, until the reset leaves the chip in Rom.
        QTRY_VERIFY_WITH_TIMEOUT(chip.state() == kz_sim_uart_chip::State::Rom, 10000);
    }

    // A failed download: status 1, the code, its name and the window's text.
    void failedDownload()
    {
        kz_sim_usb_chip::Options o;
        // The file below still carries kChipKey, so the chip must refuse it.
        o.chipKey = 0x4321; // not the file's key
        kz_sim_usb_chip chip(m_sim->path(), 'E', o);
        QVERIFY(chip.start());

        KZ_cliRun cli;
        const QString path = cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
        QVERIFY(cli.run({"download", path, "--json"}));
        QCOMPARE(cli.status(), 1);
        const QJsonObject result = cli.events("result").value(0);
        // Compared with the enum value; the text form below prints the same code as -21.
        QCOMPARE(result.value("code").toInt(), int(kz_result::KeyMismatch));
        QCOMPARE(result.value("name").toString(), QStringLiteral("KeyMismatch"));
        QCOMPARE(result.value("text").toString(),
                 QStringLiteral("错误: 固件和样机KEY不匹配，请选择正确的固件"));

        // The same failure without --json: one line naming the file, the device, the code, its
        // name and the text.
        KZ_cliRun text;
        QVERIFY(text.run({"download", path}));
        QCOMPARE(text.status(), 1);
        QCOMPARE(text.out(),
                 QStringLiteral("failed: %1 on %2, code -21 (KeyMismatch): "
                                "错误: 固件和样机KEY不匹配，请选择正确的固件")
                     .arg(path, chip.socketPath()));
    }

    // No chip within the wait, also a chip of another type, which is named.
    void noChip()
    {
        kz_sim_usb_chip::Options o;
        // Only a zy66 chip is present while the file is for ko48, so no chip is taken.
        o.chipType = "zy66";
        kz_sim_usb_chip other(m_sim->path(), 'F', o);
        QVERIFY(other.start());

        // Once with no wait at all and once with a 2 s wait.
        for (const char *wait : {"0", "2"}) {
            KZ_cliRun cli;
            const QString path = cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
            QElapsedTimer clock;
            clock.start();
            QVERIFY(cli.run({"download", path, "--wait", wait}));
            // Status 3 is the no-chip ending.
            QCOMPARE(cli.status(), 3);
            // The run must last at least the wait; the upper bound leaves 20 s of margin for
            // start-up and shutdown.
            QVERIFY(clock.elapsed() >= QByteArray(wait).toInt() * 1000);
            QVERIFY2(clock.elapsed() < QByteArray(wait).toInt() * 1000 + 20000,
                     qPrintable(QString::number(clock.elapsed())));
            QVERIFY2(cli.err().contains("no chip came online on usb within"),
                     qPrintable(cli.err()));
            // The chip of the other type is named on stderr with both types.
            QVERIFY2(cli.err().contains("a zy66 chip; the file is for ko48: not taken"),
                     qPrintable(cli.err()));
            QCOMPARE(cli.out(), QString());
        }
        // Across both runs the zy66 chip received no command.
        QCOMPARE(other.counters().commands.size(), size_t(0));
    }

    // A refused file: status 2, the window's text, nothing sent to the chip.
    void refusedFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("text");
        // Bytes from pattern(5000, 3), which the intake does not take as a file of any kind.
        QTest::newRow("foreign") << kz_app_fixtures::pattern(5000, 3)
                                 << QStringLiteral("错误:无效的烧写程序");
        // An empty file gets the same text as the foreign one.
        QTest::newRow("empty") << QByteArray() << QStringLiteral("错误:无效的烧写程序");
        // A well-formed older-format file for a chip type the intake does not take gets a
        // different text.
        QTest::newRow("other chip")
            << W::olderFormatFile("ab12", kChipKey, 0x1000)
            << QStringLiteral("错误:选择的文件不是有效的固件程序，请重新选择。");
    }
    void refusedFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, text);
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());

        KZ_cliRun cli;
        const QString path = cli.writeFile("fw.bin", file);
        QVERIFY(cli.run({"download", path, "--json"}));
        // Status 2 is the refused-file ending, reached before any chip is touched.
        QCOMPARE(cli.status(), 2);
        // One JSON object tells why.
        QCOMPARE(cli.lines().size(), 1);
        const QJsonObject ending = cli.events("error").value(0);
        QCOMPARE(ending.value("reason").toString(), QStringLiteral("file_refused"));
        QCOMPARE(ending.value("status").toInt(), 2);
        QVERIFY2(ending.value("text").toString().contains(text), qPrintable(cli.out()));
        QCOMPARE(chip.counters().commands.size(), size_t(0));
        // Not even a connection was opened to the chip.
        QCOMPARE(chip.counters().connections, uint64_t(0));

        // info on the same file ends with status 2 as well and reports the same text.
        KZ_cliRun info;
        QVERIFY(info.run({"info", "--json", path}));
        QCOMPARE(info.status(), 2);
        const QJsonObject object = info.events("info").value(0);
        QVERIFY(object.value("result").toInt() != 0);
        QCOMPARE(object.value("text").toString(), text);
        // QJsonValue::isNull is true only for a key present with null; a missing key is Undefined.
        // So chip_type is present as null while chip_key must be absent altogether.
        QVERIFY(object.value("chip_type").isNull());
        QVERIFY(!object.contains("chip_key"));
    }

    // What the intake makes of a file, options in any order; the checksum
    // of the demo's image as the README gives it.
    void info()
    {
        KZ_cliRun cli;
        const QString image = cli.writeFile("usb.bin", kz_demo_files::usbImage());
        const QString older = cli.writeFile("uart.bin", kz_demo_files::uartFile());
        QVERIFY(cli.run({"info", "--json", image}));
        QCOMPARE(cli.status(), 0);
        QJsonObject object = cli.events("info").value(0);
        // The expected checksum is written out literally and compared as an exact string.
        QCOMPARE(object.value("checksum").toString(), QStringLiteral("693D-82B2F456"));
        QCOMPARE(object.value("format").toString(), QStringLiteral("flash image"));
        QCOMPARE(object.value("chip_type").toString(), QStringLiteral("ko48"));
        QCOMPARE(object.value("chip_key").toInt(), int(kChipKey));
        // A flash image has no upgrade address field; the older-format file below has one.
        QVERIFY(!object.contains("upgrade_address"));
        QCOMPARE(object.value("usb").toBool(), true);
        QCOMPARE(object.value("uart").toBool(), false);
        // size is the byte count of the image as written.
        QCOMPARE(object.value("size").toInt(), kz_demo_files::usbImage().size());
        QCOMPARE(object.value("text").toString(), QString());

        KZ_cliRun second;
        // The file comes before --json here, after it above: both orders are taken.
        QVERIFY(second.run({"info", older, "--json"}));
        QCOMPARE(second.status(), 0);
        object = second.events("info").value(0);
        QCOMPARE(object.value("format").toString(), QStringLiteral("older format"));
        QCOMPARE(object.value("upgrade_address").toInt(), 0x1000);
        QCOMPARE(object.value("uart").toBool(), true);

        KZ_cliRun text;
        QVERIFY(text.run({"info", image}));
        QVERIFY2(text.out().contains("checksum: 693D-82B2F456"), qPrintable(text.out()));
        // "channels: usb" must end its line or the output, so no second channel follows it.
        QVERIFY(text.out().contains("channels: usb\n") || text.out().endsWith("channels: usb"));
    }

    void list()
    {
        kz_sim_usb_chip::Options o;
        o.chipType = "ko25";
        // A ko25 chip on letter G and one serial chip named chip1.
        kz_sim_usb_chip chip(m_sim->path(), 'G', o);
        QVERIFY(chip.start());
        kz_sim_uart_chip uart(m_sim->path(), "chip1");
        QVERIFY(uart.start());

        KZ_cliRun cli;
        QVERIFY(cli.run({"list", "--json"}));
        QCOMPARE(cli.status(), 0);
        // Both arrays come in a single JSON line.
        QCOMPARE(cli.lines().size(), 1);
        const QJsonObject object = cli.events("list").value(0);
        const QJsonArray usb = object.value("usb").toArray();
        QCOMPARE(usb.size(), 1);
        QCOMPARE(usb.at(0).toObject().value("device").toString(), chip.socketPath());
        QCOMPARE(usb.at(0).toObject().value("chip_type").toString(), QStringLiteral("ko25"));
        const QJsonArray serial = object.value("serial").toArray();
        QCOMPARE(serial.size(), 1);
        QCOMPARE(serial.at(0).toObject().value("port").toString(), m_sim->path() + "/tty/chip1");
        // The description string the serial simulator gives its port.
        QCOMPARE(serial.at(0).toObject().value("description").toString(),
                 QStringLiteral("Simulated chip"));
    }

    // The production line: the chip attached at start and two more
    // attachments, one result each, the summary at SIGINT.
    void loop()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E');
        QVERIFY(chip.start());
        KZ_cliRun cli;
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey);
        const QString path = cli.writeFile("fw.bin", file);
        // start, not run: the looping process keeps running while the test plugs and unplugs.
        cli.start({"download", path, "--loop", "--json"});
        for (int round = 0; round < 3; ++round) {
            if (round > 0) {
                // Erasing the flash before each re-plug means the flash compare below can pass
                // only through a fresh download.
                chip.fillFlash(0xFF);
                chip.plug();
            }
            // A missing event comes back empty and fails the check.
            QVERIFY(!cli.waitEvent("online").isEmpty());
            const QJsonObject result = cli.waitEvent("result");
            QCOMPARE(result.value("code").toInt(-1), 0);
            QCOMPARE(chip.flash().left(file.size()), file);
            chip.unplug();
            // Each unplug must produce an offline event naming the same device.
            QCOMPARE(cli.waitEvent("offline").value("device").toString(), chip.socketPath());
        }
        // SIGINT ends the loop normally: status 0 and the summary follow.
        QCOMPARE(::kill(pid_t(cli.pid()), SIGINT), 0);
        QVERIFY(cli.finish());
        QCOMPARE(cli.status(), 0);
        QVERIFY(cli.allJson());
        QCOMPARE(cli.events("result").size(), 3);
        const QJsonObject summary = cli.events("summary").value(0);
        QCOMPARE(summary.value("downloads").toInt(), 3);
        QCOMPARE(summary.value("failed").toInt(), 0);
        // The regex pins the summary as the last line with its exact key order: event, time,
        // downloads 3, failed 0.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\{\"event\":\"summary\",\"time\":\"[^\"]+\","
                                                   "\"downloads\":3,\"failed\":0\\}$"))
                     .match(cli.lines().last())
                     .hasMatch(),
                 qPrintable(cli.lines().last()));
    }

    // A signal during a download does not cut it; one while waiting ends
    // the program with 128 + its number.
    void signal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        // Each row uses one signal, first while waiting and then during a download.
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void signal()
    {
        QFETCH(int, signalNumber);
        {
            KZ_cliRun waiting;
            waiting.start({"download",
                           waiting.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey)),
                           "--json"});
            QVERIFY(!waiting.waitEvent("waiting").isEmpty());
            QCOMPARE(::kill(pid_t(waiting.pid()), signalNumber), 0);
            QVERIFY(waiting.finish(20000));
            // The status is 128 plus the signal's number, e.g. 143 for SIGTERM (15).
            QCOMPARE(waiting.status(), 128 + signalNumber);
        }

        kz_sim_usb_chip::Options o;
        o.timing.enabled = true;
        // 48 sectors at 40000 µs each is 1.92 s of erasing, long enough to send the signal
        // mid-download.
        o.timing.sectorEraseUs = 40000; // some 2 s of erases for the file's 48 sectors
        kz_sim_usb_chip chip(m_sim->path(), 'E', o);
        QVERIFY(chip.start());
        KZ_cliRun cli;
        // A 190000-byte image, matching the 48 sectors in the comment above.
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 190000);
        cli.start({"download", cli.writeFile("fw.bin", file), "--json"});
        // The first progress event shows the download has begun before the signal is sent.
        QVERIFY(!cli.waitEvent("progress").isEmpty());
        QCOMPARE(::kill(pid_t(cli.pid()), signalNumber), 0);
        QVERIFY(cli.finish());
        // The signal arrived mid-download, yet the run ends with status 0 and a full result.
        QCOMPARE(cli.status(), 0);
        QCOMPARE(cli.events("result").value(0).value("code").toInt(-1), 0);
        QCOMPARE(cli.events("progress").last().value("percent").toInt(), 100);
        QCOMPARE(chip.flash().left(file.size()), file);
    }

    // A reader of the output that has gone (a closed pipe) ends no
    // download: the writes fail, the chip is downloaded whole, and the
    // status tells that the output was lost.
    void readerGone()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E', kz_sim_usb_chip::Options());
        QVERIFY(chip.start());
        KZ_cliRun cli;
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey);
        // The run's stdout is a pipe whose reader has gone; --wait 20 gives the chip time to come
        // online.
        QVERIFY(cli.runReaderGone({"download", cli.writeFile("fw.bin", file), "--wait", "20"}));
        // Status 4 reports the lost output even though the download succeeded.
        QCOMPARE(cli.status(), 4);
        QCOMPARE(chip.flash().left(file.size()), file);
    }

    // Bad input: a clear line naming what is wrong, status 2, no hang.
    void badInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        // Rows give bare names; badInput writes fw.bin by that name and creates folder.bin and
        // fifo.bin under the run's work folder.
        const QString fw = QStringLiteral("fw.bin");
        QTest::newRow("no command") << QStringList() << "a command is missing";
        QTest::newRow("unknown command") << QStringList {"flash", fw} << "unknown command 'flash'";
        QTest::newRow("unknown option")
            << QStringList {"download", fw, "--fast"} << "unknown option '--fast'";
        QTest::newRow("option of another command")
            << QStringList {"info", fw, "--loop"} << "unknown option '--loop'";
        QTest::newRow("file missing") << QStringList {"download"} << "FILE is missing";
        QTest::newRow("no such file")
            << QStringList {"download", "gone.bin"} << "gone.bin: no such file";
        QTest::newRow("folder") << QStringList {"info", "folder.bin"} << "is a folder";
        // The file chooser's rules: a regular file named *.bin, in lower case.
        QTest::newRow("upper-case suffix")
            << QStringList {"info", "UPPER.BIN"} << "Error: Select File (*.bin).";
        QTest::newRow("no suffix")
            << QStringList {"download", "firmware"} << "Error: Select File (*.bin).";
        QTest::newRow("fifo") << QStringList {"download", "fifo.bin"} << "is not a regular file";
        QTest::newRow("unknown port")
            << QStringList {"download", fw, "--channel", "ttyNONE", "--baud", "100"}
            << "unknown port 'ttyNONE'";
        QTest::newRow("baud 0") << QStringList {"download", fw, "--channel", "ttyS0", "--baud", "0"}
                                << "--baud takes 1 to 255";
        // The --baud=300 form is parsed too, and 300 is outside 1 to 255.
        QTest::newRow("baud 300") << QStringList {"download", "--baud=300", fw}
                                  << "--baud takes 1 to 255";
        // The serial channel requires --baud, with no default.
        QTest::newRow("baud missing on serial")
            << QStringList {"download", fw, "--channel", "ttyS0"} << "--baud is required";
        QTest::newRow("wait -1") << QStringList {"download", fw, "--wait", "-1"}
                                 << "--wait takes whole seconds";
        QTest::newRow("wait without value")
            << QStringList {"download", fw, "--wait"} << "--wait needs a value";
        QTest::newRow("two files") << QStringList {"info", fw, fw} << "unexpected argument";
        // PORT is replaced in badInput by the simulated serial port, so the port exists and only
        // the flash image is at fault.
        QTest::newRow("flash image on serial")
            << QStringList {"download", fw, "--channel", "PORT", "--baud", "100"}
            << "警告：该固件只能通过USB通道下载";
    }
    void badInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        kz_sim_uart_chip uart(m_sim->path(), "chip0");
        QVERIFY(uart.start());
        KZ_cliRun cli;
        QVERIFY(!cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(!cli.writeFile("UPPER.BIN", kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(!cli.writeFile("firmware", kz_app_fixtures::ko48Image(kChipKey)).isEmpty());
        QVERIFY(QDir().mkpath(cli.path("work/folder.bin")));
        // A named pipe called fifo.bin, which the file rules reject as not a regular file.
        QCOMPARE(::mkfifo(qPrintable(cli.path("work/fifo.bin")), 0600), 0);
        // Only an argument exactly equal to PORT is replaced; other arguments stay as they are.
        args.replaceInStrings(QRegularExpression("^PORT$"), m_sim->path() + "/tty/chip0");
        // A 20 s limit makes a hang fail the test.
        QVERIFY(cli.run(args, 20000));
        QCOMPARE(cli.status(), 2);
        QVERIFY2(cli.err().contains(expected), qPrintable(cli.err()));
        QVERIFY2(cli.err().contains("tk38-cli"), qPrintable(cli.err()));
        QCOMPARE(cli.out(), QString());
        // The serial chip is still in Rom after every row, as it was before the run.
        QCOMPARE(uart.state(), kz_sim_uart_chip::State::Rom);
    }

    void helpAndVersion()
    {
        KZ_cliRun version;
        QVERIFY(version.run({"--version"}));
        QCOMPARE(version.status(), 0);
        // The version line is compared in full.
        QCOMPARE(version.out(), QStringLiteral("tk38-cli 1.5"));
        for (const QStringList &args :
             {QStringList {"--help"}, QStringList {"download", "--help"},
              QStringList {"info", "--help"}, QStringList {"list", "--help"}}) {
            KZ_cliRun help;
            QVERIFY(help.run(args));
            QCOMPARE(help.status(), 0);
            QVERIFY2(help.out().contains("Usage:"), qPrintable(args.join(' ')));
            // Help goes to stdout alone; stderr stays empty.
            QCOMPARE(help.err(), QString());
        }
    }

    // Started with standard descriptors closed, it reads no output line of
    // its own as a signal: the wait runs out and ends with no chip.
    void closedStandardDescriptors_data()
    {
        QTest::addColumn<QString>("redirections");
        // Shell redirections that close the descriptors before the program starts.
        QTest::newRow("stdin and stdout") << QStringLiteral("<&- >&-");
        QTest::newRow("all three") << QStringLiteral("<&- >&- 2>&-");
    }
    void closedStandardDescriptors()
    {
        QFETCH(QString, redirections);
        KZ_cliRun cli;
        const QString path = cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
        // A 1 s wait with no chip present forces the no-chip ending.
        QVERIFY(cli.runRedirected(redirections, {"download", path, "--json", "--wait", "1"}));
        QCOMPARE(cli.status(), 3);
        // The ending went to stdout, which is closed: not to stderr.
        QVERIFY2(!cli.err().contains("no chip came online"), qPrintable(cli.err()));
        // stdout was closed, so nothing was captured from it.
        QCOMPARE(cli.out(), QString());
    }

    // The logging rules of the user's qtlogging.ini reach the command line,
    // and its diagnostics are off without them.
    void userLoggingRules()
    {
        kz_sim_usb_chip chip(m_sim->path(), 'E', kz_sim_usb_chip::Options());
        QVERIFY(chip.start());
        // MultilineOption lets ^ match at the start of every stderr line.
        const QRegularExpression diagnostic(QStringLiteral("^kz\\.app: "),
                                            QRegularExpression::MultilineOption);
        // First without a rules file, then with one.
        for (const bool rules : {false, true}) {
            KZ_cliRun cli;
            if (rules) {
                QVERIFY(QDir().mkpath(cli.path("config/QtProject")));
                QFile ini(cli.path("config/QtProject/qtlogging.ini"));
                QVERIFY(ini.open(QIODevice::WriteOnly));
                // Enables debug and info only for the kz.app category.
                QVERIFY(ini.write("[Rules]\nkz.app.debug=true\nkz.app.info=true\n") > 0);
            }
            const QString path = cli.writeFile("fw.bin", kz_app_fixtures::ko48Image(kChipKey));
            QVERIFY(cli.run({"download", path, "--json"}));
            QVERIFY2(cli.status() == 0, qPrintable(cli.err()));
            QCOMPARE(cli.err().contains(diagnostic), rules);
            // kz.formats is not enabled in either pass, so none of its output appears.
            QVERIFY2(!cli.err().contains("kz.formats"), qPrintable(cli.err()));
        }
    }
};

// The test runs under QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(tst_app_cli)
#include "tst_app_cli.moc"
