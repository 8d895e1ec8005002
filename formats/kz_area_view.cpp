#include "kz_area_view.h"

#include <QVector>
#include <QtEndian>

#include <cstring>

#include "kz_crypto.h"
#include "kz_util.h"

namespace {

constexpr qint64 BLOCK = 32;
// Plain bytes are made in pieces of this size where only their CRC is asked.
constexpr qint64 CHUNK = 16 * 1024;
// Distance of the CRC marks of an area.
constexpr qint64 MARK = 4096;
constexpr quint32 CRC_POLY = 0x11021; // x^16 + x^12 + x^5 + 1

// a * b modulo the CRC polynomial (polynomials over GF(2)).
quint16 mulMod(quint16 a, quint16 b)
{
    quint32 r = 0;
    for (int bit = 15; bit >= 0; --bit) {
        r <<= 1;
        if (r & 0x10000)
            r ^= CRC_POLY;
        if ((b >> bit) & 1)
            r ^= a;
    }
    return static_cast<quint16>(r);
}

// The CRC-16 of bytes followed by n more bytes of 0 (crc times x^(8n)); with
// it, CRC(A B) = shifted(CRC(A), |B|) ^ CRC(B) for the initial value 0.
quint16 shifted(quint16 crc, qint64 n)
{
    quint16 factor = 1;
    quint16 power = 0x0100; // x^8
    for (quint64 k = static_cast<quint64>(n); k != 0; k >>= 1) {
        if (k & 1)
            factor = mulMod(factor, power);
        power = mulMod(power, power);
    }
    return mulMod(crc, factor);
}

// Descrambles n bytes that lie at areaPos of an area scrambled in 32-byte
// blocks from its start.
void descramble(quint16 key, quint8 *p, qint64 n, qint64 areaPos)
{
    const qint64 lead = areaPos % BLOCK;
    if (lead != 0 && n > 0) {
        quint8 stream[BLOCK] = {};
        kz_crypto::nw26_crc_encode(key, stream, BLOCK, static_cast<quint32>(areaPos - lead));
        const qint64 k = qMin(BLOCK - lead, n);
        for (qint64 i = 0; i < k; ++i)
            p[i] ^= stream[lead + i];
        p += k;
        n -= k;
        areaPos += k;
    }
    if (n > 0)
        kz_crypto::nw26_crc_encode_blocks(key, p, static_cast<quint32>(areaPos),
                                          static_cast<quint32>(n));
}

} // namespace

// CRC-16 of an area's plain bytes from its start: marks[k] over the first
// k * MARK bytes, crc over the first reach bytes.
struct kz_area_view::CrcMarks
{
    QVector<quint16> marks {0};
    qint64 reach = 0;
    quint16 crc = 0;
};

kz_area_view::kz_area_view(const QByteArray &bytes)
    : m_qbaBytes(bytes)
    , m_i64Size(bytes.size())
    , m_bNull(bytes.isNull())
{
}

kz_area_view kz_area_view::area(const QByteArray &bytes, qint64 offset, bool scrambled, quint16 key)
{
    kz_area_view view(bytes);
    view.m_i64Offset = qBound<qint64>(0, offset, bytes.size());
    view.m_i64Size = bytes.size() - view.m_i64Offset;
    view.m_bNull = false;
    view.m_bScrambled = scrambled;
    view.m_u16Key = key;
    view.m_marks = QSharedPointer<CrcMarks>::create();
    return view;
}

kz_area_view kz_area_view::mid(qint64 pos, qint64 length) const
{
    // The cases of QByteArray::mid, a null result included.
    kz_area_view part = *this;
    part.m_bNull = false;
    if (pos > m_i64Size) {
        part.m_i64Size = 0;
        part.m_bNull = true;
        return part;
    }
    if (pos < 0) {
        if (length < 0 || length + pos >= m_i64Size)
            return *this;
        if (length + pos <= 0) {
            part.m_i64Size = 0;
            part.m_bNull = true;
            return part;
        }
        length += pos;
        pos = 0;
    } else if (length < 0 || length > m_i64Size - pos) {
        length = m_i64Size - pos;
    }
    if (pos == 0 && length == m_i64Size)
        return *this;
    part.m_i64Offset += pos;
    part.m_i64AreaPos += pos;
    part.m_i64Size = length;
    return part;
}

void kz_area_view::copyPlain(qint64 pos, qint64 length, char *out) const
{
    const char *in = m_qbaBytes.constData() + m_i64Offset + pos;
    if (!m_bScrambled) {
        memcpy(out, in, static_cast<size_t>(length));
        return;
    }
    // Piece by piece, so that each piece is descrambled while it is in the cache.
    for (qint64 done = 0; done < length; done += CHUNK) {
        const qint64 n = qMin(CHUNK, length - done);
        memcpy(out + done, in + done, static_cast<size_t>(n));
        descramble(m_u16Key, reinterpret_cast<quint8 *>(out + done), n, m_i64AreaPos + pos + done);
    }
}

bool kz_area_view::readHead(qint64 pos, FileHead *out) const
{
    if (pos < 0 || pos + FileHead::SIZE > m_i64Size)
        return false;
    copyPlain(pos, FileHead::SIZE, reinterpret_cast<char *>(out->raw));
    return true;
}

FileHead kz_area_view::firstHead() const
{
    FileHead head;
    copyPlain(0, qMin<qint64>(FileHead::SIZE, m_i64Size), reinterpret_cast<char *>(head.raw));
    return head;
}

quint32 kz_area_view::u32At(qint64 pos) const
{
    uchar word[4];
    copyPlain(pos, 4, reinterpret_cast<char *>(word));
    return qFromLittleEndian<quint32>(word);
}

QByteArray kz_area_view::bytes() const
{
    if (!m_bScrambled && m_i64Offset == 0 && m_i64Size == m_qbaBytes.size())
        return m_qbaBytes;
    if (m_i64Size == 0)
        return m_bNull ? QByteArray() : QByteArray(0, '\0');
    QByteArray out(static_cast<int>(m_i64Size), Qt::Uninitialized);
    copyTo(out.data());
    return out;
}

void kz_area_view::copyTo(char *out) const
{
    if (m_i64Size > 0)
        copyPlain(0, m_i64Size, out);
}

quint16 kz_area_view::areaCrc(qint64 from, qint64 to, quint16 initial) const
{
    const qint64 start = m_i64Offset - m_i64AreaPos; // the area's start in m_qbaBytes
    if (!m_bScrambled)
        return kz_util::crc16(initial, m_qbaBytes.constData() + start + from,
                              static_cast<int>(to - from));
    char chunk[CHUNK];
    quint16 crc = initial;
    for (qint64 pos = from; pos < to; pos += CHUNK) {
        const qint64 n = qMin(CHUNK, to - pos);
        memcpy(chunk, m_qbaBytes.constData() + start + pos, static_cast<size_t>(n));
        descramble(m_u16Key, reinterpret_cast<quint8 *>(chunk), n, pos);
        crc = kz_util::crc16(crc, chunk, static_cast<int>(n));
    }
    return crc;
}

quint16 kz_area_view::prefixCrc(qint64 pos) const
{
    CrcMarks &m = *m_marks;
    while (m.reach < pos) {
        const qint64 next = qMin((m.reach / MARK + 1) * MARK, pos);
        m.crc = areaCrc(m.reach, next, m.crc);
        m.reach = next;
        if (m.reach % MARK == 0)
            m.marks.append(m.crc);
    }
    const qint64 mark = pos / MARK;
    return areaCrc(mark * MARK, pos, m.marks.at(static_cast<int>(mark)));
}

quint16 kz_area_view::crc16() const
{
    const qint64 from = m_i64AreaPos;
    const qint64 to = from + m_i64Size;
    if (!m_marks || m_i64Size < 2 * MARK)
        return areaCrc(from, to, 0);
    const quint16 end = prefixCrc(to);
    return end ^ shifted(prefixCrc(from), m_i64Size);
}
