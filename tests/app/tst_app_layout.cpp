// The window's layout offscreen, at its default size and at its minimum
// width, with port entries longer than the channel combo and while another
// appears, a file is picked and the port label, the status label and the
// progress bar's text change: no widget overlaps a sibling or leaves its
// parent, captions, boxes and the checksum field show their whole texts, and
// the window's size and every widget's geometry stay as they were at start
// (as with "USB" alone). Run under the system locale LC_ALL with the CJK
// font whose names KZ_TEST_CJK_FAMILY lists (comma-separated family
// prefixes) as the only one (a private fontconfig file per run).

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_file_edit.h"
#include "kz_fixture_writer.h"
#include "kz_gui_fixture.h"
#include "kz_progress_bar.h"
#include "kz_result.h"
#include "kz_sim_uart_chip.h"
#include "mainwindow.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

const int kWaitMs = 20000;
QString g_simDir;

QString describe(const QWidget *w)
{
    QString text;
    if (auto *label = qobject_cast<const QLabel *>(w))
        text = label->text();
    else if (auto *button = qobject_cast<const QAbstractButton *>(w))
        text = button->text();
    return QStringLiteral("%1 \"%2\" %3,%4 %5x%6")
        .arg(QString::fromLatin1(w->metaObject()->className()), text)
        .arg(w->x())
        .arg(w->y())
        .arg(w->width())
        .arg(w->height());
}

// Visible child widgets that are part of the window (no popups).
QList<QWidget *> shownChildren(const QWidget *parent)
{
    QList<QWidget *> out;
    for (QWidget *child : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && child->isVisible())
            out.append(child);
    return out;
}

// Every fault of the layout under root, one line each.
QStringList layoutFaults(const QWidget *root)
{
    QStringList faults;
    QList<const QWidget *> parents {root};
    while (!parents.isEmpty()) {
        const QWidget *parent = parents.takeFirst();
        const QList<QWidget *> children = shownChildren(parent);
        for (int i = 0; i < children.size(); ++i) {
            const QWidget *a = children.at(i);
            parents.append(a);
            // Every text in the window's font size (style sheets must not
            // bring in the application's).
            if (QFontInfo(a->font()).pixelSize() != QFontInfo(root->font()).pixelSize())
                faults << QStringLiteral("font of %1 px: ").arg(QFontInfo(a->font()).pixelSize())
                        + describe(a);
            if (!parent->rect().contains(a->geometry()))
                faults << QStringLiteral("outside its parent: ") + describe(a);
            for (int j = i + 1; j < children.size(); ++j)
                if (a->geometry().intersects(children.at(j)->geometry()))
                    faults << QStringLiteral("overlap: %1 / %2")
                                  .arg(describe(a), describe(children.at(j)));
            // Captions, boxes and button texts are never cut (the bar's own
            // label covers the bar by design, so only its height counts; the
            // Download button has a fixed size below the style's preferred
            // width).
            QSize wanted;
            if (qobject_cast<const QLabel *>(a) && qobject_cast<const KZ_PROGRESS_BAR *>(parent))
                wanted = QSize(0, a->sizeHint().height());
            else if (qobject_cast<const QLabel *>(a) || qobject_cast<const QCheckBox *>(a))
                wanted = a->sizeHint();
            else if (auto *button = qobject_cast<const QPushButton *>(a))
                wanted = QSize(button->fontMetrics().horizontalAdvance(button->text())
                                   + 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin),
                               0);
            if (a->width() < wanted.width() || a->height() < wanted.height())
                faults << QStringLiteral("cut (wants %1x%2): ")
                              .arg(wanted.width())
                              .arg(wanted.height())
                        + describe(a);
        }
    }
    return faults;
}

// True when the line edit shows its whole text: shown from its end (where a
// field too narrow for its text scrolls to) it looks as shown from its start.
bool showsWholeText(QLineEdit *edit)
{
    edit->setCursorPosition(0);
    const QImage start = edit->grab().toImage();
    edit->setCursorPosition(edit->text().size());
    const QImage end = edit->grab().toImage();
    edit->setCursorPosition(0);
    edit->grab();
    return !start.isNull() && start == end;
}

// Class and geometry in window coordinates of every visible widget below
// root, in a fixed order.
QStringList geometries(const QWidget *root)
{
    QStringList out;
    for (const QWidget *w : root->findChildren<QWidget *>()) {
        if (w->isWindow() || !w->isVisibleTo(root))
            continue;
        const QPoint at = w->mapTo(root, QPoint(0, 0));
        out << QStringLiteral("%1 %2,%3 %4x%5")
                   .arg(QString::fromLatin1(w->metaObject()->className()))
                   .arg(at.x())
                   .arg(at.y())
                   .arg(w->width())
                   .arg(w->height());
    }
    return out;
}

} // namespace

class tst_app_layout : public QObject
{
    Q_OBJECT

private slots:
    // The run sees the one CJK font it was started for, so that the layout
    // below is measured with that font's metrics.
    void onlyTheChosenCjkFont()
    {
        // The font's names (the family list shows the one of the locale).
        const QStringList names = qEnvironmentVariable("KZ_TEST_CJK_FAMILY")
                                      .split(QLatin1Char(','), Qt::SkipEmptyParts);
        QVERIFY2(!names.isEmpty(), "KZ_TEST_CJK_FAMILY is not set");
        const QStringList chinese = QFontDatabase().families(QFontDatabase::SimplifiedChinese);
        QVERIFY2(!chinese.isEmpty(),
                 qPrintable(names.first() + QStringLiteral(" is not installed")));
        for (const QString &each : chinese)
            QVERIFY2(std::any_of(names.begin(), names.end(),
                                 [&](const QString &name) { return each.startsWith(name); }),
                     qPrintable(each));
    }

    // The channel list shows each entry whole in every style, also in those
    // that make a combo's list only as wide as its field.
    void channelListFitsItsEntries_data()
    {
        QTest::addColumn<QString>("styleName");
        QTest::newRow("Fusion") << "Fusion";
        QTest::newRow("Windows") << "Windows";
    }

    void channelListFitsItsEntries()
    {
        QFETCH(QString, styleName);
        std::unique_ptr<QStyle> style(QStyleFactory::create(styleName));
        QVERIFY2(style, qPrintable(styleName));
        KZ_channelCombo combo;
        combo.setStyle(style.get());
        const QString entry
            = QStringLiteral("/tmp/kzly-XXXXXX/tty/ttySIMC-with-a-longer-name(Simulated chip)");
        combo.addItems({QStringLiteral("USB"), entry});
        combo.setFixedWidth(175);
        combo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&combo));
        const int entryWidth = combo.fontMetrics().horizontalAdvance(entry);
        QVERIFY(entryWidth > combo.width());

        combo.showPopup();
        QAbstractItemView *list = combo.view();
        QTRY_VERIFY(list->isVisible());
        const int room = list->viewport()->width();
        QVERIFY2(room >= list->sizeHintForColumn(0) && room > entryWidth,
                 qPrintable(QStringLiteral("%1 px for an entry of %2 px")
                                .arg(room)
                                .arg(list->sizeHintForColumn(0))));
        QWidget *popup = list->window();
        QVERIFY(popup != combo.window());
        QVERIFY(popup->screen()->availableGeometry().contains(popup->geometry()));
        combo.hidePopup();
    }

    void noOverlapsAndWholeTexts()
    {
        kz_app_fixtures::clearWindowSettings();
        KZ_GuiFixture gui;
        QTemporaryDir files;
        QVERIFY(files.isValid());
        kz_sim_uart_chip::Options silent;
        silent.silentRom = true;
        kz_sim_uart_chip chipA(g_simDir, QStringLiteral("ttySIMA"));
        kz_sim_uart_chip chipB(g_simDir, QStringLiteral("ttySIMB"), silent);
        const QString entryA = QStringLiteral("%1(Simulated chip)").arg(chipA.portPath());
        const QString entryB = QStringLiteral("%1(Simulated chip)").arg(chipB.portPath());

        // The geometry of a window whose combo holds "USB" alone.
        QStringList usbOnlyGeometries;
        {
            MainWindow window;
            window.setShutdownWaitMs(0);
            window.show();
            QVERIFY(QTest::qWaitFor(
                [&] { return window.activeChannel() == MainWindow::UsbChannel; }, kWaitMs));
            KZ_GuiFixture::settle(100);
            QCOMPARE(window.channelCombo()->count(), 1);
            usbOnlyGeometries = geometries(&window);
        }
        kz_app_fixtures::clearWindowSettings();

        // Port entries far longer than the combo, present at start: the same.
        QVERIFY(chipA.start());
        QVERIFY(chipB.start());
        MainWindow window;
        window.setShutdownWaitMs(0);
        kz_app_fixtures::shortenSerialWaits(*kz_serialDevice(&window));
        window.show();
        QVERIFY(QTest::qWaitFor([&] { return window.channelCombo()->count() == 3; }, kWaitMs));
        KZ_GuiFixture::settle(100);
        QVERIFY(window.channelCombo()->fontMetrics().horizontalAdvance(entryA)
                > window.channelCombo()->width());
        const QSize defaultSize = window.size();
        const QStringList defaultGeometries = geometries(&window);
        QCOMPARE(defaultGeometries.join(QLatin1Char('\n')),
                 usbOnlyGeometries.join(QLatin1Char('\n')));
        QCOMPARE(window.portLabel()->text(), QStringLiteral("      "));
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("离线"));
        QCOMPARE(window.progressBar()->labelText(), QString());
        // The faults of a state the texts pass through: the layout's, and
        // each change of the window's size or of a widget's geometry.
        auto unsteady = [&](const char *state) {
            KZ_GuiFixture::settle(100);
            QStringList faults = layoutFaults(&window);
            if (window.size() != defaultSize)
                faults << QStringLiteral("window %1x%2, at start %3x%4")
                              .arg(window.width())
                              .arg(window.height())
                              .arg(defaultSize.width())
                              .arg(defaultSize.height());
            const QStringList now = geometries(&window);
            for (int i = 0; i < qMax(now.size(), defaultGeometries.size()); ++i)
                if (now.value(i) != defaultGeometries.value(i))
                    faults << QStringLiteral("moved: %1, at start %2")
                                  .arg(now.value(i), defaultGeometries.value(i));
            return faults.isEmpty()
                ? QString()
                : QString::fromLatin1(state) + QLatin1Char('\n') + faults.join(QLatin1Char('\n'));
        };
        QString faults;
        faults = unsteady("at start");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));

        // Nor does one that comes later.
        kz_sim_uart_chip chipC(g_simDir, QStringLiteral("ttySIMC-with-a-longer-name"), silent);
        QVERIFY(chipC.start());
        QVERIFY(QTest::qWaitFor([&] { return window.channelCombo()->count() == 4; }, kWaitMs));
        faults = unsteady("a long port entry appears");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));

        // The file first: the serial loader is known when the port opens.
        const QString path = files.filePath(QStringLiteral("fw.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kz_fixture_writer::olderFormatFile("ko48", 0x1234, 0x1000));
        file.close();
        window.fileEdit()->fileDroped(path);
        QCOMPARE(window.fileEdit()->getErrorCode(), int(kz_result::Success));
        QLineEdit *checksum = window.fileEdit()->checksumEdit();
        const QString picked = checksum->text();
        QCOMPARE(picked.size(), 13);
        QCOMPARE(checksum->cursorPosition(), 0); // shown from its first character
        QCOMPARE(checksum->toolTip(), picked);
        QVERIFY2(showsWholeText(checksum), qPrintable(picked));
        // Whatever its digits, and not a check that cannot fail.
        for (const QChar digit : QStringLiteral("0123456789ABCDEF")) {
            checksum->setText(QString(4, digit) + QLatin1Char('-') + QString(8, digit));
            QVERIFY2(showsWholeText(checksum), qPrintable(checksum->text()));
        }
        checksum->setText(picked + QStringLiteral("-") + picked);
        QVERIFY(!showsWholeText(checksum));
        checksum->setText(picked);
        checksum->setCursorPosition(0);
        faults = unsteady("file picked");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));

        // Long entries are elided on display only, and stay apart.
        KZ_channelCombo *combo = window.channelCombo();
        window.baudEdit()->setText(QStringLiteral("10"));
        combo->setCurrentText(entryB);
        QTRY_COMPARE_WITH_TIMEOUT(window.portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        QCOMPARE(window.statusLabel()->text(), QStringLiteral("离线"));
        faults = unsteady("port open, offline");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
        const QString shownB = combo->displayText();
        combo->setCurrentText(entryA);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("在线"), kWaitMs);
        QCOMPARE(window.portLabel()->text(), QStringLiteral("已打开"));
        faults = unsteady("port open, online");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
        const QString shownA = combo->displayText();
        QCOMPARE(combo->currentText(), entryA);
        QCOMPARE(combo->findText(entryA), 1);
        QCOMPARE(combo->toolTip(), entryA);
        QVERIFY2(shownA != entryA && shownA.contains(QChar(0x2026)), qPrintable(shownA));
        QVERIFY2(shownA != shownB, qPrintable(shownA));
        QCOMPARE(kz_serialDevice(&window)->getPortName(), chipA.portPath());

        // The fixed sizes.
        QCOMPARE(window.minimumWidth(), 651);
        QVERIFY(combo->width() >= 175);
        QCOMPARE(window.baudEdit()->width(), 35);
        QCOMPARE(window.downloadButton()->size(), QSize(60, 60));

        // The bar's texts after a success and after a failure.
        KZ_PROGRESS_BAR *bar = window.progressBar();
        bar->setProgress(100, QStringLiteral("下载成功"));
        bar->setSuccessStyle();
        faults = unsteady("success");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
        bar->setFailStyle();
        bar->setProgress(100, QStringLiteral("错误：芯片校验失败 (0x1F), Ag"));
        faults = unsteady("failure");
        QVERIFY2(faults.isEmpty(), qPrintable(faults));

        window.resize(window.minimumWidth(), window.height());
        KZ_GuiFixture::settle(100);
        QCOMPARE(window.width(), 651);
        faults = layoutFaults(&window).join(QLatin1Char('\n'));
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
        QVERIFY(gui.boxes().isEmpty());

        // A box with a short text still has room for its title bar.
        emit window.showMessageBox(QStringLiteral("x"));
        QVERIFY(gui.waitForBoxes(1));
        QCOMPARE(gui.boxes().first().title, QStringLiteral("TK38-DFU-V1.5"));
        QVERIFY(window.messageBox()->width() >= MainWindow::boxTitleWidth(window.windowTitle()));
        QVERIFY(MainWindow::boxTitleWidth(window.windowTitle())
                > window.messageBox()->fontMetrics().horizontalAdvance(window.windowTitle()) + 100);
    }
};

int main(int argc, char **argv)
{
    const QByteArray locale
        = qEnvironmentVariableIsEmpty("LC_ALL") ? QByteArray("en_US.UTF-8") : qgetenv("LC_ALL");
    return kz_runWindowTest<tst_app_layout>(argc, argv, QStringLiteral("/tmp/kzly-XXXXXX"),
                                            &g_simDir, locale.constData());
}

#include "tst_app_layout.moc"
