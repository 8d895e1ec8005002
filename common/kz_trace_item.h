#ifndef KZ_TRACE_ITEM_H
#define KZ_TRACE_ITEM_H

#include <QMetaType>
#include <QString>

// One trace line in transit (registered as "KZ_TRACE_ITEM" so that it can
// travel through queued connections).
struct KZ_TRACE_ITEM
{
    qint32 i32Time = 0; // ms of the time of day since the trace object was made
    qint32 i32ThreadId = 0; // kernel id of the tracing thread
    QString qsText; // indented line text
};

Q_DECLARE_METATYPE(KZ_TRACE_ITEM)

#endif // KZ_TRACE_ITEM_H
