// The output writer on real descriptors: a pipe read to its end, a pipe
// nobody reads, /dev/full and a pipe whose reader has gone.

#include "kz_line_writer.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// A pipe; both ends closed by the destructor unless taken.
struct Pipe
{
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (::pipe2(fd, O_CLOEXEC) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (fd[0] >= 0)
            ::close(fd[0]);
        fd[0] = -1;
    }
    void closeWrite()
    {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
    // Reads until end of file.
    QByteArray readAll() const
    {
        QByteArray all;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd[0], buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return all;
            all.append(buffer, int(n));
        }
    }
};

QByteArray line(const char *kind, int i)
{
    return QByteArray(kind) + ' ' + QByteArray::number(i) + ' ' + QByteArray(40, 'x') + '\n';
}

} // namespace

class tst_platform_line_writer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The writer must not rely on the process ignoring it.
        ::signal(SIGPIPE, SIG_DFL);
    }

    void everyLineArrivesInOrder()
    {
        // Far more than a pipe holds, read as it comes.
        Pipe pipe;
        QVERIFY(pipe.fd[0] >= 0);
        QByteArray expected, received;
        std::thread reader([&] { received = pipe.readAll(); });
        {
            kz_line_writer writer(pipe.fd[1], 4 << 20); // room for all of it: nothing dropped
            for (int i = 0; i < 20000; ++i) {
                const QByteArray l = line(i % 3 ? "progress" : "result", i);
                writer.write(l, i % 3 != 0);
                expected += l;
            }
            QVERIFY(writer.drain(60000));
            QCOMPARE(writer.queuedBytes(), qint64(0));
            QVERIFY(!writer.failed());
            QCOMPARE(writer.dropped(), qint64(0));
        }
        pipe.closeWrite();
        reader.join();
        QCOMPARE(received.size(), expected.size());
        QVERIFY(received == expected);
    }

    void readerThatNeverReadsBlocksOnlyTheWriter()
    {
        Pipe pipe;
        QVERIFY(pipe.fd[0] >= 0);
        const qint64 bound = 64 * 1024;
        auto writer = std::make_unique<kz_line_writer>(pipe.fd[1], bound);
        // Fill the pipe and the queue: every call returns although nothing
        // is read. Every tenth line is a result, the rest progress.
        QByteArray results;
        for (int i = 0; i < 10000; ++i) {
            const bool droppable = i % 10 != 0;
            const QByteArray l = line(droppable ? "progress" : "result", i);
            writer->write(l, droppable);
            if (!droppable)
                results += l;
        }
        // Well past pipe and bound: progress dropped, no result.
        QVERIFY(writer->dropped() > 0);
        QVERIFY(!writer->drain(200)); // returns within its bound with work left
        QVERIFY(!writer->failed());
        const qint64 waiting = writer->queuedBytes();
        QVERIFY(waiting > 0);
        QVERIFY2(waiting <= bound + line("result", 9999).size(),
                 qPrintable(QString::number(waiting)));

        // Now read: every result arrives, in order, with what progress fitted.
        QByteArray received;
        std::thread reader([&] { received = pipe.readAll(); });
        QVERIFY(writer->drain(60000));
        writer.reset();
        pipe.closeWrite();
        reader.join();
        QByteArray receivedResults;
        for (const QByteArray &l : received.split('\n')) {
            if (l.startsWith("result "))
                receivedResults += l + '\n';
            else
                QVERIFY2(l.isEmpty() || l.startsWith("progress "), l.constData());
        }
        QVERIFY(receivedResults == results);
    }

    void deletedWhileBlockedEndsPromptly()
    {
        // The writer goes while its thread is blocked in a write; the thread
        // ends once the write returns, here when the reader goes.
        Pipe pipe;
        QVERIFY(pipe.fd[0] >= 0);
        {
            kz_line_writer writer(pipe.fd[1]);
            writer.write(QByteArray(1 << 20, 'x'));
            QVERIFY(!writer.drain(100));
        }
        pipe.closeRead();
    }

    void failedWriteIsReported_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("error");
        QTest::newRow("/dev/full") << QStringLiteral("full") << ENOSPC;
        QTest::newRow("reader gone") << QStringLiteral("pipe") << EPIPE;
    }
    void failedWriteIsReported()
    {
        QFETCH(QString, target);
        QFETCH(int, error);
        Pipe pipe;
        int fd = -1;
        if (target == QLatin1String("full")) {
            fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else {
            pipe.closeRead();
            fd = pipe.fd[1];
        }
        QVERIFY(fd >= 0);
        {
            kz_line_writer writer(fd);
            QVERIFY(!writer.failed());
            writer.write("first\n");
            writer.write("second\n");
            QVERIFY(writer.drain(60000));
            QVERIFY(writer.failed());
            QCOMPARE(writer.error(), error);
            // Once failed, the rest is discarded, and the first error stays.
            writer.write("third\n");
            QCOMPARE(writer.queuedBytes(), qint64(0));
            QVERIFY(writer.drain(0));
            QCOMPARE(writer.error(), error);
        }
        if (target == QLatin1String("full"))
            ::close(fd);
    }
};

QTEST_GUILESS_MAIN(tst_platform_line_writer)
#include "tst_platform_line_writer.moc"
