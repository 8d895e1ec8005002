/*
 * Parses a loader container: a 32-byte head followed by count 32-byte entries, each naming a
 * CRC-checked range of the container. Head and entries are descrambled into copies with the head
 * key, and the input is never changed. unpackage checks the head's CRCs, magic, declared size and
 * entry table, then dispatches each entry on its type byte. Type 0 goes to parseInfo for the build
 * time and version text, type 1 gives the loader body and flag, and type 2 fills a name-to-data
 * map. The first failing entry stops the walk, and results from earlier entries stay in place.
 */
#include "kz_format_loader.h"

#include <QtEndian>
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_read_budget.h"
#include "kz_result.h"
#include "kz_util.h"

namespace {

constexpr int HEAD = 32;
constexpr quint32 MIN_BUILD_TIME = 190453858; // 2022-01-13 07:50:58 UTC, from 2016
constexpr qint64 EPOCH_2016 = 1451606400; // seconds from 1970-01-01 to 2016-01-01
// A well-formed container checks and copies each entry's data once; entries
// naming the same range over and over may do so only up to this many times
// the container size.
constexpr qint64 DATA_BUDGET_FACTOR = 4;

quint16 u16At(const QByteArray &d, int pos)
{
    return qFromLittleEndian<quint16>(d.constData() + pos);
}

quint32 u32At(const QByteArray &d, int pos)
{
    return qFromLittleEndian<quint32>(d.constData() + pos);
}

// The copy is descrambled, so the caller's data keeps its stored bytes.
QByteArray plainCopy(const QByteArray &data, int pos)
{
    QByteArray copy = data.mid(pos, HEAD);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, copy, 0);
    return copy;
}

} // namespace

kz_format_loader::kz_format_loader() = default;

int kz_format_loader::unpackage(const QByteArray &data)
{
    const quint64 size = static_cast<quint64>(data.size());
    if (size < HEAD)
        return kz_result::InvalidArgument;
    const QByteArray head = plainCopy(data, 0);
    // The head CRC covers bytes 6 to 31 and is stored at offset 4.
    if (kz_util::crc16(head.constData() + 6, HEAD - 6) != u16At(head, 4))
        return kz_result::InvalidArgument;
    // The magic must be "KZFV" or four zero bytes.
    if (memcmp(head.constData(), "KZFV", 4) != 0 && u32At(head, 0) != 0)
        return kz_result::InvalidArgument;
    const quint16 version = u16At(head, 16);
    if (version > MAX_VERSION)
        return kz_result::FutureVersion;
    // The size field must equal the whole input length exactly.
    if (u32At(head, 8) != size)
        return kz_result::InvalidArgument;
    const quint64 count = u32At(head, 12);
    // For example, count 3 needs at least 128 bytes.
    if (HEAD + count * HEAD > size)
        return kz_result::InvalidArgument;
    // The entry table's CRC is stored at offset 6 of the head.
    if (kz_util::crc16(data.constData() + HEAD, static_cast<int>(count * HEAD)) != u16At(head, 6))
        return kz_result::InvalidArgument;

    // The map is cleared only once the head has passed, so a rejected head leaves the previous
    // results.
    m_namedData.clear();
    // At most 4 times the container size may be checked and copied.
    kz_read_budget budget(static_cast<qint64>(size), DATA_BUDGET_FACTOR);
    for (quint64 i = 0; i < count; ++i) {
        const QByteArray entry = plainCopy(data, static_cast<int>(HEAD + HEAD * i));
        const quint64 offset = u32At(entry, 4);
        const quint64 length = u32At(entry, 8);
        if (offset > size || length > size - offset || !budget.spend(static_cast<qint64>(length)))
            return kz_result::InvalidArgument;
        const QByteArray body = data.mid(static_cast<int>(offset), static_cast<int>(length));
        // Each body's CRC16 is stored at offset 2 of its entry.
        if (kz_util::crc16(body) != u16At(entry, 2))
            return kz_result::InvalidArgument;
        switch (static_cast<quint8>(entry.at(0))) {
        case 0: {
            const int ret = parseInfo(body);
            setErrorCode(ret);
            if (ret != 0)
                return ret;
            break;
        }
        case 1:
            m_qbaLoader = body;
            // Bit 0 of entry byte 1 is the loader flag.
            m_bLoaderFlag = (static_cast<quint8>(entry.at(1)) & 1) != 0;
            setErrorCode(0);
            break;
        case 2:
            m_namedData.insert(
                QString::fromLatin1(entry.constData() + 16,
                                    static_cast<int>(qstrnlen(entry.constData() + 16, 16))),
                body);
            break;
        default:
            break;
        }
    }
    // Only the low byte of the version is kept.
    m_u8FormatVersion = static_cast<quint8>(version & 0xFF);
    return 0;
}

int kz_format_loader::parseInfo(const QByteArray &info)
{
    if (info.size() < 16)
        return kz_result::InvalidArgument;
    const quint32 time = u32At(info, 0);
    // The time counts seconds from 2016 and must exceed MIN_BUILD_TIME.
    if (time <= MIN_BUILD_TIME)
        return kz_result::InvalidArgument;
    // For example, a stored 200000000 gives 1651606400 seconds since 1970.
    m_i64BuildTime = static_cast<qint64>(time) + EPOCH_2016;
    const QByteArray text = info.mid(4);
    // The version text runs from byte 4 up to the first NUL, or to the end.
    const int nul = text.indexOf('\0');
    m_qsVersion = QString::fromUtf8(nul < 0 ? text : text.left(nul));
    m_qbaInfo = info;
    return 0;
}

QByteArray &kz_format_loader::getLoader()
{
    return m_qbaLoader;
}
