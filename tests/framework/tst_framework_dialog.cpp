/*
 * Tests kz_dialog's helpers: file dialog name filters, the folder each dialog key remembers in the
 * application settings, temporary documents written to a private directory and handed to the
 * desktop opener, and the icon chosen for a message text. KZ_GuiFixture passes each modal widget
 * to a handler set by the test and records every message box with its icon and text. initTestCase
 * points XDG_CONFIG_HOME into the test's temporary directory before any dialog runs, so the
 * settings the dialogs write stay there.
 */
#include "kz_desktop.h"
#include "kz_dialog.h"
#include "kz_gui_fixture.h"
#include "kz_private_dir.h"

#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class tst_framework_dialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void nameFilters_data();
    void nameFilters();
    void openDialogRemembersFolder();
    void saveDialogRemembersFolder();
    void openTempDocumentStaysInPrivateDir();
    void messageIconRule_data();
    void messageIconRule();
    void messagesOfOneTurnShownInOrder();

private:
    // Reads a remembered folder from the organisation and application settings that the tests
    // expect kz_dialog to write under each key.
    QString stored(const QString &key)
    {
        QSettings settings(QStringLiteral("morva"), QCoreApplication::applicationName());
        return settings.value(key).toString();
    }
    // Holds the a, b, config and private directories, and is removed together with the test
    // object.
    QTemporaryDir m_dir;
};

void tst_framework_dialog::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Remembered folders go to a private settings directory, never the user's.
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toLocal8Bit());
    QDir().mkpath(m_dir.filePath("a"));
    QDir().mkpath(m_dir.filePath("b"));
    // Folders remembered by an earlier run do not count; the file is made
    // from the umask.
    ::umask(022);
    {
        // Writing, syncing and then clearing a key creates the settings file under umask 022 and
        // leaves no stored folders behind. openDialogRemembersFolder later requires mode 0600 on
        // that file, not the 0644 that this umask alone would give.
        QSettings settings(QStringLiteral("morva"), QCoreApplication::applicationName());
        settings.setValue("seed", 1);
        settings.sync();
        settings.clear();
    }
}

// Open filters start with an "All supported file" entry for the whole text, then one entry per
// pattern, labelled by its suffix. The save filter keeps the whole text and takes its label from
// the last pattern, so "*.bin *.hex" gives "hex file (*.bin *.hex)".
void tst_framework_dialog::nameFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("open");
    QTest::addColumn<QString>("save");
    QTest::newRow("bin") << "*.bin" << QStringList {"All supported file(*.bin)", "bin file (*.bin)"}
                         << "bin file (*.bin)";
    QTest::newRow("bin hex") << "*.bin *.hex"
                             << QStringList {"All supported file(*.bin *.hex)", "bin file (*.bin)",
                                             "hex file (*.hex)"}
                             << "hex file (*.bin *.hex)";
    QTest::newRow("any") << "*.*" << QStringList {"All supported file(*.*)", "* file (*.*)"}
                         << "* file (*.*)";
}

void tst_framework_dialog::nameFilters()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, open);
    QFETCH(QString, save);
    QCOMPARE(kz_dialog::openNameFilters(filter), open);
    QCOMPARE(kz_dialog::saveNameFilter(filter), save);
}

void tst_framework_dialog::openDialogRemembersFolder()
{
    const QString key = QStringLiteral("open_key");
    const QString a = QDir(m_dir.filePath("a")).absolutePath();
    const QString b = QDir(m_dir.filePath("b")).absolutePath();
    QFile f(a + "/x.bin");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    KZ_GuiFixture gui;
    QString startedIn;
    QStringList filters;
    std::function<void(QFileDialog *)> act;
    // The handler records the folder the dialog started in and its filters before act runs, so
    // each call checks what kz_dialog handed to the dialog.
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        startedIn = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        act(dialog);
        return true;
    });

    // No stored folder: the current directory. Cancelling still stores the
    // folder the dialog was in.
    act = [&](QFileDialog *d) {
        d->setDirectory(b);
        d->reject();
    };
    QVERIFY(kz_dialog::getOpenFileName(nullptr, "cap", "*.bin", key).isEmpty());
    QCOMPARE(startedIn, QDir::currentPath());
    QCOMPARE(filters, kz_dialog::openNameFilters("*.bin"));
    QCOMPARE(stored(key), b);

    // The second call starts in b, which the cancelled first call stored. It picks x.bin in a and
    // then stores a.
    act = [&](QFileDialog *d) {
        d->setDirectory(a);
        d->selectFile(a + "/x.bin");
        QMetaObject::invokeMethod(d, "accept");
    };
    QCOMPARE(kz_dialog::getOpenFileName(nullptr, "cap", "*.bin", key), a + "/x.bin");
    QCOMPARE(startedIn, b);
    QCOMPARE(stored(key), a);
    // The settings file is its owner's only.
    const QString file
        = QSettings(QStringLiteral("morva"), QCoreApplication::applicationName()).fileName();
    // st is zero-initialised. Only the permission bits (mask 07777) are compared, so the file-type
    // bits play no part.
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
}

void tst_framework_dialog::saveDialogRemembersFolder()
{
    const QString key = QStringLiteral("save_key");
    const QString a = QDir(m_dir.filePath("a")).absolutePath();
    const QString b = QDir(m_dir.filePath("b")).absolutePath();

    KZ_GuiFixture gui;
    QString suggested;
    std::function<void(QFileDialog *)> act;
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        suggested = dialog->selectedFiles().value(0);
        act(dialog);
        return true;
    });

    act = [&](QFileDialog *d) {
        d->setDirectory(b); // moving away and cancelling keeps the old folder
        d->reject();
    };
    // With no stored folder, the suggestion is the current directory plus "name". The cancelled
    // dialog stores the current directory, not b.
    QVERIFY(kz_dialog::getSaveFileName(nullptr, "cap", "name", "*.bin", key).isEmpty());
    QCOMPARE(suggested, QDir::currentPath() + "/name");
    QCOMPARE(stored(key), QDir::currentPath());

    act = [&](QFileDialog *d) {
        d->setDirectory(b);
        d->selectFile(b + "/out.bin");
        QMetaObject::invokeMethod(d, "accept");
    };
    // An accepted save stores the folder of the chosen file.
    QCOMPARE(kz_dialog::getSaveFileName(nullptr, "cap", "name", "*.bin", key), b + "/out.bin");
    QCOMPARE(stored(key), b);

    // The next suggestion starts in b with the new name, whatever this dialog then answers.
    act = [&](QFileDialog *d) { d->reject(); };
    kz_dialog::getSaveFileName(nullptr, "cap", "next", "*.bin", key);
    QCOMPARE(suggested, b + "/next");
    Q_UNUSED(a)
}

void tst_framework_dialog::openTempDocumentStaysInPrivateDir()
{
    QStringList opened;
    // Replaces the desktop opener with a recorder, so no outside program starts. The end of the
    // test restores an empty opener.
    kz_desktop::setOpener([&](const QString &file) {
        opened.append(file);
        return true;
    });
    const QString dir = m_dir.filePath("private");
    QCOMPARE(kz_private_dir::create(dir), 0);

    // With no directory set, openTempDocument writes nothing, calls no opener and returns
    // QFileDevice::OpenError.
    kz_dialog::setTempDocumentDir(QString());
    QCOMPARE(kz_dialog::openTempDocument("doc.txt", "text"), int(QFileDevice::OpenError));
    QVERIFY(opened.isEmpty());

    kz_dialog::setTempDocumentDir(dir);
    // Each successful write calls the opener with the same path. The shorter second text must
    // replace the first completely, so the file is truncated, not overwritten in place.
    QCOMPARE(kz_dialog::openTempDocument("doc.txt", "longer text"), 0);
    QCOMPARE(kz_dialog::openTempDocument("doc.txt", "short"), 0); // truncated
    QFile doc(dir + "/doc.txt");
    QVERIFY(doc.open(QIODevice::ReadOnly));
    QCOMPARE(doc.readAll(), QByteArray("short"));
    QCOMPARE(opened, QStringList({dir + "/doc.txt", dir + "/doc.txt"}));

    // Only the name part counts: nothing is written outside the directory.
    QCOMPARE(kz_dialog::openTempDocument("../escape.txt", "x"), 0);
    QVERIFY(QFile::exists(dir + "/escape.txt"));
    QVERIFY(!QFile::exists(m_dir.filePath("escape.txt")));

    // A link planted in the document's place is never followed.
    const QString victim = m_dir.filePath("victim.txt");
    {
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("keep");
    }
    // planted.txt is a symbolic link to a file outside the directory. Writing through that name
    // returns OpenError, calls no opener, and the target keeps "keep".
    QVERIFY(QFile::link(victim, dir + "/planted.txt"));
    opened.clear();
    QCOMPARE(kz_dialog::openTempDocument("planted.txt", "overwritten"),
             int(QFileDevice::OpenError));
    QFile v(victim);
    QVERIFY(v.open(QIODevice::ReadOnly));
    QCOMPARE(v.readAll(), QByteArray("keep"));
    QVERIFY(opened.isEmpty());

    // openWithDesktop passes the path unchanged to the opener and returns 0.
    QCOMPARE(kz_dialog::openWithDesktop("/some/file.pdf"), 0);
    QCOMPARE(opened, QStringList({"/some/file.pdf"}));

    // Restores an empty directory and opener, so later tests see no leftovers from this one.
    kz_dialog::setTempDocumentDir(QString());
    kz_desktop::setOpener({});
}

void tst_framework_dialog::messageIconRule_data()
{
    // Only a prefix at the very start counts, and case matters. The two keywords passed in, or the
    // two prefixes with a full-width colon, give Critical or Warning; any other text gives
    // Information.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::newRow("错误") << "错误：x" << int(QMessageBox::Critical);
    QTest::newRow("ERROR") << "ERROR: x" << int(QMessageBox::Critical);
    QTest::newRow("警告") << "警告：x" << int(QMessageBox::Warning);
    QTest::newRow("WARNING") << "WARNING: x" << int(QMessageBox::Warning);
    QTest::newRow("not at start") << "x ERROR" << int(QMessageBox::Information);
    QTest::newRow("case differs") << "Error: x" << int(QMessageBox::Information);
    QTest::newRow("plain") << "done" << int(QMessageBox::Information);
}

void tst_framework_dialog::messageIconRule()
{
    QFETCH(QString, text);
    QFETCH(int, icon);
    // messageIcon takes its error and warning keywords as arguments. The same text is then sent
    // through showMessageBox to check the dialog's box follows the same rule.
    QCOMPARE(int(kz_dialog::messageIcon(text, "ERROR", "WARNING")), icon);

    // The same rule through the dialog's message box.
    KZ_GuiFixture gui;
    kz_dialog dialog;
    // The box is not checked right after emit; the test first waits until the fixture has recorded
    // one.
    emit dialog.showMessageBox(text);
    QVERIFY(gui.waitForBoxes(1));
    QCOMPARE(int(gui.boxes().at(0).icon), icon);
    QCOMPARE(gui.boxes().at(0).text, text);
}

void tst_framework_dialog::messagesOfOneTurnShownInOrder()
{
    KZ_GuiFixture gui;
    kz_dialog dialog;
    // Both boxes are requested in the same turn of the event loop. settle() then runs further
    // turns, so a duplicate or late box would break the count of 2.
    emit dialog.showMessageBox("first");
    emit dialog.showMessageBox("警告：second");
    QVERIFY(gui.waitForBoxes(2));
    KZ_GuiFixture::settle();
    QCOMPARE(gui.boxes().size(), 2);
    QCOMPARE(gui.boxes().at(0).text, QStringLiteral("first"));
    QCOMPARE(gui.boxes().at(1).text, QStringLiteral("警告：second"));
    QCOMPARE(gui.boxes().at(1).icon, QMessageBox::Warning);

    // The fixture answers the question box with Yes. showQuestionMessageBox returns that answer,
    // and the box carries the Question icon.
    gui.setAnswer(QMessageBox::Yes);
    QCOMPARE(dialog.showQuestionMessageBox("sure?"), int(QMessageBox::Yes));
    QCOMPARE(gui.boxes().last().icon, QMessageBox::Question);
}

QTEST_MAIN(tst_framework_dialog)
#include "tst_framework_dialog.moc"
