// The window's channel switches and the USB chip, offscreen: the real
// controllers in their threads, the platform layer's simulated volumes and
// serial ports with the simulated chips. A chip attached while a serial port
// is chosen, or held before a switch to serial, is online on the USB channel
// as soon as that channel is chosen again, whatever chose it; a serial port
// that goes away while USB is chosen changes nothing; a USB chip that comes
// online while a serial download runs waits for its end.

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_file_edit.h"
#include "kz_fixture_writer.h"
#include "kz_gui_fixture.h"
#include "kz_node_access.h"
#include "kz_progress_bar.h"
#include "kz_sim_uart_chip.h"
#include "kz_sim_usb_chip.h"
#include "mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const int kWaitMs = 20000;
const quint16 kChipKey = 0x1234; // the simulated chips' default key
const QString kOnline = QStringLiteral("在线");
const QString kOffline = QStringLiteral("离线");

QString g_simDir;

QString entryOf(const kz_sim_uart_chip &chip)
{
    return QStringLiteral("%1(Simulated chip)").arg(chip.portPath());
}

} // namespace

class tst_app_channel_switch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<KZ_GuiFixture> m_gui;
    std::unique_ptr<MainWindow> m_window;

    MainWindow *startWindow()
    {
        m_window = kz_startWindow();
        return m_window.get();
    }

    bool waitStatus(const QString &text)
    {
        return QTest::qWaitFor([&] { return m_window->statusLabel()->text() == text; }, kWaitMs);
    }

    // Chooses a ko48 image, downloads it and waits for the result; true when
    // the download succeeded and the chip's flash holds the image.
    // Chooses a file through the chooser; true when the window takes it.
    bool choose(const QByteArray &data)
    {
        const QString path = m_files->filePath(QStringLiteral("fw.bin"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return false;
        file.close();
        m_window->fileEdit()->fileDroped(path);
        return m_window->fileEdit()->getErrorCode() == 0;
    }

    bool downloadSucceeds(kz_sim_usb_chip &chip)
    {
        const QByteArray image = kz_app_fixtures::ko48Image(kChipKey);
        if (!choose(image))
            return false;
        QList<int> results;
        QMetaObject::Connection watch
            = connect(kz_usbDevice(m_window), &KZ_usbDevice::downloadFinished, this,
                      [&results](int code, QString) { results.append(code); });
        m_window->downloadButton()->click();
        const bool finished = QTest::qWaitFor([&] { return !results.isEmpty(); }, 60000)
            && QTest::qWaitFor([&] { return m_window->centralWidget()->isEnabled(); }, kWaitMs);
        disconnect(watch);
        const QByteArray padded = kz_app_fixtures::padded(image);
        return finished && results.first() == 0
            && m_window->progressBar()->labelText() == QStringLiteral("下载成功")
            && chip.flash().left(padded.size()) == padded;
    }

private slots:
    void init()
    {
        kz_app_fixtures::clearWindowSettings();
        m_files = std::make_unique<QTemporaryDir>();
        m_gui = std::make_unique<KZ_GuiFixture>();
    }

    void cleanup()
    {
        m_window.reset();
        m_gui.reset();
        m_files.reset();
    }

    void usbChipOnlineWhenUsbIsChosenAgain_data()
    {
        QTest::addColumn<bool>("attachedOnSerial"); // else online before the switch
        QTest::addColumn<bool>("portVanishes"); // else the operator chooses USB
        QTest::newRow("attached on serial, USB chosen") << true << false;
        QTest::newRow("attached on serial, port vanishes") << true << true;
        QTest::newRow("online before, serial and back") << false << false;
        QTest::newRow("online before, port vanishes") << false << true;
    }

    void usbChipOnlineWhenUsbIsChosenAgain()
    {
        QFETCH(bool, attachedOnSerial);
        QFETCH(bool, portVanishes);
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true; // a port that opens and never comes online
        kz_sim_uart_chip port(g_simDir, QStringLiteral("ttySIM0"), silent);
        QVERIFY(port.start());
        std::unique_ptr<kz_sim_usb_chip> usb;
        auto attach = [&] {
            usb = std::make_unique<kz_sim_usb_chip>(g_simDir, 'E');
            return usb->start();
        };
        if (!attachedOnSerial)
            QVERIFY(attach());

        MainWindow *w = startWindow();
        QCOMPARE(w->channelCombo()->count(), 2);
        if (!attachedOnSerial)
            QVERIFY(waitStatus(kOnline));
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(port));
        QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        if (attachedOnSerial) {
            // The volume is seen, and reaches no controller on this channel.
            QVERIFY(attach());
            QTRY_COMPARE_WITH_TIMEOUT(w->knownDevices().size(), 1, kWaitMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(kz_usbDevice(w)->getDeviceText(), QString(), kWaitMs);
        KZ_GuiFixture::settle(300);
        QCOMPARE(w->statusLabel()->text(), kOffline);

        if (portVanishes) {
            port.stop();
            QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->count(), 1, kWaitMs);
        } else {
            w->channelCombo()->setCurrentText(QStringLiteral("USB"));
        }
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QVERIFY(waitStatus(kOnline));
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QStringLiteral("E:ko48uboot1.00"));
        QCOMPARE(w->knownDevices(), QStringList {QStringLiteral("E:ko48uboot1.00")});
        QVERIFY(!w->channelCombo()->isEnabled());
        QVERIFY(downloadSucceeds(*usb));
        QVERIFY(m_gui->boxes().isEmpty());
    }

    // Choosing "USB" closes the serial port: of the process's descriptors only
    // the simulated chip's own is left on the port's node, also after the
    // window has stayed on USB a while. Chosen again, the port opens and the
    // chip comes online.
    void usbClosesTheSerialPort()
    {
        kz_sim_uart_chip port(g_simDir, QStringLiteral("ttySIM0"));
        QVERIFY(port.start());
        const int chipsOwn = kz_descriptorsOnDevice(port.portPath());
        QCOMPARE(chipsOwn, 1);
        MainWindow *w = startWindow();
        QVERIFY(choose(kz_fixture_writer::olderFormatFile("ko48", kChipKey, 0x1000)));
        w->baudEdit()->setText(QStringLiteral("10"));

        for (int round = 1; round <= 2; ++round) {
            w->channelCombo()->setCurrentText(entryOf(port));
            QVERIFY(waitStatus(kOnline));
            // Each opening pushes the loader anew.
            QVERIFY(port.counters().loaderStarts >= uint64_t(round));
            QCOMPARE(kz_descriptorsOnDevice(port.portPath()), chipsOwn + 1);

            w->channelCombo()->setCurrentText(QStringLiteral("USB"));
            QTRY_COMPARE_WITH_TIMEOUT(kz_descriptorsOnDevice(port.portPath()), chipsOwn, kWaitMs);
            KZ_GuiFixture::settle(500); // several poll periods
            QCOMPARE(kz_descriptorsOnDevice(port.portPath()), chipsOwn);
            QCOMPARE(w->statusLabel()->text(), kOffline);
        }
        QVERIFY(m_gui->boxes().isEmpty());
    }

    void vanishingPortKeepsUsbChipOnline()
    {
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        kz_sim_uart_chip port(g_simDir, QStringLiteral("ttySIM0"), silent);
        QVERIFY(port.start());
        kz_sim_usb_chip usb(g_simDir, 'E');
        QVERIFY(usb.start());
        MainWindow *w = startWindow();
        QCOMPARE(w->channelCombo()->count(), 2);
        QVERIFY(waitStatus(kOnline));

        QSignalSpy online(kz_usbDevice(w), SIGNAL(deviceOnline(bool)));
        port.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->count(), 1, kWaitMs);
        KZ_GuiFixture::settle(500);
        QCOMPARE(online.count(), 0);
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QCOMPARE(w->statusLabel()->text(), kOnline);
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QStringLiteral("E:ko48uboot1.00"));
        QVERIFY(downloadSucceeds(usb));
        QVERIFY(m_gui->boxes().isEmpty());
    }

    void usbChipWaitsForTheRunningSerialDownload()
    {
        const quint32 address = 0x1000;
        const QByteArray file = kz_fixture_writer::olderFormatFile("ko48", kChipKey, address);
        kz_sim_uart_chip::Options o;
        o.upgradeAddress = address;
        kz_sim_uart_chip port(g_simDir, QStringLiteral("ttySIM0"), o);
        QVERIFY(port.start());
        kz_sim_usb_chip usb(g_simDir, 'E');
        QVERIFY(usb.start());
        MainWindow *w = startWindow();
        QVERIFY(waitStatus(kOnline));
        QVERIFY(choose(file)); // for both channels

        // The serial download holds at its first write report until released;
        // what the USB chip got by the serial result is kept.
        KZ_serialportDevice *uart = kz_serialDevice(w);
        QSemaphore release;
        std::atomic<bool> held {false};
        std::atomic<int> usbCommandsAtSerialEnd {-1};
        connect(
            uart, &KZ_serialportDevice::downloadProgress, uart,
            [&](uint) {
                if (!held.exchange(true))
                    release.tryAcquire(1, 60000);
            },
            Qt::DirectConnection);
        connect(
            uart, &KZ_serialportDevice::downloadFinished, uart,
            [&](int, QString) { usbCommandsAtSerialEnd = int(usb.counters().commands.size()); },
            Qt::DirectConnection);
        QList<int> usbResults;
        QObject sink;
        connect(kz_usbDevice(w), &KZ_usbDevice::downloadFinished, &sink,
                [&](int code, QString) { usbResults.append(code); });
        // Whatever the outcome, the window and its threads end before these.
        struct Done
        {
            QSemaphore &release;
            std::unique_ptr<MainWindow> &window;
            ~Done()
            {
                release.release();
                window.reset();
            }
        } done {release, m_window};

        w->autoDownloadBox()->setChecked(true);
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(port));
        QVERIFY(QTest::qWaitFor([&] { return held.load(); }, 60000));

        // The port goes: back to USB, where the chip is found again.
        port.stop();
        QTRY_COMPARE_WITH_TIMEOUT(w->activeChannel(), MainWindow::UsbChannel, kWaitMs);
        QVERIFY(waitStatus(kOnline));
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QStringLiteral("E:ko48uboot1.00"));
        KZ_GuiFixture::settle(500);
        QVERIFY(usb.counters().commands.empty());
        QVERIFY(!w->centralWidget()->isEnabled());

        release.release();
        QVERIFY(QTest::qWaitFor([&] { return !usbResults.isEmpty(); }, 60000));
        QCOMPARE(usbCommandsAtSerialEnd.load(), 0);
        QCOMPARE(usbResults, QList<int> {0});
        QTRY_VERIFY_WITH_TIMEOUT(w->centralWidget()->isEnabled(), kWaitMs);
        QCOMPARE(w->progressBar()->labelText(), QStringLiteral("下载成功"));
        const QByteArray padded = kz_app_fixtures::padded(file);
        QCOMPARE(usb.flash().left(padded.size()), padded);
        KZ_GuiFixture::settle(300);
        QCOMPARE(usbResults.size(), 1);
    }
};

int main(int argc, char **argv)
{
    return kz_runWindowTest<tst_app_channel_switch>(argc, argv, QStringLiteral("/tmp/kzcs-XXXXXX"),
                                                    &g_simDir);
}

#include "tst_app_channel_switch.moc"
