// The help menu of a window whose executable carries a help package. CTest
// runs this program twice: as built (no package: the document action), and
// as the copy that the append tool made with the folder named by
// KZ_TEST_HELP_SOURCE ("manual.txt", "guide.v2.pdf", "sub/b.txt").

#include "kz_desktop.h"
#include "kz_file.h"
#include "kz_helpaction.h"
#include "kz_mainwindow.h"

#include <QAction>
#include <QMenu>
#include <QtTest>

class tst_framework_help_real : public QObject
{
    Q_OBJECT
private slots:
    void helpMenu();

private:
    void checkEntries(KZ_MainWindow &window, const QString &source);
};

void tst_framework_help_real::checkEntries(KZ_MainWindow &window, const QString &source)
{
    const QString help = window.tempDirPath() + QStringLiteral("help/");
    QVERIFY(!window.documentAction());
    const QList<QAction *> actions = window.helpMenu()->actions();
    QCOMPARE(actions.size(), 5);
    QStringList texts;
    for (QAction *a : actions)
        texts.append(a->text());
    QCOMPARE(texts.mid(0, 3), QStringList({"guide", "manual", "sub"}));
    QCOMPARE(actions.at(3), window.checkUpdateAction());
    QCOMPARE(actions.at(4), window.aboutAction());

    auto *guide = qobject_cast<KZ_HelpAction *>(actions.at(0));
    auto *manual = qobject_cast<KZ_HelpAction *>(actions.at(1));
    QVERIFY(guide && manual);
    QCOMPARE(guide->helpFile(), help + "guide.v2.pdf");
    QCOMPARE(manual->helpFile(), help + "manual.txt");
    QMenu *sub = actions.at(2)->menu();
    QVERIFY(sub);
    QCOMPARE(sub->title(), QStringLiteral("sub"));
    QCOMPARE(sub->actions().size(), 1);
    auto *b = qobject_cast<KZ_HelpAction *>(sub->actions().at(0));
    QVERIFY(b);
    QCOMPARE(b->text(), QStringLiteral("b"));
    QCOMPARE(b->helpFile(), help + "sub/b.txt");
    for (const char *name : {"manual.txt", "guide.v2.pdf", "sub/b.txt"}) {
        const QByteArray original = KZ_File().readFile(source + "/" + name);
        QVERIFY(!original.isEmpty());
        QCOMPARE(KZ_File().readFile(help + name), original);
    }

    // Triggering an entry hands its file to the associated program.
    QStringList opened;
    kz_desktop::setOpener([&](const QString &file) {
        opened.append(file);
        return true;
    });
    manual->trigger();
    QTRY_COMPARE(opened, QStringList({help + "manual.txt"}));
    kz_desktop::setOpener({});

    // Switching the language leaves the entries as they are.
    window.chineseAction()->trigger();
    QTRY_COMPARE(window.installedTranslatorCount(), 2);
    QCOMPARE(manual->text(), QStringLiteral("manual"));
}

void tst_framework_help_real::helpMenu()
{
    const QString source = qEnvironmentVariable("KZ_TEST_HELP_SOURCE");
    QString dir;
    {
        KZ_MainWindow window;
        dir = window.tempDirPath();
        if (source.isEmpty()) {
            // Nothing appended: the document action and no help folder.
            QVERIFY(window.documentAction());
            QCOMPARE(window.helpMenu()->actions().size(), 3);
            QCOMPARE(window.helpMenu()->actions().at(0), window.documentAction());
            QVERIFY(!QFileInfo::exists(dir + "help"));
        } else {
            checkEntries(window, source);
        }
        if (QTest::currentTestFailed())
            return;
    }
    // The unpacked files go with the window's directory.
    QVERIFY(!QFileInfo::exists(dir));
}

QTEST_MAIN(tst_framework_help_real)
#include "tst_framework_help_real.moc"
