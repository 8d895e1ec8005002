/*
 * Keeps copies of a controller's file, chip type and held device behind one mutex so that other
 * threads can read them. requestRemoval clears the device copy at once and marks the removal
 * pending, then queues it to the owner's thread. setDevice writes a non-empty device only while
 * nothing is pending.
 */
#include "kz_controller_mirror.h"

#include "kz_worker_queue.h"

#include <QMutexLocker>

#include <utility>

QByteArray kz_controller_mirror::file() const
{
    QMutexLocker lock(&m_mutex);
    return m_file;
}

void kz_controller_mirror::setFile(const QByteArray &file)
{
    QMutexLocker lock(&m_mutex);
    m_file = file;
}

QString kz_controller_mirror::chipType() const
{
    QMutexLocker lock(&m_mutex);
    return m_chipType;
}

void kz_controller_mirror::setChipType(const QString &chipType)
{
    QMutexLocker lock(&m_mutex);
    m_chipType = chipType;
}

QString kz_controller_mirror::device() const
{
    QMutexLocker lock(&m_mutex);
    return m_device;
}

void kz_controller_mirror::setDevice(const QString &device)
{
    // Example: with a Text removal of "E:" pending, the controller reporting "E:" leaves the copy
    // empty; an empty device is written whatever is pending.
    QMutexLocker lock(&m_mutex);
    // While a removal is pending the copy is already empty.
    if (device.isEmpty() || (m_pendingAny == 0 && !m_pendingTexts.contains(device)))
        m_device = device;
}

void kz_controller_mirror::requestRemoval(QObject *owner, const QString &device, Match match,
                                          std::function<void()> run)
{
    {
        QMutexLocker lock(&m_mutex);
        if (match == Match::Any) {
            m_device.clear();
            ++m_pendingAny;
        } else {
            if (!device.isEmpty() && device == m_device)
                m_device.clear();
            m_pendingTexts.append(device);
        }
    }
    kz_runInThreadOf(owner, [this, device, match, run = std::move(run)] {
        {
            // The pending mark is dropped before run, so a setDevice call made by run is no longer
            // held back by this removal.
            QMutexLocker lock(&m_mutex);
            if (match == Match::Any)
                --m_pendingAny;
            else
                m_pendingTexts.removeOne(device);
        }
        // Runs outside the lock: run may call setDevice, which locks the same mutex.
        run();
    });
}
