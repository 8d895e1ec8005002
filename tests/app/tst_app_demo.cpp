// The demo as scripts/demo.sh sets it up: its two firmware files, the
// simulated chip served by kz_simchip in a process of its own, and the window
// with settings of its own (a first start). The steps the demo prints are
// done here as an operator would, the chip unplugged and plugged in through
// kz_simchip's standard input.

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_demo_files.h"
#include "kz_file_edit.h"
#include "kz_gui_fixture.h"
#include "kz_lineedit.h"
#include "kz_result.h"
#include "mainwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const int kWaitMs = 20000;

QString g_simDir;

// The line of the README that recomputes a file's checksum text.
QString readmeChecksumCommand()
{
    QFile readme(QStringLiteral(KZ_README_PATH));
    if (!readme.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        if (line.trimmed().startsWith(QLatin1String("python3 -c '")))
            return line.trimmed();
    return QString();
}

// Reads kz_simchip's output until a line containing text arrives.
bool waitForLine(QProcess &process, const QByteArray &text)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kWaitMs) {
        while (process.canReadLine())
            if (process.readLine().contains(text))
                return true;
        process.waitForReadyRead(100);
    }
    return false;
}

} // namespace

class tst_app_demo : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<KZ_GuiFixture> m_gui;
    std::unique_ptr<MainWindow> m_window;
    QString m_folder;

    QString demoFile(const char *name) const
    {
        return QDir(m_folder).filePath(QLatin1String(name));
    }

private slots:
    void init()
    {
        kz_app_fixtures::clearWindowSettings();
        m_gui = std::make_unique<KZ_GuiFixture>();
        m_folder = g_simDir + QStringLiteral("/firmware");
        QVERIFY(kz_demo_files::write(m_folder));
    }

    void cleanup()
    {
        m_window.reset();
        m_gui.reset();
        QDir(m_folder).removeRecursively();
    }

    // The README's command, run as it stands in the demo's firmware folder,
    // prints the text that the chooser shows for the file.
    void checksumCommandOfTheReadme_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("flash image") << QString::fromLatin1(kz_demo_files::usbFileName);
        QTest::newRow("older format") << QString::fromLatin1(kz_demo_files::uartFileName);
    }

    void checksumCommandOfTheReadme()
    {
        QFETCH(QString, file);
        QString command = readmeChecksumCommand();
        QVERIFY2(command.endsWith(QLatin1String(kz_demo_files::usbFileName)), qPrintable(command));
        command.chop(int(qstrlen(kz_demo_files::usbFileName)));
        command += file;

        QProcess shell;
        shell.setWorkingDirectory(m_folder);
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        QVERIFY(shell.waitForFinished(kWaitMs));
        QCOMPARE(shell.exitCode(), 0);
        const QString printed = QString::fromLatin1(shell.readAllStandardOutput()).trimmed();

        m_window = kz_startWindow();
        m_window->fileEdit()->fileDroped(QDir(m_folder).filePath(file));
        QCOMPARE(m_window->fileEdit()->getErrorCode(), int(kz_result::Success));
        QCOMPARE(printed, m_window->fileEdit()->checksumEdit()->text());
        QCOMPARE(printed.size(), 13);
    }

    // demo.sh usb: the chip is online from the start; the file chosen, both
    // boxes checked, Enter unplugs the chip and Enter plugs it in again: it
    // is downloaded, resets, comes back and is downloaded again, over and over.
    void usbLoopStartsAsPrinted()
    {
        QProcess chip;
        chip.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        chip.start(QStringLiteral(KZ_SIMCHIP_PATH),
                   {QStringLiteral("--chip"), QStringLiteral("ko48"), QStringLiteral("--usb"),
                    QStringLiteral("E"), QStringLiteral("--plug-control")});
        QVERIFY(chip.waitForStarted(kWaitMs));
        QVERIFY(waitForLine(chip, "USB chip ko48 serving on"));

        m_window = kz_startWindow();
        MainWindow *w = m_window.get();
        int downloads = 0;
        int failures = 0;
        connect(
            kz_usbDevice(w), &KZ_usbDevice::downloadFinished, this,
            [&](int code, QString) { ++(code == 0 ? downloads : failures); }, Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel()->text(), QStringLiteral("在线"), kWaitMs);

        w->fileEdit()->fileDroped(demoFile(kz_demo_files::usbFileName));
        QCOMPARE(w->fileEdit()->getErrorCode(), int(kz_result::Success));
        w->autoResetBox()->setChecked(true);
        w->autoDownloadBox()->setChecked(true);
        KZ_GuiFixture::settle(300);
        QCOMPARE(downloads, 0); // the chip online already is not downloaded

        chip.write("\n");
        QVERIFY(waitForLine(chip, "USB chip unplugged"));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel()->text(), QStringLiteral("离线"), kWaitMs);
        chip.write("\n");
        QVERIFY(waitForLine(chip, "USB chip plugged in"));
        QTRY_VERIFY_WITH_TIMEOUT(downloads >= 3, 120000);
        QCOMPARE(failures, 0);
        QVERIFY(m_gui->boxes().isEmpty());

        // Enter unplugs it again and ends the loop.
        chip.write("\n");
        QVERIFY(waitForLine(chip, "USB chip unplugged"));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel()->text(), QStringLiteral("离线"), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(w->centralWidget()->isEnabled(), kWaitMs);
        m_window.reset();
        chip.terminate();
        QVERIFY(chip.waitForFinished(kWaitMs));
        QCOMPARE(chip.exitCode(), 0);
    }

    void firmwareWriterUsage()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess writer;
        writer.setWorkingDirectory(dir.path());
        writer.start(QStringLiteral(KZ_DEMO_FIRMWARE_PATH), {QStringLiteral("--help")});
        QVERIFY(writer.waitForFinished(kWaitMs));
        QCOMPARE(writer.exitCode(), 0);
        QVERIFY(writer.readAllStandardOutput().startsWith("usage: kz_demo_firmware <folder>"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }
};

int main(int argc, char **argv)
{
    return kz_runWindowTest<tst_app_demo>(argc, argv, QStringLiteral("/tmp/kzdemo-XXXXXX"),
                                          &g_simDir);
}

#include "tst_app_demo.moc"
