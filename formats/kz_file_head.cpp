/*
 * Reads and writes the fields of a 32-byte head record kept as raw bytes, with multi-byte fields
 * little-endian at the positions the header declares. The head CRC covers bytes 2..31 of the plain
 * record. seal() stores that CRC and then may scramble the record, so a scrambled head needs
 * scramble() before isHeadCrcValid() or any getter gives plain values.
 */
#include "kz_file_head.h"

#include <QtEndian>
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_string.h"
#include "kz_util.h"

FileHead::FileHead()
{
    memset(raw, 0xFF, SIZE);
}

FileHead::FileHead(const char *data)
{
    memcpy(raw, data, SIZE);
}

FileHead::FileHead(const QByteArray &data)
{
    // A source shorter than 32 bytes leaves the rest 0xFF: a 10-byte array gives bytes 10..31 of
    // 0xFF.
    memset(raw, 0xFF, SIZE);
    memcpy(raw, data.constData(), qMin(data.size(), SIZE));
}

bool FileHead::read(const QByteArray &data, qint64 pos, FileHead *out)
{
    // A head that would run past the end is refused whole, and out is then left unchanged.
    if (pos < 0 || pos + SIZE > static_cast<qint64>(data.size()))
        return false;
    memcpy(out->raw, data.constData() + pos, SIZE);
    return true;
}

QByteArray FileHead::toByteArray() const
{
    return QByteArray(reinterpret_cast<const char *>(raw), SIZE);
}

quint16 FileHead::u16At(int pos) const
{
    return qFromLittleEndian<quint16>(raw + pos);
}

quint32 FileHead::u32At(int pos) const
{
    return qFromLittleEndian<quint32>(raw + pos);
}

void FileHead::setU16At(int pos, quint16 v)
{
    qToLittleEndian<quint16>(v, raw + pos);
}

void FileHead::setU32At(int pos, quint32 v)
{
    qToLittleEndian<quint32>(v, raw + pos);
}

quint16 FileHead::headCrc() const
{
    return u16At(HEAD_CRC_AT);
}

quint16 FileHead::computeHeadCrc() const
{
    return kz_util::crc16(raw + HEAD_CRC_FROM, SIZE - HEAD_CRC_FROM);
}

bool FileHead::isHeadCrcValid() const
{
    return headCrc() == computeHeadCrc();
}

quint16 FileHead::dataCrc() const
{
    return u16At(DATA_CRC_AT);
}

quint32 FileHead::offset() const
{
    return u32At(OFFSET_AT);
}

quint32 FileHead::length() const
{
    return u32At(LENGTH_AT);
}

quint8 FileHead::type() const
{
    return raw[TYPE_AT];
}

quint8 FileHead::attributes() const
{
    return raw[ATTRIBUTES_AT];
}

quint16 FileHead::lastFlag() const
{
    return u16At(LAST_FLAG_AT);
}

QString FileHead::name() const
{
    const char *p = reinterpret_cast<const char *>(raw + NAME_OFFSET);
    // Without a NUL in the 16 bytes, the name is all 16 of them.
    return QString::fromLatin1(p, static_cast<int>(qstrnlen(p, NAME_SIZE)));
}

QString FileHead::printableName() const
{
    const char *p = reinterpret_cast<const char *>(raw + NAME_OFFSET);
    return KZ_STRING::printableBytes(QByteArray(p, static_cast<int>(qstrnlen(p, NAME_SIZE))));
}

void FileHead::setHeadCrc(quint16 v)
{
    setU16At(HEAD_CRC_AT, v);
}

void FileHead::setDataCrc(quint16 v)
{
    setU16At(DATA_CRC_AT, v);
}

void FileHead::setOffset(quint32 v)
{
    setU32At(OFFSET_AT, v);
}

void FileHead::setLength(quint32 v)
{
    setU32At(LENGTH_AT, v);
}

void FileHead::setType(quint8 v)
{
    raw[TYPE_AT] = v;
}

void FileHead::setAttributes(quint8 v)
{
    raw[ATTRIBUTES_AT] = v;
}

void FileHead::setLastFlag(quint16 v)
{
    setU16At(LAST_FLAG_AT, v);
}

void FileHead::setName(const QString &name)
{
    setNameBytes(name.toLatin1(), 0);
}

void FileHead::setNameBytes(const QByteArray &name, quint8 padding)
{
    // At most 15 bytes are kept so that the NUL always fits. For "ABC" with padding 0xFF, bytes
    // 16..18 are the text, byte 19 is 0 and bytes 20..31 are 0xFF; a 20-byte name keeps 15 bytes,
    // with the NUL at byte 31.
    const QByteArray text = name.left(NAME_SIZE - 1);
    memset(raw + NAME_OFFSET, padding, NAME_SIZE);
    memcpy(raw + NAME_OFFSET, text.constData(), static_cast<size_t>(text.size()));
    raw[NAME_OFFSET + text.size()] = 0;
}

bool FileHead::hasTag(int pos, const char *tag) const
{
    // Only the first four bytes of tag are compared, so a longer tag matches on its prefix.
    return memcmp(raw + pos, tag, 4) == 0;
}

QByteArray FileHead::tagAt(int pos) const
{
    return QByteArray(reinterpret_cast<const char *>(raw + pos), 4);
}

void FileHead::setTag(int pos, const char (&tag)[5])
{
    // Byte by byte: memcpy here draws a false -Wstringop-overflow from GCC 12 at -O2.
    for (int i = 0; i < 4; ++i)
        raw[pos + i] = static_cast<quint8>(tag[i]);
}

void FileHead::scramble()
{
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, raw, SIZE, 0);
}

void FileHead::seal(bool scrambleHead)
{
    // The CRC is taken before scrambling, so it is over the plain bytes; with the steps reversed,
    // no descrambled head would match its stored CRC.
    setHeadCrc(computeHeadCrc());
    if (scrambleHead)
        scramble();
}
