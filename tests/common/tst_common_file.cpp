/*
 * Tests KZ_File's whole-file read and write helpers and the kz_error state it carries. The checks
 * cover the error code and message left after each call, the refusal of anything but a regular
 * file before it is opened, and the exclusive creation and replacement of an output name. They
 * also cover write failures caught at the write or at the flush, line and text reading, and a size
 * cap on whole-file reads. Helpers from kz_special_files supply a pseudo-terminal, a FIFO with a
 * reader and a watch that counts opens and reads of a node, while KZ_FileSizeLimit makes writes
 * fail. Many tests set up a node, call KZ_File, then check the code, the exact message and that
 * the object ends closed.
 */
#include "kz_common.h"
#include "kz_error.h"
#include "kz_file.h"
#include "kz_file_size_limit.h"
#include "kz_result.h"
#include "kz_special_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <limits>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Each private slot is one test, and a slot ending in _data supplies the rows for the slot of the
// same name.
class tst_common_file : public QObject
{
    Q_OBJECT

private slots:
    void errorHolder();
    void readFile();
    void readFileRefusesNonRegular_data();
    void readFileRefusesNonRegular();
    void openRegularOnly();
    void writeFileTargets();
    void writeFileOpenFailureKeepsQtCode();
    void writeFileRefusesNonRegular_data();
    void writeFileRefusesNonRegular();
    void createExclusiveModes_data();
    void createExclusiveModes();
    void writeNewFileReplacesName_data();
    void writeNewFileReplacesName();
    void writeDataFailure();
    void writeFileWriteFailure_data();
    void writeFileWriteFailure();
    void readLines_data();
    void readLines();
    void readLinesMissingFile();
    void readText();
    void readDataSizeMismatch();
    void fileTooLargeIsNotRead_data();
    void fileTooLargeIsNotRead();
};

void tst_common_file::errorHolder()
{
    // A fresh holder starts at Success with an empty message.
    kz_error holder;
    QCOMPARE(holder.getErrorCode(), int(kz_result::Success));
    QVERIFY(holder.getErrorMessage().isEmpty());
    QCOMPARE(holder.setError(-7, QStringLiteral("bad")), int(kz_result::NoMemory));
    // setErrorCode returns the code it is given. The message set by setError stays until it is
    // replaced.
    QCOMPARE(holder.setErrorCode(3), 3);
    QCOMPARE(holder.getErrorMessage(), QStringLiteral("bad"));
    holder.setErrorMessage(QStringLiteral("worse"));
    // setErrorMessage changes only the message, so the code remains 3.
    QCOMPARE(holder.getErrorCode(), 3);
    QCOMPARE(holder.getErrorMessage(), QStringLiteral("worse"));
}

void tst_common_file::readFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KZ_File file;

    // A missing file yields an empty result and Qt's OpenError as the code.
    QVERIFY(file.readFile(dir.filePath("missing.bin")).isEmpty());
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    // A plain QFile open of the same missing path reproduces the exact message KZ_File must store.
    QFile plain(dir.filePath("missing.bin"));
    QVERIFY(!plain.open(QIODevice::ReadOnly));
    QCOMPARE(file.getErrorMessage(), plain.errorString());
    // Kept to show that a later successful read leaves the old message in place.
    const QString openMessage = file.getErrorMessage();
    QVERIFY(!file.isOpen());

    // An empty file reads as empty with code 0; the previous message stays.
    QFile empty(dir.filePath("empty.bin"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    QVERIFY(file.readFile(empty.fileName()).isEmpty());
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    QCOMPARE(file.getErrorMessage(), openMessage);

    // 70000 bytes is more than 16 bits can count. The value i * 7 is truncated to char, so the
    // bytes vary across the file.
    QByteArray content(70000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    QFile full(dir.filePath("full.bin"));
    QVERIFY(full.open(QIODevice::WriteOnly));
    full.write(content);
    full.close();
    QCOMPARE(file.readFile(full.fileName()), content);
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    // After a successful read the file is left closed.
    QVERIFY(!file.isOpen());
}

void tst_common_file::readFileRefusesNonRegular_data()
{
    QTest::addColumn<QString>("kind");
    // A FIFO without a writer blocks a plain open for ever; a device reads
    // without end; a terminal opened without O_NOCTTY can become the
    // process's controlling terminal.
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("character device") << "device";
    QTest::newRow("link to a device") << "device link";
    QTest::newRow("link to a pseudo-terminal") << "terminal link";
    QTest::newRow("directory") << "directory";
}

void tst_common_file::readFileRefusesNonRegular()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Each row puts a non-regular node at path, or points path at one. Every read must fail with
    // OpenError and the "Not a regular file" message.
    QString path = dir.filePath("loader.bin");
    KZ_PseudoTerminal terminal;
    // The nodes that only this test knows are watched: they are never opened.
    QString watched;
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        watched = path;
    } else if (kind == "device") {
        // The device itself, reached without a link.
        path = QStringLiteral("/dev/zero");
    } else if (kind == "device link") {
        QVERIFY(QFile::link("/dev/zero", path));
    } else if (kind == "terminal link") {
        QVERIFY(terminal.isValid());
        QVERIFY(QFile::link(terminal.slavePath(), path));
        // The slave device, not the link, is watched, because an open through the link lands on
        // the slave.
        watched = terminal.slavePath();
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    // With no node private to this test, the temporary directory is watched instead so that
    // isValid still runs, but its opens are not checked.
    KZ_NodeWatch watch(watched.isEmpty() ? dir.path() : watched);
    QVERIFY(watch.isValid());

    KZ_File file;
    const QString message = QStringLiteral("ERROR: Not a regular file(%1)").arg(path);
    QVERIFY(file.readFile(path).isEmpty());
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    QCOMPARE(file.getErrorMessage(), message);
    QVERIFY(!file.isOpen());

    // The code is reset so that the readLines failure is shown to set OpenError on its own.
    file.setErrorCode(0);
    QVERIFY(file.readLines(path, QString()).isEmpty());
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    QCOMPARE(file.getErrorMessage(), message);
    QVERIFY(!file.isOpen());

    QFile plain;
    // openRegular reports the refusal as its own result and leaves the QFile closed.
    QCOMPARE(KZ_File::openRegular(path, plain, QIODevice::ReadOnly), KZ_File::NotRegularFile);
    QVERIFY(!plain.isOpen());
    if (!watched.isEmpty())
        QCOMPARE(watch.opens(), 0);
}

void tst_common_file::openRegularOnly()
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    {
        QFile content(dir + "/file.txt");
        QVERIFY(content.open(QIODevice::WriteOnly) && content.write("content") == 7);
    }
    QCOMPARE(::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0600), 0);
    QVERIFY(QFile::link(dir + "/file.txt", dir + "/link.txt"));

    QFile file;
    QCOMPARE(KZ_File::openRegular(dir + "/file.txt", file, QIODevice::ReadOnly),
             KZ_File::RegularOpened);
    QCOMPARE(file.readAll(), QByteArray("content"));
    file.close();
    // A pipe is refused without waiting for a writer.
    QCOMPARE(KZ_File::openRegular(dir + "/fifo", file, QIODevice::ReadOnly),
             KZ_File::NotRegularFile);
    QVERIFY(!file.isOpen());
    // The optional out-parameter receives errno when the open itself fails.
    int systemError = 0;
    QCOMPARE(KZ_File::openRegular(dir + "/missing", file, QIODevice::ReadOnly, &systemError),
             KZ_File::RegularOpenFailed);
    QCOMPARE(systemError, ENOENT);

    // Writing: created with mode 0600, an existing file truncated, a link or
    // a pipe at the place never written through.
    QCOMPARE(KZ_File::openRegular(dir + "/new.txt", file, QIODevice::ReadWrite),
             KZ_File::RegularOpened);
    file.write("abc");
    file.close();
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dir + "/new.txt").constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(KZ_File::openRegular(dir + "/file.txt", file, QIODevice::ReadWrite),
             KZ_File::RegularOpened);
    QCOMPARE(file.size(), qint64(0));
    file.close();
    // ELOOP is what a POSIX open reports when the last path component is a symbolic link and
    // following it is refused. Unlike writeFile further down, openRegular in write mode does not
    // write through a link to a regular file.
    QCOMPARE(KZ_File::openRegular(dir + "/link.txt", file, QIODevice::ReadWrite, &systemError),
             KZ_File::RegularOpenFailed);
    QCOMPARE(systemError, ELOOP);
    QCOMPARE(KZ_File::openRegular(dir + "/fifo", file, QIODevice::ReadWrite),
             KZ_File::NotRegularFile);
    QVERIFY(!file.isOpen());
}

void tst_common_file::writeFileTargets()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KZ_File file;
    const QByteArray data("payload");

    // Absolute path with the flag: exactly that path.
    const QString absolute = dir.filePath("abs.bin");
    // The third argument picks the base for a relative path: true for the application directory,
    // false for the current directory. It does not matter for an absolute path.
    QCOMPARE(file.writeFile(data, absolute, true), int(kz_result::Success));
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    QVERIFY(!file.isOpen());
    QCOMPARE(file.readFile(absolute), data);

    // Truncation: a shorter second write leaves nothing of the first.
    QCOMPARE(file.writeFile("xy", absolute, false), int(kz_result::Success));
    QCOMPARE(file.readFile(absolute), QByteArray("xy"));
    // Created with the permissions a QFile gives a new file; a link to a
    // regular file is written through.
    QFile made(dir.filePath("made.bin"));
    QVERIFY(made.open(QIODevice::WriteOnly));
    QCOMPARE(QFileInfo(absolute).permissions(), made.permissions());
    QVERIFY(QFile::link(absolute, dir.filePath("link.bin")));
    QCOMPARE(file.writeFile(data, dir.filePath("link.bin"), false), int(kz_result::Success));
    QCOMPARE(file.readFile(absolute), data);

    // Relative path with the flag: below the application directory.
    const QString appDir = QCoreApplication::applicationDirPath();
    // The directory is made below the application directory and removed afterwards, so the tree
    // holding the test binary ends as it began.
    QDir(appDir).mkpath("kz_write_test");
    const QString relative = QStringLiteral("kz_write_test/rel.bin");
    QCOMPARE(file.writeFile(data, relative, true), int(kz_result::Success));
    QVERIFY(QFile::exists(appDir + "/" + relative));
    QDir(appDir + "/kz_write_test").removeRecursively();

    // Relative path without the flag: against the current directory.
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QDir(dir.path()).mkpath("sub");
    const int result = file.writeFile(data, QStringLiteral("sub/cwd.bin"), false);
    // The working directory is restored before the comparison, because a failing QCOMPARE returns
    // from the slot and would leave it changed for later tests.
    QDir::setCurrent(oldCwd);
    QCOMPARE(result, int(kz_result::Success));
    QCOMPARE(file.readFile(dir.filePath("sub/cwd.bin")), data);
}

void tst_common_file::writeFileOpenFailureKeepsQtCode()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KZ_File file;
    // The return value is kz_result::FileOpenFailed, while the stored code is Qt's
    // QFileDevice::OpenError: the two come from different code sets.
    QCOMPARE(file.writeFile("abc", dir.filePath("no/such/dir/x.bin"), false),
             int(kz_result::FileOpenFailed));
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    QVERIFY(!file.getErrorMessage().isEmpty());
    QVERIFY(!file.isOpen());
}

// Only a regular file (or a new one) is written: anything else is refused
// before it is opened, as a failed open. Written to, a FIFO would make the
// tool its own reader: a small write lost at the close, a large one blocking.
void tst_common_file::writeFileRefusesNonRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("size");
    QTest::newRow("FIFO, 1 KiB") << "fifo" << 1024;
    // 256 KiB is the size the comment above calls large, where a write could block rather than be
    // lost at the close.
    QTest::newRow("FIFO, 256 KiB") << "fifo" << 256 * 1024;
    QTest::newRow("link to a FIFO") << "fifo link" << 1024;
    QTest::newRow("link to a pseudo-terminal") << "terminal link" << 1024;
    // Writes to this device fail as if the disk were full, but the test expects it refused before
    // any write.
    QTest::newRow("full device") << "device" << 1024;
    QTest::newRow("directory") << "directory" << 1024;
}

void tst_common_file::writeFileRefusesNonRegular()
{
    QFETCH(QString, kind);
    QFETCH(int, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifoPath = dir.filePath("pipe");
    // The FIFO gets a reader, so a write into it would not block but would show up as pending
    // bytes.
    KZ_FifoWithReader fifo(fifoPath);
    QVERIFY(fifo.isValid());
    KZ_PseudoTerminal terminal;
    QVERIFY(terminal.isValid());
    QString path = dir.filePath("out.bin");
    if (kind == "fifo")
        path = fifoPath;
    else if (kind == "fifo link")
        QVERIFY(QFile::link(fifoPath, path));
    else if (kind == "terminal link")
        QVERIFY(QFile::link(terminal.slavePath(), path));
    else if (kind == "device")
        path = QStringLiteral("/dev/full");
    else
        QVERIFY(QDir().mkpath(path));
    // Both nodes are watched in every row, so no row may open either of them, not even indirectly.
    KZ_NodeWatch fifoWatch(fifoPath);
    KZ_NodeWatch terminalWatch(terminal.slavePath());
    QVERIFY(fifoWatch.isValid() && terminalWatch.isValid());

    KZ_File file;
    QCOMPARE(file.writeFile(QByteArray(size, 'w'), path, false), int(kz_result::FileOpenFailed));
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    QCOMPARE(file.getErrorMessage(), QStringLiteral("ERROR: Not a regular file(%1)").arg(path));
    QVERIFY(!file.isOpen());
    // No byte reached the FIFO.
    QCOMPARE(fifo.pending(), 0);
    QCOMPARE(fifoWatch.opens(), 0);
    QCOMPARE(terminalWatch.opens(), 0);
}

// An owner-only file is 0600 whatever the umask, any other 0666 less the
// umask; a name already taken, also by a dangling link, is never reused or
// followed.
void tst_common_file::createExclusiveModes_data()
{
    QTest::addColumn<bool>("ownerOnly");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("mode");
    QTest::newRow("owner only, umask 0777") << true << 0777 << 0600;
    QTest::newRow("owner only, umask 0477") << true << 0477 << 0600;
    QTest::newRow("owner only, umask 0") << true << 0 << 0600;
    // 0666 less 027 is 0640.
    QTest::newRow("umask 027") << false << 027 << 0640;
    // 0666 less 0477 is 0200: only the owner write bit survives.
    QTest::newRow("umask 0477") << false << 0477 << 0200;
}

void tst_common_file::createExclusiveModes()
{
    QFETCH(bool, ownerOnly);
    QFETCH(int, mask);
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath("new"));
    const QByteArray link = QFile::encodeName(dir.filePath("link"));
    // The link's target is never created, so the link dangles.
    QCOMPARE(::symlink(QFile::encodeName(dir.filePath("target")).constData(), link.constData()), 0);
    // The umask is set only around the three calls and restored before any QCOMPARE can return
    // early from the slot.
    const mode_t old = ::umask(mode_t(mask));
    const int fd = KZ_File::createExclusive(path, ownerOnly);
    const int again = KZ_File::createExclusive(path, ownerOnly);
    // errno is saved at once, because the next call overwrites it.
    const int againErrno = errno;
    const int throughLink = KZ_File::createExclusive(link, ownerOnly);
    const int linkErrno = errno;
    ::umask(old);
    QVERIFY(fd >= 0);
    struct stat st
    {
    };
    QCOMPARE(::fstat(fd, &st), 0);
    ::close(fd);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(again, -1);
    QCOMPARE(againErrno, EEXIST);
    QCOMPARE(throughLink, -1);
    QCOMPARE(linkErrno, EEXIST);
    // Creating through the dangling link must not bring its target into existence.
    QVERIFY(!QFileInfo::exists(dir.filePath("target")));
}

// What sits at an output's name is replaced, never written through or
// opened: its target keeps its bytes, and the name becomes a file of its own
// with mode 0666 less the umask.
void tst_common_file::writeNewFileReplacesName_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"nothing", "own file", "link to a file", "dangling link", "hard link",
                             "FIFO with a reader", "link to a pseudo-terminal"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void tst_common_file::writeNewFileReplacesName()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Every link variant points at victim, whose 4 bytes must survive the write.
    const QString victim = dir.filePath("victim");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("keep") == 4);
    }
    const QString fifoPath = dir.filePath("pipe");
    KZ_PseudoTerminal terminal;
    QVERIFY(terminal.isValid());
    QString path = dir.filePath("out.bin");
    std::unique_ptr<KZ_FifoWithReader> fifo;
    if (kind == "own file")
        QVERIFY(QFile::copy(victim, path));
    else if (kind == "link to a file")
        QVERIFY(QFile::link(victim, path));
    else if (kind == "dangling link")
        QVERIFY(QFile::link(dir.filePath("made_through_link"), path));
    else if (kind == "hard link")
        QCOMPARE(::link(QFile::encodeName(victim).constData(), QFile::encodeName(path).constData()),
                 0);
    else if (kind == "FIFO with a reader")
        fifo = std::make_unique<KZ_FifoWithReader>(path = fifoPath);
    else if (kind == "link to a pseudo-terminal")
        QVERIFY(QFile::link(terminal.slavePath(), path));
    KZ_NodeWatch terminalWatch(terminal.slavePath());
    QVERIFY(terminalWatch.isValid());

    // Under umask 027 a new file is expected to have mode 0640.
    const mode_t old = ::umask(027);
    KZ_File file;
    const int result = file.writeNewFile("new bytes", path);
    ::umask(old);
    QCOMPARE(result, int(kz_result::Success));
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    QVERIFY(!file.isOpen());
    QCOMPARE(file.fileName(), path);
    struct stat st
    {
    };
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    // A link count of 1 means the name now has its own inode, so it no longer shares the victim's.
    QCOMPARE(int(st.st_nlink), 1);
    QCOMPARE(int(st.st_mode & 07777), 0640);
    QCOMPARE(file.readFile(path), QByteArray("new bytes"));
    QCOMPARE(file.readFile(victim), QByteArray("keep"));
    // The dangling link's target was not created.
    QVERIFY(!QFileInfo::exists(dir.filePath("made_through_link")));
    QCOMPARE(terminalWatch.opens(), 0);
    if (fifo)
        QCOMPARE(fifo->pending(), 0);

    // A folder at the name stays, and the write fails as a failed open.
    const QString folder = dir.filePath("folder");
    QVERIFY(QDir().mkdir(folder));
    // A directory at the name is not replaced. The call fails with the same return value and code
    // as a failed open.
    QCOMPARE(file.writeNewFile("x", folder), int(kz_result::FileOpenFailed));
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
    QVERIFY(QFileInfo(folder).isDir());
}

void tst_common_file::writeDataFailure()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile device(dir.filePath("ro.bin"));
    QVERIFY(device.open(QIODevice::WriteOnly));
    device.close();
    // Reopened read-only, so every write to it fails.
    QVERIFY(device.open(QIODevice::ReadOnly));

    KZ_File file;
    // QIODevice::write warns when the device is not open for writing. Declaring the warning stops
    // it counting as an unexpected message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QIODevice::write.*"));
    // Here the returned value and the stored code are the same kz_result value, unlike a failed
    // open.
    QCOMPARE(file.writeData("abcd", &device), int(kz_result::WriteCheckFailed));
    QCOMPARE(file.getErrorCode(), int(kz_result::WriteCheckFailed));
    QCOMPARE(file.getErrorMessage(),
             QStringLiteral("ERROR: Failed to write data to file(%1), bytes of written=-1, "
                            "length of data=4")
                 .arg(device.fileName()));
}

// A write that does not reach the disk (the file-size limit stands in for a
// full disk): a small write only fills the buffer and fails at the flush, a
// large one fails at the write itself. Neither may come back as success.
void tst_common_file::writeFileWriteFailure_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("reported");
    // A small write is only buffered and reports 0 bytes written, with the failure at the flush. A
    // large write fails outright with -1.
    QTest::newRow("small") << 5 << 0;
    QTest::newRow("large") << 100000 << -1;
}

void tst_common_file::writeFileWriteFailure()
{
    QFETCH(int, size);
    QFETCH(int, reported);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("full.bin");
    KZ_File file;
    int result = 0;
    {
        // The limit lives only in this scope, so it is lifted before the write further down, which
        // must succeed.
        const KZ_FileSizeLimit full(0);
        result = file.writeFile(QByteArray(size, 'h'), path, false);
    }
    QCOMPARE(result, int(kz_result::WriteCheckFailed));
    QCOMPARE(file.getErrorCode(), int(kz_result::WriteCheckFailed));
    QCOMPARE(file.getErrorMessage(),
             QStringLiteral("ERROR: Failed to write data to file(%1), bytes of written=%2, "
                            "length of data=%3")
                 .arg(path)
                 .arg(reported)
                 .arg(size));
    QVERIFY(!file.isOpen());

    // The next write succeeds and clears the code.
    QCOMPARE(file.writeFile("ok", path, false), int(kz_result::Success));
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    QCOMPARE(file.readFile(path), QByteArray("ok"));
}

void tst_common_file::readLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    // Lines split on '\n' only: '\r' stays in the line, and a final newline yields an empty last
    // line.
    QTest::newRow("crlf") << QByteArray("one\r\ntwo\r\n") << QStringList {"one\r", "two\r", ""};
    QTest::newRow("no final newline") << QByteArray("a\n\nb") << QStringList {"a", "", "b"};
    // An empty file gives an empty list, not a list with one empty line.
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void tst_common_file::readLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile out(dir.filePath("lines.txt"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();

    KZ_File file;
    QCOMPARE(file.readLines(out.fileName(), QStringLiteral("UTF-8")), lines);
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
    QVERIFY(!file.isOpen());
}

void tst_common_file::readLinesMissingFile()
{
    KZ_File file;
    // A preset code shows that the failure overwrites it with OpenError.
    file.setErrorCode(-99);
    QVERIFY(file.readLines(QStringLiteral("/nonexistent/dir/x.txt"), QString()).isEmpty());
    QCOMPARE(file.getErrorCode(), int(QFileDevice::OpenError));
}

void tst_common_file::readText()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile device(dir.filePath("t.txt"));
    QVERIFY(device.open(QIODevice::ReadWrite));
    // A UTF-8 byte-order mark followed by one three-byte character. The mark must be dropped from
    // the result.
    device.write("\xEF\xBB\xBF\xE4\xB8\xAD");
    // readData seeks to 0 itself.
    KZ_File file;
    QCOMPARE(file.readText(&device, QString()), QString::fromUtf8("\xE4\xB8\xAD"));
    QCOMPARE(file.getErrorCode(), int(kz_result::Success));
}

void tst_common_file::readDataSizeMismatch()
{
    // A kernel status file reports size 0 but reads as text: the count read
    // differs from the size, so the read fails with -3 and an empty result.
    const QString path = QStringLiteral("/proc/self/status");
    QFile probe(path);
    // The test is skipped when the file is missing or reports a nonzero size.
    if (!probe.open(QIODevice::ReadOnly) || probe.size() != 0)
        QSKIP("no size-0 kernel file here");
    // The real length of the content, which the size of 0 does not show.
    const int length = probe.readAll().size();
    probe.close();
    QVERIFY(length > 0);

    KZ_File file;
    QVERIFY(file.readFile(path).isEmpty());
    QCOMPARE(file.getErrorCode(), int(kz_result::ReadBackFailed));
    QVERIFY(!file.isOpen());
    const QRegularExpression message(
        QStringLiteral("^ERROR: Failed to read data from file\\(%1\\), file size=0, length of "
                       "data=(\\d+)$")
            .arg(QRegularExpression::escape(path)));
    const QRegularExpressionMatch match = message.match(file.getErrorMessage());
    QVERIFY2(match.hasMatch(), qPrintable(file.getErrorMessage()));
    // The message reports the byte count actually read, which must be positive.
    QVERIFY(match.captured(1).toInt() > 0);
    // readLines runs into the same mismatch and reports the same code.
    QVERIFY(file.readLines(path, QString()).isEmpty());
    QCOMPARE(file.getErrorCode(), int(kz_result::ReadBackFailed));
}

// A file larger than one byte array holds could never read whole: it is
// refused by its size before a byte of it is read, as a short read.
void tst_common_file::fileTooLargeIsNotRead_data()
{
    QTest::addColumn<qint64>("size");
    // The smallest size the cap refuses.
    QTest::newRow("one byte over") << KZ_File::maxWholeFileSize() + 1;
    QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024;
}

void tst_common_file::fileTooLargeIsNotRead()
{
    QFETCH(qint64, size);
    // The cap lies within 64 bytes below INT_MAX, so sizes near the largest int are refused.
    QVERIFY(KZ_File::maxWholeFileSize() < std::numeric_limits<int>::max());
    QVERIFY(KZ_File::maxWholeFileSize() > std::numeric_limits<int>::max() - 64);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("huge.bin");
    QFile sparse(path);
    // The file gets its size from resize alone, with no data bytes written by the test.
    QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(size));
    sparse.close();
    KZ_NodeWatch watch(path);
    QVERIFY(watch.isValid());

    KZ_File file;
    const QString message
        = QStringLiteral("ERROR: Failed to read data from file(%1), file size=%2, length of data=0")
              .arg(path)
              .arg(size);
    // The message gives the file's size and a length of 0, since nothing was read.
    QVERIFY(file.readFile(path).isEmpty());
    QCOMPARE(file.getErrorCode(), int(kz_result::ReadBackFailed));
    QCOMPARE(file.getErrorMessage(), message);
    QVERIFY(!file.isOpen());
    QVERIFY(file.readLines(path, QString()).isEmpty());
    QCOMPARE(file.getErrorCode(), int(kz_result::ReadBackFailed));
    QVERIFY(watch.opens() > 0); // opened, then refused by its size
    // Not a byte is read from the refused file, by readFile or by readLines.
    QCOMPARE(watch.reads(), 0);
}

// Runs the slots without a GUI application. Including the .moc file is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_common_file)
#include "tst_common_file.moc"
