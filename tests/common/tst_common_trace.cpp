/*
 * Exercises the global tracer g_trace both directly and through traced library calls in kz_trust,
 * kz_key and kz_crypto, then reads back the log file it writes. Each test opens the log again with
 * openLogFile, which the tests expect to empty the file. Every line is optional tabs, the text, "
 * tid:0x<hex>" and " time:<n>", ended by CRLF. Items reach the file through the trace signal, and
 * failures are reported through sendErrorMessage. The order of the tests matters: offWritesNothing
 * relies on no log having been opened yet, and initTestCase makes the temporary folder current so
 * that any file the tracer creates by a relative name lands there.
 */
#include "kz_crypto.h"
#include "kz_key.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_trust.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Returns the log split on CRLF and drops the empty piece after the final terminator. A file that
// cannot be opened yields an empty list, so a missing log and an empty log read the same.
QStringList readLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    // Splitting on "\r\n" rather than on "\n" also checks the terminator: a line ended by a bare
    // LF would stay joined to the next one and fail the line pattern.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Captures: 1 is the leading tabs (the nesting depth), 2 the text, 3 the thread id in lowercase
// hex, and 4 the signed time value. The text group backtracks to the last " tid:0x", so text that
// itself contains that sequence still splits at the real suffix.
const QRegularExpression kLine(QStringLiteral("^(\\t*)(.*) tid:0x([0-9a-f]+) time:(-?\\d+)$"));

} // namespace

class tst_common_trace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void offWritesNothing();
    void lineFormat();
    void nestedIndentation();
    void workerThreadOrder();
    void placeholdersInTextStay();
    void openFailureTurnsOff();
    void fullDeviceReportsItsWrite();
    void reopenKeepsTheNameAsked();

private:
    // Owns the temporary folder for the whole run; the folder is also the current directory from
    // initTestCase on.
    QTemporaryDir m_dir;
    QString m_log;
};

void tst_common_trace::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // With the temporary folder current, any file written by a relative name, such as a default
    // log name, stays inside it, and offWritesNothing can check that the folder holds no files at
    // all.
    QVERIFY(QDir::setCurrent(m_dir.path()));
    m_log = m_dir.filePath(QStringLiteral("log.txt"));
}

void tst_common_trace::offWritesNothing()
{
    // Runs before any openLogFile call, so the tracer is still disabled.
    QVERIFY(!g_trace.isTraceEnabled());
    QSignalSpy spy(&g_trace, &KZ_TRACE::trace);
    // These traced calls run only to show that disabled tracing emits no signal and creates no
    // file; their results are ignored.
    kz_trust::getExeSignAddress(QByteArray(100, 'M'), nullptr, nullptr);
    kz_key::byteArrayDataToKey(kz_key::keyToByteArrayData(1, 1));
    QByteArray data(70, 'x');
    kz_crypto::nw26_crc_encode_blocks(1, 0, data);
    // Delivers any queued trace item before the spy is counted, so a late queued signal cannot be
    // missed.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
    QVERIFY(QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
}

void tst_common_trace::lineFormat()
{
    // openLogFile returns 0 on success and turns tracing on.
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    QVERIFY(g_trace.isTraceEnabled());
    // A 10-byte buffer is refused with InvalidArgument, and the traced function writes exactly one
    // enter line and one leave line.
    QCOMPARE(kz_trust::getExeSignAddress(QByteArray(10, '\0'), nullptr, nullptr),
             int(kz_result::InvalidArgument));

    const QStringList lines = readLog(m_log);
    QCOMPARE(lines.size(), 2);
    // The id formatted as the log writes it (lowercase hex, no leading zeros) for comparison with
    // capture 3.
    const QString tid = QString::number(KZ_TRACE::currentThreadId(), 16);
    const QRegularExpressionMatch enter = kLine.match(lines[0]);
    const QRegularExpressionMatch leave = kLine.match(lines[1]);
    QVERIFY2(enter.hasMatch(), qPrintable(lines[0]));
    QVERIFY2(leave.hasMatch(), qPrintable(lines[1]));
    // No leading tabs: a call made outside any other traced call is at depth zero.
    QCOMPARE(enter.captured(1), QString());
    QCOMPARE(enter.captured(2), QStringLiteral("---> kz_trust::getExeSignAddress function enter"));
    QCOMPARE(enter.captured(3), tid);
    QCOMPARE(leave.captured(1), QString());
    // The leave line reports the returned value after "returns", then a decimal number after "in".
    QVERIFY2(
        QRegularExpression(QStringLiteral("^<--- kz_trust::getExeSignAddress returns -1 in \\d+$"))
            .match(leave.captured(2))
            .hasMatch(),
        qPrintable(leave.captured(2)));
    QCOMPARE(leave.captured(3), tid);

    // Reopening starts the log empty.
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    QVERIFY(readLog(m_log).isEmpty());
}

void tst_common_trace::nestedIndentation()
{
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    // Direct traceEnter and traceLeave calls bracket the traced calls, so each inner enter and
    // leave is indented by exactly one tab.
    g_trace.traceEnter(QStringLiteral("outer::call"));
    QByteArray data(40, '\0');
    kz_crypto::nw26_crc_encode_blocks(0x1111, 0, data); // two blocks, two traced calls
    // The leave text is written as given, so the last expected line has "returns in 7" followed
    // directly by " tid:".
    g_trace.traceLeave(QStringLiteral("outer::call returns in 7"));

    const QStringList lines = readLog(m_log);
    QCOMPARE(lines.size(), 6);
    const QStringList expected = {
        "---> outer::call function enter",
        "\t---> kz_crypto::nw26_crc_encode function enter",
        "\t<--- kz_crypto::nw26_crc_encode returns in ",
        "\t---> kz_crypto::nw26_crc_encode function enter",
        "\t<--- kz_crypto::nw26_crc_encode returns in ",
        "<--- outer::call returns in 7 tid:",
    };
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(expected[i]), qPrintable(lines[i]));
    // Guards against the first inner enter being indented by more than one level.
    QVERIFY(!lines[1].startsWith("\t\t"));
}

void tst_common_trace::workerThreadOrder()
{
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    qint32 workerTid = 0;
    // The worker only emits trace text. Its id is stored so the test can check that every line
    // carries the worker's id and not the main thread's.
    QThread *worker = QThread::create([&workerTid] {
        workerTid = KZ_TRACE::currentThreadId();
        for (int i = 0; i < 50; ++i)
            g_trace.traceText(QStringLiteral("line %1").arg(i));
    });
    worker->start();
    // Waits up to 5 seconds for the worker to finish before deleting it.
    QVERIFY(worker->wait(5000));
    delete worker;
    // Nothing is written in the worker; the queued items arrive here.
    QVERIFY(readLog(m_log).isEmpty());
    // QTRY_COMPARE runs the event loop until the 50 queued items have been written, and fails
    // after its default timeout.
    QTRY_COMPARE(readLog(m_log).size(), 50);
    const QStringList lines = readLog(m_log);
    QVERIFY(workerTid != KZ_TRACE::currentThreadId());
    // The lines arrive in the order the worker emitted them, each tagged with the worker's thread
    // id.
    for (int i = 0; i < 50; ++i) {
        const QRegularExpressionMatch m = kLine.match(lines[i]);
        QVERIFY(m.hasMatch());
        QCOMPARE(m.captured(2), QStringLiteral("line %1").arg(i));
        QCOMPARE(m.captured(3), QString::number(workerTid, 16));
    }
}

void tst_common_trace::placeholdersInTextStay()
{
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    // The text holds QString::arg placeholders (%1, %L1, %%2). The tracer must write it exactly as
    // given and substitute nothing into it.
    const QString text = QStringLiteral("path /x/%1%2%3/y %L1 %%2");
    g_trace.traceText(text);
    const QStringList lines = readLog(m_log);
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch m = kLine.match(lines[0]);
    QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
    QCOMPARE(m.captured(2), text);
    QCOMPARE(m.captured(3), QString::number(KZ_TRACE::currentThreadId(), 16));

    // The same holds for the name in the open failure's message.
    QSignalSpy errors(&g_trace, &KZ_TRACE::sendErrorMessage);
    // A folder path whose name holds placeholders and does not exist, so the open fails and the
    // message must show that name literally.
    const QString bad = m_dir.filePath(QStringLiteral("%1%2/%3/log.txt"));
    // A failed open returns QFileDevice::OpenError. The message repeats that value as "error
    // code:5", the numeric value of OpenError.
    QCOMPARE(g_trace.openLogFile(bad), int(QFileDevice::OpenError));
    QCOMPARE(errors.count(), 1);
    QVERIFY2(errors.at(0).at(0).toString().startsWith(
                 QStringLiteral("KZ_TRACE module internal error: Failed to open log file - ") + bad
                 + QStringLiteral(", error code:5, error message:")),
             qPrintable(errors.at(0).at(0).toString()));
}

void tst_common_trace::openFailureTurnsOff()
{
    QCOMPARE(g_trace.openLogFile(m_log), 0);
    QSignalSpy errors(&g_trace, &KZ_TRACE::sendErrorMessage);
    // The parent folders do not exist, so the open fails. The test expects tracing to turn off
    // rather than carry on into the previous file.
    const QString bad = m_dir.filePath(QStringLiteral("missing/dir/log.txt"));
    const int code = g_trace.openLogFile(bad);
    QCOMPARE(code, int(QFileDevice::OpenError));
    QVERIFY(!g_trace.isTraceEnabled());
    QCOMPARE(errors.count(), 1);
    const QString message = errors.at(0).at(0).toString();
    QVERIFY2(message.startsWith(QStringLiteral("KZ_TRACE module internal error: Failed to open log "
                                               "file - %1, error code:5, error message:")
                                    .arg(bad)),
             qPrintable(message));
    // Off again: traced calls produce nothing.
    QSignalSpy spy(&g_trace, &KZ_TRACE::trace);
    // An empty buffer goes through a traced function, and with tracing off it emits no trace
    // signal.
    kz_trust::getExeSignAddress(QByteArray(), nullptr, nullptr);
    QCOMPARE(spy.count(), 0);
}

// The line fits the file's buffer; the flush to a full device fails, and
// that is the line's failed write.
void tst_common_trace::fullDeviceReportsItsWrite()
{
    // /dev/full accepts the open, but every write to it fails with no space left, so flushing the
    // buffered line fails.
    QCOMPARE(g_trace.openLogFile(QStringLiteral("/dev/full")), 0);
    QSignalSpy errors(&g_trace, &KZ_TRACE::sendErrorMessage);
    g_trace.traceText(QStringLiteral("lost line"));
    // The failure is reported synchronously within traceText, as one error message per line.
    QCOMPARE(errors.count(), 1);
    const QString message = errors.at(0).at(0).toString();
    // "[<bytes on the file>!=<bytes of the line>]": none of it reached it.
    const QRegularExpression expected(
        QStringLiteral("^KZ_TRACE module internal error: Failed to write trace log - (lost line "
                       "tid:0x[0-9a-f]+ time:-?\\d+\r\n), \\[0!=(\\d+)\\]$"));
    const QRegularExpressionMatch m = expected.match(message);
    QVERIFY2(m.hasMatch(), qPrintable(message));
    // The reported line length is the UTF-8 byte count of the whole line, including its CRLF.
    QCOMPARE(m.captured(2).toInt(), m.captured(1).toUtf8().size());
    g_trace.traceText(QStringLiteral("second lost line"));
    // The device stays open after a failed write, so the next line fails again and produces a
    // second message.
    QCOMPARE(errors.count(), 2);
    QCOMPARE(g_trace.openLogFile(m_log), 0); // the next file takes lines again
    g_trace.traceText(QStringLiteral("kept"));
    QCOMPARE(readLog(m_log).size(), 1);
    // Writing to the new file adds no error message.
    QCOMPARE(errors.count(), 2);
}

// A line that finds the file closed opens the file last asked for, never the
// default name in the current directory.
void tst_common_trace::reopenKeepsTheNameAsked()
{
    // The "gone" folder does not exist yet, so opening a log inside it fails.
    const QString bad = m_dir.filePath(QStringLiteral("gone/log.txt"));
    QSignalSpy errors(&g_trace, &KZ_TRACE::sendErrorMessage);
    QCOMPARE(g_trace.openLogFile(bad), int(QFileDevice::OpenError));
    // A line queued from a worker before the failed open arrives after it.
    emit g_trace.trace(KZ_TRACE_ITEM {0, 1, QStringLiteral("late line")});
    // The first message comes from the failed open, the second from the tracer reopening the same
    // path when the item arrives.
    QCOMPARE(errors.count(), 2); // the reopen of the name asked for failed too
    QVERIFY(errors.at(1).at(0).toString().contains(bad));
    // The tracer does not fall back to a default file name in the current directory.
    QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("trace_log.txt"))));

    // Once the folder exists, the next item reopens the name asked for and is written. The item's
    // 1 appears as tid:0x1.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("gone")));
    emit g_trace.trace(KZ_TRACE_ITEM {0, 1, QStringLiteral("now written")});
    QCOMPARE(readLog(bad).size(), 1);
    QVERIFY(readLog(bad).at(0).startsWith(QStringLiteral("now written tid:0x1 ")));
}

QTEST_GUILESS_MAIN(tst_common_trace)
#include "tst_common_trace.moc"
