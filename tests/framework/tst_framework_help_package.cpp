/*
 * Tests that a help package appended to an executable image is found, checked and unpacked into a
 * main window's temporary directory, or refused with a specific code. Each image is an executable
 * image followed by a compressed package and a 64-byte trailer, built with the fixture writer. The
 * results and the directory tree are compared against fixed expectations. Other cases cover a
 * certificate table after the trailer, names that would leave the directory, and a file-size limit
 * that stops some writes. main points the temporary root at a private folder first, so stray files
 * can be spotted.
 */
#include "kz_file.h"
#include "kz_file_size_limit.h"
#include "kz_fixture_writer.h"
#include "kz_fixture_writer_package.h"
#include "kz_gui_fixture.h"
#include "kz_hostile_inputs.h"
#include "kz_mainwindow.h"
#include "kz_package_trailer.h"
#include "kz_result.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

using P = kz_fixture_writer_package;

namespace {

// Every file and folder below dir, relative to it, sorted.
QStringList listTree(const QString &dir)
{
    // Hidden and system entries are included so stray dot files count too; sorting makes the
    // comparison independent of iteration order.
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(dir).relativeFilePath(it.next()));
    paths.sort();
    return paths;
}

// An executable image without a certificate table.
QByteArray elfImage()
{
    return QByteArray::fromHex("7f454c46") + QByteArray(4000, 'e'); // "\x7fELF"
}

// Packages are stored compressed with qCompress, the form the extractor decompresses after the
// trailer checks.
QByteArray storedPackage(const QVector<P::File> &files)
{
    return qCompress(P::package(files));
}

} // namespace

// Each slot builds an image, runs extractAppendedPackage on a fresh window and checks the returned
// code and what was left on disk.
class tst_framework_help_package : public QObject
{
    Q_OBJECT
private slots:
    void stops_data();
    void stops();
    void unpacksIntoTemporaryDirectory();
    void certificateTable();
    void hostileNames();
    void unwritableFilesLeaveNothing_data();
    void unwritableFilesLeaveNothing();
};

void tst_framework_help_package::stops_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("result");

    const QByteArray image = elfImage();
    const QByteArray stored = storedPackage({{"/help/manual.txt", "manual"}});
    const P::Trailer good = P::trailerFor(stored, 0x1357);
    // Confirms the trailer takes exactly 64 bytes, which the "under 64 bytes" rows below rely on:
    // 63 bytes cannot hold it, so they give NoRoom.
    QCOMPARE(P::appended(image, stored, good).size(), image.size() + stored.size() + 64);

    // With nothing appended, the last 64 bytes are filler, so the trailer itself fails its checks.
    QTest::newRow("nothing appended") << image << int(kz_package_trailer::BadTrailer);
    QTest::newRow("image under 64 bytes") << QByteArray(63, 'x') << int(kz_package_trailer::NoRoom);
    QTest::newRow("empty image") << QByteArray() << int(kz_package_trailer::NoRoom);
    // Each row below starts from the good trailer and changes one field, so each check is tested
    // on its own. Size, kind and the trailer CRC give BadTrailer, while the package CRCs give
    // BadPackage.
    P::Trailer t = good;
    t.size = 31;
    QTest::newRow("size field") << P::appended(image, stored, t)
                                << int(kz_package_trailer::BadTrailer);
    t = good;
    t.kind = 1;
    QTest::newRow("kind") << P::appended(image, stored, t) << int(kz_package_trailer::BadTrailer);
    t = good;
    t.crcError = 0x0100;
    QTest::newRow("trailer CRC") << P::appended(image, stored, t)
                                 << int(kz_package_trailer::BadTrailer);
    t = good;
    t.packageCrc16 ^= 1;
    QTest::newRow("package CRC-16")
        << P::appended(image, stored, t) << int(kz_package_trailer::BadPackage);
    t = good;
    t.packageCrc32 ^= 0x80000000u;
    QTest::newRow("package CRC-32")
        << P::appended(image, stored, t) << int(kz_package_trailer::BadPackage);
    t = good;
    // One byte more than the whole file: the claimed package would start before the image does.
    t.length = quint32(image.size() + stored.size() + 1);
    QTest::newRow("length beyond the image")
        << P::appended(image, stored, t) << int(kz_package_trailer::BadLength);
    // This reuses t with the earlier change in place; the largest 32-bit length must also give
    // BadLength.
    t.length = 0xFFFFFFFFu;
    QTest::newRow("length 0xFFFFFFFF")
        << P::appended(image, stored, t) << int(kz_package_trailer::BadLength);
    // The trailer is not the problem here. The stored bytes begin with a length header but are not
    // compressed data, so the extractor reports a failure to open.
    const QByteArray garbage = QByteArray("\0\0\x10\0", 4) + QByteArray(200, 'g');
    QTest::newRow("does not decompress")
        << P::appended(image, garbage) << int(kz_result::FileOpenFailed);
    const QByteArray ko48 = qCompress(P::package({{"/help/manual.txt", "manual"}}, "ko48"));
    QTest::newRow("package does not read")
        << P::appended(image, ko48) << int(kz_result::InvalidArgument);
    QTest::newRow("good") << P::appended(image, stored, good) << int(kz_result::Success);
    // Shared hostile inputs, each carrying its own expected result.
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::helpPackage())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
}

void tst_framework_help_package::stops()
{
    QFETCH(QByteArray, image);
    QFETCH(int, result);
    // The fixture records message boxes, so the check at 118 shows that no outcome puts up a
    // dialog.
    KZ_GuiFixture gui;
    KZ_MainWindow window;
    QCOMPARE(window.getErrorCode(), int(kz_result::Success));
    QVERIFY(listTree(window.tempDirPath()).isEmpty());
    QCOMPARE(window.extractAppendedPackage(image), result);
    // Lets queued events run so that any box opened later is still caught.
    KZ_GuiFixture::settle(50);
    QVERIFY(gui.boxes().isEmpty());
    // Success is 0: only then is the one manual file expected, under a help folder created for it.
    if (result == 0) {
        QCOMPARE(listTree(window.tempDirPath()), QStringList({"help", "help/manual.txt"}));
    } else {
        // Every failure must leave the directory empty, with no partly written files.
        QVERIFY(listTree(window.tempDirPath()).isEmpty());
        // unpackage's result is the window's error code.
        QCOMPARE(window.getErrorCode(), result == -1 ? -1 : 0);
    }
}

void tst_framework_help_package::unpacksIntoTemporaryDirectory()
{
    // The leading "/" is dropped, so names land relative to the window's directory. A name outside
    // help, a dotted file name, an empty file and a nested folder are all written as given.
    const QByteArray image
        = P::appended(elfImage(),
                      storedPackage({{"/help/manual.txt", "manual text"},
                                     {"/help/guide.v2.pdf", QByteArray(3000, 'p')},
                                     {"/help/sub/b.txt", QByteArray()},
                                     {"notes/readme", "outside help"}}));
    QString dir;
    {
        KZ_MainWindow window;
        dir = window.tempDirPath();
        QCOMPARE(window.extractAppendedPackage(image), int(kz_result::Success));
        QCOMPARE(listTree(dir),
                 QStringList({"help", "help/guide.v2.pdf", "help/manual.txt", "help/sub",
                              "help/sub/b.txt", "notes", "notes/readme"}));
        QCOMPARE(KZ_File().readFile(dir + "help/manual.txt"), QByteArray("manual text"));
        QCOMPARE(KZ_File().readFile(dir + "help/guide.v2.pdf"), QByteArray(3000, 'p'));
        QCOMPARE(KZ_File().readFile(dir + "help/sub/b.txt"), QByteArray());
        QCOMPARE(KZ_File().readFile(dir + "notes/readme"), QByteArray("outside help"));
    }
    // The directory goes away with the window that made it.
    QVERIFY(!QFileInfo::exists(dir));
}

void tst_framework_help_package::certificateTable()
{
    const QByteArray stored = storedPackage({{"/help/signed.txt", "signed"}});
    const QByteArray table(200, 'C');
    // Trailer 64 bytes before the table: found.
    QByteArray image = P::appended(P::peImage(1024, 0, 0), stored);
    // The fields at these offsets receive the table's position and length. The position is the
    // current size, where the table is about to be appended, so the trailer ends right where the
    // table starts.
    kz_fixture_writer::putU32(image, 128 + 152, quint32(image.size()));
    kz_fixture_writer::putU32(image, 128 + 156, quint32(table.size()));
    image += table;
    {
        KZ_MainWindow window;
        QCOMPARE(window.extractAppendedPackage(image), int(kz_result::Success));
        QCOMPARE(KZ_File().readFile(window.tempDirPath() + "help/signed.txt"),
                 QByteArray("signed"));
    }
    // Trailer 64 bytes before the end of a file that carries a table: not
    // looked for there.
    const QByteArray late = P::appended(P::peImage(1024, 900, 100), stored);
    {
        KZ_MainWindow window;
        QCOMPARE(window.extractAppendedPackage(late), int(kz_package_trailer::BadTrailer));
        QVERIFY(listTree(window.tempDirPath()).isEmpty());
    }
}

void tst_framework_help_package::hostileNames()
{
    // Private to this test (see main); every name below stays within it even
    // when it escapes the window's directory.
    const QString root = QDir::tempPath();
    const QStringList before = listTree(root);
    // Names that climb out with "..", are empty, end in "/", or are just "/" or "/." are skipped
    // without failing the unpack. "/help/a/../inside.txt" is skipped as well, although it would
    // resolve inside help.
    const QByteArray image = P::appended(elfImage(),
                                         storedPackage({{"/help/../../x", "1"},
                                                        {"../x", "2"},
                                                        {"/../x", "3"},
                                                        {"/help/sub/../../../y", "4"},
                                                        {"/help/a/../inside.txt", "5"},
                                                        {"", "6"},
                                                        {"/help/folder/", "7"},
                                                        {"/", "8"},
                                                        {"/.", "9"},
                                                        {"/help/good.txt", "good"}}));
    KZ_MainWindow window;
    const QString dir = window.tempDirPath();
    QCOMPARE(window.extractAppendedPackage(image), int(kz_result::Success));
    QCOMPARE(listTree(dir), QStringList({"help", "help/good.txt"}));
    QCOMPARE(KZ_File().readFile(dir + "help/good.txt"), QByteArray("good"));
    // Nothing appeared beside the window's directory.
    const QString own = QDir(root).relativeFilePath(dir).section('/', 0, 0);
    QStringList after = listTree(root);
    after.removeAll(own);
    after.removeAll(own + "/help");
    after.removeAll(own + "/help/good.txt");
    QCOMPARE(after, before);
}

// A help file that cannot be written whole (the disk is full) leaves nothing:
// neither an empty or cut file nor a folder made for it alone.
void tst_framework_help_package::unwritableFilesLeaveNothing_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("tree");
    QTest::newRow("nothing fits") << 0 << QStringList();
    QTest::newRow("the small file fits")
        << 1000 << QStringList({"help", "help/manual.txt", "help/sub", "help/sub/note.txt"});
}

void tst_framework_help_package::unwritableFilesLeaveNothing()
{
    QFETCH(int, limit);
    QFETCH(QStringList, tree);
    // Sizes against a limit of 1000: manual.txt (11) and note.txt (4) fit, while guide.pdf (3000),
    // one.txt (5000) and two.txt (4000) do not. The folders big and sub/deep exist only for files
    // that fail, so they are expected to be gone. sub stays because note.txt is in it.
    const QByteArray image
        = P::appended(elfImage(),
                      storedPackage({{"/help/manual.txt", "manual text"},
                                     {"/help/guide.pdf", QByteArray(3000, 'p')},
                                     {"/help/big/one.txt", QByteArray(5000, 'b')},
                                     {"/help/sub/note.txt", "note"},
                                     {"/help/sub/deep/two.txt", QByteArray(4000, 'd')}}));
    KZ_MainWindow window;
    const QString dir = window.tempDirPath();
    {
        // The block ends before the tree is read back, so the limit applies only to the
        // extraction.
        const KZ_FileSizeLimit full {rlim_t(limit)};
        // Dropping files that cannot be written still counts as success, even when nothing at all
        // fits.
        QCOMPARE(window.extractAppendedPackage(image), int(kz_result::Success));
    }
    QCOMPARE(listTree(dir), tree);
    if (!tree.isEmpty())
        QCOMPARE(KZ_File().readFile(dir + "help/manual.txt"), QByteArray("manual text"));
    // With limit 0 even the help folder is removed, but the window's own directory remains.
    QVERIFY(QFileInfo(dir).isDir());
}

int main(int argc, char **argv)
{
    // A private temporary root, so that nothing can be written beside the
    // window's directory unseen.
    QTemporaryDir tmp;
    // Without the private root the hostileNames check would have nowhere isolated to look, so the
    // run stops.
    if (!tmp.isValid())
        return 1;
    // Set before the application and any window exist, so QDir::tempPath and every window
    // directory fall under tmp.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QApplication app(argc, argv);
    tst_framework_help_package test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_framework_help_package.moc"
