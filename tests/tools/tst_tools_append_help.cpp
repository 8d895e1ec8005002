// The append tool on real folders: it packs the regular files inside the
// folder and nothing else. A link (to a secret outside, to a file inside, to
// a device) or a special file is refused by name with nothing written, a
// sub-folder swapped for a link while the tool runs never brings a file from
// outside, and a folder larger than the window unpacks is refused before a
// file is read.

#include "kz_file.h"
#include "kz_help_package.h"
#include "kz_special_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Bound on one tool run. The swap test below runs the tool up to 40 times.
const int kRunMs = 60000;

// Creates missing parent folders first. True only when every byte was written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A bound Unix socket at path; the descriptor stays open for the test.
int makeSocket(const QString &path)
{
    // The path must fit in sun_path with room for its terminating zero. That zero comes from the
    // value-initialised address, since memcpy copies only the path's bytes. Binding creates the
    // socket node in the folder.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    if (fd < 0 || native.size() >= int(sizeof address.sun_path))
        return -1;
    memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? fd : -1;
}

// exitCode stays -1 when the tool timed out or crashed.
struct Run
{
    int exitCode = -1;
    QString errors;
};

// Passes this test binary's path ahead of the folder and the output file. On timeout the tool is
// killed, and only the timeout message is kept.
Run appendHelp(const QString &folder, const QString &output)
{
    QProcess tool;
    tool.start(QStringLiteral(KZ_APPEND_HELP_PATH),
               {QCoreApplication::applicationFilePath(), folder, output});
    Run run;
    if (!tool.waitForFinished(kRunMs)) {
        tool.kill();
        tool.waitForFinished();
        run.errors = QStringLiteral("the tool did not end");
        return run;
    }
    // A crash maps to -1, so it can never pass as the success code 0 or the refusal code 1.
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.errors = QString::fromLocal8Bit(tool.readAllStandardError());
    return run;
}

} // namespace

class tst_tools_append_help : public QObject
{
    Q_OBJECT
private slots:
    void packsRegularFilesInside();
    void refusesLinksAndSpecialFiles_data();
    void refusesLinksAndSpecialFiles();
    void refusesFolderOverBound();
    void folderSwappedForLinkGivesNothingFromOutside();
};

// Hidden files and sub-folders are packed too. Names carry the folder's own name as a leading
// component and come back in the order compared below.
void tst_tools_append_help::packsRegularFilesInside()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString help = dir.filePath("help");
    QVERIFY(writeFile(help + "/manual.pdf", "%PDF manual"));
    QVERIFY(writeFile(help + "/.hidden.txt", "hidden"));
    QVERIFY(writeFile(help + "/sub/b.txt", "b"));
    const Run run = appendHelp(help, dir.filePath("out"));
    QVERIFY2(run.exitCode == 0, qPrintable(run.errors));

    QVector<FileItem> items;
    QCOMPARE(kz_help_package::unpack(KZ_File().readFile(dir.filePath("out")), &items),
             int(kz_help_package::Unpacked));
    QStringList names;
    for (const FileItem &item : items)
        names.append(item.name + "=" + QString::fromLatin1(item.data));
    QCOMPARE(names,
             QStringList({"/help/.hidden.txt=hidden", "/help/manual.pdf=%PDF manual",
                          "/help/sub/b.txt=b"}));
}

// kind selects what is planted in the folder. refused lists the expected error lines, each naming
// the entry relative to the folder. The last row checks that every offending entry is reported,
// not just the first.
void tst_tools_append_help::refusesLinksAndSpecialFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("refused");
    QTest::newRow("link to a secret outside")
        << "secret" << QStringList {"manual.pdf is a symbolic link"};
    QTest::newRow("link to a file inside")
        << "inside" << QStringList {"sub/alias.txt is a symbolic link"};
    QTest::newRow("link to /dev/zero") << "zero" << QStringList {"zero.pdf is a symbolic link"};
    QTest::newRow("link to a folder outside")
        << "folder" << QStringList {"docs is a symbolic link"};
    QTest::newRow("dangling link") << "dangling" << QStringList {"gone.pdf is a symbolic link"};
    QTest::newRow("FIFO") << "fifo" << QStringList {"sub/pipe is a FIFO"};
    QTest::newRow("socket") << "socket" << QStringList {"sock is a socket"};
    QTest::newRow("a link and a FIFO")
        << "both" << QStringList {"manual.pdf is a symbolic link", "sub/pipe is a FIFO"};
}

void tst_tools_append_help::refusesLinksAndSpecialFiles()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, refused);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString help = dir.filePath("help");
    QVERIFY(writeFile(help + "/guide.txt", "guide"));
    QVERIFY(writeFile(help + "/sub/b.txt", "b"));
    QVERIFY(writeFile(dir.filePath("secret/id_key"), "SECRET KEY"));
    const QString fifoPath = help + "/sub/pipe";
    // Stays -1 unless the socket row binds one.
    int socket = -1;
    if (kind == "secret" || kind == "both")
        QVERIFY(QFile::link(dir.filePath("secret/id_key"), help + "/manual.pdf"));
    if (kind == "inside")
        QVERIFY(QFile::link(help + "/guide.txt", help + "/sub/alias.txt"));
    if (kind == "zero")
        QVERIFY(QFile::link("/dev/zero", help + "/zero.pdf"));
    if (kind == "folder")
        QVERIFY(QFile::link(dir.filePath("secret"), help + "/docs"));
    if (kind == "dangling")
        QVERIFY(QFile::link(dir.filePath("nowhere"), help + "/gone.pdf"));
    if (kind == "fifo" || kind == "both")
        QCOMPARE(::mkfifo(QFile::encodeName(fifoPath).constData(), 0600), 0);
    if (kind == "socket")
        QVERIFY((socket = makeSocket(help + "/sock")) >= 0);
    // A FIFO without a writer would hold up a plain open for ever.
    std::unique_ptr<KZ_NodeWatch> fifoWatch;
    // Watched only when a FIFO was made. Zero opens shows the tool refused the FIFO from its type,
    // without opening it.
    if (QFileInfo::exists(fifoPath))
        fifoWatch = std::make_unique<KZ_NodeWatch>(fifoPath);

    const QString output = dir.filePath("out");
    const Run run = appendHelp(help, output);
    // Closed only after the run, so the socket stays bound while the tool looks at the folder.
    if (socket >= 0)
        ::close(socket);
    // Each refusal line must appear whole, with the tool's prefix and a trailing newline. "nothing
    // written" must appear, and no output file may exist.
    QCOMPARE(run.exitCode, 1);
    for (const QString &line : refused)
        QVERIFY2(run.errors.contains("kz_append_help: " + line + "\n"), qPrintable(run.errors));
    QVERIFY2(run.errors.contains("nothing written"), qPrintable(run.errors));
    QVERIFY(!QFileInfo::exists(output));
    if (fifoWatch)
        QCOMPARE(fifoWatch->opens(), 0);
}

void tst_tools_append_help::refusesFolderOverBound()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString help = dir.filePath("help");
    QVERIFY(writeFile(help + "/manual.pdf", "manual"));
    // Sparse files: their size counts, not their blocks.
    const qint64 bound = kz_help_package::MAX_UNPACKED;
    // Each file is bound / 2 + 1 bytes, so the two together come to at least bound + 1 even
    // without manual.pdf, and the limit is exceeded.
    for (const char *name : {"a.bin", "b.bin"}) {
        QFile big(help + "/" + name);
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(bound / 2 + 1));
    }
    // Made after the files are sized, so the opens that created them are not counted. Zero opens
    // shows the size was judged from metadata before any file was read.
    KZ_NodeWatch watchA(help + "/a.bin");
    KZ_NodeWatch watchB(help + "/b.bin");
    QVERIFY(watchA.isValid() && watchB.isValid());

    const QString output = dir.filePath("out");
    const Run run = appendHelp(help, output);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(
        run.errors.contains(QStringLiteral("a help package holds at most %1 bytes").arg(bound)),
        qPrintable(run.errors));
    QVERIFY(!QFileInfo::exists(output));
    QCOMPARE(watchA.opens() + watchB.opens(), 0);
}

void tst_tools_append_help::folderSwappedForLinkGivesNothingFromOutside()
{
    // Another user swaps a sub-folder and a link to the victim's folder back
    // and forth while the tool lists and reads. The victim's file has the
    // listed size, so only where it is opened keeps it out.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString help = dir.filePath("help");
    QVERIFY(writeFile(help + "/guide.txt", "guide"));
    QVERIFY(writeFile(help + "/sub/doc.txt", "public text"));
    QVERIFY(writeFile(dir.filePath("victim/doc.txt"), "SECRET TEXT"));
    // Owner-only permissions on the file the tool must never pack.
    QVERIFY(QFile::setPermissions(dir.filePath("victim/doc.txt"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(QFile::link(dir.filePath("victim"), dir.filePath("swap")));
    const QByteArray sub = QFile::encodeName(help + "/sub");
    const QByteArray swap = QFile::encodeName(dir.filePath("swap"));

    std::atomic<bool> stop {false};
    std::atomic<int> swaps {0};
    // RENAME_EXCHANGE swaps help/sub and the link in one step. help/sub is therefore alternately
    // the real sub-folder and a link to victim, and it never goes missing in between.
    std::thread swapper([&] {
        while (!stop.load()) {
            if (::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE)
                == 0)
                ++swaps;
        }
    });
    const QString output = dir.filePath("out");
    QStringList outside;
    int packed = 0;
    // Exit 1 counts as acceptable, since the tool may refuse a link it happens to see. Any other
    // exit code is recorded as a failure.
    for (int i = 0; i < 40; ++i) {
        QFile::remove(output);
        const Run run = appendHelp(help, output);
        if (run.exitCode != 0) {
            if (run.exitCode != 1)
                outside << QStringLiteral("run %1: %2").arg(i).arg(run.errors);
            continue;
        }
        ++packed;
        QVector<FileItem> items;
        // A package that does not unpack is recorded too, as is any item holding the victim's
        // text.
        if (kz_help_package::unpack(KZ_File().readFile(output), &items)
            != kz_help_package::Unpacked)
            outside << QStringLiteral("run %1: the package does not unpack").arg(i);
        for (const FileItem &item : items)
            if (item.data.contains("SECRET"))
                outside << QStringLiteral("run %1 packed %2").arg(i).arg(item.name);
    }
    // The swapper is stopped and joined before checking. swaps > 0 proves the folder really
    // changed during the runs.
    stop = true;
    swapper.join();
    QVERIFY(swaps.load() > 0);
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join('\n')));
    // Information only; the number of packed runs is not asserted.
    qDebug() << packed << "of 40 runs packed the folder," << swaps.load() << "swaps";
}

QTEST_GUILESS_MAIN(tst_tools_append_help)
#include "tst_tools_append_help.moc"
