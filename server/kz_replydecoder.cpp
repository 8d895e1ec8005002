/*
 * Decodes an HTTP reply body incrementally (identity, gzip, zlib or raw deflate) into one buffer
 * capped at a byte bound. Bytes arrive through feed or read; the first two compressed bytes choose
 * the zlib mode in start, and inflateSome fills the output buffer that makeRoom grows by doubling.
 * Any overrun or malformed stream goes through refuse, which records the state and drops every
 * buffer, after which feed, read and finish return false. finish checks that a compressed stream
 * reached its end, and take hands over the body.
 */
#include "kz_replydecoder.h"

#include <QIODevice>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace {
// The first step of the output buffer; it then doubles up to the bound.
constexpr qint64 kFirstChunk = qint64(64) << 10;
// Input handed to one inflate call (zlib counts in uInt).
constexpr qint64 kMaxInflateInput = qint64(1) << 30;
// The buffer (bound + 1 bytes) and every size computed from it stay far
// inside one QByteArray's int sizes.
static_assert(KZ_replyDecoder::MAX_BODY_BYTES < std::numeric_limits<int>::max() / 4,
              "the body bound fits a QByteArray with room to spare");

bool isGzipHead(const unsigned char *head)
{
    return head[0] == 0x1f && head[1] == 0x8b;
}

// CM 8 with a window of at most 32 KiB, the check bits right, no preset
// dictionary.
bool isZlibHead(const unsigned char *head)
{
    // Deflate method with a window exponent of at most 7, the two bytes as a 16-bit number a
    // multiple of 31, and the preset-dictionary bit clear: 0x78 0x9c passes, since 0x789c is 31
    // times 996.
    return (head[0] & 0x0f) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0
        && (head[1] & 0x20) == 0;
}
} // namespace

struct KZ_replyDecoder::Inflater
{
    z_stream zs = {};
    bool open = false;
    ~Inflater()
    {
        // Ends zlib's state only after inflateInit2 succeeded.
        if (open)
            inflateEnd(&zs);
    }
};

KZ_replyDecoder::KZ_replyDecoder(const QByteArray &contentEncoding, qint64 maxBytes)
    : m_i64MaxBytes(std::clamp<qint64>(maxBytes, 0, MAX_BODY_BYTES))
{
    // " GZIP " reads as gzip; any other coding is Unknown, and its first body byte is refused.
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    if (encoding.isEmpty() || encoding == "identity")
        m_encoding = Identity;
    else if (encoding == "gzip" || encoding == "x-gzip")
        m_encoding = Gzip;
    else if (encoding == "deflate")
        m_encoding = Deflate;
    else
        m_encoding = Unknown;
}

KZ_replyDecoder::~KZ_replyDecoder() = default;

qint64 KZ_replyDecoder::rawBound() const
{
    // Raw input may exceed the decoded bound by an eighth plus one first chunk: a 1 MiB bound
    // allows 1 MiB + 128 KiB + 64 KiB of raw bytes.
    return m_encoding == Identity ? m_i64MaxBytes : m_i64MaxBytes + m_i64MaxBytes / 8 + kFirstChunk;
}

bool KZ_replyDecoder::refuse(State state)
{
    m_state = state;
    m_out = QByteArray();
    m_piece = QByteArray();
    m_head = QByteArray();
    m_inflater.reset();
    return false;
}

bool KZ_replyDecoder::makeRoom(qint64 wanted)
{
    const qint64 have = m_out.size();
    if (have + wanted <= m_out.capacity())
        return true;
    // Growth stops at bound + 1, so inflate can produce one byte past the bound and be caught by
    // the size check.
    const qint64 limit = m_i64MaxBytes + 1;
    if (have + wanted > limit)
        return false;
    // The new capacity is the largest of twice the size, 64 KiB and the exact need, capped at the
    // limit: 100 KiB held plus 10 wanted grows to 200 KiB.
    const qint64 next = std::min(limit, std::max({2 * have, kFirstChunk, have + wanted}));
    return reserve(next);
}

bool KZ_replyDecoder::reserve(qint64 bytes)
{
    try {
        m_out.reserve(static_cast<int>(bytes));
    } catch (const std::bad_alloc &) {
        return false; // the buffer is as it was
    }
    return true;
}

void KZ_replyDecoder::expectLength(qint64 length)
{
    // Only an identity body within the bound is preallocated; the bound is still checked on each
    // piece.
    if (m_encoding == Identity && m_state == Reading && length > m_out.capacity()
        && length <= m_i64MaxBytes)
        reserve(length); // without room it grows as the body comes
}

bool KZ_replyDecoder::feed(const char *data, qint64 size)
{
    if (m_state != Reading)
        return false;
    if (size <= 0)
        return true;
    m_i64Raw += size;
    // Raw bytes count against rawBound before decoding, so a long compressed stream is stopped
    // even when it decodes to little.
    if (m_i64Raw > rawBound())
        return refuse(TooLarge);
    if (m_encoding == Unknown)
        return refuse(Unreadable);
    if (m_encoding == Identity) {
        if (m_out.size() + size > m_i64MaxBytes || !makeRoom(size))
            return refuse(TooLarge);
        m_out.append(data, static_cast<int>(size));
        return true;
    }
    if (m_bEnded)
        return refuse(Unreadable); // bytes after the end of the stream
    if (!m_inflater) {
        // Two bytes tell a gzip member from a zlib stream and raw deflate.
        const qint64 taken = std::min<qint64>(size, 2 - m_head.size());
        m_head.append(data, static_cast<int>(taken));
        if (m_head.size() < 2)
            return true;
        const QByteArray head = std::exchange(m_head, QByteArray());
        if (!start(reinterpret_cast<const unsigned char *>(head.constData())))
            return refuse(Unreadable);
        // The two head bytes are inflated first, then the rest of this piece past them.
        if (!inflateSome(head.constData(), head.size()))
            return false;
        data += taken;
        size -= taken;
    }
    return inflateSome(data, size);
}

bool KZ_replyDecoder::read(QIODevice *device)
{
    if (m_state != Reading)
        return false;
    for (;;) {
        const qint64 available = device->bytesAvailable();
        if (available <= 0)
            return true;
        if (m_encoding != Identity) {
            // Compressed input is staged through one 64 KiB buffer, allocated once and reused.
            if (m_piece.isEmpty())
                m_piece.resize(int(kFirstChunk));
            const qint64 got
                = device->read(m_piece.data(), std::min<qint64>(available, kFirstChunk));
            if (got <= 0)
                return true;
            if (!feed(m_piece.constData(), got))
                return false;
            continue;
        }
        // Identity: straight into the body.
        const qint64 have = m_out.size();
        if (have + available > m_i64MaxBytes || !makeRoom(available))
            return refuse(TooLarge);
        m_out.resize(static_cast<int>(have + available)); // within the room: no allocation
        // The body is sized for what is available, then cut back to what read returned; the raw
        // count is kept here because feed is bypassed.
        const qint64 got = std::max<qint64>(device->read(m_out.data() + have, available), 0);
        m_out.resize(static_cast<int>(have + got));
        m_i64Raw += got;
        // A read of zero bytes ends the loop even when bytesAvailable reported more.
        if (got == 0)
            return true;
    }
}

bool KZ_replyDecoder::start(const unsigned char *head)
{
    // gzip and zlib heads are recognised whatever coding was declared; raw deflate is tried only
    // for "deflate" when the head matches neither.
    int windowBits = 0;
    if (isGzipHead(head))
        windowBits = 16 + MAX_WBITS;
    else if (isZlibHead(head))
        windowBits = MAX_WBITS;
    else if (m_encoding == Deflate)
        windowBits = -MAX_WBITS;
    else
        return false;
    m_inflater = std::make_unique<Inflater>();
    if (inflateInit2(&m_inflater->zs, windowBits) != Z_OK) {
        m_inflater.reset();
        return false;
    }
    m_inflater->open = true;
    return true;
}

bool KZ_replyDecoder::inflateSome(const char *data, qint64 size)
{
    z_stream &zs = m_inflater->zs;
    while (size > 0) {
        // zlib counts input in uInt, so at most 1 GiB is handed over at a time.
        const qint64 step = std::min(size, kMaxInflateInput);
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        zs.avail_in = static_cast<uInt>(step);
        while (zs.avail_in > 0) {
            if (m_bEnded)
                return refuse(Unreadable);
            if (!makeRoom(1))
                return refuse(TooLarge);
            // Each pass lends all spare capacity to inflate, then shrinks the size by what inflate
            // left unused.
            const qint64 have = m_out.size();
            const qint64 room = m_out.capacity() - have;
            m_out.resize(static_cast<int>(have + room));
            zs.next_out = reinterpret_cast<Bytef *>(m_out.data() + have);
            zs.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            m_out.resize(static_cast<int>(m_out.size() - zs.avail_out));
            if (m_out.size() > m_i64MaxBytes)
                return refuse(TooLarge);
            if (rc == Z_STREAM_END)
                m_bEnded = true;
            else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0))
                return refuse(Unreadable);
        }
        data += step;
        size -= step;
    }
    return true;
}

bool KZ_replyDecoder::finish()
{
    if (m_state != Reading)
        return false;
    // An identity body always succeeds here; a compressed one must have reached its stream end.
    if (m_encoding == Identity || m_i64Raw == 0)
        return true; // no body at all reads as an empty one, however labelled
    if (m_encoding == Unknown || !m_bEnded)
        return refuse(Unreadable);
    // Frees the inflater and the staging buffer but keeps the body for take.
    m_inflater.reset();
    m_piece = QByteArray();
    return true;
}

QByteArray KZ_replyDecoder::take()
{
    // Leaves the decoder with an empty body.
    return std::exchange(m_out, QByteArray());
}
