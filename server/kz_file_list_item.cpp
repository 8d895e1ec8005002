#include "kz_file_list_item.h"

#include <QDateTime>
#include <QLocale>

KZ_FILE_LIST_ITEM KZ_FILE_LIST_ITEM::fromJson(const QJsonObject &object)
{
    KZ_FILE_LIST_ITEM item;
    item.i32Size = object.value(QLatin1String("size")).toInt();
    item.qsChecksum = object.value(QLatin1String("checksum")).toString();
    item.qsReadMe = object.value(QLatin1String("readme")).toString();
    item.qsVersion = object.value(QLatin1String("version")).toString();
    item.qsLink = object.value(QLatin1String("link")).toString();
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
