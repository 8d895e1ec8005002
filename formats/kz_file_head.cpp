#include "kz_file_head.h"

#include <QtEndian>
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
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
    memset(raw, 0xFF, SIZE);
    memcpy(raw, data.constData(), qMin(data.size(), SIZE));
}

bool FileHead::read(const QByteArray &data, qint64 pos, FileHead *out)
{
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
    return u16At(0);
}

quint16 FileHead::computeHeadCrc() const
{
    return kz_util::crc16(raw + 2, SIZE - 2);
}

bool FileHead::isHeadCrcValid() const
{
    return headCrc() == computeHeadCrc();
}

quint16 FileHead::dataCrc() const
{
    return u16At(2);
}

quint32 FileHead::offset() const
{
    return u32At(4);
}

quint32 FileHead::length() const
{
    return u32At(8);
}

quint8 FileHead::type() const
{
    return raw[12];
}

quint8 FileHead::attributes() const
{
    return raw[13];
}

quint16 FileHead::lastFlag() const
{
    return u16At(14);
}

QString FileHead::name() const
{
    const char *p = reinterpret_cast<const char *>(raw + NAME_OFFSET);
    return QString::fromLatin1(p, static_cast<int>(qstrnlen(p, NAME_SIZE)));
}

void FileHead::setHeadCrc(quint16 v)
{
    setU16At(0, v);
}

void FileHead::setDataCrc(quint16 v)
{
    setU16At(2, v);
}

void FileHead::setOffset(quint32 v)
{
    setU32At(4, v);
}

void FileHead::setLength(quint32 v)
{
    setU32At(8, v);
}

void FileHead::setType(quint8 v)
{
    raw[12] = v;
}

void FileHead::setAttributes(quint8 v)
{
    raw[13] = v;
}

void FileHead::setLastFlag(quint16 v)
{
    setU16At(14, v);
}

void FileHead::setName(const QString &name)
{
    memset(raw + NAME_OFFSET, 0, NAME_SIZE);
    const QByteArray text = name.toLatin1().left(NAME_SIZE - 1);
    memcpy(raw + NAME_OFFSET, text.constData(), static_cast<size_t>(text.size()));
}

void FileHead::scramble()
{
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, raw, SIZE, 0);
}

void FileHead::seal(bool scrambleHead)
{
    setHeadCrc(computeHeadCrc());
    if (scrambleHead)
        scramble();
}
