/*
 * Keeps the USB volumes that arrived with a chip of the set type and passes them to the session's
 * USB controller one at a time. volumeArrived files or refreshes an entry and calls offerNext,
 * which offers the first unserved entry whose attachment is present through the session's
 * usbVolumeArrived. The session's chipOnline signal turns the offer into the held volume, or, when
 * the chip goes offline, clears it and offers the next. An offer that never came online is marked
 * served once the session has handled its requests, so the controller is not asked again until
 * that volume is attached anew.
 */
#include "kz_chip_queue.h"

#include "kz_chip_catalogue.h"
#include "kz_download_session.h"
#include "kz_drive_tracker.h"
#include "kz_storage.h"

namespace {

// The first character of a device text, its drive letter; a null character for an empty text.
QChar letterOf(const QString &device)
{
    return device.isEmpty() ? QChar() : device.at(0);
}

} // namespace

KZ_chipQueue::KZ_chipQueue(KZ_downloadSession *session, QObject *parent)
    : QObject(parent)
    , m_session(session)
{
    connect(m_session, &KZ_downloadSession::chipOnline, this, &KZ_chipQueue::chipOnline);
}

void KZ_chipQueue::setChipType(const QString &chipType)
{
    m_chipType = chipType;
}

void KZ_chipQueue::setDeviceFilter(const QString &device)
{
    m_filter = device;
}

bool KZ_chipQueue::matches(const QString &device, const QString &filter)
{
    if (filter.isEmpty())
        return true;
    if (device.isEmpty())
        return false;
    // A filter matches by device name or by USB port; an empty port never matches, so a volume
    // whose port is unknown passes only by its name.
    if (kz_drive_tracker::deviceName(device) == filter)
        return true;
    const QString port = kz_storage::usbPort(letterOf(device));
    return !port.isEmpty() && port == filter;
}

KZ_chipQueue::Volume *KZ_chipQueue::find(const QString &device)
{
    // Returns a pointer into m_volumes; an append or a removal can move the elements, so the
    // pointer is used only until the vector changes.
    for (Volume &volume : m_volumes) {
        if (volume.device == device)
            return &volume;
    }
    return nullptr;
}

void KZ_chipQueue::volumeArrived(const QString &device)
{
    if (device.isEmpty() || !matches(device, m_filter))
        return;
    const QString identification = kz_drive_tracker::identification(device);
    const kz_chip_catalogue::Chip *chip = kz_chip_catalogue::byVolume(identification);
    if (!chip)
        return;
    // The first lookup, of any type, tells a volume with another chip apart from a volume with no
    // chip; this second one, with the set type, decides whether it is queued or only reported.
    if (!kz_chip_catalogue::byVolume(identification, m_chipType)) {
        emit otherChipType(device, chip->name);
        return;
    }
    // Reported again: a new attachment only when it is another one.
    const kz_attachment attachment = kz_storage::identityOf(letterOf(device));
    Volume *known = find(device);
    if (!known) {
        // Appended and then reached as the last element, so a new entry joins the end of the
        // arrival order.
        m_volumes.append(Volume());
        known = &m_volumes.last();
        known->device = device;
    } else if (known->attachment.sameAttachment(attachment)) {
        offerNext();
        return;
    }
    known->attachment = attachment;
    known->served = false;
    offerNext();
}

void KZ_chipQueue::volumeRemoved(const QString &device)
{
    for (int i = 0; i < m_volumes.size(); ++i) {
        // The index steps back after a removal, so the element moved into the freed slot is
        // checked too and duplicates are all removed.
        if (m_volumes.at(i).device == device)
            m_volumes.remove(i--);
    }
    // The controller forgets it when it holds it, and goes offline.
    m_session->usbVolumeRemoved(device);
}

void KZ_chipQueue::release()
{
    if (m_held.isEmpty())
        return;
    if (Volume *volume = find(m_held))
        volume->served = true;
    // The session is told the volume went away though it may still be attached; the entry stays,
    // marked served, and offerNext skips it until its attachment changes.
    m_session->usbVolumeRemoved(m_held);
}

void KZ_chipQueue::chipOnline(bool online, const QString &device)
{
    if (online) {
        // The chip coming online ends the pending offer: the offered device is now the held one.
        m_held = device;
        m_offered.clear();
        return;
    }
    m_held.clear();
    offerNext();
}

void KZ_chipQueue::offerNext()
{
    // One offer at a time: nothing is offered while a volume is held or an earlier offer awaits
    // its answer.
    if (!m_held.isEmpty() || !m_offered.isEmpty())
        return;
    for (Volume &volume : m_volumes) {
        // A re-attachment whose removal went unseen is a new attachment.
        const kz_attachment now = kz_storage::identityOf(letterOf(volume.device));
        // An entry whose drive has no attachment now is skipped but kept in the queue.
        if (now.isNull())
            continue;
        if (!now.sameAttachment(volume.attachment)) {
            volume.attachment = now;
            volume.served = false;
        }
        if (volume.served)
            continue;
        const QString device = volume.device;
        m_offered = device;
        m_session->usbVolumeArrived(device);
        // Not taken by the controller once it has handled the offer (another
        // chip since, a probe that fails): passed over, the next offered.
        m_session->whenRequestsDone([this, device] {
            // By now the session has handled the offer; if it is still pending, neither turned
            // into m_held by chipOnline nor replaced, the controller did not take it.
            if (m_offered != device)
                return;
            m_offered.clear();
            // Looked up again, since the entry may have been removed while the requests ran.
            if (Volume *left = find(device))
                left->served = true;
            offerNext();
        });
        return;
    }
}
