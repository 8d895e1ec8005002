/*
 * Turns a drive letter into a device text "X:name" through the SCSI probe. It keeps the list of
 * known texts, adding to it on arrival by the Arrival rule and taking entries out on removal.
 */
#include "kz_drive_tracker.h"

#include "kz_storage.h"
#include "kz_usb_scsi_common.h"

QString kz_drive_tracker::probe(QChar letter)
{
    QString name;
    // Any non-zero probe result gives an empty text, which arrival treats as no device.
    if (kz_usb_scsi_common::probeInternalName(letter.toLatin1(), name) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(QString(letter), name);
}

QString kz_drive_tracker::identification(const QString &device)
{
    // Drops the letter and colon: "E:abc" gives "abc".
    return device.mid(2);
}

QString kz_drive_tracker::deviceName(const QString &device)
{
    if (device.isEmpty())
        return QString();
    return kz_storage::displayName(kz_storage::queryDosDevice(device.at(0)));
}

QString kz_drive_tracker::arrival(QChar letter, Arrival how)
{
    const QString device = probe(letter);
    if (device.isEmpty())
        return QString();
    const bool known = m_known.contains(device);
    if (how == OnlyNew && known)
        return QString();
    // Always appends even a known text, so the list may hold it twice; removal takes out every
    // copy.
    if (how == Always || !known)
        m_known.append(device);
    return device;
}

QStringList kz_drive_tracker::removal(const QString &letters)
{
    QStringList gone;
    for (const QChar letter : letters) {
        for (int i = 0; i < m_known.size();) {
            // i advances only when nothing was taken, since takeAt shifts the next entry into slot
            // i. For ["E:a","F:b","E:a"] and "E", both "E:a" are returned and ["F:b"] remains.
            if (m_known.at(i).startsWith(letter))
                gone << m_known.takeAt(i);
            else
                ++i;
        }
    }
    return gone;
}
