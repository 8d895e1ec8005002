/*
 * Implements the writer with one mutex-guarded queue shared by the caller's object and a single
 * worker thread. write() appends pieces and wakes the thread. The thread pops one piece, writes it
 * with the lock released, then records the outcome under the lock. State is held through a
 * shared_ptr that both the object and the thread own, so a detached thread can keep using it after
 * the object is gone. queued plus writing gives the bytes outstanding, and done() links drain() to
 * the idle condition the thread signals.
 */
#include "kz_line_writer.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

struct kz_line_writer::State
{
    struct Piece
    {
        QByteArray bytes;
        // Whether a later piece that does not fit may discard this one while it still waits.
        bool droppable;
    };
    const int fd;
    const qint64 maxQueued;
    mutable std::mutex mutex;
    std::condition_variable wake; // work or stop for the thread
    std::condition_variable idle; // the queue ran empty
    std::deque<Piece> queue;
    qint64 queued = 0; // bytes in queue
    // Nonzero only while the thread is writing outside the lock; the destructor uses it to choose
    // between detach and join.
    qint64 writing = 0; // bytes of the piece being written
    qint64 dropped = 0;
    int error = 0;
    bool stop = false;

    State(int f, qint64 max)
        : fd(f)
        , maxQueued(max)
    {
    }
    bool done() const { return queue.empty() && writing == 0; }
};

kz_line_writer::kz_line_writer(int fd, qint64 maxQueuedBytes)
    : m_state(std::make_shared<State>(fd, maxQueuedBytes))
{
    // The thread takes no signal (blocked while it is made, so it inherits
    // the mask): the process's handlers run elsewhere and a gone reader
    // gives EPIPE.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    m_thread = std::thread(run, m_state);
    // Restores the caller's own mask, so only the new thread keeps every signal blocked.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

kz_line_writer::~kz_line_writer()
{
    bool writing;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
        // Emptying the queue makes the woken thread return instead of writing what is left.
        m_state->queue.clear();
        m_state->queued = 0;
        writing = m_state->writing > 0;
    }
    m_state->wake.notify_all();
    if (writing)
        m_thread.detach(); // it may be blocked on a reader that never reads
    else
        m_thread.join();
}

void kz_line_writer::run(std::shared_ptr<State> s)
{
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        // The predicate covers spurious wakeups and a notify that came before the wait began.
        s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
        if (s->queue.empty())
            return; // stopped
        // The piece is taken out before the unlock, and writing keeps it counted by queuedBytes()
        // while it is in flight.
        const QByteArray bytes = std::move(s->queue.front().bytes);
        s->queue.pop_front();
        s->queued -= bytes.size();
        s->writing = bytes.size();
        lock.unlock();

        int error = 0;
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        // Short writes are continued: a 100-byte piece written as 60 and then 40 ends with left at
        // 0.
        while (left > 0) {
            const ssize_t n = ::write(s->fd, data, size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            data += n;
            left -= n;
        }

        lock.lock();
        s->writing = 0;
        // Only the first errno is kept. The queue is cleared, and write() then refuses new pieces.
        if (error && !s->error) {
            s->error = error;
            s->queue.clear();
            s->queued = 0;
        }
        if (s->done())
            s->idle.notify_all();
        // stop is checked after the write, so a piece in flight at destruction is finished before
        // the thread exits.
        if (s->stop)
            return;
    }
}

void kz_line_writer::write(const QByteArray &piece, bool droppable)
{
    if (piece.isEmpty())
        return;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        State &s = *m_state;
        if (s.error || s.stop)
            return;
        const auto fits = [&] { return s.queued + piece.size() <= s.maxQueued; };
        // Oldest droppable pieces go first, and only until the new one fits. Example: max 100,
        // queue [30 droppable, 60 fixed], new 20: the 30 goes and 60+20 fits.
        for (auto it = s.queue.begin(); !fits() && it != s.queue.end();) {
            if (it->droppable) {
                s.queued -= it->bytes.size();
                ++s.dropped;
                it = s.queue.erase(it);
            } else {
                ++it;
            }
        }
        // A piece that is not droppable is queued even beyond the bound.
        if (!fits() && droppable) {
            ++s.dropped;
            return;
        }
        s.queue.push_back({piece, droppable});
        s.queued += piece.size();
    }
    m_state->wake.notify_one();
}

bool kz_line_writer::drain(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // Negative timeouts are clamped to 0. wait_for with a predicate returns whether done() held at
    // the end.
    return m_state->idle.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)),
                                  [this] { return m_state->done(); });
}

bool kz_line_writer::failed() const
{
    return error() != 0;
}

int kz_line_writer::error() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->error;
}

qint64 kz_line_writer::dropped() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->dropped;
}

qint64 kz_line_writer::queuedBytes() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->queued + m_state->writing;
}
