/*
 * Turns the platform's volume arrival and removal notices into device texts through the drive
 * tracker. The notifier's unit masks become drive letters: each arrived letter is probed and
 * reported only when the tracker gives a new text, and removed letters give back the texts the
 * tracker held. start() enables the notifier before its scan of all letters.
 */
#include "kz_usb_volume_watcher.h"

#include "kz_device_notifier.h"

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
    // The notifier is disabled before the watcher goes, so nothing more is reported.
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

void KZ_usbVolumeWatcher::probeLetter(QChar letter)
{
    // The tracker gives an empty text when the letter has nothing new to report.
    const QString device = m_drives.arrival(letter, kz_drive_tracker::OnlyNew);
    if (!device.isEmpty())
        emit arrived(device);
}

void KZ_usbVolumeWatcher::volumeArrival(quint32 u32UnitMask)
{
    // A mask can name several letters; each one is probed as in the startup scan.
    for (const QChar letter : kz_device_notifier::lettersFromMask(u32UnitMask))
        probeLetter(letter);
}

void KZ_usbVolumeWatcher::volumeRemoval(quint32 u32UnitMask)
{
    for (const QString &device : m_drives.removal(kz_device_notifier::lettersFromMask(u32UnitMask)))
        emit removed(device);
}
