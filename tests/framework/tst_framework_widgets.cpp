/*
 * Tests the framework's small widgets on their own: the progress bar's style sheets and its label,
 * the line edit's file drops, the password dialog, the about box, the progress dialog's result
 * code and the help action's signal. Modal dialogs are driven by a KZ_GuiFixture handler. The
 * handler receives each modal widget, acts on it and returns whether it handled it. The progress
 * dialog is instead driven by queued calls that run inside its own exec loop.
 */
#include "kz_about.h"
#include "kz_gui_fixture.h"
#include "kz_helpaction.h"
#include "kz_lineedit.h"
#include "kz_passworddialog.h"
#include "kz_progress_bar.h"
#include "kz_progressdialog.h"
#include "kz_result.h"

#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QUrl>
#include <QtTest>

class tst_framework_widgets : public QObject
{
    Q_OBJECT
private slots:
    void progressBarStyles_data();
    void progressBarStyles();
    void progressBarLabel();
    void lineEditDropReportsFiles();
    void passwordDialog_data();
    void passwordDialog();
    void aboutShowsEachLineOnce();
    void progressDialogReturnsCode();
    void helpActionCarriesPath();
};

// Columns: the sheet the bar starts with, whether that makes it centred, and the sheets expected
// after setNormalStyle, setSuccessStyle and setFailStyle.
void tst_framework_widgets::progressBarStyles_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<bool>("centered");
    QTest::addColumn<QString>("normal");
    QTest::addColumn<QString>("success");
    QTest::addColumn<QString>("fail");

    using B = KZ_PROGRESS_BAR;
    QTest::newRow("centred cyan") << B::cyanCenterStyle << true << B::cyanCenterStyle
                                  << B::greenCenterStyle << B::redCenterStyle;
    // A blue centred bar keeps its alignment but returns to cyan on setNormalStyle, so the normal
    // column is not the initial sheet.
    QTest::newRow("centred blue") << B::blueCenterStyle << true << B::cyanCenterStyle
                                  << B::greenCenterStyle << B::redCenterStyle;
    QTest::newRow("right cyan") << B::cyanRightStyle << false << B::cyanRightStyle
                                << B::greenRightStyle << B::redRightStyle;
    // Only the green, red, blue and cyan centred sheets make a centred bar.
    QTest::newRow("centred yellow") << B::yellowCenterStyle << false << B::cyanRightStyle
                                    << B::greenRightStyle << B::redRightStyle;
    // Any sheet outside the known centred ones gives the right-aligned variants.
    QTest::newRow("other sheet") << QString("QProgressBar{}") << false << B::cyanRightStyle
                                 << B::greenRightStyle << B::redRightStyle;
}

void tst_framework_widgets::progressBarStyles()
{
    QFETCH(QString, initial);
    QFETCH(bool, centered);
    QFETCH(QString, normal);
    QFETCH(QString, success);
    QFETCH(QString, fail);

    KZ_PROGRESS_BAR bar(initial);
    QCOMPARE(bar.styleSheet(), initial);
    QCOMPARE(bar.isCentered(), centered);
    // The range is 0 to 100 and the value starts at 0, whatever sheet is given.
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.value(), 0);

    // Value and text are set before the colour changes, so the last two checks show that those
    // changes leave them alone.
    bar.setProgress(40, QStringLiteral("busy"));
    bar.setFailStyle();
    QCOMPARE(bar.styleSheet(), fail);
    bar.setSuccessStyle();
    QCOMPARE(bar.styleSheet(), success);
    bar.setNormalStyle();
    QCOMPARE(bar.styleSheet(), normal);
    // Colour changes keep value and text.
    QCOMPARE(bar.value(), 40);
    QCOMPARE(bar.labelText(), QStringLiteral("busy"));
}

void tst_framework_widgets::progressBarLabel()
{
    // With no argument the bar starts green and centred.
    KZ_PROGRESS_BAR bar;
    QCOMPARE(bar.styleSheet(), KZ_PROGRESS_BAR::greenCenterStyle);
    QVERIFY(bar.isCentered());
    // The exact texts, four-space runs included; only the right red one has red text.
    QCOMPARE(KZ_PROGRESS_BAR::redRightStyle,
             QStringLiteral("QProgressBar::chunk{    background-color: red;} QProgressBar{    "
                            "text-align: right;    color: red;    margin-right: 10ex;}"));
    QCOMPARE(KZ_PROGRESS_BAR::cyanCenterStyle,
             QStringLiteral("QProgressBar::chunk{    background-color: cyan;} QProgressBar{    "
                            "text-align: center;    color: black;}"));

    bar.setText(QStringLiteral("first"));
    // An empty text argument leaves the label as it was; so does the call with only a value below.
    bar.setProgress(50, QString());
    QCOMPARE(bar.value(), 50);
    QCOMPARE(bar.labelText(), QStringLiteral("first"));
    bar.setProgress(70);
    QCOMPARE(bar.value(), 70);
    QCOMPARE(bar.labelText(), QStringLiteral("first"));

    // The text is shown by a QLabel child laid over the bar, not by the bar's own text.
    auto *label = bar.findChild<QLabel *>();
    QVERIFY(label);
    bar.resize(321, 27);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // The label covers the whole bar: 321 by 27 gives QRect(0, 0, 321, 27).
    QCOMPARE(label->geometry(), QRect(0, 0, 321, 27));
    bar.resize(200, 40);
    // The label follows a resize; QTRY waits until the new geometry has been applied.
    QTRY_COMPARE(label->geometry(), QRect(0, 0, 200, 40));

    bar.setTextAlignment(Qt::AlignCenter);
    // Alignment set on the bar is passed on to the label.
    QCOMPARE(label->alignment(), Qt::AlignCenter);
}

void tst_framework_widgets::lineEditDropReportsFiles()
{
    KZ_LINEEDIT edit;
    // The edit is read-only yet drag-enabled, so files can only be dropped, not typed.
    QVERIFY(edit.isReadOnly());
    QVERIFY(edit.dragEnabled());
    edit.setText(QStringLiteral("kept"));
    QSignalSpy first(&edit, SIGNAL(fileDrop(QString)));
    QSignalSpy all(&edit, SIGNAL(filesDrop(QStringList)));

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp/a.bin"), QUrl::fromLocalFile("/tmp/b.bin")});
    // Starts as not accepted, so isAccepted afterwards shows that the edit took the drag.
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(&edit, &enter);
    QVERIFY(enter.isAccepted());

    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&edit, &drop);
    // fileDrop reports only the first path, filesDrop reports all of them, and the edit's text
    // stays "kept".
    QCOMPARE(first.count(), 1);
    QCOMPARE(first.at(0).at(0).toString(), QStringLiteral("/tmp/a.bin"));
    QCOMPARE(all.count(), 1);
    QCOMPARE(all.at(0).at(0).toStringList(),
             QStringList({QStringLiteral("/tmp/a.bin"), QStringLiteral("/tmp/b.bin")}));
    QCOMPARE(edit.text(), QStringLiteral("kept"));

    // Plain text offers no file list: the drag is not taken, a drop reports nothing.
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDragEnterEvent enterText(QPoint(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    enterText.setAccepted(false);
    QCoreApplication::sendEvent(&edit, &enterText);
    QVERIFY(!enterText.isAccepted());
    QDropEvent dropText(QPointF(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&edit, &dropText);
    // Still 1 from the first drop: the text drop emitted nothing.
    QCOMPARE(first.count(), 1);
}

void tst_framework_widgets::passwordDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("pressOk");
    QTest::addColumn<bool>("accepted");
    // The match is exact: a case difference or an empty entry fails, and cancelling fails even
    // with the right text.
    QTest::newRow("right") << "s3cret" << true << true;
    QTest::newRow("case differs") << "S3cret" << true << false;
    QTest::newRow("empty") << "" << true << false;
    QTest::newRow("cancel with right text") << "s3cret" << false << false;
}

void tst_framework_widgets::passwordDialog()
{
    QFETCH(QString, typed);
    QFETCH(bool, pressOk);
    QFETCH(bool, accepted);

    KZ_GuiFixture gui;
    // Returns false for other modals, so they are left to the fixture. For the password dialog it
    // types the row's text and clicks the button whose text equals the chosen label.
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<KZ_passwordDialog *>(modal);
        if (!dialog)
            return false;
        dialog->passwordEdit()->setText(typed);
        const QString label = pressOk ? QStringLiteral("确认") : QStringLiteral("取消");
        for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
            if (b->text() == label)
                b->click();
        }
        return true;
    });

    KZ_passwordDialog dialog;
    // The password the typed text is compared against.
    dialog.setPasswordPlainText(QStringLiteral("s3cret"));
    QSignalSpy ok(&dialog, SIGNAL(passwordOk()));
    QSignalSpy failed(&dialog, SIGNAL(passwordFailed()));
    QVERIFY(dialog.findChild<QLabel *>()->text() == QStringLiteral("请输入密码："));
    QCOMPARE(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    // Blocks until the handler's click closes the dialog.
    dialog.exec();
    QCOMPARE(dialog.isAccepted(), accepted);
    // Exactly one of the two signals fires per run, matching the outcome.
    QCOMPARE(ok.count(), accepted ? 1 : 0);
    QCOMPARE(failed.count(), accepted ? 0 : 1);
    QVERIFY(!dialog.isVisible());
}

void tst_framework_widgets::aboutShowsEachLineOnce()
{
    KZ_GuiFixture gui;
    QStringList shown;
    gui.setHandler([&](QWidget *modal) {
        for (QLabel *label : modal->findChildren<QLabel *>())
            shown.append(label->text());
        // Clicks Close when it has this text and width. Otherwise it rejects, so exec returns
        // either way.
        QPushButton *close = modal->findChild<QPushButton *>();
        if (close && close->text() == QStringLiteral("Close") && close->width() == 60)
            close->click();
        else
            qobject_cast<QDialog *>(modal)->reject();
        return true;
    });

    QWidget parent;
    parent.setWindowTitle(QStringLiteral("Title"));
    // Title "TK" and lines v1, empty, TK, v1, rev give the labels TK, v1, rev: the empty line is
    // dropped and repeated lines appear once. The build text follows, then one more label.
    KZ_ABOUT::about(&parent, QStringLiteral("TK"),
                    {QStringLiteral("v1"), QString(), QStringLiteral("TK"), QStringLiteral("v1"),
                     QStringLiteral("rev")},
                    QStringLiteral("Jan 01 2024 - 10:00:00"));
    QCOMPARE(gui.dialogsHandled(), 1);
    QCOMPARE(shown.size(), 5);
    QCOMPARE(shown.mid(0, 4), QStringList({"TK", "v1", "rev", "Built on Jan 01 2024 - 10:00:00"}));
    // The fifth label carries the current year.
    QVERIFY(shown.at(4).contains(QString::number(QDate::currentDate().year())));
}

void tst_framework_widgets::progressDialogReturnsCode()
{
    KZ_progressDialog dialog;
    // A new dialog has minimum width 351, the "Downloading..." label and the cyan centred sheet.
    QCOMPARE(dialog.minimumWidth(), 351);
    QCOMPARE(dialog.progressBar()->labelText(), QStringLiteral("Downloading..."));
    QCOMPARE(dialog.progressBar()->styleSheet(), KZ_PROGRESS_BAR::cyanCenterStyle);
    // Queued, so both calls run inside exec's event loop. Progress is set first, then finishing
    // with code -51 ends exec.
    QMetaObject::invokeMethod(&dialog, "setProgress", Qt::QueuedConnection, Q_ARG(uint, 30u),
                              Q_ARG(QString, QStringLiteral("30%")));
    QMetaObject::invokeMethod(&dialog, "downloadFinished", Qt::QueuedConnection, Q_ARG(int, -51),
                              Q_ARG(QString, QStringLiteral("not shown")));
    // -51 maps to kz_result::Failed. The progress set before it stays on the bar.
    QCOMPARE(dialog.exec(), int(kz_result::Failed));
    QCOMPARE(dialog.progressBar()->value(), 30);
    QCOMPARE(dialog.progressBar()->labelText(), QStringLiteral("30%"));
}

void tst_framework_widgets::helpActionCarriesPath()
{
    KZ_HelpAction action(QStringLiteral("/tmp/help/manual.pdf"), QStringLiteral("manual"));
    // triggered(QString) carries the file path given at construction, separate from the text shown
    // in the menu.
    QSignalSpy spy(&action, SIGNAL(triggered(QString)));
    action.trigger();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("/tmp/help/manual.pdf"));
    QCOMPARE(action.text(), QStringLiteral("manual"));
}

QTEST_MAIN(tst_framework_widgets)
#include "tst_framework_widgets.moc"
