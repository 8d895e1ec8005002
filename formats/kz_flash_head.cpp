/*
 * Reads and writes the fields of the 32-byte flash head kept as raw bytes, little-endian, at the
 * positions the header declares. As with file heads, seal() computes the CRC of bytes 2..31 on the
 * plain record and then may scramble it with the fixed head key. Checking the CRC or fields of a
 * scrambled head therefore needs scramble() first.
 */
#include "kz_flash_head.h"

#include <QtEndian>
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_util.h"

namespace {

// Text of a field ended by 0xFF or NUL.
QString fieldText(const quint8 *p, int size)
{
    // A field with no 0xFF or NUL gives all its bytes; "AB" followed by 0xFF gives "AB".
    int n = 0;
    while (n < size && p[n] != 0xFF && p[n] != 0)
        ++n;
    return QString::fromLatin1(reinterpret_cast<const char *>(p), n);
}

} // namespace

FlashHead::FlashHead()
{
    memset(raw, 0xFF, SIZE);
}

FlashHead::FlashHead(const char *data)
{
    memcpy(raw, data, SIZE);
}

bool FlashHead::read(const QByteArray &data, FlashHead *out)
{
    // Only the size is checked here; the CRC is left to isHeadCrcValid().
    if (data.size() < SIZE)
        return false;
    memcpy(out->raw, data.constData(), SIZE);
    return true;
}

QByteArray FlashHead::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char *>(raw), SIZE);
}

quint16 FlashHead::headCrc() const
{
    return static_cast<quint16>(raw[0] | (raw[1] << 8));
}

quint16 FlashHead::computeHeadCrc() const
{
    return kz_util::crc16(raw + 2, SIZE - 2);
}

bool FlashHead::isHeadCrcValid() const
{
    return headCrc() == computeHeadCrc();
}

quint32 FlashHead::vidWord() const
{
    return qFromLittleEndian<quint32>(raw + 4);
}

quint32 FlashHead::flashSize() const
{
    return qFromLittleEndian<quint32>(raw + 8);
}

QString FlashHead::vidText() const
{
    return fieldText(raw + VID_AT, VID_SIZE);
}

QString FlashHead::pidText() const
{
    return fieldText(raw + PID_AT, PID_SIZE);
}

void FlashHead::setVidBytes(const QByteArray &text)
{
    // A shorter text leaves the field's later bytes as they were, such as 0xFF from the default
    // constructor, and those then end vidText().
    memcpy(raw + VID_AT, text.constData(), static_cast<size_t>(qMin(text.size(), VID_SIZE)));
}

void FlashHead::setPidBytes(const QByteArray &text)
{
    memcpy(raw + PID_AT, text.constData(), static_cast<size_t>(qMin(text.size(), PID_SIZE)));
}

void FlashHead::setHeadCrc(quint16 v)
{
    raw[0] = static_cast<quint8>(v);
    raw[1] = static_cast<quint8>(v >> 8);
}

void FlashHead::setVidWord(quint32 v)
{
    qToLittleEndian<quint32>(v, raw + 4);
}

void FlashHead::setFlashSize(quint32 v)
{
    qToLittleEndian<quint32>(v, raw + 8);
}

void FlashHead::scramble()
{
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, raw, SIZE, 0);
}

void FlashHead::seal(bool scrambleHead)
{
    setHeadCrc(computeHeadCrc());
    if (scrambleHead)
        scramble();
}
