/*
 * Tests kz_file_edit, a row of label, file name field, checksum field and Open/Save buttons. A
 * file reaches it by drag and drop, through the Open dialog, or through fileDroped(). It is then
 * checked against the suffix filter and for being a regular file, read whole, and offered to an
 * owner through fileContentNotify, whose return value decides whether the name and checksum stay
 * or are cleared. A save asks the owner for bytes through getFileContent, suggests a name carrying
 * the new checksum, and writes the file. KZ_GuiFixture drives the modal dialogs and records
 * message boxes, and KZ_NodeWatch counts reads and opens of a node to show that refused files are
 * never touched.
 */
#include "kz_constants.h"
#include "kz_file.h"
#include "kz_file_edit.h"
#include "kz_gui_fixture.h"
#include "kz_lineedit.h"
#include "kz_result.h"
#include "kz_special_files.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

namespace {
// Bitwise CRC-32 (reflected 0xEDB88320, no final inversion) written apart
// from the program's table form.
quint32 referenceCrc32(const QByteArray &data, quint32 reg)
{
    // Each byte is xored into the low end and shifted out one bit at a time. For empty data the
    // loop never runs and the seed comes back unchanged.
    for (char c : data) {
        reg ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i)
            reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}

// Owner of a chooser: records what it was offered and answers with `result`.
struct Owner : QObject
{
    QList<QByteArray> offered;
    int result = 0;
    QByteArray saveContent;
    int onContent(const QByteArray &bytes)
    {
        offered.append(bytes);
        return result;
    }
};
} // namespace

class tst_framework_file_edit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void construction();
    void suffixFilter_data();
    void suffixFilter();
    void acceptedFileShowsChecksum();
    void refusedContentClearsFields();
    void unreadableFileIsOfferedEmpty_data();
    void unreadableFileIsOfferedEmpty();
    void onlyRegularFilesAreRead();
    void openDialogListsWhatTheChooserTakes();
    void dropOfSeveralFilesReadsFirst();
    void dropsAreCopies();
    void passwordAskedOnce();
    void saveReplacesChecksumInName();
    void saveFailureShowsError_data();
    void saveFailureShowsError();

private:
    // On a failed open, QVERIFY returns from this helper only; the calling test carries on.
    void writeFile(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

void tst_framework_file_edit::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Remembered folders go to a private settings directory, never the user's.
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toLocal8Bit());
}

void tst_framework_file_edit::construction()
{
    // An empty label text and false give the defaults: "File:", "CheckSum:", Open and Save, filter
    // "*.*", no file, read-only fields and a visible Save button. Passing true as the second
    // argument hides Save.
    kz_file_edit plain(QString(), false);
    QCOMPARE(plain.label()->text(), QStringLiteral("File:"));
    QCOMPARE(plain.checksumLabel()->text(), QStringLiteral("CheckSum:"));
    QCOMPARE(plain.openButton()->text(), QStringLiteral("Open"));
    QCOMPARE(plain.saveButton()->text(), QStringLiteral("Save"));
    QCOMPARE(plain.fileFilter(), QStringLiteral("*.*"));
    QVERIFY(plain.hasNoFile());
    QVERIFY(plain.checksumEdit()->isReadOnly());
    // A fixed width, as a whole checksum text needs in the field's font; it
    // follows the font.
    QLineEdit *checksum = plain.checksumEdit();
    const int width = checksum->maximumWidth();
    QCOMPARE(checksum->minimumWidth(), width);
    // The width must hold a full text such as "DDDD-DDDDDDDD", 4 + 1 + 8 characters. After the
    // pixel size triples, minimum and maximum still match, and the width grows past twice its old
    // value.
    QVERIFY(width > checksum->fontMetrics().horizontalAdvance(QStringLiteral("DDDD-DDDDDDDD")));
    QFont big = plain.font();
    big.setPixelSize(3 * QFontInfo(big).pixelSize());
    plain.setFont(big);
    QCOMPARE(checksum->minimumWidth(), checksum->maximumWidth());
    QVERIFY2(checksum->maximumWidth() > 2 * width, qPrintable(QString::number(width)));
    QCOMPARE(plain.openButton()->minimumWidth(), 50);
    QVERIFY(plain.fileNameEdit()->isReadOnly());
    QVERIFY(!plain.saveButton()->isHidden());

    kz_file_edit custom(QStringLiteral("文件选择:"), true);
    QCOMPARE(custom.label()->text(), QStringLiteral("文件选择:"));
    QVERIFY(custom.saveButton()->isHidden());
    // setFileFilter returns 0 for a pattern it accepts.
    QCOMPARE(custom.setFileFilter(QStringLiteral("*.bin")), 0);
}

void tst_framework_file_edit::suffixFilter_data()
{
    // Matching is case-sensitive on the suffix. "*.bin" takes "x.tar.bin" but not "a.BIN". "*"
    // alone matches only names without a dot, while "*.*" matches names with or without one.
    // Space-separated patterns are tried in turn.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");
    QTest::newRow("bin") << "*.bin"
                         << "a.bin" << true;
    QTest::newRow("double suffix") << "*.bin"
                                   << "x.tar.bin" << true;
    QTest::newRow("case differs") << "*.bin"
                                  << "a.BIN" << false;
    QTest::newRow("no dot") << "*.bin"
                            << "bin" << false;
    QTest::newRow("any, no suffix") << "*.*"
                                    << "noext" << true;
    QTest::newRow("any, suffix") << "*.*"
                                 << "a.hex" << true;
    QTest::newRow("star alone, no suffix") << "*"
                                           << "noext" << true;
    QTest::newRow("star alone, suffix") << "*"
                                        << "a.bin" << false;
    QTest::newRow("second pattern") << "*.bin *.hex"
                                    << "b.hex" << true;
    QTest::newRow("neither pattern") << "*.bin *.hex"
                                     << "b.txt" << false;
}

void tst_framework_file_edit::suffixFilter()
{
    QFETCH(QString, filter);
    QFETCH(QString, name);
    QFETCH(bool, matches);

    const QString file = path(QStringLiteral("f/") + name);
    QDir().mkpath(path("f"));
    writeFile(file, "data");

    KZ_GuiFixture gui;
    Owner owner;
    kz_file_edit edit(QString(), true);
    edit.setFileFilter(filter);
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    // The previous name shows that a refused drop leaves the field as it was.
    edit.setFileEditTextSlot(QStringLiteral("previous"));
    // fileDroped checks and reads the file before it returns, so the owner's list is inspected
    // straight after it.
    edit.fileDroped(file);

    if (matches) {
        QCOMPARE(owner.offered, QList<QByteArray>({"data"}));
        QCOMPARE(edit.fileNameEdit()->text(), file);
        QVERIFY(gui.boxes().isEmpty());
    } else {
        QVERIFY(owner.offered.isEmpty());
        QCOMPARE(gui.boxes().size(), 1);
        QCOMPARE(gui.boxes().at(0).icon, QMessageBox::Critical);
        // The refusal text names the whole filter, e.g. "Error: Select File (*.bin *.hex).".
        QCOMPARE(gui.boxes().at(0).text, QStringLiteral("Error: Select File (%1).").arg(filter));
        QCOMPARE(edit.fileNameEdit()->text(), QStringLiteral("previous"));
    }
}

void tst_framework_file_edit::acceptedFileShowsChecksum()
{
    const QByteArray check("123456789");
    writeFile(path("check.bin"), check);
    writeFile(path("empty.bin"), QByteArray());

    Owner owner;
    kz_file_edit edit(QString(), true);
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    QSignalSpy current(&edit, SIGNAL(currentFileNotify(QString)));

    edit.fileDroped(path("check.bin"));
    // CRC-16/XMODEM of "123456789" is 0x31C3.
    const QString expected = QStringLiteral("31C3-%1").arg(
        referenceCrc32(check, kz_const::PROGRAM_CRC32_SEED), 8, 16, QLatin1Char('0'));
    // The text is the CRC-16 in four hex digits, a dash, then the CRC-32 in eight. arg() writes
    // lower case, so toUpper() gives the default upper-case text, e.g. "31C3-" followed by eight
    // upper-case digits.
    QCOMPARE(edit.checksumEdit()->text(), expected.toUpper());
    QCOMPARE(edit.storedChecksumText(), expected.toUpper());
    QCOMPARE(edit.crc16(), quint16(0x31C3));
    QCOMPARE(edit.fileNameEdit()->text(), path("check.bin"));
    QVERIFY(!edit.hasNoFile());
    QCOMPARE(edit.getErrorCode(), int(kz_result::Success));
    // currentFileNotify fires once for the accepted file.
    QCOMPARE(current.count(), 1);

    // An empty file still gives 4 + 1 + 8 characters: its CRC-32 is the seed.
    edit.setCrcTextCase(true);
    edit.fileDroped(path("empty.bin"));
    QCOMPARE(edit.checksumEdit()->text(),
             QStringLiteral("0000-%1").arg(kz_const::PROGRAM_CRC32_SEED, 8, 16, QLatin1Char('0')));
    QCOMPARE(edit.checksumEdit()->text().size(), 13);

    // clearFile empties everything and offers empty content.
    edit.clearFile();
    QVERIFY(edit.hasNoFile());
    QCOMPARE(edit.crc16(), quint16(0));
    QCOMPARE(edit.crc32(), quint32(0));
    QVERIFY(edit.fileNameEdit()->text().isEmpty());
    QVERIFY(edit.checksumEdit()->text().isEmpty());
    // The last offer is empty bytes, so clearing also tells the owner that no file is loaded.
    QCOMPARE(owner.offered.last(), QByteArray());

    // The display signals are queued to their slots.
    emit edit.setFileCrc(0x1234, 0xABCDEF01u);
    emit edit.setFileEditText(QStringLiteral("shown"));
    // Right after emit nothing has changed. The text arrives once the event loop runs, and the
    // checksum then shows in lower case as set above.
    QVERIFY(edit.fileNameEdit()->text().isEmpty());
    QTRY_COMPARE(edit.fileNameEdit()->text(), QStringLiteral("shown"));
    QCOMPARE(edit.checksumEdit()->text(), QStringLiteral("1234-abcdef01"));
}

void tst_framework_file_edit::refusedContentClearsFields()
{
    writeFile(path("good.bin"), "good");
    writeFile(path("bad.bin"), "bad");
    Owner owner;
    kz_file_edit edit(QString(), true);
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    edit.fileDroped(path("good.bin"));
    QVERIFY(!edit.checksumEdit()->text().isEmpty());

    // A non-zero answer from the owner, 221 here, clears both fields. The test expects the edit's
    // error code to become kz_result::OtherChipName.
    owner.result = 221;
    edit.fileDroped(path("bad.bin"));
    QCOMPARE(owner.offered.last(), QByteArray("bad"));
    QVERIFY(edit.fileNameEdit()->text().isEmpty());
    QVERIFY(edit.checksumEdit()->text().isEmpty());
    QVERIFY(edit.hasNoFile());
    QCOMPARE(edit.getErrorCode(), int(kz_result::OtherChipName));
}

// A file that cannot be read whole is offered as empty bytes. One larger
// than a byte array holds is refused by its size, before any of it is read.
void tst_framework_file_edit::unreadableFileIsOfferedEmpty_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("missing") << qint64(-1);
    // maxWholeFileSize() + 1 is the first size refused, and 3 GiB lies far beyond it.
    QTest::newRow("larger than a byte array holds") << KZ_File::maxWholeFileSize() + 1;
    QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024;
}

void tst_framework_file_edit::unreadableFileIsOfferedEmpty()
{
    QFETCH(qint64, size);
    const QString name = path(QStringLiteral("unreadable_%1.bin").arg(size));
    if (size >= 0) {
        // resize() sets the size without writing data, so even 3 GiB needs little disk space where
        // the file system keeps holes.
        QFile sparse(name);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
    }
    // A missing file has no node to watch, so the directory is watched instead, and its reads are
    // not checked.
    KZ_NodeWatch watch(size >= 0 ? name : m_dir.path());
    QVERIFY(watch.isValid());

    Owner owner;
    owner.result = -1;
    kz_file_edit edit(QString(), true);
    edit.setFileFilter(QStringLiteral("*.bin"));
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    edit.fileDroped(name);
    // The owner gets exactly one empty offer and answers -1. The field ends with no file and error
    // code InvalidArgument.
    QCOMPARE(owner.offered, QList<QByteArray>({QByteArray()}));
    QVERIFY(edit.hasNoFile());
    QCOMPARE(edit.getErrorCode(), int(kz_result::InvalidArgument));
    if (size >= 0) {
        // Zero reads of the node show that the size check came before any read.
        QCOMPARE(watch.reads(), 0);
        QVERIFY(QFile::remove(name));
    }
}

void tst_framework_file_edit::onlyRegularFilesAreRead()
{
    const QString fifo = path("pipe.bin");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir().mkpath(path("folder.bin"));

    KZ_GuiFixture gui;
    Owner owner;
    kz_file_edit edit(QString(), true);
    edit.setFileFilter(QStringLiteral("*.bin"));
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    QSignalSpy current(&edit, SIGNAL(currentFileNotify(QString)));

    // A pipe would block a plain read for ever, a device read without end; a
    // terminal is not even opened.
    QVERIFY(QFile::link("/dev/zero", path("zero.bin")));
    KZ_PseudoTerminal terminal;
    QVERIFY(terminal.isValid());
    QVERIFY(QFile::link(terminal.slavePath(), path("tty.bin")));
    KZ_NodeWatch terminalWatch(terminal.slavePath());
    QVERIFY(terminalWatch.isValid());
    // Each refused name gives one critical box that names the path. /dev/zero is tried with "*.*"
    // so that the suffix filter does not refuse it before the regular-file check.
    const QStringList refused
        = {fifo, path("folder.bin"), path("zero.bin"), "/dev/zero", path("tty.bin")};
    for (const QString &name : refused) {
        // gui.clear() drops earlier boxes, so each name is counted on its own.
        gui.clear();
        edit.setFileFilter(name == "/dev/zero" ? QStringLiteral("*.*") : QStringLiteral("*.bin"));
        edit.fileDroped(name);
        QCOMPARE(gui.boxes().size(), 1);
        QCOMPARE(gui.boxes().at(0).icon, QMessageBox::Critical);
        QCOMPARE(gui.boxes().at(0).text,
                 QStringLiteral("Error: Not a regular file (%1).").arg(name));
    }
    // Picked in the Open dialog.
    gui.clear();
    edit.setFileFilter(QStringLiteral("*.bin"));
    // The Open dialog path goes through the same check. The fifo picked there is refused, nothing
    // is offered, no current-file signal fires, and the terminal has not been opened at any step.
    gui.setHandler([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            dialog->selectFile(fifo);
            QMetaObject::invokeMethod(dialog, "accept");
            return true;
        }
        return false;
    });
    edit.fileOpenClicked();
    QCOMPARE(gui.boxes().size(), 1);
    QCOMPARE(gui.boxes().at(0).text, QStringLiteral("Error: Not a regular file (%1).").arg(fifo));
    QVERIFY(owner.offered.isEmpty());
    QCOMPARE(current.count(), 0);
    QCOMPARE(terminalWatch.opens(), 0);

    // A link to a regular file is read.
    writeFile(path("target.dat"), "linked");
    // The check follows the link. link.bin is read because its target is a regular file, whereas
    // zero.bin and tty.bin above were refused as links to devices.
    QVERIFY(QFile::link(path("target.dat"), path("link.bin")));
    edit.fileDroped(path("link.bin"));
    QCOMPARE(owner.offered, QList<QByteArray>({"linked"}));
}

void tst_framework_file_edit::openDialogListsWhatTheChooserTakes()
{
    // For "*.bin" the chooser takes a lower-case suffix only; the dialog
    // offers no name it would then refuse. Folders stay, whatever their name.
    const QString folder = path("listing");
    QVERIFY(QDir().mkpath(folder + "/sub.BIN"));
    for (const char *name :
         {"lower.bin", "x.tar.bin", "UPPER.BIN", "Mixed.Bin", "notes.txt", "bin"})
        writeFile(folder + "/" + name, name);

    KZ_GuiFixture gui;
    QStringList listed;
    std::unique_ptr<QSignalSpy> loaded;
    QElapsedTimer running;
    QElapsedTimer sinceLoaded;
    // Called on every tick while the dialog runs: moves it to the folder,
    // then reads its list once the folder has loaded and picks lower.bin.
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        auto *view = dialog->findChild<QListView *>(QStringLiteral("listView"));
        auto *model = dialog->findChild<QFileSystemModel *>();
        if (!view || !model) {
            dialog->reject(); // no list to read: the comparison below fails
            return true;
        }
        // First tick: start the clock, watch directoryLoaded, and move the dialog to the folder.
        // Later ticks wait for the load before reading the list.
        if (!loaded) {
            running.start();
            loaded = std::make_unique<QSignalSpy>(model, &QFileSystemModel::directoryLoaded);
            dialog->setDirectory(folder);
            return true;
        }
        if (running.elapsed() > 20000) {
            dialog->reject(); // the folder never loaded: the comparison below fails
            return true;
        }
        if (loaded->isEmpty())
            return true;
        if (!sinceLoaded.isValid())
            sinceLoaded.start();
        if (sinceLoaded.elapsed() < 100) // the rows are sorted in after the signal
            return true;
        // Then lower.bin is clicked in the list, as the operator picks it.
        const QModelIndex root = view->rootIndex();
        // Every row under the view's root is listed, so any name the filter should hide shows up
        // in the comparison.
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QModelIndex index = view->model()->index(row, 0, root);
            listed.append(index.data().toString());
            if (listed.last() == QLatin1String("lower.bin"))
                view->selectionModel()->select(
                    index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    });

    Owner owner;
    kz_file_edit edit(QString(), true);
    edit.setFileFilter(QStringLiteral("*.bin"));
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    edit.fileOpenClicked();
    // Sorted because the view's order is not under test. Only lower.bin, the sub.BIN folder and
    // x.tar.bin may appear; UPPER.BIN, Mixed.Bin, notes.txt and bin stay hidden.
    listed.sort();
    QCOMPARE(listed, QStringList({"lower.bin", "sub.BIN", "x.tar.bin"}));
    QCOMPARE(owner.offered, QList<QByteArray>({"lower.bin"}));
    QVERIFY(gui.boxes().isEmpty());
}

void tst_framework_file_edit::dropOfSeveralFilesReadsFirst()
{
    writeFile(path("one.bin"), "one");
    writeFile(path("two.bin"), "two");
    Owner owner;
    kz_file_edit edit(QString(), true);
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);

    QMimeData mime;
    // Two local files in a single drag; only the first is read.
    mime.setUrls({QUrl::fromLocalFile(path("one.bin")), QUrl::fromLocalFile(path("two.bin"))});
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit.fileNameEdit(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(edit.fileNameEdit(), &drop);
    // Queued: read on a later turn of the event loop.
    QVERIFY(owner.offered.isEmpty());
    QTRY_COMPARE(owner.offered.size(), 1);
    // settle() runs further turns, so a read of two.bin would show before the final check.
    KZ_GuiFixture::settle();
    QCOMPARE(owner.offered, QList<QByteArray>({"one"}));
    QCOMPARE(edit.fileNameEdit()->text(), path("one.bin"));
}

// A file manager proposes a move (Shift held, or a drag within one disk): the
// field takes every local file as a copy, in the enter, move and drop events,
// also one that the owner then refuses.
void tst_framework_file_edit::dropsAreCopies()
{
    writeFile(path("taken.bin"), "taken");
    writeFile(path("refused.bin"), "refused");
    Owner owner;
    kz_file_edit edit(QString(), true);
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    KZ_LINEEDIT *field = edit.fileNameEdit();
    const Qt::DropActions copyOrMove = Qt::CopyAction | Qt::MoveAction;

    // Each name goes through enter, move and drop. The owner keeps taken.bin by answering 0 and
    // refuses refused.bin by answering 221.
    for (const QString name : {"taken.bin", "refused.bin"}) {
        const bool taken = name == "taken.bin";
        owner.result = taken ? 0 : 221;
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path(name))});
        QDragEnterEvent enter(QPoint(1, 1), copyOrMove, &mime, Qt::LeftButton, Qt::ShiftModifier);
        QDragMoveEvent move(QPoint(2, 1), copyOrMove, &mime, Qt::LeftButton, Qt::ShiftModifier);
        QDropEvent drop(QPointF(2, 1), copyOrMove, &mime, Qt::LeftButton, Qt::ShiftModifier);
        for (QDropEvent *event : std::initializer_list<QDropEvent *> {&enter, &move, &drop}) {
            // Shift makes Qt propose MoveAction. Each event must still be accepted, with its drop
            // action turned to CopyAction.
            QCOMPARE(event->proposedAction(), Qt::MoveAction);
            QCoreApplication::sendEvent(field, event);
            QVERIFY2(event->isAccepted(), qPrintable(QString::number(event->type())));
            QCOMPARE(event->dropAction(), Qt::CopyAction);
        }
        // Offers accumulate over both passes: one after taken.bin and two after refused.bin. The
        // refused file leaves the field empty, and neither file is removed.
        QTRY_COMPARE(owner.offered.size(), taken ? 1 : 2);
        QCOMPARE(owner.offered.last(), taken ? QByteArray("taken") : QByteArray("refused"));
        QCOMPARE(field->text(), taken ? path(name) : QString());
        QVERIFY(QFile::exists(path(name)));
    }

    // No local file, or a source that offers no copy: refused at once.
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.invalid/fw.bin"))});
    QDragEnterEvent remote(QPoint(1, 1), copyOrMove, &web, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &remote);
    QVERIFY(!remote.isAccepted());
    QMimeData local;
    local.setUrls({QUrl::fromLocalFile(path("taken.bin"))});
    QDragEnterEvent moveOnly(QPoint(1, 1), Qt::MoveAction, &local, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &moveOnly);
    QVERIFY(!moveOnly.isAccepted());
    // The drop event is also refused on its own, not only through its enter event.
    QDropEvent moveOnlyDrop(QPointF(1, 1), Qt::MoveAction, &local, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &moveOnlyDrop);
    QVERIFY(!moveOnlyDrop.isAccepted());
    KZ_GuiFixture::settle();
    // settle() lets any queued read run; the offer count must still be 2.
    QCOMPARE(owner.offered.size(), 2);
}

void tst_framework_file_edit::passwordAskedOnce()
{
    writeFile(path("pw.bin"), "pw");
    KZ_GuiFixture gui;
    int prompts = 0;
    QString typed;
    // The handler answers two dialogs. In the file dialog it picks pw.bin. In the password dialog
    // it types `typed` and clicks the button whose text matches.
    gui.setHandler([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            dialog->selectFile(path("pw.bin"));
            QMetaObject::invokeMethod(dialog, "accept");
            return true;
        }
        if (modal->inherits("KZ_passwordDialog")) {
            ++prompts;
            modal->findChild<QLineEdit *>()->setText(typed);
            for (QPushButton *b : modal->findChildren<QPushButton *>()) {
                if (b->text() == QStringLiteral("确认"))
                    b->click();
            }
            return true;
        }
        return false;
    });

    Owner owner;
    kz_file_edit edit(QString(), true);
    // With a password set, each drop and each Open click asks for it once before reading.
    edit.setPasswordPlainText(QStringLiteral("pass"));
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    QSignalSpy started(&edit, SIGNAL(openClickStarted(bool)));

    typed = QStringLiteral("pass");
    edit.fileDroped(path("pw.bin"));
    QCOMPARE(prompts, 1);
    QCOMPARE(owner.offered.size(), 1);
    // openClickStarted is emitted twice for one drop.
    QCOMPARE(started.count(), 2);

    prompts = 0;
    edit.fileOpenClicked();
    QCOMPARE(prompts, 1);
    QCOMPARE(owner.offered.size(), 2);

    // Wrong password: the box, no read, fields as they were.
    prompts = 0;
    typed = QStringLiteral("wrong");
    edit.fileDroped(path("pw.bin"));
    edit.fileOpenClicked();
    QCOMPARE(prompts, 2);
    // A wrong password stops before any read. Offers stay at 2, each attempt shows one critical
    // box, and the name field keeps pw.bin from before.
    QCOMPARE(owner.offered.size(), 2);
    QCOMPARE(gui.boxes().size(), 2);
    for (const auto &box : gui.boxes()) {
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.text, QStringLiteral("Invalid password!"));
    }
    QCOMPARE(edit.fileNameEdit()->text(), path("pw.bin"));
}

void tst_framework_file_edit::saveReplacesChecksumInName()
{
    const QByteArray first("first image");
    // The source name ends with the checksum text of its own content, which is what the save
    // suggestion replaces.
    const QString firstSum = kz_file_edit::checksumText(first, false);
    const QString source = path(QStringLiteral("fw_%1.bin").arg(firstSum));
    writeFile(source, first);

    KZ_GuiFixture gui;
    QStringList suggested;
    QString target;
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        suggested.append(QFileInfo(dialog->selectedFiles().value(0)).fileName());
        dialog->selectFile(target);
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    });

    Owner owner;
    kz_file_edit edit(QString(), false);
    edit.setFileFilter(QStringLiteral("*.bin"));
    connect(&edit, &kz_file_edit::fileContentNotify, &owner, &Owner::onContent);
    QByteArray toSave("second image");
    // getFileContent asks the owner for the bytes to save; returning 0 lets the save go ahead with
    // what was filled in.
    connect(&edit, &kz_file_edit::getFileContent, &owner, [&](QByteArray &bytes) {
        bytes = toSave;
        return 0;
    });
    QSignalSpy saved(&edit, SIGNAL(fileSavedOK(QString)));
    edit.fileDroped(source);

    const QString secondSum = kz_file_edit::checksumText(toSave, false);
    target = path("saved_one.bin");
    edit.fileSaveClicked();
    // The suggestion drops the suffix and swaps the old checksum for the new one, so
    // fw_<first>.bin becomes fw_<second>.
    QCOMPARE(suggested.value(0), QStringLiteral("fw_%1").arg(secondSum));
    QFile out(target);
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), toSave);
    QCOMPARE(gui.boxes().size(), 1);
    QCOMPARE(gui.boxes().at(0).icon, QMessageBox::Information);
    QCOMPARE(gui.boxes().at(0).text, QStringLiteral("File saved:\n%1").arg(target));
    QCOMPARE(edit.fileNameEdit()->text(), target);
    // After a save, the field shows the saved file and the checksum of the bytes written.
    QCOMPARE(edit.checksumEdit()->text(), secondSum);
    QCOMPARE(saved.count(), 1);

    // A name that does not end with the stored checksum gets "_" + checksum.
    target = path("saved_two.bin");
    edit.fileSaveClicked();
    // saved_one.bin does not end in the checksum, so the suggestion becomes saved_one_<checksum>.
    QCOMPARE(suggested.value(1), QStringLiteral("saved_one_%1").arg(secondSum));

    // An owner that refuses supplies nothing and nothing is asked.
    disconnect(&edit, &kz_file_edit::getFileContent, &owner, nullptr);
    // A non-zero answer stops the save before any dialog. suggested keeps its two entries, and the
    // answer becomes the error code.
    connect(&edit, &kz_file_edit::getFileContent, &owner, [](QByteArray &) { return -5; });
    edit.fileSaveClicked();
    QCOMPARE(suggested.size(), 2);
    QCOMPARE(edit.getErrorCode(), -5);
}

// A save that cannot write the file says so and changes nothing. A FIFO is
// never opened: written, it would take a small file without a reader and
// block on a large one.
void tst_framework_file_edit::saveFailureShowsError_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("size");
    QTest::newRow("folder that does not exist") << "nofolder/x.bin" << 1;
    QTest::newRow("FIFO, 1 KiB") << "pipe_small.bin" << 1024;
    QTest::newRow("FIFO, 256 KiB") << "pipe_large.bin" << 256 * 1024;
}

void tst_framework_file_edit::saveFailureShowsError()
{
    QFETCH(QString, target);
    QFETCH(int, size);
    const bool fifoTarget = target.startsWith(QLatin1String("pipe"));
    std::unique_ptr<KZ_FifoWithReader> fifo;
    std::unique_ptr<KZ_NodeWatch> watch;
    if (fifoTarget) {
        // The FIFO has a reader, so opening it for writing would succeed. pending() and the open
        // count then show the save never touched it.
        fifo.reset(new KZ_FifoWithReader(path(target)));
        QVERIFY(fifo->isValid());
        watch.reset(new KZ_NodeWatch(path(target)));
        QVERIFY(watch->isValid());
    }

    KZ_GuiFixture gui;
    gui.setHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return false;
        // DontConfirmOverwrite keeps the existing FIFO from raising an overwrite question, so the
        // only box is the error.
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->selectFile(path(target));
        QMetaObject::invokeMethod(dialog, "accept");
        return true;
    });
    kz_file_edit edit(QString(), false);
    connect(&edit, &kz_file_edit::getFileContent, this, [size](QByteArray &bytes) {
        bytes = QByteArray(size, 'x');
        return 0;
    });
    QSignalSpy saved(&edit, SIGNAL(fileSavedOK(QString)));
    edit.setFileEditTextSlot(QStringLiteral("before"));
    edit.fileSaveClicked();
    QCOMPARE(gui.boxes().size(), 1);
    QCOMPARE(gui.boxes().last().icon, QMessageBox::Critical);
    QCOMPARE(gui.boxes().last().text, QStringLiteral("Error: Failed to save file, retry please."));
    // On failure the field keeps "before", fileSavedOK is never emitted, and the error code is
    // non-zero.
    QCOMPARE(edit.fileNameEdit()->text(), QStringLiteral("before"));
    QCOMPARE(saved.count(), 0);
    QVERIFY(edit.getErrorCode() != 0);
    if (fifoTarget) {
        QCOMPARE(fifo->pending(), 0);
        QCOMPARE(watch->opens(), 0);
    }
}

QTEST_MAIN(tst_framework_file_edit)
#include "tst_framework_file_edit.moc"
