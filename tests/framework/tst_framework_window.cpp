/*
 * Drives the main-window framework under QtTest. HookWindow records which overridable hooks the
 * framework calls, in what order, and with which device texts. Each private slot checks one
 * behaviour: queued start-up hooks, locale-driven translators, message-box icons and queuing,
 * teardown on close, the help, update and about actions, the build-time text, the private temp
 * directory, drive-letter masks and simulated USB volume events. main exports the locale and a
 * fresh simulation directory before QApplication exists, so every window sees both from
 * construction. Message boxes and modal dialogs are captured and answered through KZ_GuiFixture.
 */
#include "kz_device_notifier.h"
#include "kz_dialog.h"
#include "kz_gui_fixture.h"
#include "kz_mainwindow.h"
#include "kz_service_test_env.h"
#include "kz_sim_usb_chip.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <sys/stat.h>

#ifdef KZ_TEST_CHINESE_LOCALE
// Fixed at build time to match the LC_ALL value main exports; every locale-dependent expectation
// branches on it.
static const bool kChinese = true;
#else
static const bool kChinese = false;
#endif

namespace {
// Records the hooks the framework calls.
class HookWindow : public KZ_MainWindow
{
public:
    // Names of the start-up hooks in the order they ran; a correct start-up leaves exactly
    // initialize, postInitialize, initializeLanguage.
    QStringList calls;
    // Device texts such as "E:ko48uboot1.00" in report order; duplicates are kept so a drive
    // reported twice shows twice.
    QStringList arrived;
    QStringList removed;
    // Counts deviceChangedSlot calls, which a change of the serial ports triggers.
    int treeChanges = 0;
    // Captured inside initialize to show the hook runs only after show(), not from the
    // constructor.
    bool visibleAtInitialize = false;

    void usbStorageArrival(QString device) override { arrived.append(device); }
    void usbStorageRemove(QString device) override { removed.append(device); }
    void deviceChangedSlot() override { ++treeChanges; }
    void initialize() override
    {
        visibleAtInitialize = isVisible();
        calls.append(QStringLiteral("initialize"));
    }
    void postInitialize() override { calls.append(QStringLiteral("postInitialize")); }
    void initializeLanguage() override
    {
        calls.append(QStringLiteral("initializeLanguage"));
        // Calls the base as well, so the real language selection still happens; the override only
        // records.
        KZ_MainWindow::initializeLanguage();
    }
};

// Calls the window's volumeRemoval slot by name with a drive bitmask (bit 0 is A). On the same
// thread this runs at once, so results can be checked without waiting.
void removeVolumes(HookWindow &window, quint32 mask)
{
    QMetaObject::invokeMethod(&window, "volumeRemoval", Q_ARG(quint32, mask));
}
void arriveVolumes(HookWindow &window, quint32 mask)
{
    QMetaObject::invokeMethod(&window, "volumeArrival", Q_ARG(quint32, mask));
}
} // namespace

class tst_framework_window : public QObject
{
    Q_OBJECT
public:
    // The simulation directory created in main; the simulated USB chips and the tty folder live
    // under it.
    explicit tst_framework_window(const QString &simDir)
        : m_simDir(simDir)
    {
    }

private slots:
    void startUpHooksRunOnceInOrder();
    void languageFollowsLocale();
    void messageIconRule_data();
    void messageIconRule();
    void messagesOfOneTurnShownInOrder();
    void laterMessageReplacesShownOne();
    void closeDropsBoxesAndTranslators();
    void helpAndUpdateActions();
    void buildTime();
    void tempDirIsPrivateAndRemoved();
    void lettersFromMask_data();
    void lettersFromMask();
    void scanAndVolumeEvents();
    void handlingOffReportsNothing();

private:
    QString m_simDir;
};

void tst_framework_window::startUpHooksRunOnceInOrder()
{
    HookWindow window;
    QVERIFY(window.calls.isEmpty()); // posted, not run in the constructor
    window.show();
    // QTRY keeps the event loop running until the posted hooks have run.
    QTRY_COMPARE(window.calls.size(), 3);
    // Letting events run a while longer before comparing shows that no hook runs a second time.
    KZ_GuiFixture::settle(100);
    QCOMPARE(window.calls, QStringList({"initialize", "postInitialize", "initializeLanguage"}));
    QVERIFY(window.visibleAtInitialize);
}

void tst_framework_window::languageFollowsLocale()
{
    KZ_MainWindow window;
    // The checked language action reflects the process locale at construction.
    QCOMPARE(window.chineseAction()->isChecked(), kChinese);
    QCOMPARE(window.englishAction()->isChecked(), !kChinese);
    // Chinese: Qt's own translation and the framework's.
    QCOMPARE(window.installedTranslatorCount(), kChinese ? 2 : 0);
    QCOMPARE(window.languageMenu()->title(),
             kChinese ? QStringLiteral("语言(&L)") : QStringLiteral("Language(&L)"));
    QCOMPARE(window.helpMenu()->title(),
             kChinese ? QStringLiteral("帮助(&H)") : QStringLiteral("Help(&H)"));
    QCOMPARE(window.aboutAction()->text(),
             kChinese ? QStringLiteral("关于(&A)") : QStringLiteral("About(&A)"));
    // The update action text stays English in both locales, and the action is hidden.
    QCOMPARE(window.checkUpdateAction()->text(), QStringLiteral("Check For Update(&U)"));
    QVERIFY(!window.checkUpdateAction()->isVisible());
    QCOMPARE(window.chineseAction()->text(), QStringLiteral("中文(&Z)"));

    // Help menu without a help folder: document, check for update, about.
    const QList<QAction *> help = window.helpMenu()->actions();
    // Three entries are expected because no help folder exists.
    QCOMPARE(help.size(), 3);
    QCOMPARE(help.at(0), window.documentAction());
    QCOMPARE(help.at(0)->text(),
             kChinese ? QStringLiteral("文档(&H)") : QStringLiteral("Document(&H)"));
    QCOMPARE(help.at(1), window.checkUpdateAction());
    QCOMPARE(help.at(2), window.aboutAction());

    // The language actions switch at run time (queued).
    // Qt's own texts (standard buttons, file dialog) follow.
    window.englishAction()->trigger();
    // QTRY is needed because the switch is queued; after English no translator remains installed.
    QTRY_COMPARE(window.helpMenu()->title(), QStringLiteral("Help(&H)"));
    QCOMPARE(window.installedTranslatorCount(), 0);
    // With Qt's own translator removed, Qt's strings fall back to their English source text.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    // The already created message box relabels its OK button, again only after the queued switch.
    QTRY_COMPARE(window.messageBox()->button(QMessageBox::Ok)->text(), QStringLiteral("OK"));
    window.chineseAction()->trigger();
    QTRY_COMPARE(window.helpMenu()->title(), QStringLiteral("帮助(&H)"));
    QCOMPARE(window.installedTranslatorCount(), 2);
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("查找范围："));
    QTRY_COMPARE(window.messageBox()->button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    // Returns to the locale's choice, so the translator count matches the start of the test again.
    window.chooseLanguageFromLocale(true);
    QCOMPARE(window.installedTranslatorCount(), kChinese ? 2 : 0);
}

void tst_framework_window::messageIconRule_data()
{
    // Each row pairs a message text with the QMessageBox::Icon expected for it, stored as int.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    // With the translation installed tr("ERROR") is "错误", so an English
    // "ERROR" text gets the information icon.
    QTest::newRow("ERROR") << "ERROR: failed"
                           << int(kChinese ? QMessageBox::Information : QMessageBox::Critical);
    QTest::newRow("WARNING") << "WARNING: careful"
                             << int(kChinese ? QMessageBox::Information : QMessageBox::Warning);
    // The icon follows the text's leading word: the error word gives Critical, the warning word
    // gives Warning, anything else Information.
    QTest::newRow("错误") << "错误：设备未打开" << int(QMessageBox::Critical);
    QTest::newRow("警告") << "警告：请插入要升级的设备" << int(QMessageBox::Warning);
    QTest::newRow("other") << "下载成功" << int(QMessageBox::Information);
    // The error word only counts at the start of the text, so here it still gets Information.
    QTest::newRow("error inside") << "x 错误" << int(QMessageBox::Information);
}

void tst_framework_window::messageIconRule()
{
    QFETCH(QString, text);
    QFETCH(int, icon);
    KZ_GuiFixture gui;
    KZ_MainWindow window;
    // The window title must reach both the shown message box and the question box.
    window.setWindowTitle(QStringLiteral("TK38-DFU-V1.5"));
    emit window.showMessageBox(text);
    // Nothing is shown yet because showMessageBox is delivered through the event loop.
    QVERIFY(gui.boxes().isEmpty()); // queued to the event loop
    QVERIFY(gui.waitForBoxes(1));
    QCOMPARE(gui.boxes().at(0).text, text);
    QCOMPARE(int(gui.boxes().at(0).icon), icon);
    QCOMPARE(gui.boxes().at(0).title, QStringLiteral("TK38-DFU-V1.5"));
    QCOMPARE(window.questionBox()->windowTitle(), QStringLiteral("TK38-DFU-V1.5"));
}

void tst_framework_window::messagesOfOneTurnShownInOrder()
{
    KZ_GuiFixture gui;
    KZ_MainWindow window;
    // Three messages emitted in one turn must all be shown, in emission order, each with its own
    // icon.
    emit window.showMessageBox(QStringLiteral("错误：first"));
    emit window.showMessageBox(QStringLiteral("second"));
    emit window.showMessageBox(QStringLiteral("警告：third"));
    QVERIFY(gui.waitForBoxes(3));
    // Extra event-loop time shows that no fourth box appears afterwards.
    KZ_GuiFixture::settle(100);
    QCOMPARE(gui.boxes().size(), 3);
    QCOMPARE(gui.boxes().at(0).text, QStringLiteral("错误：first"));
    QCOMPARE(gui.boxes().at(0).icon, QMessageBox::Critical);
    QCOMPARE(gui.boxes().at(1).text, QStringLiteral("second"));
    QCOMPARE(gui.boxes().at(1).icon, QMessageBox::Information);
    QCOMPARE(gui.boxes().at(2).text, QStringLiteral("警告：third"));
    QCOMPARE(gui.boxes().at(2).icon, QMessageBox::Warning);

    // The fixture answers the next question box with No; showQuestionMessageBox returns the
    // pressed button as an int.
    gui.setAnswer(QMessageBox::No);
    QCOMPARE(window.showQuestionMessageBox(QStringLiteral("go?")), int(QMessageBox::No));
    QCOMPARE(gui.boxes().last().icon, QMessageBox::Question);
    QCOMPARE(gui.boxes().last().text, QStringLiteral("go?"));
}

void tst_framework_window::laterMessageReplacesShownOne()
{
    KZ_MainWindow window;
    // Watches the box from inside its modal loop: while "first" is shown a
    // second message arrives; it must close "first" and be shown in its place.
    QStringList seen;
    // Polls every 5 ms; the timer still fires inside the message box's modal loop.
    QTimer watch;
    watch.setInterval(5);
    connect(&watch, &QTimer::timeout, [&] {
        QMessageBox *box = window.messageBox();
        // Skips a box whose text was already handled, so each message is acted on once.
        if (!box || !box->isVisible() || seen.contains(box->text()))
            return;
        seen.append(box->text());
        if (box->text() == QStringLiteral("first"))
            emit window.showMessageBox(QStringLiteral("警告：second"));
        else
            box->button(QMessageBox::Ok)->click();
    });
    watch.start();
    emit window.showMessageBox(QStringLiteral("first"));
    QTRY_COMPARE(seen.size(), 2);
    KZ_GuiFixture::settle(100);
    QCOMPARE(seen, QStringList({"first", "警告：second"}));
    // The same box object is reused: it now has the second message's icon and is hidden after the
    // click.
    QCOMPARE(window.messageBox()->icon(), QMessageBox::Warning);
    QVERIFY(!window.messageBox()->isVisible());
}

void tst_framework_window::closeDropsBoxesAndTranslators()
{
    KZ_GuiFixture gui;
    KZ_MainWindow window;
    window.show();
    window.chineseAction()->trigger();
    QTRY_COMPARE(window.installedTranslatorCount(), 2);
    // close() succeeds and tears down both boxes and all translators, so the accessors return
    // null.
    QVERIFY(window.close());
    QVERIFY(!window.messageBox());
    QVERIFY(!window.questionBox());
    QCOMPARE(window.installedTranslatorCount(), 0);
    // With the framework translator gone, its own strings translate to their source text.
    QCOMPARE(QCoreApplication::translate("KZ_MainWindow", "ERROR"), QStringLiteral("ERROR"));

    // After close a message is ignored and a question returns NoButton, since no box exists any
    // more.
    emit window.showMessageBox(QStringLiteral("late"));
    KZ_GuiFixture::settle(100);
    QVERIFY(gui.boxes().isEmpty());
    QCOMPARE(window.showQuestionMessageBox(QStringLiteral("late?")), int(QMessageBox::NoButton));
}

void tst_framework_window::helpAndUpdateActions()
{
    KZ_GuiFixture gui;
    QStringList aboutLines;
    // Handles every modal dialog: collects the texts of all its labels, then rejects it so the
    // test is not blocked.
    gui.setHandler([&](QWidget *modal) {
        for (QLabel *label : modal->findChildren<QLabel *>())
            aboutLines.append(label->text());
        qobject_cast<QDialog *>(modal)->reject();
        return true;
    });
    // A service that would answer an update check.
    KZ_ServiceTestEnv env;
    QString error;
    QVERIFY2(env.setUp(&error), qPrintable(error));
    KZ_TestHttpsServer &server = *env.server;
    server.setRoute(KZ_ServiceTestEnv::timePath(), {{"body", R"({"data":1700000000})"}});
    server.setRoute(KZ_ServiceTestEnv::listPath(), {{"body", R"({"data":[]})"}});

    KZ_MainWindow window;
    window.setWindowTitle(QStringLiteral("TK38-DFU-V1.5"));

    window.documentAction()->trigger();
    QVERIFY(gui.waitForBoxes(1));
    QCOMPARE(gui.boxes().at(0).text,
             kChinese ? QStringLiteral("没有帮助文档，如需帮助请联系MORVA。")
                      : QStringLiteral("No help document, please contact MORVA if you need help."));
    QCOMPARE(gui.boxes().at(0).icon, QMessageBox::Information);
    QCOMPARE(gui.boxes().at(0).title, QStringLiteral("TK38-DFU-V1.5"));

    window.checkUpdateAction()->trigger();
    QVERIFY(gui.waitForBoxes(2));
    QCOMPARE(gui.boxes().at(1).text,
             QStringLiteral("ERROR: Online check for update is not supported."));
    // Without an update name no request reaches the service.
    KZ_GuiFixture::settle(200);
    QVERIFY(server.records().isEmpty());
    KZ_serviceSettings::open()->remove(QString());

    window.aboutAction()->trigger();
    QTRY_COMPARE(gui.dialogsHandled(), 1);
    QCOMPARE(aboutLines.value(0), QStringLiteral("TK38-DFU-V1.5"));
    // The second About line must be 40 lowercase hexadecimal characters.
    QVERIFY(
        QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(aboutLines.value(1)).hasMatch());
    // The third About line is "Built on " followed by the window's build-time text.
    QCOMPARE(aboutLines.value(2), QStringLiteral("Built on ") + window.buildTimeText());
}

void tst_framework_window::buildTime()
{
    KZ_MainWindow window;
    // "Mmm dd yyyy - hh:mm:ss" as the compiler writes it (a day below 10 with
    // a leading space).
    const QString text = window.buildTimeText();
    const QRegularExpression form(QStringLiteral(
        "^([A-Z][a-z]{2}) ([ 0-9][0-9]) ([0-9]{4}) - ([0-9]{2}:[0-9]{2}:[0-9]{2})$"));
    const QRegularExpressionMatch m = form.match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text));
    // buildTime() is milliseconds since the epoch. Its local date and time must agree field by
    // field with the text.
    const QDateTime built = QDateTime::fromMSecsSinceEpoch(window.buildTime());
    QCOMPARE(built.toString(QStringLiteral("hh:mm:ss")), m.captured(4));
    // trimmed() drops the leading space of a one-digit day before parsing.
    QCOMPARE(built.date().day(), m.captured(2).trimmed().toInt());
    QCOMPARE(built.date().year(), m.captured(3).toInt());
    // The month abbreviation is formatted with an English locale whatever LC_ALL says.
    QCOMPARE(QLocale(QLocale::English).toString(built.date(), QStringLiteral("MMM")),
             m.captured(1));
}

void tst_framework_window::tempDirIsPrivateAndRemoved()
{
    QString dir;
    {
        KZ_MainWindow window;
        dir = window.tempDirPath();
        // Expected form "<temp>/<pid>_<number>/".
        const QString expectedPrefix = QStringLiteral("%1/%2_").arg(
            QDir::tempPath(), QString::number(QCoreApplication::applicationPid()));
        QVERIFY2(dir.startsWith(expectedPrefix) && dir.endsWith('/'), qPrintable(dir));
        bool numeric = false;
        // Strips the prefix and the trailing slash. For "/tmp/1234_7/" the rest "7" must parse as
        // an unsigned number.
        dir.mid(expectedPrefix.size()).chopped(1).toUInt(&numeric);
        QVERIFY(numeric);
        struct stat st;
        // lstat does not follow a symlink at the path, so only a real directory passes, and its
        // mode must be exactly 0700.
        QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 0777), 0700);
        // kz_dialog must report the same directory while the window lives.
        QCOMPARE(kz_dialog::tempDocumentDir(), dir);

        // A nested file makes the cleanup remove a non-empty tree, not just an empty folder.
        QVERIFY(QDir().mkpath(dir + "help/sub"));
        QFile f(dir + "help/sub/manual.pdf");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("pdf");
        f.close();
    }
    // Destroying the window removes the whole directory and clears kz_dialog's path.
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(kz_dialog::tempDocumentDir().isEmpty());
}

void tst_framework_window::lettersFromMask_data()
{
    QTest::addColumn<quint32>("mask");
    QTest::addColumn<QStringList>("letters");
    // Bit n gives the letter 'A'+n, appended in ascending order.
    QTest::newRow("none") << 0u << QStringList();
    QTest::newRow("A and Z") << ((1u << 0) | (1u << 25)) << QStringList({"A", "Z"});
    // 0x14 sets bits 2 and 4, giving C and E.
    QTest::newRow("C and E") << 0x14u << QStringList({"C", "E"});
    // 0xFC000000 sets bits 26 to 31, past Z, so only bit 4 (E) yields a letter.
    QTest::newRow("high bits ignored") << (0xFC000000u | (1u << 4)) << QStringList({"E"});
}

void tst_framework_window::lettersFromMask()
{
    QFETCH(quint32, mask);
    QFETCH(QStringList, letters);
    // Starting from a non-empty list shows the letters are appended, not replacing; the call
    // returns 0.
    QStringList got {QStringLiteral("kept")};
    QCOMPARE(KZ_MainWindow::driveLettersFromMask(mask, got), 0);
    QCOMPARE(got, QStringList({QStringLiteral("kept")}) + letters);
}

void tst_framework_window::scanAndVolumeEvents()
{
    kz_sim_usb_chip::Options ko25;
    ko25.chipType = QStringLiteral("ko25");
    // Drive G simulates a ko25 chip; drive E keeps the default options, which report ko48.
    kz_sim_usb_chip chipG(m_simDir, 'G', ko25);
    kz_sim_usb_chip chipE(m_simDir, 'E');
    QVERIFY2(chipG.start(), qPrintable(chipG.errorText()));
    QVERIFY2(chipE.start(), qPrintable(chipE.errorText()));

    HookWindow window;
    window.show();
    QTRY_COMPARE(window.calls.size(), 3);
    // Turns device-change handling on; volume and serial-port events are reported only while it is
    // on.
    window.enableWindowsEvent();
    QVERIFY(window.isDeviceChangeEnabled());

    // The start-up scan reports every present volume once, A to Z.
    emit window.notifyExistingUsbStorageDevice();
    QVERIFY(window.arrived.isEmpty()); // queued
    QTRY_COMPARE(window.arrived.size(), 2);
    // The scan reports in letter order, E before G.
    QCOMPARE(window.arrived, QStringList({"E:ko48uboot1.00", "G:ko25uboot1.00"}));
    // The known-device list mirrors what was reported.
    QCOMPARE(window.knownDevices(), window.arrived);

    // A volume that goes away is reported with its device text.
    chipG.unplug();
    // The removal reports the text remembered for G, and G leaves the known list.
    QTRY_COMPARE(window.removed, QStringList({"G:ko25uboot1.00"}));
    QCOMPARE(window.knownDevices(), QStringList({"E:ko48uboot1.00"}));
    chipG.plug();
    QTRY_COMPARE(window.arrived.size(), 3);
    QCOMPARE(window.arrived.last(), QStringLiteral("G:ko25uboot1.00"));

    // A drive reported twice stands twice; one removal reports both. A mask
    // with letters that have no volume or no known text does nothing more.
    window.arrived.clear();
    window.removed.clear();
    // F has no volume, so only E is reported, and a second E entry is appended to the known list.
    arriveVolumes(window, (1u << 4) | (1u << 5)); // E and F
    QCOMPARE(window.arrived, QStringList({"E:ko48uboot1.00"}));
    QCOMPARE(window.knownDevices(),
             QStringList({"E:ko48uboot1.00", "G:ko25uboot1.00", "E:ko48uboot1.00"}));
    // Both E entries are reported, then G; F has no known text and adds nothing.
    removeVolumes(window, (1u << 4) | (1u << 5) | (1u << 6));
    QCOMPARE(window.removed,
             QStringList({"E:ko48uboot1.00", "E:ko48uboot1.00", "G:ko25uboot1.00"}));
    QVERIFY(window.knownDevices().isEmpty());

    // A change of the serial ports is a change of the device tree.
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), m_simDir + "/tty/S0"));
    QTRY_VERIFY(window.treeChanges >= 1);
    QFile::remove(m_simDir + "/tty/S0");
    window.enableWindowsEvent(false);
}

void tst_framework_window::handlingOffReportsNothing()
{
    HookWindow window;
    // Switching on and then off leaves handling off.
    window.enableWindowsEvent(true);
    window.enableWindowsEvent(false);
    QVERIFY(!window.isDeviceChangeEnabled());

    kz_sim_usb_chip chip(m_simDir, 'H');
    QVERIFY(chip.start());
    arriveVolumes(window, 1u << 7);
    // Gives any queued work time to run, so the empty lists prove the arrival was ignored.
    KZ_GuiFixture::settle(300);
    QVERIFY(window.arrived.isEmpty());
    QVERIFY(window.knownDevices().isEmpty());

    // Switched on again: what is present now is not reported, changes are.
    window.enableWindowsEvent(true);
    // Watches the notifier's raw removal signal, which fires even though the window has no text
    // for H.
    QSignalSpy removals(window.deviceNotifier(), SIGNAL(volumeRemoval(quint32)));
    chip.unplug();
    // The removal is seen before the chip comes back.
    QTRY_COMPARE(removals.count(), 1);
    // Bit 7 of the mask is drive H.
    QCOMPARE(removals.at(0).at(0).toUInt(), 1u << 7);
    QVERIFY(window.removed.isEmpty()); // no text was known for H
    chip.plug();
    // A change after re-enabling is reported with its device text.
    QTRY_COMPARE(window.arrived, QStringList({"H:ko48uboot1.00"}));
}

int main(int argc, char **argv)
{
#ifdef KZ_TEST_CHINESE_LOCALE
    // Exported before QApplication is created, so the locale is read from the start.
    qputenv("LC_ALL", "zh_CN.UTF-8");
#else
    qputenv("LC_ALL", "en_US.UTF-8");
#endif
    // A short, fresh simulation directory (socket paths are limited).
    QTemporaryDir sim(QStringLiteral("/tmp/kzfw-XXXXXX"));
    if (!sim.isValid())
        return 1;
    // Creates the usb and tty folders the simulated chips and serial ports use.
    QDir().mkpath(sim.path() + "/usb");
    QDir().mkpath(sim.path() + "/tty");
    // Exports the directory in KZ_SIM_DIR for the code under test.
    qputenv("KZ_SIM_DIR", QFile::encodeName(sim.path()));

    QApplication app(argc, argv);
    tst_framework_window test(sim.path());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_framework_window.moc"
