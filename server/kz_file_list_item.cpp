/*
 * Turns file-list JSON objects into KZ_FILE_LIST_ITEM values and orders a list of them so that a
 * latest upload comes first.
 */
#include "kz_file_list_item.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <limits>

namespace {

// A listed size as bytes: 0 when missing, -1 when no file can have it.
qint32 listedSize(const QJsonValue &value)
{
    // A missing key is 0; a present key that is null, text or out of range becomes -1 below.
    if (value.isUndefined())
        return 0;
    const double size = value.toDouble(-1);
    // !(size >= 0) also catches NaN, and the floor comparison rejects fractions: 12.5 gives -1,
    // 12.0 gives 12.
    if (!value.isDouble() || !(size >= 0) || size > std::numeric_limits<qint32>::max()
        || size != std::floor(size))
        return -1;
    return static_cast<qint32>(size);
}

} // namespace

KZ_FILE_LIST_ITEM KZ_FILE_LIST_ITEM::fromJson(const QJsonObject &object)
{
    KZ_FILE_LIST_ITEM item;
    item.i32Size = listedSize(object.value(QLatin1String("size")));
    item.qsChecksum = object.value(QLatin1String("checksum")).toString();
    item.qsReadMe = object.value(QLatin1String("readme")).toString();
    item.qsVersion = object.value(QLatin1String("version")).toString();
    item.qsLink = object.value(QLatin1String("link")).toString();
    // A missing or unparsable uptime leaves i64Uptime at 0 and qsUptime empty.
    const QDateTime uptime = QDateTime::fromString(object.value(QLatin1String("uptime")).toString(),
                                                   Qt::ISODateWithMs);
    if (uptime.isValid()) {
        item.i64Uptime = uptime.toMSecsSinceEpoch();
        item.qsUptime = QLocale().toString(uptime.toLocalTime(), QLocale::LongFormat);
    }
    return item;
}

QList<KZ_FILE_LIST_ITEM> KZ_FILE_LIST_ITEM::listNewestFirst(const QJsonArray &array)
{
    QList<KZ_FILE_LIST_ITEM> items;
    qint64 newest = 0;
    for (const QJsonValue &value : array) {
        const KZ_FILE_LIST_ITEM item = fromJson(value.toObject());
        // Only a strictly later time takes the front, so the result is not fully sorted: times 5,
        // 9, 7, 9 give 9, 5, 7, 9.
        if (items.isEmpty() || item.i64Uptime > newest) {
            newest = item.i64Uptime;
            items.prepend(item);
        } else {
            items.append(item);
        }
    }
    return items;
}

void KZ_FILE_LIST_ITEM::registerMetaType()
{
    qRegisterMetaType<KZ_FILE_LIST_ITEM>("KZ_FILE_LIST_ITEM");
}
