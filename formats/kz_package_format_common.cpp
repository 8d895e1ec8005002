/*
 * Holds what every package format object shares: the file item list, a 64-byte tail record with
 * the chip key and chip name, and the scrambling of package bytes under a 16-bit key. setFileItem
 * edits the list by type and name. hasTailInfo searches the end of a buffer for a tail record,
 * checks it and takes the key and name from it, while makeTailInfo builds one from m_u16ChipKey;
 * both leave the record in m_tailInfo for getTailInfo. encrypt and decrypt choose between
 * scrambling 32-byte blocks by address and a walk over CRC-checked records.
 */
#include "kz_package_format_common.h"

#include <QtEndian>
#include <cstring>

#include "kz_crypto.h"
#include "kz_key.h"
#include "kz_math.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

const quint8 TailInfo::KIND_TAG[6] = {0x13, 0x92, 0x65, 0x36, 0x73, 0x42};

namespace {

constexpr int SUB_HEAD_SIZE = 16;
constexpr int TAIL_SEARCH_STEPS = 4096;
constexpr int TAIL_MIN_DATA = 512;

} // namespace

KZ_PACKAGE_FORMAT_COMMON::KZ_PACKAGE_FORMAT_COMMON(QObject *parent)
    : QObject(parent)
    , m_qbaNotSupported("ERR_NOTSUPPORT")
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::KZ_PACKAGE_FORMAT_COMMON");
    // See docs/safeguards.md#formats-package-constructor-clears-tail.
    memset(m_tailInfo.bytes, 0, sizeof(m_tailInfo.bytes));
    KZ_TRACE_LEAVE_VOID("KZ_PACKAGE_FORMAT_COMMON::KZ_PACKAGE_FORMAT_COMMON");
}

KZ_PACKAGE_FORMAT_COMMON::~KZ_PACKAGE_FORMAT_COMMON() = default;

int KZ_PACKAGE_FORMAT_COMMON::setFileItem(const FileItem &item, bool atFront)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::setFileItem");
    // Only the first item with the same type and name counts. An existing "tail.bin" of a type
    // other than 0xFF is overwritten where it stands and keeps its position. Any other match is
    // removed, and the new item then goes to the front or the back.
    for (int i = 0; i < m_fileItems.size(); ++i) {
        const FileItem &cur = m_fileItems.at(i);
        if (cur.type != item.type || cur.name != item.name)
            continue;
        if (cur.type != 0xFF && cur.name == QLatin1String("tail.bin")) {
            m_fileItems[i] = item;
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::setFileItem", 0);
        }
        m_fileItems.remove(i);
        break;
    }
    if (atFront)
        m_fileItems.prepend(item);
    else
        m_fileItems.append(item);
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::setFileItem", 0);
}

int KZ_PACKAGE_FORMAT_COMMON::setFileItem(quint8 type, QString name, QByteArray data, qint32 value,
                                          bool atFront)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::setFileItem");
    FileItem item;
    item.type = type;
    item.value = value;
    item.name = name;
    item.data = data;
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::setFileItem", setFileItem(item, atFront));
}

QByteArray &KZ_PACKAGE_FORMAT_COMMON::getBinaryData()
{
    return m_qbaNotSupported;
}

int KZ_PACKAGE_FORMAT_COMMON::package()
{
    return kz_result::NotSupported;
}

int KZ_PACKAGE_FORMAT_COMMON::unpackage(QByteArray m_qbaBinaryData)
{
    Q_UNUSED(m_qbaBinaryData);
    return kz_result::NotSupported;
}

quint16 KZ_PACKAGE_FORMAT_COMMON::getChipKey()
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::getChipKey");
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::getChipKey", m_u16ChipKey);
}

int KZ_PACKAGE_FORMAT_COMMON::setChipKey(quint16 key)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::setChipKey");
    m_u16ChipKey = key;
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::setChipKey", 0);
}

QString KZ_PACKAGE_FORMAT_COMMON::getChipName()
{
    return m_qsChipName;
}

QVector<FileItem> KZ_PACKAGE_FORMAT_COMMON::getFileItems()
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::getFileItems");
    KZ_TRACE_RETURN_VAR("KZ_PACKAGE_FORMAT_COMMON::getFileItems", m_fileItems);
}

QByteArray KZ_PACKAGE_FORMAT_COMMON::getTailInfo() const
{
    return QByteArray(reinterpret_cast<const char *>(m_tailInfo.bytes), TailInfo::SIZE);
}

bool KZ_PACKAGE_FORMAT_COMMON::hasTailInfo(const QByteArray &data)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo");
    if (data.size() < TAIL_MIN_DATA)
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo", false);

    // Candidates start 64 bytes before the end and step back 16 bytes at a time, at most 4096 of
    // them; for a 1024-byte buffer they are 960, 944 and so on down to 0. Each copy overwrites
    // m_tailInfo, so after a failed search it holds the last candidate examined.
    qint64 p = static_cast<qint64>(data.size())
        - static_cast<qint64>(kz_math::alignUp(TailInfo::SIZE, 16));
    int tries = 0;
    for (;;) {
        if (p < 0)
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo", false);
        memcpy(m_tailInfo.bytes, data.constData() + p, TailInfo::SIZE);
        if (memcmp(m_tailInfo.bytes + TailInfo::KIND_TAG_OFFSET, TailInfo::KIND_TAG,
                   sizeof(TailInfo::KIND_TAG))
            == 0)
            break;
        ++tries;
        p -= 16;
        if (tries >= TAIL_SEARCH_STEPS)
            KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo", false);
    }

    // The first candidate with the tag is taken without trying earlier ones. If its bytes 0..31 do
    // not match the little-endian CRC-16 at 32..33, the whole search fails.
    if (kz_util::crc16(m_tailInfo.bytes, 32) != qFromLittleEndian<quint16>(m_tailInfo.bytes + 32))
        KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo", false);

    m_u16ChipKey = kz_key::byteArrayDataToKey(m_tailInfo.bytes, 32);

    quint8 *name = m_tailInfo.bytes + TailInfo::CHIP_NAME_OFFSET;
    // Trailing 0xFF bytes of the six-byte name field, from byte 5 down to byte 1, become NUL, so
    // an erased field reads as a shorter name; byte 0 is never changed.
    for (int i = 5; i >= 1; --i) {
        if (name[i] != 0xFF)
            break;
        name[i] = 0;
    }
    const char *text = reinterpret_cast<const char *>(name);
    m_qsChipName = QString::fromUtf8(text, static_cast<int>(qstrnlen(text, 6)));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::hasTailInfo", true);
}

int KZ_PACKAGE_FORMAT_COMMON::makeTailInfo(quint32 seed)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::makeTailInfo");
    // The record is rebuilt from zero: the key block in 0..31, its CRC-16 at 32..33, then the kind
    // tag at 34. The name field from 48 stays zero for subclasses to fill.
    memset(m_tailInfo.bytes, 0, TailInfo::SIZE);
    const QByteArray block = kz_key::keyToByteArrayData(m_u16ChipKey, seed);
    memcpy(m_tailInfo.bytes, block.constData(), qMin(32, block.size()));
    const quint16 crc = kz_util::crc16(m_tailInfo.bytes, 32);
    m_tailInfo.bytes[32] = static_cast<quint8>(crc);
    m_tailInfo.bytes[33] = static_cast<quint8>(crc >> 8);
    memcpy(m_tailInfo.bytes + TailInfo::KIND_TAG_OFFSET, TailInfo::KIND_TAG,
           sizeof(TailInfo::KIND_TAG));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::makeTailInfo", 0);
}

void KZ_PACKAGE_FORMAT_COMMON::scrambleAddressMode(quint16 key, quint8 *data, quint32 length,
                                                   quint32 address)
{
    // Each 32-byte block is transformed with the address of its first byte; for example, 70 bytes
    // at 0x100 go as 32 bytes at 0x100, 32 at 0x120 and 6 at 0x140.
    quint32 pos = 0;
    while (pos < length) {
        const quint32 n = qMin<quint32>(32, length - pos);
        kz_crypto::nw26_crc_encode(key, data + pos, n, address);
        address += n;
        pos += n;
    }
}

int KZ_PACKAGE_FORMAT_COMMON::chainWalk(quint16 key, quint8 *data, quint32 length,
                                        bool restartAtZero, bool chainOnly, bool encode)
{
    Q_UNUSED(restartAtZero);
    quint64 pos = 0;
    quint64 remaining = length;
    // Each record is a 16-byte sub-head, then its data at the sub-head's data offset. Decoding
    // transforms the sub-head before checking it, while encoding expects it already plain. The
    // walk stops at the first record whose sub-head CRC (bytes 0..13 against 14..15), bounds or
    // data CRC (against bytes 12..13) fails.
    while (remaining > SUB_HEAD_SIZE) {
        quint8 *head = data + pos;
        if (!encode)
            kz_crypto::nw26_crc_encode(key, head, SUB_HEAD_SIZE, 0);
        // The sub-head is plain here in both directions.
        const bool headOk = kz_util::crc16(head, 14) == qFromLittleEndian<quint16>(head + 14);
        const quint64 dataLength = headOk ? qFromLittleEndian<quint16>(head + 2) : 0;
        const quint64 dataOffset = headOk ? qFromLittleEndian<quint32>(head + 8) : 0;
        // The step is the data offset at bytes 8..11 plus the data length at bytes 2..3. For
        // example, offset 16 and length 100 move the walk 116 bytes on, and a step longer than
        // what remains ends the walk.
        const quint64 step = dataOffset + dataLength;
        // A record that does not advance would never end the walk (see
        // docs/safeguards.md#formats-package-chain-mode-zero-step).
        const bool boundsOk = headOk && step != 0 && remaining >= step;
        bool dataOk = false;
        quint8 *body = nullptr;
        if (boundsOk) {
            body = data + pos + dataOffset;
            if (!encode)
                kz_crypto::nw26_crc_encode(key, body, static_cast<quint32>(dataLength), 0);
            dataOk = kz_util::crc16(body, static_cast<int>(dataLength))
                == qFromLittleEndian<quint16>(head + 12);
            if (!dataOk && !encode)
                kz_crypto::nw26_crc_encode(key, body, static_cast<quint32>(dataLength), 0);
        }
        if (!dataOk) {
            // Put the record back as stored.
            if (!encode)
                kz_crypto::nw26_crc_encode(key, head, SUB_HEAD_SIZE, 0);
            break;
        }
        // When encoding, both CRCs are checked on the plain record, and only then are the sub-head
        // and the data transformed.
        if (encode) {
            kz_crypto::nw26_crc_encode(key, head, SUB_HEAD_SIZE, 0);
            kz_crypto::nw26_crc_encode(key, body, static_cast<quint32>(dataLength), 0);
        }
        pos += step;
        remaining -= step;
    }
    // With chainOnly, the bytes from the first failing record on are left alone. Otherwise they
    // are scrambled in address mode from address 0, in both directions.
    if (chainOnly)
        return 0;
    scrambleAddressMode(key, data + pos, static_cast<quint32>(remaining), 0);
    return 0;
}

int KZ_PACKAGE_FORMAT_COMMON::decrypt(quint16 key, quint8 *data, quint32 length, qint32 address,
                                      bool restartAtZero, bool chainOnly)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::decrypt");
    // An address of -1 selects the record walk; any other value scrambles from that address, or
    // from 0 when restartAtZero is set. The result is 0 whatever the walk found.
    if (address == -1)
        chainWalk(key, data, length, restartAtZero, chainOnly, false);
    else
        scrambleAddressMode(key, data, length, restartAtZero ? 0 : static_cast<quint32>(address));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::decrypt", 0);
}

int KZ_PACKAGE_FORMAT_COMMON::encrypt(quint16 key, quint8 *data, quint32 length, qint32 address,
                                      bool restartAtZero, bool chainOnly)
{
    KZ_TRACE_ENTER("KZ_PACKAGE_FORMAT_COMMON::encrypt");
    if (address == -1)
        chainWalk(key, data, length, restartAtZero, chainOnly, true);
    else
        scrambleAddressMode(key, data, length, restartAtZero ? 0 : static_cast<quint32>(address));
    KZ_TRACE_RETURN_INT("KZ_PACKAGE_FORMAT_COMMON::encrypt", 0);
}

void KZ_PACKAGE_FORMAT_COMMON::sendOutputLineMessage(QString qsMessage)
{
    // Appends a newline, so each call emits one whole line.
    emit sendOutputMessage(qsMessage + QLatin1String("\n"));
}
