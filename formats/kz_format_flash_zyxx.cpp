/*
 * Reads a zoned flash image whose 32-byte heads use a fixed head key and whose code zones use the
 * chip key taken from a tail record. findTailInfo follows the top directory to cmd_zone, then the
 * nested directory 0x200 bytes into it, to the 512-byte __zone2.zon zone. unpackage repeats that
 * walk on its own copy of the file and descrambles directory entries and zones in place. It
 * collects one Zone per distinct name, holding a copy of the descrambled bytes. A read budget caps
 * the bytes processed when entries overlap.
 */
#include "kz_format_flash_zyxx.h"

#include <QSet>
#include <QtEndian>
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_log.h"
#include "kz_read_budget.h"
#include "kz_result.h"
#include "kz_util.h"

namespace {

// Size of every head and directory entry.
constexpr int HEAD = 32;
// Distance from the start of cmd_zone to its nested directory head.
constexpr quint64 NESTED_HEAD_OFFSET = 0x200;
constexpr int TAIL_ZONE_SIZE = 512;
// Code zones are descrambled in runs of at most this many bytes.
constexpr quint32 ZONE_BLOCK = 32768;
// A well-formed file descrambles each zone once and copies it at most twice
// (a ".res" member again within its zone); entries naming the same ranges
// over and over may do so only up to this many times the file size.
constexpr qint64 ZONE_BUDGET_FACTOR = 8;

// A descrambled copy of the 32 bytes at pos, or an empty array when they do
// not lie within data.
QByteArray plainHead(const QByteArray &data, quint64 pos)
{
    // The size test uses subtraction, so pos + HEAD cannot overflow. For example, size 40 and pos
    // 10 fails because 30 < 32.
    if (pos > static_cast<quint64>(data.size())
        || static_cast<quint64>(data.size()) - pos < static_cast<quint64>(HEAD))
        return QByteArray();
    QByteArray head = data.mid(static_cast<int>(pos), HEAD);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return head;
}

bool headCrcOk(const QByteArray &head)
{
    // Bytes 0 and 1 hold the little-endian CRC16 of bytes 2 to 31.
    return kz_util::crc16(head.constData() + 2, HEAD - 2)
        == qFromLittleEndian<quint16>(head.constData());
}

QString entryName(const char *head)
{
    // A name is up to 16 Latin-1 bytes at offset 16, ending at the first NUL.
    return QString::fromLatin1(head + 16, static_cast<int>(qstrnlen(head + 16, 16)));
}

bool rangeInside(quint64 offset, quint64 length, quint64 size)
{
    // The check never forms offset + length, so a wrapping sum cannot pass. For example, offset
    // 100 and length 50 in size 120 fails because 50 > 20.
    return offset <= size && length <= size - offset;
}

} // namespace

kz_format_flash_zyxx::kz_format_flash_zyxx(QObject *parent)
    : KZ_PACKAGE_FORMAT_COMMON(parent)
{
}

kz_format_flash_zyxx::~kz_format_flash_zyxx() = default;

bool kz_format_flash_zyxx::findTailInfo(const QByteArray &file)
{
    const QByteArray top = plainHead(file, 0);
    if (top.isEmpty() || !headCrcOk(top))
        return false;
    // The entry count sits at offset 12 of the head.
    const quint64 n = qFromLittleEndian<quint32>(top.constData() + 12);
    // The file must be longer than the head plus n entries. For example, n = 3 needs more than 128
    // bytes, so every entry read below lies inside it.
    if (n == 0 || static_cast<quint64>(file.size()) <= (n + 1) * HEAD)
        return false;

    qint64 cmdZone = -1;
    // The first entry named cmd_zone wins. Its zone offset is the u32 at 4.
    for (quint64 i = 0; i < n; ++i) {
        const QByteArray entry = plainHead(file, HEAD + HEAD * i);
        if (entryName(entry.constData()) == QLatin1String("cmd_zone")) {
            cmdZone = qFromLittleEndian<quint32>(entry.constData() + 4);
            break;
        }
    }
    if (cmdZone < 0)
        return false;

    // cmdZone fits in 32 bits, so adding 0x200 cannot wrap in 64 bits.
    const quint64 nestedPos = static_cast<quint64>(cmdZone) + NESTED_HEAD_OFFSET;
    const QByteArray nested = plainHead(file, nestedPos);
    if (nested.isEmpty() || !headCrcOk(nested))
        return false;
    const quint64 m = qFromLittleEndian<quint32>(nested.constData() + 12);
    if (m == 0)
        return false;

    for (quint64 j = 0; j < m; ++j) {
        const QByteArray entry = plainHead(file, nestedPos + HEAD + HEAD * j);
        if (entry.isEmpty())
            return false;
        if (entryName(entry.constData()) == QLatin1String("__zone2.zon")) {
            const quint64 offset = qFromLittleEndian<quint32>(entry.constData() + 4);
            if (!rangeInside(offset, TAIL_ZONE_SIZE, static_cast<quint64>(file.size())))
                return false;
            // hasTailInfo gets only the 512-byte copy. The file itself is not changed.
            return hasTailInfo(file.mid(static_cast<int>(offset), TAIL_ZONE_SIZE));
        }
    }
    return false;
}

// The first min(16, length) bytes are one run, and the rest follow in runs of up to 32768 bytes
// from offset 16. For example, length 40000 gives runs of 16, 32768 and 7216. A length of 0 does
// nothing. The caller must ensure the range lies inside m_qbaBinaryData.
void kz_format_flash_zyxx::descrambleZone(quint32 start, quint32 length)
{
    quint8 *p = reinterpret_cast<quint8 *>(m_qbaBinaryData.data()) + start;
    const quint32 first = qMin<quint32>(16, length);
    kz_crypto::nw26_crc_encode(m_u16ZoneKey, p, first, 0);
    for (quint32 pos = first; pos < length; pos += ZONE_BLOCK)
        kz_crypto::nw26_crc_encode(m_u16ZoneKey, p + pos, qMin(ZONE_BLOCK, length - pos), 0);
}

int kz_format_flash_zyxx::unpackage(QByteArray m_qbaBinaryData)
{
    m_zones.clear();
    // The copy is written through data() below, so the caller's array keeps its stored bytes.
    this->m_qbaBinaryData = m_qbaBinaryData;
    QByteArray &bin = this->m_qbaBinaryData;
    const quint64 size = static_cast<quint64>(bin.size());

    // findTailInfo must run first: it sets the chip key that becomes the zone key.
    if (!findTailInfo(bin))
        return kz_result::InvalidArgument;
    m_u16ZoneKey = m_u16ChipKey;

    const QByteArray top = plainHead(bin, 0);
    if (top.isEmpty() || !headCrcOk(top))
        return kz_result::InvalidArgument;
    const quint64 n = qFromLittleEndian<quint32>(top.constData() + 12);
    qint64 cmdZone = -1;
    // No size test bounds n here, so each entry is checked for lying inside the file.
    for (quint64 i = 0; i < n; ++i) {
        const QByteArray entry = plainHead(bin, HEAD + HEAD * i);
        if (entry.isEmpty())
            return kz_result::InvalidArgument;
        if (entryName(entry.constData()) == QLatin1String("cmd_zone")) {
            cmdZone = qFromLittleEndian<quint32>(entry.constData() + 4);
            break;
        }
    }
    if (cmdZone < 0)
        return kz_result::InvalidArgument;
    const quint64 nestedPos = static_cast<quint64>(cmdZone) + NESTED_HEAD_OFFSET;
    if (!rangeInside(nestedPos, HEAD, size))
        return kz_result::InvalidArgument;

    char *base = bin.data();
    quint8 *ubase = reinterpret_cast<quint8 *>(base);
    // The nested head is descrambled in place, unlike the copies in findTailInfo, so zone copies
    // taken later see it descrambled.
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, ubase + nestedPos, HEAD, 0);
    if (kz_util::crc16(base + nestedPos + 2, HEAD - 2)
        != qFromLittleEndian<quint16>(base + nestedPos))
        return kz_result::InvalidArgument;
    const quint64 m = qFromLittleEndian<quint32>(base + nestedPos + 12);

    // At most 8 times the file size may be processed in total.
    kz_read_budget budget(static_cast<qint64>(size), ZONE_BUDGET_FACTOR);
    auto spend = [&](quint64 bytes) {
        if (budget.spend(static_cast<qint64>(bytes)))
            return true;
        qCDebug(kzFormats).noquote() << tr("ERROR: The zones hold more data than the file.");
        return false;
    };
    QSet<QString> names;
    // j starts at 1 because slot 0 of the nested directory is its own head.
    for (quint64 j = 1; j <= m; ++j) {
        const quint64 entryPos = nestedPos + HEAD * j;
        if (!rangeInside(entryPos, HEAD, size))
            return kz_result::InvalidArgument;
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, ubase + entryPos, HEAD, 0);
        const QString name = entryName(base + entryPos);
        const quint64 zone = qFromLittleEndian<quint32>(base + entryPos + 4);
        // The zone length is the u32 at offset 8 of the entry.
        const quint64 length = qFromLittleEndian<quint32>(base + entryPos + 8);
        if (!rangeInside(zone, length, size))
            return kz_result::InvalidArgument;

        Zone item;
        item.name = name;
        // A .boot zone begins with a 16-byte head whose CRC16 over bytes 0 to 13 is stored at 14.
        // If that CRC does not match, the zone keeps its once-encoded head and no error is raised.
        if (name.endsWith(QLatin1String(".boot"))) {
            if (length < 16)
                return kz_result::InvalidArgument;
            quint8 *z = ubase + zone;
            if (!spend(16))
                return kz_result::InvalidArgument;
            kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, z, 16, 0);
            if (kz_util::crc16(z, 14) == qFromLittleEndian<quint16>(base + zone + 14)) {
                // k counts 16-byte sub-entries from the zone start, so sub-entry 0 is the head
                // itself. It is encoded again at 364 and once more at 369.
                const quint64 k = qFromLittleEndian<quint16>(base + zone);
                kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, z, 16, 0);
                for (quint64 t = 0; t < k; ++t) {
                    quint8 *sub = z + 16 * t;
                    // For example, a zone of length 48 allows t up to 2.
                    if (!rangeInside(16 * t, 16, length))
                        return kz_result::InvalidArgument;
                    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, sub, 16, 0);
                    const quint64 dataOffset
                        = qFromLittleEndian<quint32>(reinterpret_cast<const char *>(sub) + 8);
                    const quint64 dataLength
                        = qFromLittleEndian<quint16>(reinterpret_cast<const char *>(sub) + 2);
                    // Each sub-entry's data range is relative to the zone start. Its offset is the
                    // u32 at 8 and its length the u16 at 2.
                    if (!rangeInside(dataOffset, dataLength, length) || !spend(16 + dataLength))
                        return kz_result::InvalidArgument;
                    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, z + dataOffset,
                                               static_cast<quint32>(dataLength), 0);
                }
            }
        } else if (name.endsWith(QLatin1String(".apu")) || name.endsWith(QLatin1String(".app"))) {
            // The whole .apu or .app zone is descrambled with the zone key.
            if (!spend(length))
                return kz_result::InvalidArgument;
            descrambleZone(static_cast<quint32>(zone), static_cast<quint32>(length));
        } else if (name.endsWith(QLatin1String(".res"))) {
            // A .res head uses the zone key, not the head key. Its u32 at 12 counts the child
            // entries that follow it.
            if (length < HEAD || !spend(HEAD))
                return kz_result::InvalidArgument;
            kz_crypto::nw26_crc_encode(m_u16ZoneKey, ubase + zone, HEAD, 0);
            const quint64 c = qFromLittleEndian<quint32>(base + zone + 12);
            for (quint64 s = 1; s <= c; ++s) {
                if (!rangeInside(HEAD * s, HEAD, length))
                    return kz_result::InvalidArgument;
                const quint64 childPos = zone + HEAD * s;
                kz_crypto::nw26_crc_encode(m_u16ZoneKey, ubase + childPos, HEAD, 0);
                const QString childName = entryName(base + childPos);
                const quint64 childOffset = qFromLittleEndian<quint32>(base + childPos + 4);
                const quint64 childLength = qFromLittleEndian<quint32>(base + childPos + 8);
                const bool scrambled = childName.endsWith(QLatin1String(".apu"))
                    || childName.endsWith(QLatin1String(".app"))
                    || childName.endsWith(QLatin1String(".apc"));
                // Child offsets are relative to the zone start, and every child must lie inside
                // the zone.
                if (!rangeInside(childOffset, childLength, length)
                    || !spend(HEAD + (scrambled ? 2 : 1) * childLength))
                    return kz_result::InvalidArgument;
                if (scrambled)
                    descrambleZone(static_cast<quint32>(zone + childOffset),
                                   static_cast<quint32>(childLength));
                Zone child;
                child.name = childName;
                // The copy is taken after descrambling, so the child holds the descrambled bytes.
                child.data
                    = bin.mid(static_cast<int>(zone + childOffset), static_cast<int>(childLength));
                item.children.append(child);
            }
        }
        // ".apc" at the top level, "cmd_zone" and all other zones stay as stored.

        if (!names.contains(name)) {
            // Only the first zone with a given name is added. Later zones with that name are still
            // descrambled in place and so can change the data of earlier zones that share their
            // bytes.
            if (!spend(length))
                return kz_result::InvalidArgument;
            names.insert(name);
            // The zone copy includes any children's bytes already descrambled within it.
            item.data = bin.mid(static_cast<int>(zone), static_cast<int>(length));
            m_zones.append(item);
        }
    }
    return 0;
}
