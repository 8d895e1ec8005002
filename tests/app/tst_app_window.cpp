// The application window end to end, offscreen: the real controllers in their
// threads, the platform layer's simulated volumes and serial ports with the
// simulated chips, real files in a temporary directory. Modal boxes are
// answered and recorded by the GUI fixture.

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_file_edit.h"
#include "kz_fixture_writer.h"
#include "kz_gui_fixture.h"
#include "kz_lineedit.h"
#include "kz_message_log.h"
#include "kz_node_access.h"
#include "kz_progress_bar.h"
#include "kz_quit_signals.h"
#include "kz_result.h"
#include "kz_sim_uart_chip.h"
#include "kz_sim_usb_chip.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSerialPort>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <signal.h>
#include <sys/stat.h>

namespace {

using W = kz_fixture_writer;

const int kWaitMs = 20000;
const quint16 kChipKey = 0x1234; // the simulated chips' default key
const QString kSuccess = QStringLiteral("下载成功");

QString g_simDir;

QByteArray olderFile(const QByteArray &chipName, quint32 upgradeAddress = 0x1000)
{
    return W::olderFormatFile(chipName, kChipKey, upgradeAddress);
}

// The host's exchanges in the chip's log from entry `from` on, of an opening
// whose loader and commands run at `rate` (0: of any opening): a boot header
// (heard at the boot rate, asking for the loader at `rate`), a loader
// (received, and started), a command each.
int exchangesSince(const std::vector<kz_sim_uart_chip::LogEntry> &log, size_t from, uint32_t rate)
{
    using Entry = kz_sim_uart_chip::LogEntry;
    int count = 0;
    bool loaderCounted = false;
    for (size_t i = from; i < log.size(); ++i) {
        const Entry &e = log[i];
        const uint32_t openingRate = e.kind == Entry::Header ? e.loaderBaud : e.baud;
        if ((rate != 0 && openingRate != rate) || e.kind == Entry::BackToRom)
            continue;
        if (e.kind != Entry::LoaderStarted || !loaderCounted)
            ++count;
        loaderCounted = e.kind == Entry::LoaderLoaded;
    }
    return count;
}

// A message box as the operator met it, and whether the window's download
// still ran then.
struct BoxSeen
{
    QString title;
    QString text;
    QStringList buttons;
    QString defaultButton;
    QString escapeButton;
    bool downloadRunning = false;
};

// Acts as the operator on every message box shown: records it, then answers
// it with `answer` (a button's text, "Esc" for the Escape key, "" to leave it
// on screen) and calls onBox once per box.
class BoxOperator : public QObject
{
public:
    BoxOperator(const QString &answer, std::function<bool()> downloadRunning,
                std::function<void()> onBox = {})
        : m_answer(answer)
        , m_running(std::move(downloadRunning))
        , m_onBox(std::move(onBox))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start(2);
    }
    const QList<BoxSeen> &seen() const { return m_seen; }

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == m_current)
            return;
        m_current = box;
        BoxSeen seen;
        seen.title = box->windowTitle();
        seen.text = box->text();
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text();
        seen.buttons.sort();
        if (box->defaultButton())
            seen.defaultButton = box->defaultButton()->text();
        if (box->escapeButton())
            seen.escapeButton = box->escapeButton()->text();
        seen.downloadRunning = m_running();
        m_seen.append(seen);
        if (m_onBox)
            m_onBox();
        if (m_answer == QLatin1String("Esc")) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (!m_answer.isEmpty()) {
            for (QAbstractButton *button : box->buttons())
                if (button->text() == m_answer)
                    button->click();
        }
        m_current = nullptr;
        if (m_answer.isEmpty())
            m_current = box; // seen once
    }

    QString m_answer;
    std::function<bool()> m_running;
    std::function<void()> m_onBox;
    QTimer m_timer;
    QPointer<QMessageBox> m_current;
    QList<BoxSeen> m_seen;
};

// What the window shows right after it handled a controller's result.
struct FinishedView
{
    int code;
    int value;
    QString text;
    QString style;
};

} // namespace

class tst_app_window : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<KZ_GuiFixture> m_gui;
    std::unique_ptr<MainWindow> m_window;
    QList<FinishedView> m_results;

    // A window shown and through its start-up hooks, with short serial waits.
    MainWindow *startWindow(int shutdownWaitMs = 0)
    {
        m_window = kz_startWindow(shutdownWaitMs);
        return m_window.get();
    }

    QString writeFile(const QString &name, const QByteArray &data)
    {
        const QString path = m_files->filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            qWarning() << "cannot write" << path;
        return path;
    }

    // Chooses a file through the chooser; returns the window's result.
    int choose(const QByteArray &data, const QString &name = QStringLiteral("fw.bin"))
    {
        m_window->fileEdit()->fileDroped(writeFile(name, data));
        return m_window->fileEdit()->getErrorCode();
    }

    std::unique_ptr<kz_sim_usb_chip> usbChip(char letter, kz_sim_usb_chip::Options o = {})
    {
        auto chip = std::make_unique<kz_sim_usb_chip>(g_simDir, letter, o);
        if (!chip->start())
            qWarning() << "usb chip:" << chip->errorText();
        return chip;
    }

    std::unique_ptr<kz_sim_uart_chip> uartChip(const QString &name,
                                               kz_sim_uart_chip::Options o = {})
    {
        auto chip = std::make_unique<kz_sim_uart_chip>(g_simDir, name, o);
        if (!chip->start())
            qWarning() << "uart chip:" << chip->errorText();
        return chip;
    }

    QString entryOf(const kz_sim_uart_chip &chip)
    {
        return QStringLiteral("%1(Simulated chip)").arg(chip.portPath());
    }

    // Waits for done() without running the event loop, so that what the
    // controllers have sent meanwhile is still queued to the window.
    static bool waitWithoutEvents(const std::function<bool()> &done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > kWaitMs)
                return false;
            QThread::msleep(1);
        }
        return true;
    }

    // A USB chip whose flash programming takes 6 ms a page: a download of a
    // 200,000-byte image writes for about five seconds, long enough for a
    // box to be answered while it runs, also on a loaded machine.
    std::unique_ptr<kz_sim_usb_chip> slowUsbChip()
    {
        kz_sim_usb_chip::Options o;
        o.timing.enabled = true;
        o.timing.programUsPerPage = 6000;
        return usbChip('E', o);
    }

    // Download pressed; true once the chip has taken its first flash write.
    bool startDownloadAndWaitForWrites(const kz_sim_usb_chip &chip)
    {
        m_window->downloadButton()->click();
        return QTest::qWaitFor([&] { return chip.counters().commandCount(0xFB, 0x04) > 0; }, 60000);
    }

    bool waitStatus(const QString &text)
    {
        return QTest::qWaitFor([&] { return m_window->statusLabel()->text() == text; }, kWaitMs);
    }

    // Records the bar after each result of the controller, queued behind the
    // window's own slot.
    template<typename Controller> void watchResults(Controller *controller)
    {
        MainWindow *w = m_window.get();
        connect(
            controller, &Controller::downloadFinished, this,
            [this, w](int code, QString) {
                KZ_PROGRESS_BAR *bar = w->progressBar();
                m_results.append({code, bar->value(), bar->labelText(), bar->styleSheet()});
            },
            Qt::QueuedConnection);
    }

    bool waitResult()
    {
        return QTest::qWaitFor([&] { return !m_results.isEmpty(); }, 60000)
            && QTest::qWaitFor([&] { return m_window->centralWidget()->isEnabled(); }, kWaitMs);
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const auto &box : m_gui->boxes())
            texts << box.text;
        return texts;
    }

private slots:
    void init()
    {
        kz_app_fixtures::clearWindowSettings();
        m_files = std::make_unique<QTemporaryDir>();
        m_gui = std::make_unique<KZ_GuiFixture>();
        m_results.clear();
    }

    void cleanup()
    {
        QLoggingCategory::setFilterRules(QString());
        m_window.reset();
        m_gui.reset();
        m_files.reset();
    }

    void firstStartDefaults()
    {
        MainWindow *w = startWindow();
        QCOMPARE(w->windowTitle(), QStringLiteral("TK38-DFU-V1.5"));
        QVERIFY(!w->menuBar()->isVisible());
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QCOMPARE(w->channelCombo()->count(), 1);
        QCOMPARE(w->channelCombo()->currentText(), QStringLiteral("USB"));
        QVERIFY(!w->autoDownloadBox()->isChecked());
        QVERIFY(!w->autoResetBox()->isChecked());
        QCOMPARE(w->autoDownloadBox()->text(), QStringLiteral("自动下载"));
        QCOMPARE(w->autoResetBox()->text(), QStringLiteral("烧写成功后自动复位"));
        QCOMPARE(w->baudEdit()->text(), QString()); // no stored baud rate
        QVERIFY(!w->baudEdit()->isEnabled());
        QVERIFY(!w->baudCaption()->isEnabled());
        QVERIFY(w->channelCombo()->isEnabled());
        QVERIFY(w->downloadButton()->isEnabled());
        QCOMPARE(w->downloadButton()->text(), QStringLiteral("下载"));
        QCOMPARE(w->downloadButton()->size(), QSize(60, 60));
        QCOMPARE(w->minimumWidth(), 651);
        QCOMPARE(w->portLabel()->text(), QStringLiteral("      "));
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(w->statusLabel()->styleSheet(), QStringLiteral("color:red;font-weight:bold;"));
        QCOMPARE(w->progressBar()->value(), 0);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::cyanCenterStyle);
        QCOMPARE(w->fileEdit()->label()->text(), QStringLiteral("文件选择:"));
        QCOMPARE(w->fileEdit()->fileFilter(), QStringLiteral("*.bin"));
        QVERIFY(!w->fileEdit()->saveButton()->isVisible());

        // Built-in loaders in member order; there is no ko25 or ko78 serial
        // loader.
        QCOMPARE(MainWindow::loaderFileNames(),
                 QStringList({"zy66loader.enc", "zy66Serialloader.enc", "ko48loader.bin",
                              "ko48Serialloader.enc", "ko25loader.bin", "ko25Serialloader.enc",
                              "ko78loader.bin", "ko78Serialloader.enc"}));
        for (const QString &name : MainWindow::loaderFileNames()) {
            QFile builtin(QStringLiteral(":/loader/") + name);
            const QByteArray expected
                = builtin.open(QIODevice::ReadOnly) ? builtin.readAll() : QByteArray();
            QCOMPARE(w->loaderImage(name), expected);
        }
        QVERIFY(!w->loaderImage("ko48loader.bin").isEmpty());
        QVERIFY(w->loaderImage("ko25Serialloader.enc").isEmpty());
        QVERIFY(w->loaderImage("other.bin").isEmpty());
        QVERIFY(m_gui->boxes().isEmpty());
    }

    void loaderFileInCurrentDirectoryWins()
    {
        const QString previous = QDir::currentPath();
        QDir::setCurrent(m_files->path());
        writeFile(QStringLiteral("ko25Serialloader.enc"), "local serial loader");
        // No regular files: as if absent, the built-in images are used. A
        // plain read would block on the FIFO and run on over the device.
        QCOMPARE(::mkfifo("ko48loader.bin", 0600), 0);
        QVERIFY(QFile::link("/dev/zero", "zy66loader.enc"));
        QVERIFY(QDir().mkpath("ko78loader.bin"));
        MainWindow *w = startWindow();
        QDir::setCurrent(previous);
        QCOMPARE(w->loaderImage("ko25Serialloader.enc"), QByteArray("local serial loader"));
        QCOMPARE(w->loaderImage("ko78Serialloader.enc"), QByteArray());
        for (const char *name : {"ko48loader.bin", "zy66loader.enc", "ko78loader.bin"}) {
            QFile builtin(QStringLiteral(":/loader/") + name);
            QVERIFY(builtin.open(QIODevice::ReadOnly));
            QCOMPARE(w->loaderImage(name), builtin.readAll());
        }
    }

    // The intake's decisions are tested on the intake itself; this shows that
    // the window applies them: chip type, loaders and files to the
    // controllers the result names, its message in a box, a refused file
    // emptying both controllers and the chooser.
    void intakeResultIsApplied()
    {
        MainWindow *w = startWindow();
        KZ_usbDevice *usb = kz_usbDevice(w);
        KZ_serialportDevice *uart = kz_serialDevice(w);
        // A flash image goes to the USB controller only.
        const QByteArray image = kz_app_fixtures::ko48Image(kChipKey);
        QCOMPARE(choose(image, "image.bin"), int(kz_result::Success));
        QCOMPARE(usb->getDownloadFile(), image);
        QCOMPARE(uart->getDownloadFile(), QByteArray());
        QCOMPARE(usb->getChipType(), QStringLiteral("ko48"));

        const QByteArray file = olderFile("vu04x");
        QCOMPARE(choose(file), int(kz_result::Success));
        QCOMPARE(w->getErrorCode(), int(kz_result::Success));
        QCOMPARE(usb->getDownloadFile(), file);
        QCOMPARE(uart->getDownloadFile(), file);
        QCOMPARE(usb->getChipType(), QStringLiteral("zy66"));
        QVERIFY(!w->fileEdit()->fileNameEdit()->text().isEmpty());
        KZ_GuiFixture::settle(100);
        QCOMPARE(boxTexts(), QStringList());

        QCOMPARE(choose(olderFile("ab12"), "other.bin"), int(kz_result::OtherChipName));
        QCOMPARE(w->getErrorCode(), int(kz_result::OtherChipName));
        QCOMPARE(usb->getDownloadFile(), QByteArray());
        QCOMPARE(uart->getDownloadFile(), QByteArray());
        QCOMPARE(usb->getChipType(), QStringLiteral("zy66"));
        QVERIFY(w->fileEdit()->fileNameEdit()->text().isEmpty());
        QVERIFY(m_gui->waitForBoxes(1));
        QCOMPARE(boxTexts(),
                 QStringList {QStringLiteral("错误:选择的文件不是有效的固件程序，请重新选择。")});
        QCOMPARE(m_gui->boxes().first().icon, QMessageBox::Critical);
        QCOMPARE(m_gui->boxes().first().title, QStringLiteral("TK38-DFU-V1.5"));
    }

    // After a successful download the operator chooses another file: a
    // refused one (empty, unreadable, broken) disarms both controllers, and
    // a flash image disarms the serial channel. The bar is reset either way,
    // and Download then writes nothing.
    void nextFileDecidesWhatIsWritten_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("next");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("refusal"); // empty: the file is taken
        QTest::addColumn<QString>("download");

        const QString invalid = QStringLiteral("错误:无效的烧写程序");
        const QString selectFile = QStringLiteral("警告：请先选择一个烧写文件");
        for (const QString channel : {"usb", "serial"}) {
            const auto row = [&](const char *next) -> QTestData & {
                return QTest::addRow("%s, %s", qPrintable(channel), next) << channel << next;
            };
            row("empty") << int(kz_result::UnknownChip) << invalid << selectFile;
            row("broken") << int(kz_result::InvalidArgument) << invalid << selectFile;
        }
        QTest::newRow("usb, unreadable")
            << "usb"
            << "missing" << int(kz_result::UnknownChip) << invalid << selectFile;
        QTest::newRow("serial, flash image") << "serial"
                                             << "image" << int(kz_result::Success) << QString()
                                             << QStringLiteral("警告：该固件只能通过USB通道下载");
    }

    void nextFileDecidesWhatIsWritten()
    {
        QFETCH(QString, channel);
        QFETCH(QString, next);
        QFETCH(int, result);
        QFETCH(QString, refusal);
        QFETCH(QString, download);
        const bool usb = channel == "usb";
        const quint32 address = 0x1000;
        kz_sim_uart_chip::Options uartOptions;
        uartOptions.upgradeAddress = address;
        std::unique_ptr<kz_sim_usb_chip> usbSim = usb ? usbChip('E') : nullptr;
        std::unique_ptr<kz_sim_uart_chip> uartSim
            = usb ? nullptr : uartChip(QStringLiteral("ttySIM0"), uartOptions);
        // Erases, writes and loader pushes the chip has seen.
        const auto chipWork = [&]() -> uint64_t {
            if (usb) {
                const kz_sim_usb_chip::Counters c = usbSim->counters();
                return c.commandCount(0xFB, 0x00) + c.commandCount(0xFB, 0x01)
                    + c.commandCount(0xFB, 0x42) + c.commandCount(0xFB, 0x04)
                    + c.commandCount(0xFB, 0x08);
            }
            const kz_sim_uart_chip::Counters c = uartSim->counters();
            return c.loadersReceived + c.pageErases + c.sectorErases + c.blockErases
                + c.writeFrames;
        };

        MainWindow *w = startWindow();
        if (usb)
            watchResults(kz_usbDevice(w));
        else
            watchResults(kz_serialDevice(w));
        QCOMPARE(choose(usb ? kz_app_fixtures::ko48Image(kChipKey) : olderFile("ko48", address)),
                 int(kz_result::Success));
        if (!usb) {
            w->baudEdit()->setText(QStringLiteral("10"));
            w->channelCombo()->setCurrentText(entryOf(*uartSim));
        }
        QVERIFY(waitStatus(QStringLiteral("在线")));
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::Success));
        QCOMPARE(w->progressBar()->labelText(), kSuccess);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::greenCenterStyle);
        const uint64_t work = chipWork();
        QVERIFY(work > 0);
        m_results.clear();

        if (next == "missing")
            w->fileEdit()->fileDroped(m_files->filePath("missing.bin"));
        else if (next == "image")
            choose(kz_app_fixtures::ko48Image(kChipKey), "image.bin");
        else
            choose(next == "empty" ? QByteArray() : QByteArray::fromHex("5e0d9c13a7"), "next.bin");
        QCOMPARE(w->fileEdit()->getErrorCode(), result);
        QCOMPARE(w->getErrorCode(), result);
        QCOMPARE(w->fileEdit()->fileNameEdit()->text().isEmpty(), result != 0);
        QCOMPARE(w->progressBar()->value(), 0);
        QCOMPARE(w->progressBar()->labelText(), QString());
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::cyanCenterStyle);
        QCOMPARE(kz_serialDevice(w)->getDownloadFile(), QByteArray());
        if (result != 0)
            QCOMPARE(kz_usbDevice(w)->getDownloadFile(), QByteArray());
        QStringList boxes;
        if (!refusal.isEmpty()) {
            boxes << refusal;
            QVERIFY(m_gui->waitForBoxes(1));
            QCOMPARE(boxTexts(), boxes);
        }

        w->downloadButton()->click();
        boxes << download;
        QVERIFY(m_gui->waitForBoxes(boxes.size()));
        QCOMPARE(boxTexts(), boxes);
        QVERIFY(w->centralWidget()->isEnabled());
        KZ_GuiFixture::settle(500);
        QVERIFY(m_results.isEmpty());
        QCOMPARE(chipWork(), work);
        QCOMPARE(w->progressBar()->labelText(), QString());
    }

    void dropOfSeveralFilesReadsOnlyTheFirst()
    {
        MainWindow *w = startWindow();
        const QString first = writeFile("first.bin", olderFile("zy66"));
        const QString second = writeFile("second.bin", kz_app_fixtures::ko48Image(kChipKey));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
        KZ_LINEEDIT *edit = w->fileEdit()->fileNameEdit();
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Straight to the edit: the application's drop routing wants a real
        // drag in progress.
        static_cast<QObject *>(edit)->event(&drop);
        QTRY_COMPARE(edit->text(), first);
        KZ_GuiFixture::settle(100);
        QCOMPARE(edit->text(), first);
        QCOMPARE(kz_usbDevice(w)->getChipType(), QStringLiteral("zy66"));
        QCOMPARE(kz_usbDevice(w)->getDownloadFile(), olderFile("zy66"));
    }

    void downloadPreconditions_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("icon");

        const QString selectFile = QStringLiteral("警告：请先选择一个烧写文件");
        const QString insertDevice = QStringLiteral("警告：请插入要升级的设备");
        QTest::newRow("usb, no file") << "usb" << selectFile << int(QMessageBox::Warning);
        QTest::newRow("usb, no device") << "usb+file" << insertDevice << int(QMessageBox::Warning);
        QTest::newRow("usb, other chip")
            << "usb+zy66 device+ko48 file" << QStringLiteral("错误：芯片与设备不匹配")
            << int(QMessageBox::Critical);
        QTest::newRow("serial, flash image")
            << "serial+image" << QStringLiteral("警告：该固件只能通过USB通道下载")
            << int(QMessageBox::Warning);
        QTest::newRow("serial, not online")
            << "serial+file" << insertDevice << int(QMessageBox::Warning);
        // Text the baud edit's validator does not accept is a baud rate of 0;
        // the file is asked for first.
        const QString noBaudrate
            = QStringLiteral("错误: 波特率为0，无法连接设备，请设置正确的波特率。");
        QTest::newRow("serial, baud 999")
            << "serial+file+baud 999" << noBaudrate << int(QMessageBox::Critical);
        QTest::newRow("serial, baud 0")
            << "serial+file+baud 0" << noBaudrate << int(QMessageBox::Critical);
        QTest::newRow("serial, no file, baud 999")
            << "serial+baud 999" << selectFile << int(QMessageBox::Warning);
    }

    void downloadPreconditions()
    {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QFETCH(int, icon);

        std::unique_ptr<kz_sim_usb_chip> usb;
        std::unique_ptr<kz_sim_uart_chip> uart;
        if (setup.contains("zy66 device")) {
            kz_sim_usb_chip::Options o;
            o.chipType = QStringLiteral("zy66");
            usb = usbChip('F', o);
        }
        if (setup.startsWith("serial")) {
            kz_sim_uart_chip::Options o;
            o.silentRom = true; // never comes online
            uart = uartChip(QStringLiteral("ttySIM0"), o);
        }
        MainWindow *w = startWindow();
        if (usb) // the scan at start reports the volume; no chip type is set yet
            QTRY_COMPARE_WITH_TIMEOUT(w->statusLabel()->text(), QStringLiteral("在线"), kWaitMs);
        if (uart) {
            const int baud = setup.indexOf("baud ");
            w->baudEdit()->setText(baud < 0 ? QStringLiteral("10") : setup.mid(baud + 5));
            w->channelCombo()->setCurrentText(entryOf(*uart));
            QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
        }
        if (setup.contains("file"))
            QCOMPARE(choose(setup.contains("ko48") ? kz_app_fixtures::ko48Image(kChipKey)
                                                   : olderFile("ko48")),
                     int(kz_result::Success));
        if (setup.contains("image"))
            QCOMPARE(choose(kz_app_fixtures::ko48Image(kChipKey)), int(kz_result::Success));

        w->downloadButton()->click();
        QVERIFY(m_gui->waitForBoxes(1));
        QCOMPARE(boxTexts(), QStringList {message});
        QCOMPARE(int(m_gui->boxes().first().icon), icon);
        QVERIFY(w->centralWidget()->isEnabled());
        if (usb)
            QCOMPARE(usb->counters().commandCount(0xFB, 0x01), uint64_t(0)); // nothing erased
    }

    void baudEditAppliesWhenEditingFinishes()
    {
        kz_sim_uart_chip::Options o;
        auto chip = uartChip(QStringLiteral("ttySIM0"), o);
        MainWindow *w = startWindow();
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
        w->baudEdit()->setText(QStringLiteral("0"));
        w->channelCombo()->setCurrentText(entryOf(*chip));
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        KZ_GuiFixture::settle(300);
        QCOMPARE(chip->counters().headers, uint64_t(0)); // nothing is sent at 0 baud
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));

        // Leaving the edit unchanged opens nothing again.
        QSignalSpy opened(kz_serialDevice(w), SIGNAL(serialPortOpenStatus(bool)));
        emit w->baudEdit()->editingFinished();
        KZ_GuiFixture::settle(300);
        QCOMPARE(opened.count(), 0);

        // The operator types 10 (100,000 baud): the port opens again with it.
        QLineEdit *edit = w->baudEdit();
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("10"));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(opened.count(), 1);
        QCOMPARE(w->portLabel()->text(), QStringLiteral("已打开"));
        QCOMPARE(chip->listeningBaud(), 100000u);
        QVERIFY(!w->baudEdit()->isEnabled());
    }

    // An edit that ends with a text the validator refuses is applied as 0,
    // as Download reads it: the chip goes offline as it does for "0".
    void baudTextEndsEditing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("byEnter"); // else the focus leaves the field
        QTest::addColumn<bool>("online");
        for (const bool byEnter : {true, false}) {
            const char *how = byEnter ? "Enter" : "focus out";
            QTest::addRow("empty, %s", how) << QString() << byEnter << false;
            QTest::addRow("300, %s", how) << QStringLiteral("300") << byEnter << false;
            QTest::addRow("0, %s", how) << QStringLiteral("0") << byEnter << false;
            QTest::addRow("100, %s", how) << QStringLiteral("100") << byEnter << true;
        }
    }

    void baudTextEndsEditing()
    {
        QFETCH(QString, typed);
        QFETCH(bool, byEnter);
        QFETCH(bool, online);
        auto chip = uartChip(QStringLiteral("ttySIM0"));
        MainWindow *w = startWindow();
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(*chip));
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        // Checking and clearing auto download unlocks the field.
        w->autoDownloadBox()->setChecked(true);
        w->autoDownloadBox()->setChecked(false);
        QLineEdit *edit = w->baudEdit();
        QVERIFY(edit->isEnabled());

        QApplication::setActiveWindow(w);
        edit->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(edit->hasFocus(), kWaitMs);
        QSignalSpy opened(kz_serialDevice(w), SIGNAL(serialPortOpenStatus(bool)));
        edit->selectAll();
        if (typed.isEmpty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClicks(edit, typed);
        QCOMPARE(edit->text(), typed);
        if (byEnter) {
            QTest::keyClick(edit, Qt::Key_Return);
        } else {
            w->downloadButton()->setFocus();
            QTRY_VERIFY_WITH_TIMEOUT(!edit->hasFocus(), kWaitMs);
        }

        // The port opens again with the rate applied.
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        if (online) {
            QVERIFY(waitStatus(QStringLiteral("在线")));
            QCOMPARE(chip->listeningBaud(), 1000000u);
            return;
        }
        const uint64_t headers = chip->counters().headers;
        KZ_GuiFixture::settle(300);
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(chip->counters().headers, headers); // nothing is sent at 0 baud
        QCOMPARE(opened.count(), 1);
    }

    // The operator's edit of the baud rate, or a switch to a port where no
    // chip answers, at several moments of a loader push (2 s on the wire at
    // 100,000 baud): from the action on, the window shows the opening in use,
    // and the opening replaced sends nothing after the exchange on the wire.
    // Until the action the chip drops every loader it receives, so that the
    // push is still under way whenever the action lands; from then on the
    // loader on the wire, if any, starts, and the replaced opening would come
    // online if it went on. The last moment is past the push: the controller
    // has just counted the chip online, and its report has not yet reached
    // the window when the operator acts.
    void replacedOpeningDuringPush_data()
    {
        QTest::addColumn<QString>("action"); // "baud 0", "baud 50" or "switch"
        QTest::addColumn<QString>("moment");
        for (const char *action : {"baud 0", "baud 50", "switch"}) {
            QTest::addRow("%s, port just open", action) << action << "opened";
            QTest::addRow("%s, loader on the wire", action) << action << "loader";
            QTest::addRow("%s, loader received", action) << action << "received";
            QTest::addRow("%s, online not yet shown", action) << action << "online";
        }
    }

    void replacedOpeningDuringPush()
    {
        QFETCH(QString, action);
        QFETCH(QString, moment);
        const QString online = QStringLiteral("在线");
        const QString opened = QStringLiteral("已打开");
        const uint32_t oldRate = 100000;

        kz_sim_uart_chip::Options o;
        o.timing.enabled = true; // every byte takes its wire time
        o.loaderNeverStarts = moment != "online";
        auto chip = uartChip(QStringLiteral("ttySIMA"), o);
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        auto other = uartChip(QStringLiteral("ttySIMB"), silent);

        const QString previous = QDir::currentPath();
        QDir::setCurrent(m_files->path());
        writeFile(QStringLiteral("ko48Serialloader.enc"), kz_app_fixtures::pattern(20000, 3));
        MainWindow *w = startWindow();
        QDir::setCurrent(previous);
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));

        // Checked after every report of the controller, once the window has
        // taken it in.
        QStringList onlineWithoutPort;
        QObject scope;
        auto check = [&] {
            if (w->statusLabel()->text() == online && w->portLabel()->text() != opened)
                onlineWithoutPort << w->portLabel()->text();
        };
        connect(kz_serialDevice(w), &KZ_serialportDevice::deviceOnline, &scope, check,
                Qt::QueuedConnection);
        connect(kz_serialDevice(w), &KZ_serialportDevice::serialPortOpenStatus, &scope, check,
                Qt::QueuedConnection);

        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(*chip));
        if (moment == "opened")
            QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), opened, kWaitMs);
        else if (moment == "loader")
            QTRY_VERIFY_WITH_TIMEOUT(chip->state() == kz_sim_uart_chip::State::ReceivingLoader,
                                     kWaitMs);
        else if (moment == "received")
            QTRY_VERIFY_WITH_TIMEOUT(chip->counters().loadersReceived >= 1, kWaitMs);
        else
            QVERIFY(waitWithoutEvents([&] { return kz_serialDevice(w)->isOnline(); }));

        chip->setLoaderNeverStarts(false);
        if (action == "switch") {
            w->channelCombo()->setCurrentText(entryOf(*other));
        } else {
            QLineEdit *edit = w->baudEdit();
            QVERIFY(edit->isEnabled());
            edit->selectAll();
            QTest::keyClicks(edit, action.mid(5));
            QTest::keyClick(edit, Qt::Key_Return);
        }
        // What the chip has heard by now is before the action or the
        // exchange on the wire.
        const size_t heard = chip->log().size();
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(w->portLabel()->text(), QStringLiteral("      "));

        const bool wantOnline = action == "baud 50";
        if (wantOnline)
            QVERIFY(waitStatus(online));
        else
            QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), opened, kWaitMs);
        // Sent by the replaced opening at any rate (its boot headers at the
        // boot rate too), or everything when the new opening sends the chip
        // nothing.
        const uint32_t oldOpening = wantOnline ? oldRate : 0;
        for (int pass = 0; pass < 2; ++pass) {
            KZ_serialportDevice *uart = kz_serialDevice(w);
            QCOMPARE(w->statusLabel()->text() == online, wantOnline);
            QCOMPARE(uart->isOnline(), wantOnline);
            QCOMPARE(w->portLabel()->text(), opened);
            QVERIFY(uart->openingState().open);
            QCOMPARE(w->channelCombo()->isEnabled(), !wantOnline);
            QCOMPARE(w->baudEdit()->isEnabled(), !wantOnline);
            QCOMPARE(uart->getPortName(), (action == "switch" ? other : chip)->portPath());
            if (wantOnline)
                QCOMPARE(chip->listeningBaud(), 500000u);
            const int late = exchangesSince(chip->log(), heard, oldOpening);
            QVERIFY2(late <= 1, qPrintable(QString::number(late)));
            KZ_GuiFixture::settle(1500); // polls, and the chip's fall-back on noise
        }
        QCOMPARE(onlineWithoutPort, QStringList());
        QCOMPARE(boxTexts(), QStringList());
    }

    void usbAutoDownloadAndReset()
    {
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 9000);
        kz_sim_usb_chip::Options o;
        o.reattachDelayMs = 600000; // a reset chip stays away
        MainWindow *w = startWindow();
        watchResults(kz_usbDevice(w));
        w->autoDownloadBox()->setChecked(true);
        w->autoResetBox()->setChecked(true);
        QVERIFY(!w->downloadButton()->isEnabled());
        QVERIFY(!w->channelCombo()->isEnabled());
        QVERIFY(!w->baudEdit()->isEnabled());
        QCOMPARE(choose(file), int(kz_result::Success));

        // The chip arrives: online, and the download starts by itself.
        auto chip = usbChip('E', o);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(w->statusLabel()->styleSheet(), QStringLiteral("color:green;font-weight:bold;"));
        QVERIFY(waitResult());
        QCOMPARE(m_results.size(), 1);
        const FinishedView &view = m_results.first();
        QCOMPARE(view.code, int(kz_result::Success));
        QCOMPARE(view.value, 100);
        QCOMPARE(view.text, kSuccess);
        QCOMPARE(view.style, KZ_PROGRESS_BAR::greenCenterStyle);
        QCOMPARE(chip->flash().left(kz_app_fixtures::padded(file).size()),
                 kz_app_fixtures::padded(file));
        // Auto reset: the chip resets and detaches, the window shows it
        // offline; the result stays in the bar.
        QTRY_COMPARE_WITH_TIMEOUT(chip->counters().resets, uint64_t(1), kWaitMs);
        QVERIFY(waitStatus(QStringLiteral("离线")));
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->labelText(), kSuccess);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::greenCenterStyle);
        // The Download button stays disabled while auto download is checked.
        QVERIFY(!w->downloadButton()->isEnabled());

        // Auto download off: the chip comes back in its boot ROM, and the
        // success is still shown.
        w->autoDownloadBox()->setChecked(false);
        chip->plug();
        QVERIFY(waitStatus(QStringLiteral("在线")));
        KZ_GuiFixture::settle(300);
        QCOMPARE(chip->counters().attachments, uint64_t(2));
        QCOMPARE(m_results.size(), 1);
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->labelText(), kSuccess);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::greenCenterStyle);
        QVERIFY(m_gui->boxes().isEmpty());
    }

    // An older-format file taken (the image readers probe it first), a chip
    // arriving and a download: nothing on the terminal by default; switched
    // on, the diagnostics are there, each in its layer's category.
    void plainUsbDownloadKeepsTheTerminalQuiet_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::newRow("default") << QString();
        QTest::newRow("kz.*=true") << QStringLiteral("kz.*=true");
    }

    void plainUsbDownloadKeepsTheTerminalQuiet()
    {
        QFETCH(QString, rules);
        QLoggingCategory::setFilterRules(rules);
        QStringList lines;
        {
            KZ_MessageLog log;
            MainWindow *w = startWindow();
            watchResults(kz_usbDevice(w));
            QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
            auto chip = usbChip('E');
            QVERIFY(waitStatus(QStringLiteral("在线")));
            w->downloadButton()->click();
            QVERIFY(waitResult());
            QCOMPARE(m_results.first().code, int(kz_result::Success));
            m_window.reset();
            lines = log.lines();
        }
        // The offscreen platform's own remark on every window shown; a
        // desktop's platform does not make it.
        lines.removeAll(
            QStringLiteral("default: This plugin does not support propagateSizeHints()"));
        if (rules.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
            return;
        }
        const auto has = [&](const QString &start) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString &line) { return line.startsWith(start); });
        };
        QVERIFY2(has("kz.formats: ERROR: "), qPrintable(lines.join('\n')));
        QVERIFY(has("kz.app: content: "));
        QVERIFY(has("kz.app: addr: 4096"));
        QVERIFY(has("kz.app: usbStorageArrival: \"E:ko48"));
        QVERIFY(has("kz.app: USB write progress: 100 %"));
        QVERIFY(has("kz.platform: kz_device_notifier: "));
    }

    void usbUnplugDuringWriteKeepsFailure()
    {
        auto chip = usbChip('E');
        MainWindow *w = startWindow();
        watchResults(kz_usbDevice(w));
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(kz_app_fixtures::ko48Image(kChipKey, 200000)), int(kz_result::Success));
        // Past the erase (0..50 %): the chip is pulled at the second flash
        // write, whatever the pace of this thread.
        chip->detachAt(0xFB, 0x04, 2);
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(chip->counters().commandCount(0xFB, 0x04), uint64_t(2));
        QVERIFY(m_results.first().code != kz_result::Success);
        QVERIFY(waitStatus(QStringLiteral("离线")));
        KZ_GuiFixture::settle(300);
        const QString failure = m_results.first().text;
        QVERIFY(!failure.isEmpty());
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->labelText(), failure);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::redCenterStyle);
    }

    void closingDuringHungDownloadWaitsOneCommand()
    {
        auto chip = usbChip('E');
        chip->hangCommand(0xFB, 0x01, 1000000); // the chip stops answering at the erase
        MainWindow *w = startWindow();
        kz_usbDevice(w)->setCommandTimeoutSeconds(1);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(kz_app_fixtures::ko48Image(kChipKey, 200000)), int(kz_result::Success));
        w->downloadButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return chip->counters().commandCount(0xFB, 0x01) > 0; },
                                kWaitMs));
        QElapsedTimer closing;
        closing.start();
        m_window.reset();
        // The command under way runs out (1 s and the simulated link's grace);
        // without the stop request: 20 attempts of a second for each sector.
        QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
        QCOMPARE(chip->counters().commandCount(0xFB, 0x01), uint64_t(1));
    }

    // The close button while a USB download runs (its flash programming
    // slowed, so that it surely runs when the box is answered) asks first:
    // Cancel, also by Esc, keeps the window and the download, which ends in
    // success; Close ends the window as the close button does, and the
    // download with it. Without a download nothing is asked.
    void closeDuringDownloadAsks_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("download");
        QTest::newRow("Cancel") << QStringLiteral("取消") << true;
        QTest::newRow("Esc") << QStringLiteral("Esc") << true;
        QTest::newRow("Close") << QStringLiteral("关闭") << true;
        QTest::newRow("no download") << QStringLiteral("关闭") << false;
    }

    void closeDuringDownloadAsks()
    {
        QFETCH(QString, answer);
        QFETCH(bool, download);
        m_gui.reset(); // this test is the operator
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 200000);
        auto chip = slowUsbChip();
        const bool closing = answer == QStringLiteral("关闭");
        MainWindow *w = startWindow();
        if (!closing) // the results of a window that goes are not read
            watchResults(kz_usbDevice(w));
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(file), int(kz_result::Success));
        if (download)
            QVERIFY(startDownloadAndWaitForWrites(*chip));
        BoxOperator op(answer, [&] { return !w->centralWidget()->isEnabled(); });

        const bool closed = w->close();
        if (!download) {
            QVERIFY(closed);
            QVERIFY(!w->isVisible());
            QVERIFY(op.seen().isEmpty());
            return;
        }
        QCOMPARE(op.seen().size(), 1);
        const BoxSeen &box = op.seen().first();
        QCOMPARE(box.title, w->windowTitle());
        QCOMPARE(box.text,
                 QStringLiteral("正在下载，现在关闭会中断下载，芯片需要重新下载。确定关闭吗？"));
        QCOMPARE(box.buttons, QStringList({QStringLiteral("关闭"), QStringLiteral("取消")}));
        QCOMPARE(box.defaultButton, QStringLiteral("取消"));
        QCOMPARE(box.escapeButton, QStringLiteral("取消"));
        QVERIFY(box.downloadRunning);

        const QByteArray whole = kz_app_fixtures::padded(file);
        if (!closing) {
            QVERIFY(!closed);
            QVERIFY(w->isVisible());
            QVERIFY(waitResult());
            QCOMPARE(m_results.first().code, int(kz_result::Success));
            QCOMPARE(chip->flash().left(whole.size()), whole);
            // The framework's box asks Yes or No again.
            QVERIFY(w->questionBox());
            QVERIFY(w->questionBox()->button(QMessageBox::Yes));
            QVERIFY(!w->questionBox()->button(QMessageBox::Close));
            QCOMPARE(op.seen().size(), 1);
            return;
        }
        QVERIFY(closed);
        QVERIFY(!w->isVisible());
        QVERIFY(!w->messageBox()); // closed as the close button closes it
        m_window.reset(); // as the tool does once the window has closed
        const uint64_t writes = chip->counters().commandCount(0xFB, 0x04);
        KZ_GuiFixture::settle(300);
        QCOMPARE(chip->counters().commandCount(0xFB, 0x04), writes);
        QVERIFY(chip->flash().left(whole.size()) != whole);
    }

    // SIGTERM caught by the tool's signal object closes the window without
    // a question, while a download runs and also while the close question is
    // on screen, and ends the event loop: the tool's main then ends.
    void signalDuringDownloadClosesUnasked_data()
    {
        QTest::addColumn<bool>("questionShown");
        QTest::newRow("download running") << false;
        QTest::newRow("close question on screen") << true;
    }

    void signalDuringDownloadClosesUnasked()
    {
        QFETCH(bool, questionShown);
        m_gui.reset();
        const QByteArray file = kz_app_fixtures::ko48Image(kChipKey, 200000);
        auto chip = slowUsbChip();
        MainWindow *w = startWindow();
        kz_quit_signals quitSignals;
        QVERIFY(quitSignals.isActive());
        w->quitOnSignals(quitSignals);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(file), int(kz_result::Success));
        QVERIFY(startDownloadAndWaitForWrites(*chip));

        BoxOperator op(
            QString(), [&] { return !w->centralWidget()->isEnabled(); }, [] { ::raise(SIGTERM); });
        // Run as the tool's main runs its loop; a box left on screen or a
        // signal not handled ends it only at the watchdog.
        QTimer::singleShot(0, w, [&] {
            if (questionShown)
                w->close();
            else
                ::raise(SIGTERM);
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(kWaitMs);
        QCOMPARE(QCoreApplication::exec(), 0);
        watchdog.stop();

        QVERIFY(!w->isVisible());
        QCOMPARE(op.seen().size(), questionShown ? 1 : 0);
        if (questionShown)
            QCOMPARE(
                op.seen().first().text,
                QStringLiteral("正在下载，现在关闭会中断下载，芯片需要重新下载。确定关闭吗？"));
        m_window.reset();
        const QByteArray whole = kz_app_fixtures::padded(file);
        QVERIFY(chip->flash().left(whole.size()) != whole);
    }

    void usbTwoDownloadsOnOneAttachment()
    {
        auto chip = usbChip('E');
        MainWindow *w = startWindow();
        watchResults(kz_usbDevice(w));
        QVERIFY(!w->autoResetBox()->isChecked());
        QVERIFY(waitStatus(QStringLiteral("在线")));
        const QByteArray first = kz_app_fixtures::ko48Image(kChipKey, 3000);
        const QByteArray second = kz_app_fixtures::ko48Image(kChipKey, 7000);

        // The second download still sees "uboot1.00" and pushes the loader again.
        QCOMPARE(choose(first), int(kz_result::Success));
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::Success));
        QCOMPARE(choose(second), int(kz_result::Success));
        m_results.clear();
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::Success));
        QCOMPARE(m_results.first().text, kSuccess);
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QStringLiteral("E:ko48uboot1.00"));
        QCOMPARE(chip->flash().left(kz_app_fixtures::padded(second).size()),
                 kz_app_fixtures::padded(second));
        const kz_sim_usb_chip::Counters counters = chip->counters();
        QCOMPARE(counters.commandCount(0xFB, 0x08), uint64_t(2));
        QCOMPARE(counters.attachments, uint64_t(1));
        QCOMPARE(counters.resets, uint64_t(0));
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("在线"));
        QVERIFY(m_gui->boxes().isEmpty());
    }

    void usbFailureShowsMessageAndDoesNotReset()
    {
        kz_sim_usb_chip::Options o;
        o.chipKey = 0x4321; // not the file's key
        auto chip = usbChip('E', o);
        MainWindow *w = startWindow();
        watchResults(kz_usbDevice(w));
        w->autoResetBox()->setChecked(true);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(kz_app_fixtures::ko48Image(kChipKey)), int(kz_result::Success));
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::KeyMismatch));
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::redCenterStyle);
        QCOMPARE(w->progressBar()->labelText(),
                 QStringLiteral("错误: 固件和样机KEY不匹配，请选择正确的固件"));
        KZ_GuiFixture::settle(200);
        QCOMPARE(chip->counters().resets, uint64_t(0));
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("在线")); // the device stays held

        // Going offline keeps the failure; a file chosen clears the bar.
        const QString failure = w->progressBar()->labelText();
        chip->unplug();
        QVERIFY(waitStatus(QStringLiteral("离线")));
        KZ_GuiFixture::settle(200);
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->labelText(), failure);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::redCenterStyle);
        QCOMPARE(choose(kz_app_fixtures::ko48Image(kChipKey)), int(kz_result::Success));
        QCOMPARE(w->progressBar()->value(), 0);
        QCOMPARE(w->progressBar()->labelText(), QString());
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::cyanCenterStyle);
    }

    // A failed download, also one where the chip is pulled: the window is
    // enabled again, the failure stays in the bar while the window sees the
    // chip go, and the next download on the chip made healthy succeeds.
    void failureLeavesWindowUsable_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message"); // %1: the code

        QTest::newRow("usb, erase fails") << "usb"
                                          << "erase"
                                          << "错误: 擦除FLASH失败，请重试";
        QTest::newRow("usb, unplugged during erase") << "usb"
                                                     << "unplug"
                                                     << "错误: 擦除FLASH失败，请重试";
        QTest::newRow("serial, write refused") << "serial"
                                               << "write"
                                               << "错误: 下载失败(2)，错误号=%1";
        QTest::newRow("serial, unplugged during write") << "serial"
                                                        << "unplug"
                                                        << "错误: 下载失败(2)，错误号=%1";
    }

    void failureLeavesWindowUsable()
    {
        QFETCH(QString, channel);
        QFETCH(QString, fault);
        QFETCH(QString, message);
        const bool usb = channel == "usb";
        const quint32 address = 0x1000;
        const QByteArray file
            = usb ? kz_app_fixtures::ko48Image(kChipKey, 9000) : olderFile("ko48", address);
        kz_sim_uart_chip::Options uartOptions;
        uartOptions.upgradeAddress = address;
        const QString name = QStringLiteral("ttySIM0");
        std::unique_ptr<kz_sim_usb_chip> usbSim = usb ? usbChip('E') : nullptr;
        std::unique_ptr<kz_sim_uart_chip> uartSim = usb ? nullptr : uartChip(name, uartOptions);

        MainWindow *w = startWindow();
        if (usb)
            watchResults(kz_usbDevice(w));
        else
            watchResults(kz_serialDevice(w));
        QCOMPARE(choose(file), int(kz_result::Success));
        if (!usb) {
            w->baudEdit()->setText(QStringLiteral("10"));
            w->channelCombo()->setCurrentText(entryOf(*uartSim));
        }
        QVERIFY(waitStatus(QStringLiteral("在线")));
        if (usb && fault == "erase")
            usbSim->failCommand(0xFB, 0x01, 1000000);
        else if (usb)
            usbSim->detachAt(0xFB, 0x01, 2);
        else if (fault == "write")
            uartSim->injectFault(0x18, kz_sim_uart_chip::Fault::Refuse, -1);
        else
            uartSim->detachAt(0x18, 1);

        w->downloadButton()->click();
        QVERIFY(!w->centralWidget()->isEnabled());
        QVERIFY(waitResult());
        const FinishedView view = m_results.first();
        QVERIFY(view.code != kz_result::Success);
        const QString failure = message.arg(view.code);
        QCOMPARE(view.value, 100);
        QCOMPARE(view.text, failure);
        QCOMPARE(view.style, KZ_PROGRESS_BAR::redCenterStyle);
        if (fault == "unplug") {
            // A pulled serial chip takes its entry along: back to USB, offline.
            QVERIFY(waitStatus(QStringLiteral("离线")));
            if (!usb)
                QTRY_COMPARE_WITH_TIMEOUT(w->activeChannel(), MainWindow::UsbChannel, kWaitMs);
        }
        KZ_GuiFixture::settle(300);
        QVERIFY(w->centralWidget()->isEnabled());
        QVERIFY(w->downloadButton()->isEnabled());
        QCOMPARE(w->progressBar()->value(), 100);
        QCOMPARE(w->progressBar()->labelText(), failure);
        QCOMPARE(w->progressBar()->styleSheet(), KZ_PROGRESS_BAR::redCenterStyle);
        QCOMPARE(m_results.size(), 1);
        QVERIFY(m_gui->boxes().isEmpty());

        if (usb) {
            usbSim->clearFaults();
            usbSim->plug(); // no change when it stayed
        } else if (fault == "unplug") {
            uartSim->stop();
            QVERIFY(uartSim->start());
            QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->findText(entryOf(*uartSim)) > 0, true,
                                      kWaitMs);
            w->channelCombo()->setCurrentText(entryOf(*uartSim));
        } else {
            uartSim->clearFaults();
        }
        QVERIFY(waitStatus(QStringLiteral("在线")));
        m_results.clear();
        w->downloadButton()->click();
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::Success));
        QCOMPARE(m_results.first().text, kSuccess);
        const QByteArray written = kz_app_fixtures::padded(file).mid(usb ? 0 : int(address));
        const QByteArray flash = usb ? usbSim->flash() : uartSim->flash();
        QCOMPARE(flash.mid(usb ? 0 : int(address), written.size()), written);
    }

    void uartDownloadWithReset()
    {
        const quint32 address = 0x1000;
        const QByteArray file = olderFile("ko48", address);
        kz_sim_uart_chip::Options o;
        o.upgradeAddress = address;
        auto chip = uartChip(QStringLiteral("ttySIM0"), o);
        MainWindow *w = startWindow();
        watchResults(kz_serialDevice(w));
        QCOMPARE(choose(file), int(kz_result::Success));
        w->autoResetBox()->setChecked(true);
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(*chip));
        QVERIFY(waitStatus(QStringLiteral("在线")));
        // The open status follows the first poll's online report.
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        QVERIFY(!w->channelCombo()->isEnabled());
        QCOMPARE(kz_serialDevice(w)->getPortName(), chip->portPath());

        w->downloadButton()->click();
        QVERIFY(!w->centralWidget()->isEnabled()); // until the result arrives
        QVERIFY(waitResult());
        QCOMPARE(m_results.first().code, int(kz_result::Success));
        QCOMPARE(m_results.first().value, 100);
        QCOMPARE(m_results.first().text, kSuccess);
        QCOMPARE(m_results.first().style, KZ_PROGRESS_BAR::greenCenterStyle);
        const QByteArray written = kz_app_fixtures::padded(file).mid(address);
        QCOMPARE(chip->flash().mid(address, written.size()), written);
        QTRY_COMPARE_WITH_TIMEOUT(chip->counters().resets, uint64_t(1), kWaitMs);
        QVERIFY(m_gui->boxes().isEmpty());
    }

    void channelSwitchRewires()
    {
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        auto portA = uartChip(QStringLiteral("ttySIMA"), silent);
        auto portB = uartChip(QStringLiteral("ttySIMB"), silent);
        auto usb = usbChip('E');
        MainWindow *w = startWindow();
        QCOMPARE(w->channelCombo()->count(), 3);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));

        // USB -> serial: the USB device is given up, the port opened.
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(*portA));
        QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QVERIFY(w->baudEdit()->isEnabled());
        QVERIFY(w->baudCaption()->isEnabled());
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        QCOMPARE(kz_serialDevice(w)->getPortName(), portA->portPath());

        // A volume event on the serial channel reaches no controller.
        w->usbStorageArrival(QStringLiteral("E:ko48uboot1.00"));
        KZ_GuiFixture::settle(300);
        QCOMPARE(kz_usbDevice(w)->getDeviceText(), QString());
        // The USB controller reporting online now is not shown.
        kz_usbDevice(w)->deviceArrived(QStringLiteral("E:ko48uboot1.00"));
        QTRY_COMPARE_WITH_TIMEOUT(kz_usbDevice(w)->getDeviceText(),
                                  QStringLiteral("E:ko48uboot1.00"), kWaitMs);
        KZ_GuiFixture::settle(300);
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QVERIFY(w->channelCombo()->isEnabled());
        // Download goes to the serial controller, whose port is not online.
        w->downloadButton()->click();
        QVERIFY(m_gui->waitForBoxes(1));
        QCOMPARE(boxTexts(), QStringList {QStringLiteral("警告：请插入要升级的设备")});
        QCOMPARE(usb->counters().commandCount(0xFB, 0x01), uint64_t(0));

        // Serial -> serial: the old port is given up, the new one opened.
        w->portLabel()->clear();
        w->channelCombo()->setCurrentText(entryOf(*portB));
        QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        QCOMPARE(kz_serialDevice(w)->getPortName(), portB->portPath());

        // Serial -> USB: the port is given up and the baud rate locked.
        w->channelCombo()->setCurrentText(QStringLiteral("USB"));
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QVERIFY(!w->baudEdit()->isEnabled());
        QCOMPARE(kz_serialDevice(w)->getPortName(), QString());
        QCOMPARE(m_gui->boxes().size(), 1);
    }

    // A port that another program holds: one box for the opening, the port
    // label blank and the chip offline; the port given free, the next
    // opening reaches the chip.
    void portHeldElsewhere()
    {
        auto chip = uartChip(QStringLiteral("ttySIM0"));
        QSerialPort holder(chip->portPath());
        QVERIFY(holder.open(QIODevice::ReadWrite));
        KZ_MessageLog warnings;
        MainWindow *w = startWindow();
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryOf(*chip));
        QVERIFY(m_gui->waitForBoxes(1));
        QCOMPARE(boxTexts(),
                 QStringList {QStringLiteral("错误：串口打开失败，请确认串口是否被其他工具占用")});
        KZ_GuiFixture::settle(300);
        QCOMPARE(m_gui->boxes().size(), 1);
        QCOMPARE(w->portLabel()->text(), QStringLiteral("      "));
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(chip->counters().headers, uint64_t(0));
        // The toolkit reports the lock as a permission error too; the user's
        // access is not the cause.
        QVERIFY(warnings.lines().filter(QStringLiteral("Access to serial ports")).isEmpty());

        holder.close();
        QLineEdit *edit = w->baudEdit();
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("10"));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(w->portLabel()->text(), QStringLiteral("已打开"));
        QCOMPARE(m_gui->boxes().size(), 1);
    }

    // A port this user may not open: the box adds the cause and where the
    // README tells how to get access, the terminal gets one line naming the
    // port. With access granted the next opening reaches the chip.
    void portAccessRefused()
    {
        auto chip = uartChip(QStringLiteral("ttySIM0"));
        const QByteArray node = QFile::encodeName(QFileInfo(chip->portPath()).symLinkTarget());
        struct stat before
        {
        };
        QCOMPARE(::stat(node.constData(), &before), 0);
        KZ_MessageLog warnings;
        MainWindow *w = startWindow();
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
        w->baudEdit()->setText(QStringLiteral("10"));

        // The node refuses the serial thread as it refuses an ordinary user.
        KZ_DacBypassOff bypass;
        bool dropped = false;
        QMetaObject::invokeMethod(
            kz_serialDevice(w), [&] { dropped = bypass.drop(); }, Qt::BlockingQueuedConnection);
        QVERIFY2(dropped, "the serial thread's capabilities cannot be set");
        QCOMPARE(::chmod(node.constData(), 0), 0);
        auto grant = [&] {
            ::chmod(node.constData(), before.st_mode & 07777);
            QMetaObject::invokeMethod(
                kz_serialDevice(w), [&] { bypass.restore(); }, Qt::BlockingQueuedConnection);
        };
        struct Grant
        {
            std::function<void()> grant;
            ~Grant()
            {
                if (grant)
                    grant();
            }
        } atEnd {grant};

        w->channelCombo()->setCurrentText(entryOf(*chip));
        QVERIFY(m_gui->waitForBoxes(1));
        QCOMPARE(boxTexts(),
                 QStringList {QStringLiteral("错误：串口打开失败，请确认串口是否被其他工具占用\n"
                                             "原因：当前用户没有打开该串口的权限，见 README 的 "
                                             "“Access to serial ports”")});
        QCOMPARE(m_gui->boxes().first().icon, QMessageBox::Critical);
        QCOMPARE(warnings.lines().filter(QStringLiteral("Access to serial ports")),
                 QStringList {QStringLiteral("kz.app: Serial port %1: this user may not open it "
                                             "(permission denied); see \"Access to serial "
                                             "ports\" in the README")
                                  .arg(chip->portPath())});
        KZ_GuiFixture::settle(300);
        QCOMPARE(m_gui->boxes().size(), 1);
        QCOMPARE(w->portLabel()->text(), QStringLiteral("      "));
        QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(chip->counters().headers, uint64_t(0));

        atEnd.grant = nullptr;
        grant();
        QLineEdit *edit = w->baudEdit();
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("10"));
        QTest::keyClick(edit, Qt::Key_Return);
        QVERIFY(waitStatus(QStringLiteral("在线")));
        QCOMPARE(w->portLabel()->text(), QStringLiteral("已打开"));
        QCOMPARE(m_gui->boxes().size(), 1);
        QCOMPARE(warnings.lines().filter(QStringLiteral("Access to serial ports")).size(), 1);
    }

    void vanishedPortReturnsToUsb()
    {
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        auto portA = uartChip(QStringLiteral("ttySIMA"), silent);
        auto portB = uartChip(QStringLiteral("ttySIMB"), silent);
        MainWindow *w = startWindow();
        const QString entryA = entryOf(*portA);
        const QString entryB = entryOf(*portB);
        QCOMPARE(w->channelCombo()->count(), 3);
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryA);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);

        portA->stop();
        QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->count(), 2, kWaitMs);
        QCOMPARE(w->channelCombo()->currentText(), QStringLiteral("USB"));
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QCOMPARE(w->channelCombo()->itemText(1), entryB);
        KZ_GuiFixture::settle(300);
        QCOMPARE(kz_serialDevice(w)->getPortName(), QString()); // port B was not opened

        // A port that appears gets an entry at the end.
        auto portC = uartChip(QStringLiteral("ttySIMC"), silent);
        QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->count(), 3, kWaitMs);
        QCOMPARE(w->channelCombo()->itemText(2), entryOf(*portC));
        QCOMPARE(w->channelCombo()->currentText(), QStringLiteral("USB"));
    }

    void removingAnEarlierPortKeepsTheOpenOne()
    {
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        auto portA = uartChip(QStringLiteral("ttySIMA"), silent);
        auto portB = uartChip(QStringLiteral("ttySIMB"), silent);
        MainWindow *w = startWindow();
        const QString entryB = entryOf(*portB);
        QCOMPARE(w->channelCombo()->count(), 3);
        w->baudEdit()->setText(QStringLiteral("10"));
        w->channelCombo()->setCurrentText(entryB);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);

        // The entry before the current one goes: the current port stays open.
        QSignalSpy opened(kz_serialDevice(w), SIGNAL(serialPortOpenStatus(bool)));
        portA->stop();
        QTRY_COMPARE_WITH_TIMEOUT(w->channelCombo()->count(), 2, kWaitMs);
        QCOMPARE(w->channelCombo()->currentText(), entryB);
        QCOMPARE(w->portLabel()->text(), QStringLiteral("已打开"));
        KZ_GuiFixture::settle(500);
        QCOMPARE(opened.count(), 0);
        QCOMPARE(kz_serialDevice(w)->getPortName(), portB->portPath());
    }

    void settingsSurviveRestart()
    {
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        auto port = uartChip(QStringLiteral("ttySIM0"), silent);
        {
            MainWindow *w = startWindow(1500);
            w->autoResetBox()->setChecked(true);
            w->baudEdit()->setText(QStringLiteral("20"));
            w->channelCombo()->setCurrentText(entryOf(*port));
            w->autoDownloadBox()->setChecked(true);
            QElapsedTimer timer;
            timer.start();
            m_window.reset();
            QVERIFY(timer.elapsed() >= 1500);
        }
        {
            MainWindow *w = startWindow();
            QVERIFY(w->autoDownloadBox()->isChecked());
            QVERIFY(w->autoResetBox()->isChecked());
            QCOMPARE(w->baudEdit()->text(), QStringLiteral("20"));
            QCOMPARE(w->channelCombo()->currentText(), entryOf(*port));
            QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
            QVERIFY(!w->downloadButton()->isEnabled());
            m_window.reset();
        }
        // The stored port is gone: USB stays selected.
        port->stop();
        MainWindow *w = startWindow();
        QCOMPARE(w->channelCombo()->currentText(), QStringLiteral("USB"));
        QCOMPARE(w->activeChannel(), MainWindow::UsbChannel);
        QCOMPARE(w->baudEdit()->text(), QStringLiteral("20"));
    }

    // A restored serial channel runs at the restored baud text, never at the
    // field's default: a text that is no rate (empty, 0, past 255) sends
    // nothing and leaves the chip offline.
    void restoredSerialChannelRunsAtTheShownRate_data()
    {
        QTest::addColumn<QString>("baud");
        QTest::addColumn<uint>("hostBaud"); // 0: offline, nothing sent
        QTest::newRow("200") << QStringLiteral("200") << 2000000u;
        QTest::newRow("255, the highest rate") << QStringLiteral("255") << 2550000u;
        QTest::newRow("50") << QStringLiteral("50") << 500000u;
        QTest::newRow("1, the lowest rate") << QStringLiteral("1") << 10000u;
        QTest::newRow("empty") << QString() << 0u;
        QTest::newRow("0") << QStringLiteral("0") << 0u;
        QTest::newRow("300") << QStringLiteral("300") << 0u;
    }

    void restoredSerialChannelRunsAtTheShownRate()
    {
        QFETCH(QString, baud);
        QFETCH(uint, hostBaud);
        auto chip = uartChip(QStringLiteral("ttySIM0"));
        {
            QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                               QStringLiteral("TK38_DFU"), QCoreApplication::applicationName());
            settings.setValue(QStringLiteral("Channel"), entryOf(*chip));
            settings.setValue(QStringLiteral("Baudrate"), baud);
            settings.sync();
        }
        MainWindow *w = startWindow();
        QCOMPARE(w->activeChannel(), MainWindow::SerialChannel);
        QCOMPARE(w->baudEdit()->text(), baud);
        QTRY_COMPARE_WITH_TIMEOUT(w->portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        // The loader comes with the file; the port stays as restored.
        QCOMPARE(choose(olderFile("ko48")), int(kz_result::Success));
        if (hostBaud != 0) {
            QVERIFY(waitStatus(QStringLiteral("在线")));
            QCOMPARE(chip->hostBaud(), hostBaud);
            QCOMPARE(chip->listeningBaud(), hostBaud);
        } else {
            KZ_GuiFixture::settle(600); // a few polls
            QCOMPARE(chip->counters().headers, uint64_t(0));
            QCOMPARE(w->statusLabel()->text(), QStringLiteral("离线"));
        }
    }
};

int main(int argc, char **argv)
{
    return kz_runWindowTest<tst_app_window>(argc, argv, QStringLiteral("/tmp/kzmw-XXXXXX"),
                                            &g_simDir);
}

#include "tst_app_window.moc"
