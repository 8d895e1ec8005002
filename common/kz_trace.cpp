#include "kz_trace.h"

#include <QTime>

#include <sys/syscall.h>
#include <unistd.h>

KZ_TRACE g_trace;

namespace {

qint32 msecsOfDay()
{
    const QTime now = QTime::currentTime();
    return now.isValid() ? now.msecsSinceStartOfDay() : -1;
}

} // namespace

KZ_TRACE::KZ_TRACE(QObject *parent)
    : QObject(parent)
    , m_fileName(QStringLiteral("trace_log.txt"))
    , m_startTime(msecsOfDay())
    , m_enabled(false)
    , m_nesting(0)
{
    qRegisterMetaType<KZ_TRACE_ITEM>("KZ_TRACE_ITEM");
    connect(this, SIGNAL(trace(KZ_TRACE_ITEM)), this, SLOT(handleTrace(KZ_TRACE_ITEM)),
            Qt::AutoConnection);
}

KZ_TRACE::~KZ_TRACE()
{
    if (m_logFile.isOpen())
        m_logFile.close();
}

// The kernel's thread id is asked here directly rather than through
// platform/: common/ sits below platform/ and may use nothing of it.
qint32 KZ_TRACE::currentThreadId()
{
    return static_cast<qint32>(::syscall(SYS_gettid));
}

void KZ_TRACE::traceEnter(const QString &functionName)
{
    const int level = m_nesting.fetch_add(1, std::memory_order_relaxed);
    traceText(QString(qMax(level, 0), QLatin1Char('\t'))
              + QStringLiteral("---> %1 function enter").arg(functionName));
}

void KZ_TRACE::traceLeave(const QString &text)
{
    const int level = m_nesting.fetch_sub(1, std::memory_order_relaxed) - 1;
    traceText(QString(qMax(level, 0), QLatin1Char('\t')) + QStringLiteral("<--- %1").arg(text));
}

void KZ_TRACE::traceText(const QString &text)
{
    KZ_TRACE_ITEM item;
    const qint32 now = msecsOfDay();
    // An invalid time of day counts as 0.
    item.i32Time = (now < 0 ? 0 : now) - (m_startTime < 0 ? 0 : m_startTime);
    item.i32ThreadId = currentThreadId();
    item.qsText = text;
    emit trace(item);
}

int KZ_TRACE::openLogFile(const QString &fileName)
{
    if (m_logFile.isOpen())
        m_logFile.close();
    // The name is kept: a reopen at the next line opens this file again.
    m_fileName = fileName;
    m_logFile.setFileName(fileName);
    if (!m_logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate)) {
        m_enabled.store(false, std::memory_order_relaxed);
        const int code = m_logFile.error();
        emit sendErrorMessage(QStringLiteral("KZ_TRACE module internal error: Failed to open log "
                                             "file - %1, error code:%2, error message:%3")
                                  .arg(fileName, QString::number(code), m_logFile.errorString()));
        return code;
    }
    m_enabled.store(true, std::memory_order_relaxed);
    return 0;
}

void KZ_TRACE::handleTrace(KZ_TRACE_ITEM item)
{
    if (!m_logFile.isOpen() && openLogFile(m_fileName) != 0)
        return;
    // One multi-argument arg(): a "%1" inside the traced text stays as it is.
    const QString line
        = QStringLiteral("%1 tid:0x%2 time:%3\r\n")
              .arg(item.qsText, QString::number(static_cast<quint32>(item.i32ThreadId), 16),
                   QString::number(item.i32Time));
    const QByteArray bytes = line.toUtf8();
    qint64 written = m_logFile.write(bytes);
    // The line is on the file once the flush has passed it on; after a failed
    // flush, what did not leave the buffer was not written.
    if (!m_logFile.flush() && written == bytes.size())
        written = qMax<qint64>(written - m_logFile.bytesToWrite(), 0);
    if (written != bytes.size()) {
        emit sendErrorMessage(
            QStringLiteral(
                "KZ_TRACE module internal error: Failed to write trace log - %1, [%2!=%3]")
                .arg(line, QString::number(written), QString::number(bytes.size())));
    }
}
