// The help menu of a window whose executable carries a help package. CTest
// runs this program twice: as built (no package: the document action), and
// as the copy that the append tool made with the folder named by
// KZ_TEST_HELP_SOURCE ("manual.txt", "guide.v2.pdf", "sub/b.txt"). Each run
// also starts a window in a temporary folder where another user has made every
// name "<pid>_<n>" that the window's generator can give.

#include "kz_desktop.h"
#include "kz_file.h"
#include "kz_helpaction.h"
#include "kz_mainwindow.h"

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_framework_help_real : public QObject
{
    Q_OBJECT
private slots:
    void helpMenu_data();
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

void tst_framework_help_real::helpMenu_data()
{
    QTest::addColumn<bool>("namesTaken");
    QTest::newRow("free names") << false;
    QTest::newRow("every <pid>_<n> taken") << true;
}

void tst_framework_help_real::helpMenu()
{
    QFETCH(bool, namesTaken);
    const QString source = qEnvironmentVariable("KZ_TEST_HELP_SOURCE");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString stem
        = tmp.path() + QStringLiteral("/%1_").arg(QCoreApplication::applicationPid());
    if (namesTaken) {
        // The generator gives 15 bits. Links, which go faster than folders,
        // take a name as well.
        const QByteArray target = QFile::encodeName(tmp.path() + QStringLiteral("/theirs"));
        for (int n = 0; n < 32768; ++n)
            QCOMPARE(::symlink(target.constData(),
                               QFile::encodeName(stem + QString::number(n)).constData()),
                     0);
    }
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QString dir;
    {
        KZ_MainWindow window;
        if (hadTmp)
            qputenv("TMPDIR", oldTmp);
        else
            qunsetenv("TMPDIR");
        dir = window.tempDirPath();
        QVERIFY2(dir.startsWith(stem), qPrintable(dir));
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(dir.chopped(1)).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(st.st_uid, ::geteuid());
        if (namesTaken) {
            bool numeric = false;
            QDir(dir).dirName().section(QLatin1Char('_'), 1).toInt(&numeric);
            QVERIFY2(!numeric, qPrintable(dir));
        }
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
