#ifndef KZ_TRACE_H
#define KZ_TRACE_H

#include "kz_trace_item.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <atomic>

// Method-level trace log. Off until openLogFile succeeds (nothing in the
// tool switches it on). Lines may be produced in any thread; the automatic
// connection of trace() to handleTrace() queues them to the object's thread,
// where they are written to the file, one "<text> tid:0x<hex> time:<ms>\r\n"
// line each.
class KZ_TRACE : public QObject
{
    Q_OBJECT
public:
    explicit KZ_TRACE(QObject *parent = nullptr);
    ~KZ_TRACE() override;

    bool isTraceEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // "\t" x nesting + "---> <functionName> function enter"; nesting + 1.
    void traceEnter(const QString &functionName);
    // nesting - 1; "\t" x nesting + "<--- <text>".
    void traceLeave(const QString &text);
    // Emits trace() with the elapsed ms, the calling thread's id and text.
    void traceText(const QString &text);

    // Opens (truncates) fileName for appending; 0 and tracing on, or the
    // file's error value, tracing off and sendErrorMessage. fileName becomes
    // the name a line reopens when the file is not open. A line that does
    // not reach the file (its write or its flush failed) is reported through
    // sendErrorMessage.
    int openLogFile(const QString &fileName);

    // Kernel id of the calling thread.
    static qint32 currentThreadId();

signals:
    void trace(KZ_TRACE_ITEM item);
    void sendErrorMessage(QString qsErrorMessage);

public slots:
    void handleTrace(KZ_TRACE_ITEM item);

private:
    QString m_fileName;
    QFile m_logFile;
    qint32 m_startTime;
    std::atomic<bool> m_enabled;
    std::atomic<qint32> m_nesting;
};

// The program's one trace object, made before main() and destroyed at exit.
extern KZ_TRACE g_trace;

// Call pattern of a traced method; name is "class::method" as a QString or
// string literal. Nothing is built while tracing is off.
#define KZ_TRACE_ENTER(name)                                                                       \
    do {                                                                                           \
        if (g_trace.isTraceEnabled())                                                              \
            g_trace.traceEnter(QString(name));                                                     \
    } while (0)

// "<name> returns <value> in <line>" for integer (or bool) results.
#define KZ_TRACE_LEAVE_INT(name, value)                                                            \
    do {                                                                                           \
        if (g_trace.isTraceEnabled())                                                              \
            g_trace.traceLeave(QStringLiteral("%1 returns %2 in %3")                               \
                                   .arg(QString(name))                                             \
                                   .arg(static_cast<qlonglong>(value))                             \
                                   .arg(__LINE__));                                                \
    } while (0)

// "<name> returns in <line>" for methods without result.
#define KZ_TRACE_LEAVE_VOID(name)                                                                  \
    do {                                                                                           \
        if (g_trace.isTraceEnabled())                                                              \
            g_trace.traceLeave(                                                                    \
                QStringLiteral("%1 returns in %2").arg(QString(name)).arg(__LINE__));              \
    } while (0)

// "<name> returns var in <line>" for methods returning an object.
#define KZ_TRACE_LEAVE_VAR(name)                                                                   \
    do {                                                                                           \
        if (g_trace.isTraceEnabled())                                                              \
            g_trace.traceLeave(                                                                    \
                QStringLiteral("%1 returns var in %2").arg(QString(name)).arg(__LINE__));          \
    } while (0)

// Trace the result and return it (the expression is evaluated once).
#define KZ_TRACE_RETURN_INT(name, expr)                                                            \
    do {                                                                                           \
        auto kz_trace_result_ = (expr);                                                            \
        KZ_TRACE_LEAVE_INT(name, kz_trace_result_);                                                \
        return kz_trace_result_;                                                                   \
    } while (0)

#define KZ_TRACE_RETURN_VOID(name)                                                                 \
    do {                                                                                           \
        KZ_TRACE_LEAVE_VOID(name);                                                                 \
        return;                                                                                    \
    } while (0)

#define KZ_TRACE_RETURN_VAR(name, expr)                                                            \
    do {                                                                                           \
        auto kz_trace_result_ = (expr);                                                            \
        KZ_TRACE_LEAVE_VAR(name);                                                                  \
        return kz_trace_result_;                                                                   \
    } while (0)

#endif // KZ_TRACE_H
