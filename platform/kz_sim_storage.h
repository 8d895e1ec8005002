#ifndef KZ_SIM_STORAGE_H
#define KZ_SIM_STORAGE_H

#include "kz_storage_handle.h"

#include <QString>

#include <functional>

// Simulated volume handle: one connection to the Unix stream socket of a
// simulated chip ($KZ_SIM_DIR/usb/<L>). Requests and replies are little-endian:
//   identify: op 1                      -> i32 status [u8 bus, u8 n, vendor, u8 m, product]
//   transfer: op 2, cdb[16], u8 dir, u32 length, u32 timeout [, data-out]
//                                       -> i32 status, u32 transferred [, data-in]
// A broken connection reads as ErrorDeviceNotConnected (1167).
//
// lock() takes flock(LOCK_EX) on the regular file <sim dir>/lock/<L> (the
// socket's directory's sibling "lock", named after the socket), creating the
// directory (0700) and the file (0600) when missing; the file is opened with
// O_NOFOLLOW | O_CLOEXEC and kept open by the handle until unlock() or its
// deletion, which end the lock. Two handles, in one process or in two, keep
// each other off a volume as locked disks do on the real backend.
class kz_sim_storage : public kz_storage_handle
{
public:
    ~kz_sim_storage() override;

    // Connects to the socket; null with the error code in `error` on failure.
    // The socket's identity is taken before the connect and again after it;
    // when they differ (the chip re-attached meanwhile) the connection is
    // refused with ErrorDeviceNotConnected.
    static kz_sim_storage *open(const QString &socketPath, int &error);
    // Test seam: called by open() between taking the identity and the connect
    // (empty: nothing). Set it while no other thread opens a volume.
    static void setBeforeConnectHook(std::function<void()> hook);

    int queryProperty(Descriptor &descriptor) override;
    int passThrough(ScsiRequest &request) override;
    QString path() const override { return m_path; }
    Identity identity() const override { return m_identity; }
    // 0, ErrorBusy when another handle holds the volume's lock beyond a short
    // wait (kz_linux_storage::lockExclusive), or the code of a lock file that
    // does not open (ErrorAccessDenied, ErrorFileNotFound, ErrorGenFailure for
    // one that is no regular file, ...). Again on a locked handle: 0.
    int lock() override;
    void unlock() override;
    // The lock file of a volume socket: ".../usb/E" -> ".../lock/E".
    static QString lockFilePath(const QString &socketPath);

    // The identity of the socket at the path, null when there is none.
    static Identity identityOf(const QString &socketPath);

    // Time allowed for an identify reply (default 30 s), and extra time given to
    // a transfer beyond its own time-out (default 5 s).
    void setIdentifyTimeoutMs(int ms) { m_identifyTimeoutMs = ms; }
    void setTransferGraceMs(int ms) { m_transferGraceMs = ms; }

private:
    kz_sim_storage(int fd, const QString &path);
    static std::function<void()> &beforeConnectHook();
    int sendAll(const char *data, qint64 length);
    int recvAll(char *data, qint64 length, qint64 deadlineMs);
    int fail(int error);

    int m_fd;
    int m_lockFd = -1; // the lock file while locked
    bool m_broken = false;
    QString m_path;
    Identity m_identity;
    int m_identifyTimeoutMs = 30000;
    int m_transferGraceMs = 5000;
};

#endif // KZ_SIM_STORAGE_H
