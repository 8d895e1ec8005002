// The window's layout offscreen, at its default size and at its minimum
// width, with a serial port open and online and a file chosen: no widget
// overlaps a sibling or leaves its parent, captions and boxes show their
// whole texts. Built twice, for an English and a Chinese system locale.

#include "kz_app_fixtures.h"
#include "kz_app_window_main.h"
#include "kz_file_edit.h"
#include "kz_fixture_writer.h"
#include "kz_gui_fixture.h"
#include "kz_progress_bar.h"
#include "kz_sim_uart_chip.h"
#include "mainwindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef KZ_TEST_CHINESE_LOCALE
static const char *const kLocale = "zh_CN.UTF-8";
#else
static const char *const kLocale = "en_US.UTF-8";
#endif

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
            if (!parent->rect().contains(a->geometry()))
                faults << QStringLiteral("outside its parent: ") + describe(a);
            for (int j = i + 1; j < children.size(); ++j)
                if (a->geometry().intersects(children.at(j)->geometry()))
                    faults << QStringLiteral("overlap: %1 / %2")
                                  .arg(describe(a), describe(children.at(j)));
            // Captions, boxes and button texts are never cut (the bar's own
            // label covers the bar by design; the Download button has a fixed
            // size below the style's preferred width).
            int wanted = 0;
            if (qobject_cast<const QLabel *>(a) && !qobject_cast<const KZ_PROGRESS_BAR *>(parent))
                wanted = a->sizeHint().width();
            else if (qobject_cast<const QCheckBox *>(a))
                wanted = a->sizeHint().width();
            else if (auto *button = qobject_cast<const QPushButton *>(a))
                wanted = button->fontMetrics().horizontalAdvance(button->text())
                    + 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin);
            if (a->width() < wanted)
                faults << QStringLiteral("cut (wants %1): ").arg(wanted) + describe(a);
        }
    }
    return faults;
}

} // namespace

class tst_app_layout : public QObject
{
    Q_OBJECT

private slots:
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
        QVERIFY(chipA.start());
        QVERIFY(chipB.start());
        const QString entryA = QStringLiteral("%1(Simulated chip)").arg(chipA.portPath());
        const QString entryB = QStringLiteral("%1(Simulated chip)").arg(chipB.portPath());

        MainWindow window;
        window.setShutdownWaitMs(0);
        kz_app_fixtures::shortenSerialWaits(*window.serialDevice());
        window.show();
        QVERIFY(QTest::qWaitFor([&] { return window.channelCombo()->count() == 3; }, kWaitMs));
        const QSize defaultSize = window.size();

        // The file first: the serial loader is known when the port opens.
        const QString path = files.filePath(QStringLiteral("fw.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kz_fixture_writer::olderFormatFile("ko48", 0x1234, 0x1000));
        file.close();
        window.fileEdit()->fileDroped(path);
        QCOMPARE(window.fileEdit()->getErrorCode(), 0);
        QLineEdit *checksum = window.fileEdit()->checksumEdit();
        QCOMPARE(checksum->width(), 91);
        QCOMPARE(checksum->text().size(), 13);
        QCOMPARE(checksum->cursorPosition(), 0); // shown from its first character
        QCOMPARE(checksum->toolTip(), checksum->text());

        // Long entries are elided on display only, and stay apart.
        KZ_channelCombo *combo = window.channelCombo();
        window.baudEdit()->setText(QStringLiteral("10"));
        combo->setCurrentText(entryB);
        QTRY_COMPARE_WITH_TIMEOUT(window.portLabel()->text(), QStringLiteral("已打开"), kWaitMs);
        const QString shownB = combo->displayText();
        combo->setCurrentText(entryA);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel()->text(), QStringLiteral("在线"), kWaitMs);
        QCOMPARE(window.portLabel()->text(), QStringLiteral("已打开"));
        const QString shownA = combo->displayText();
        QCOMPARE(combo->currentText(), entryA);
        QCOMPARE(combo->findText(entryA), 1);
        QCOMPARE(combo->toolTip(), entryA);
        QVERIFY2(shownA != entryA && shownA.contains(QChar(0x2026)), qPrintable(shownA));
        QVERIFY2(shownA != shownB, qPrintable(shownA));
        QCOMPARE(window.serialDevice()->getPortName(), chipA.portPath());

        // The fixed sizes.
        QCOMPARE(window.minimumWidth(), 651);
        QVERIFY(combo->width() >= 175);
        QCOMPARE(window.baudEdit()->width(), 35);
        QCOMPARE(window.downloadButton()->size(), QSize(60, 60));

        KZ_GuiFixture::settle(100);
        QCOMPARE(window.size(), defaultSize);
        QStringList faults = layoutFaults(&window);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));

        window.resize(window.minimumWidth(), window.height());
        KZ_GuiFixture::settle(100);
        QCOMPARE(window.width(), 651);
        faults = layoutFaults(&window);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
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
    return kz_runWindowTest<tst_app_layout>(argc, argv, QStringLiteral("/tmp/kzly-XXXXXX"),
                                            &g_simDir, kLocale);
}

#include "tst_app_layout.moc"
