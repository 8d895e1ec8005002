#ifndef FAKE_CHIP_H
#define FAKE_CHIP_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// A minimal chip on the volume socket protocol: answers identify with fixed
// texts and transfers with a scripted reply, and records every transfer
// request exactly as it arrived on the wire.
class FakeChip
{
public:
    enum Reply { Answer, Hang, CloseBeforeReply, CloseMidReply };

    ~FakeChip() { stop(); }

    // Binds under a temporary name in `dir`, then renames into `socketPath`.
    bool start(const QString &dir, const QString &socketPath);
    void stop();

    // Identify answer.
    std::atomic<int> identifyStatus {0};
    quint8 bus = 7;
    QByteArray vendor = "zy66";
    QByteArray product = "uboot1.00";

    // Transfer answer.
    std::atomic<int> transferStatus {0};
    std::atomic<int> reply {Answer};
    QByteArray dataIn; // sent for data-in with status 0 (at most the asked length)
    quint32 reportedOut = 0xFFFFFFFF; // transferred for data-out; default: the length

    // Raw bytes of every transfer request (operation byte to the end of its data).
    QList<QByteArray> requests();
    int connectionsOpened() const { return m_opened; }
    int connectionsClosed() const { return m_closed; }

private:
    void serve(int fd);

    int m_listen = -1;
    QString m_path;
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds;
    QList<QByteArray> m_requests;
    std::atomic<int> m_opened {0};
    std::atomic<int> m_closed {0};
    std::atomic<bool> m_stopping {false};
};

// Makes a listening Unix socket appear at `socketPath` (bound elsewhere in
// `dir`, then renamed into place); returns the listening descriptor or -1.
int makeListeningSocket(const QString &dir, const QString &socketPath);

#endif // FAKE_CHIP_H
