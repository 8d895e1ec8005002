/*
 * Builds and reads the KZ_ZIP container over the item list kept by the base class. package() adds
 * the tail item and lays each item's data after a reserved table area at 512-byte steps. It then
 * pads the whole to 1024 bytes and writes the head and table over the start, so the head's size
 * field matches the result. unpackage() first requires the tail record naming this container, then
 * checks the head, the table and each entry before copying items out.
 */
#include "kz_package_zip.h"

#include "kz_math.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QtEndian>

#include <cstring>

namespace {

const char *const kZipName = "KZ_ZIP";
const char *const kTailItemName = "tail.bin";

} // namespace

KZ_PACKAGE_ZIP::KZ_PACKAGE_ZIP(QObject *parent)
    : KZ_PACKAGE_FORMAT_COMMON(parent)
    , m_qsZipName(QString::fromLatin1(kZipName))
{
}

QByteArray &KZ_PACKAGE_ZIP::getBinaryData()
{
    return m_qbaBinaryData;
}

bool KZ_PACKAGE_ZIP::hasTailInfo(const QByteArray &data)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_ZIP::hasTailInfo");
    if (!KZ_PACKAGE_FORMAT_COMMON::hasTailInfo(data))
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::hasTailInfo", false);
    // Bytes 48..63 up to the first NUL.
    const char *field
        = reinterpret_cast<const char *>(m_tailInfo.bytes + TailInfo::CHIP_NAME_OFFSET);
    const int size = TailInfo::SIZE - TailInfo::CHIP_NAME_OFFSET;
    const QString name = QString::fromLatin1(field, static_cast<int>(qstrnlen(field, size)));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::hasTailInfo", name == m_qsZipName);
}

int KZ_PACKAGE_ZIP::makeTailInfo(quint32 seed)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_ZIP::makeTailInfo");
    KZ_PACKAGE_FORMAT_COMMON::makeTailInfo(seed);
    // The name is written after the base has computed its CRC over bytes 0..31, so that CRC does
    // not cover it. The bytes after the name stay zero from the base's clearing.
    const QByteArray name = m_qsZipName.toUtf8();
    memcpy(m_tailInfo.bytes + TailInfo::CHIP_NAME_OFFSET, name.constData(),
           qMin(name.size(), TailInfo::SIZE - TailInfo::CHIP_NAME_OFFSET));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::makeTailInfo", 0);
}

int KZ_PACKAGE_ZIP::generateFilesHead(QByteArray &out, const QVector<ZipEntry> &entries)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_ZIP::generateFilesHead");
    // out starts zeroed, so name fields shorter than 512 bytes end in NULs, and bytes 12..15 of
    // every entry stay zero.
    out = QByteArray(HEAD_SIZE + ENTRY_SIZE * entries.size(), '\0');
    char *table = out.data() + HEAD_SIZE;
    for (int i = 0; i < entries.size(); ++i) {
        const ZipEntry &entry = entries.at(i);
        char *e = table + ENTRY_SIZE * i;
        e[0] = static_cast<char>(entry.type);
        e[1] = static_cast<char>(i & 0xFF);
        qToLittleEndian<quint16>(entry.crc, e + 2);
        qToLittleEndian<quint32>(entry.offset, e + 4);
        qToLittleEndian<quint32>(entry.length, e + 8);
        memcpy(e + NAME_OFFSET, entry.name.constData(), qMin(entry.name.size(), NAME_SIZE));
    }
    char *head = out.data();
    // Head: 0..1 CRC of bytes 2..31, 2..3 table CRC, 4..7 entry count, 8..11 total size. The head
    // CRC is written last because it covers the other fields. The size comes from m_qbaBinaryData,
    // so the padding must already be done.
    qToLittleEndian<quint16>(kz_util::crc16(table, ENTRY_SIZE * entries.size()), head + 2);
    qToLittleEndian<quint32>(static_cast<quint32>(entries.size()), head + 4);
    qToLittleEndian<quint32>(static_cast<quint32>(m_qbaBinaryData.size()), head + 8);
    qToLittleEndian<quint16>(kz_util::crc16(head + 2, HEAD_SIZE - 2), head);
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::generateFilesHead", 0);
}

int KZ_PACKAGE_ZIP::package()
{
    KZ_TRACE_ENTER("KZ_PACKAGE_ZIP::package");
    // The chip key also serves as the seed of the key block. The tail item replaces an earlier
    // "tail.bin" of type 0xFE where it stands, or else is appended last.
    makeTailInfo(m_u16ChipKey);
    setFileItem(TAIL_ITEM_TYPE, QString::fromLatin1(kTailItemName), getTailInfo(), 0, false);

    const quint64 count = static_cast<quint64>(m_fileItems.size());
    // Room is left for count + 2 entries, rounded up to 512, which covers the 32-byte head plus
    // count entries. For example, three items give 5 × 528 = 2640, rounded to 3072, where the
    // first item's data begins.
    const quint64 tableArea = kz_math::alignUp((count + 2) * ENTRY_SIZE, DATA_ALIGN);
    m_qbaBinaryData = QByteArray(static_cast<int>(tableArea), static_cast<char>(0xFF));

    QVector<ZipEntry> entries;
    entries.reserve(m_fileItems.size());
    for (int i = 0; i < m_fileItems.size(); ++i) {
        const FileItem &item = m_fileItems.at(i);
        const QByteArray name = item.name.toUtf8();
        if (name.size() > NAME_SIZE) {
            setError(kz_result::NameTooLong,
                     tr("ERROR: File name(%1) length(%2) > (%3)!")
                         .arg(item.name)
                         .arg(name.size())
                         .arg(NAME_SIZE));
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::package", kz_result::NameTooLong);
        }
        ZipEntry entry;
        entry.type = item.type;
        entry.index = static_cast<quint8>(i & 0xFF);
        entry.crc = kz_util::crc16(item.data);
        entry.offset = static_cast<quint32>(m_qbaBinaryData.size());
        entry.length = static_cast<quint32>(item.data.size());
        entry.name = name;
        entries.append(entry);
        m_qbaBinaryData.append(item.data);
        // Each item is followed by 0xFF up to the next 512-byte boundary; a 100-byte item gets 412
        // bytes of padding.
        m_qbaBinaryData.append(
            QByteArray(static_cast<int>(kz_math::paddingTo(item.data.size(), DATA_ALIGN)),
                       static_cast<char>(0xFF)));
    }
    m_qbaBinaryData.append(
        QByteArray(static_cast<int>(kz_math::paddingTo(m_qbaBinaryData.size(), TOTAL_ALIGN)),
                   static_cast<char>(0xFF)));

    QByteArray head;
    setErrorCode(generateFilesHead(head, entries));
    // The head and table are shorter than the reserved area, so this overwrites only 0xFF filler
    // and leaves the item data in place.
    m_qbaBinaryData.replace(0, head.size(), head);
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::package", 0);
}

int KZ_PACKAGE_ZIP::unpackage(QByteArray m_qbaBinaryData)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_ZIP::unpackage");
    // The argument is read, not the member of the same name, so the package built by package() is
    // left as it was.
    const QByteArray &data = m_qbaBinaryData;
    const quint64 size = static_cast<quint64>(data.size());
    const char *p = data.constData();

    if (!hasTailInfo(data)) // also: at least 512 bytes
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(kz_result::InvalidArgument));
    if (kz_util::crc16(p + 2, HEAD_SIZE - 2) != qFromLittleEndian<quint16>(p))
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(kz_result::InvalidArgument));
    if (qFromLittleEndian<quint32>(p + 8) != size)
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(kz_result::InvalidArgument));
    const quint64 count = qFromLittleEndian<quint32>(p + 4);
    // count is 64-bit here, so count × 528 cannot overflow. Once the table fits in the data, its
    // length also fits the int that the CRC call takes.
    if (HEAD_SIZE + count * ENTRY_SIZE > size)
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(kz_result::InvalidArgument));
    if (kz_util::crc16(p + HEAD_SIZE, static_cast<int>(count * ENTRY_SIZE))
        != qFromLittleEndian<quint16>(p + 2))
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(kz_result::InvalidArgument));

    // The items are cleared only after the head and table pass, so an earlier failure keeps the
    // previous list.
    m_fileItems.clear();
    // Entries may share their ranges; bounding the sum of the lengths keeps
    // the copies (and the CRC work) within the size of the data.
    quint64 lengthSum = 0;
    for (quint64 i = 0; i < count; ++i) {
        const char *e = p + HEAD_SIZE + ENTRY_SIZE * i;
        const quint32 offset = qFromLittleEndian<quint32>(e + 4);
        const quint32 length = qFromLittleEndian<quint32>(e + 8);
        lengthSum += length;
        // In 4096 bytes, for example, two entries of length 3000 at offset 1024 each lie inside
        // the data, but their sum of 6000 passes 4096, so the second is refused.
        if (quint64(offset) + length > size || lengthSum > size)
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage",
                                setErrorCode(kz_result::InvalidArgument));
        if (kz_util::crc16(p + offset, static_cast<int>(length))
            != qFromLittleEndian<quint16>(e + 2))
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage",
                                setErrorCode(kz_result::InvalidArgument));
        const quint8 type = static_cast<quint8>(e[0]);
        // The tail item's range and CRC are checked like any other entry's, but it is not added to
        // the items.
        if (type == TAIL_ITEM_TYPE)
            continue;
        FileItem item;
        item.offset = offset;
        item.length = length;
        item.type = type;
        const char *name = e + NAME_OFFSET;
        // Names are read up to the first NUL within the 512-byte field.
        item.name = QString::fromUtf8(name, static_cast<int>(qstrnlen(name, NAME_SIZE)));
        item.data = data.mid(static_cast<int>(offset), static_cast<int>(length));
        m_fileItems.append(item);
    }
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_ZIP::unpackage", setErrorCode(0));
}
