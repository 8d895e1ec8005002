#ifndef KZ_FILE_LIST_ITEM_H
#define KZ_FILE_LIST_ITEM_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// One file that the firmware service offers. A plain value, registered with
// the meta-type system as "KZ_FILE_LIST_ITEM" (registerMetaType) so that it
// travels through queued signals.
struct KZ_FILE_LIST_ITEM
{
    qint32 i32Size = 0; // bytes, JSON "size"; -1: a listed size no file has
    QString qsChecksum; // MD5 as hexadecimal text, JSON "checksum"
    QString qsVersion; // JSON "version"
    QString qsReadMe; // JSON "readme"
    QString qsUptime; // upload time in local time, the locale's long format
    QString qsLink; // path of the file below the download path, JSON "link"
    qint64 i64Uptime = 0; // upload time, ms since the epoch (0: none or unreadable)
    QByteArray qbaData; // content after a verified download

    // An item of a file-list reply. "uptime" is ISO 8601, local time unless
    // it carries a zone or "Z". Missing texts read as empty, a missing size
    // as 0. A listed size that is no whole number from 0 to the largest int
    // (negative, fractional, larger, or not a number at all) reads as -1,
    // which every download refuses before its request.
    static KZ_FILE_LIST_ITEM fromJson(const QJsonObject &object);
    // The items of a "data" array, newest first: in array order, an item
    // later than every item placed so far goes to the front, any other to the
    // end (of equal upload times the earlier stays in front). Entries that
    // are not objects read as default items.
    static QList<KZ_FILE_LIST_ITEM> listNewestFirst(const QJsonArray &array);

    // Registers the type under its name; any thread, any number of times.
    static void registerMetaType();
};

Q_DECLARE_METATYPE(KZ_FILE_LIST_ITEM)

#endif // KZ_FILE_LIST_ITEM_H
