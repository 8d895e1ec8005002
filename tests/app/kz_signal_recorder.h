#ifndef KZ_SIGNAL_RECORDER_H
#define KZ_SIGNAL_RECORDER_H

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

// Collects a controller's signals in the test thread. The controller lives in
// a worker thread, so every signal arrives queued and the lists are only
// touched by the test thread.
class kz_signal_recorder : public QObject
{
    Q_OBJECT
public:
    // Connects the controller's deviceOnline, downloadProgress,
    // downloadFinished and (when it has one) serialPortOpenStatus.
    void attach(QObject *controller);

    QList<bool> online;
    QList<uint> progress;
    QList<QPair<int, QString>> finished;
    QList<bool> openStatus;

    void clear();

    // Clears the progress, runs start (which asks the controller for a
    // download) and waits for the next result; (INT_MIN, "no result") when
    // none comes within timeoutMs.
    QPair<int, QString> download(const std::function<void()> &start, int timeoutMs = 60000);

    // Waits until the controller's thread has run everything queued to it
    // before this call, then takes in the signals it sent meanwhile, so that
    // the lists hold all of them; false when that thread does not get there
    // within timeoutMs.
    bool settle(QObject *controller, int timeoutMs = 20000);

public slots:
    void onOnline(bool bOnline) { online.append(bOnline); }
    void onProgress(uint u32Progress) { progress.append(u32Progress); }
    void onFinished(int i32Ret, QString qsMessage)
    {
        finished.append(qMakePair(i32Ret, qsMessage));
    }
    void onOpenStatus(bool bOpen) { openStatus.append(bOpen); }
};

#endif // KZ_SIGNAL_RECORDER_H
