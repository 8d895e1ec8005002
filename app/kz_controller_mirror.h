#ifndef KZ_CONTROLLER_MIRROR_H
#define KZ_CONTROLLER_MIRROR_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The copies of a download controller's state that other threads read (the
// window, before a download), behind one mutex; every member is thread-safe.
// A setter writes its copy when the request is made, before the request is
// queued, so that a check right after the request already sees it; the
// controller's thread keeps its own values.
//
// The device copy names the device the controller holds. A removal clears it
// when it is requested and stays pending until the controller's thread runs
// it: a device that the controller takes meanwhile is
// shown only when no pending removal will give it up again.
class kz_controller_mirror
{
public:
    QByteArray file() const;
    void setFile(const QByteArray &file);
    QString chipType() const;
    void setChipType(const QString &chipType);
    QString device() const;

    // The controller's thread: the device it now holds (empty: none).
    void setDevice(const QString &device);

    // How a removal matches the held device: by its text (the USB volumes),
    // or whatever the text (the serial port, given up by any removal).
    enum class Match { Text, Any };

    // Called in any thread: records the removal of device (the copy is
    // cleared at once, as the match says), then runs run in owner's thread
    // through kz_runInThreadOf; the removal stops being pending just before
    // run.
    void requestRemoval(QObject *owner, const QString &device, Match match,
                        std::function<void()> run);

private:
    mutable QMutex m_mutex;
    QByteArray m_file;
    QString m_chipType;
    QString m_device;
    QStringList m_pendingTexts; // Match::Text removals not yet run
    int m_pendingAny = 0; // Match::Any removals not yet run
};

#endif // KZ_CONTROLLER_MIRROR_H
