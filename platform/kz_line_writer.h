#ifndef KZ_LINE_WRITER_H
#define KZ_LINE_WRITER_H

#include <QByteArray>

#include <memory>
#include <thread>

// Output to a descriptor (stdout, stderr) that never blocks its caller: each
// write() queues one piece (a line with its newline, or a progress line
// redrawn with '\r') and a thread of the writer's own writes the pieces, in
// order, each whole, to the descriptor. A reader that stops reading blocks
// that thread only. The descriptor is not owned; it must stay open for the
// writer's life.
//
// Bound: at most maxQueuedBytes wait. A piece that does not fit first drops
// the oldest droppable pieces queued (progress); when it still does not fit
// it is dropped itself if droppable, and queued anyway if not (a result is
// never dropped, so only pieces that are not droppable exceed the bound).
// dropped() counts the pieces dropped.
//
// Failure: the first write that fails (EPIPE, ENOSPC, EIO, ...) is kept in
// failed()/error() and ends the output: what is queued and what comes later
// is discarded. SIGPIPE is blocked in the writer's thread, so a reader that
// has gone gives EPIPE whatever the process's disposition of it.
//
// Threads: write(), drain() and the readers of the state from any thread;
// the object is made and deleted by one. Deleting it discards what is
// queued; a piece still being written then finishes on the detached thread,
// which ends when that write returns (or with the process).
class kz_line_writer
{
public:
    explicit kz_line_writer(int fd, qint64 maxQueuedBytes = 1 << 20);
    ~kz_line_writer();
    kz_line_writer(const kz_line_writer &) = delete;
    kz_line_writer &operator=(const kz_line_writer &) = delete;

    // Queues one piece; returns at once. Nothing is queued after a failure.
    void write(const QByteArray &piece, bool droppable = false);

    // Waits up to timeoutMs (0: not at all) until every piece queued so far
    // is written or discarded by a failure; true when so.
    bool drain(int timeoutMs);

    // A write failed; its errno (0 while none did).
    bool failed() const;
    int error() const;
    // Pieces dropped by the bound.
    qint64 dropped() const;
    // Bytes waiting now, the piece being written included.
    qint64 queuedBytes() const;

private:
    struct State;
    static void run(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

#endif // KZ_LINE_WRITER_H
