#ifndef KZ_MESSAGE_LOG_H
#define KZ_MESSAGE_LOG_H

// Header-only: every message that passes the logging rules, from any thread,
// kept as "<category>: <text>" while an object of this lives, instead of
// being printed. One object at a time.

#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class KZ_MessageLog
{
public:
    KZ_MessageLog()
    {
        QMutexLocker lock(&mutex());
        store().clear();
        m_previous = qInstallMessageHandler(&KZ_MessageLog::handle);
    }
    ~KZ_MessageLog() { qInstallMessageHandler(m_previous); }
    KZ_MessageLog(const KZ_MessageLog &) = delete;
    KZ_MessageLog &operator=(const KZ_MessageLog &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return store();
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        const QString category
            = QString::fromLatin1(context.category ? context.category : "default");
        QMutexLocker lock(&mutex());
        store().append(category + QStringLiteral(": ") + text);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &store()
    {
        static QStringList s;
        return s;
    }
    QtMessageHandler m_previous = nullptr;
};

#endif // KZ_MESSAGE_LOG_H
