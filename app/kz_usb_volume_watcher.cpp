#include "kz_usb_volume_watcher.h"

#include "kz_chip_catalogue.h"
#include "kz_device_notifier.h"
#include "kz_storage.h"
#include "kz_usb_scsi_common.h"

KZ_usbVolumeWatcher::KZ_usbVolumeWatcher(QObject *parent)
    : QObject(parent)
    , m_notifier(new kz_device_notifier(this))
{
    connect(m_notifier, &kz_device_notifier::volumeArrival, this,
            &KZ_usbVolumeWatcher::volumeArrival);
    connect(m_notifier, &kz_device_notifier::volumeRemoval, this,
            &KZ_usbVolumeWatcher::volumeRemoval);
}

KZ_usbVolumeWatcher::~KZ_usbVolumeWatcher()
{
    stop();
}

void KZ_usbVolumeWatcher::start()
{
    // Listening first: a volume that arrives during the scan is reported
    // by the notifier, one present before it by the scan.
    m_notifier->setEnabled(true);
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        probeLetter(QChar::fromLatin1(letter));
}

void KZ_usbVolumeWatcher::stop()
{
    m_notifier->setEnabled(false);
}

QString KZ_usbVolumeWatcher::probe(QChar letter)
{
    QString name;
    if (kz_usb_scsi_common::probeInternalName(letter.toLatin1(), name) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(QString(letter), name);
}

QString KZ_usbVolumeWatcher::chipTypeOf(const QString &device)
{
    const QString name = device.mid(2);
    for (const kz_chip_catalogue::Chip &chip : kz_chip_catalogue::chips()) {
        if (name.contains(chip.name))
            return chip.name;
    }
    return QString();
}

QString KZ_usbVolumeWatcher::deviceName(const QString &device)
{
    if (device.isEmpty())
        return QString();
    return kz_storage::displayName(kz_storage::queryDosDevice(device.at(0)));
}

void KZ_usbVolumeWatcher::probeLetter(QChar letter)
{
    const QString device = probe(letter);
    if (device.isEmpty() || m_known.contains(device))
        return;
    m_known.append(device);
    emit arrived(device);
}

void KZ_usbVolumeWatcher::volumeArrival(quint32 u32UnitMask)
{
    for (const QChar letter : kz_device_notifier::lettersFromMask(u32UnitMask))
        probeLetter(letter);
}

void KZ_usbVolumeWatcher::volumeRemoval(quint32 u32UnitMask)
{
    for (const QChar letter : kz_device_notifier::lettersFromMask(u32UnitMask)) {
        for (int i = 0; i < m_known.size();) {
            if (m_known.at(i).startsWith(letter)) {
                const QString device = m_known.takeAt(i);
                emit removed(device);
            } else {
                ++i;
            }
        }
    }
}
