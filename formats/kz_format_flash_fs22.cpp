/*
 * Reads a packaged flash image: it checks and, when scrambling is on, descrambles the flash head
 * and a table of entry heads, then hands each entry to a reader for the config block, the boot
 * loader, the app area or the ex-API data. Along the way it rebuilds a decoded copy of the image
 * in m_decodedImage through appendDecoded and the padDecoded helpers, which never let that copy
 * grow past the input size. It also collects directory trees, file items, reserved-area items and
 * every head it sees in m_fileHeads. unpackage is the entry point: it resets state, runs
 * readHeadTable and then the per-entry readers. The directory walkers share file-scope nesting
 * counters and a per-image byte budget that bounds the total work.
 */
#include "kz_format_flash_fs22.h"

#include <QCoreApplication>
#include <QtEndian>

#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_key.h"
#include "kz_log.h"
#include "kz_math.h"
#include "kz_result.h"
#include "kz_string.h"
#include "kz_trace.h"
#include "kz_util.h"

namespace {

// Nesting levels of the two directory walkers and of the directory builder
// of this class.
int g_appDirectoryLevel = 0;
int g_resDirectoryLevel = 0;
int g_buildDirectoryLevel = 0;

// Record name that readSubDirectory passes over as a placeholder head rather than a file or
// directory.
const char kSubDirHead[] = "SUBDIRHEAD";

// An alignment exponent from an attribute byte: 0xFF and counts that would
// not fit a 32-bit shift read as 0.
qint32 alignExponent(quint8 value)
{
    // Example: 12 stays 12 and becomes a 4096-byte unit as 1u << 12; 31 and 0xFF both give 0.
    return value >= 31 ? 0 : value;
}

bool isAppDirectoryType(quint8 type)
{
    // App areas are matched on the KIND_MASK bits, while isDirectoryType uses the narrower
    // LOW_KIND_MASK, so the two tests can disagree on the same byte.
    return (type & FileHead::KIND_MASK) == FileHead::TYPE_AREA;
}

bool isDirectoryType(quint8 type)
{
    return (type & FileHead::LOW_KIND_MASK) == FileHead::TYPE_DIRECTORY;
}

bool isUbootType(quint8 type)
{
    // Only the plain boot loader type and that type with the flag bit count; any other combination
    // of bits is rejected.
    return type == FileHead::TYPE_UBOOT
        || type == (FileHead::TYPE_UBOOT | FileHead::TYPE_UBOOT_FLAG);
}

} // namespace

// Delegates to the main constructor in single-backup mode.
kz_format_flash_fs22::kz_format_flash_fs22(QObject *parent)
    : kz_format_flash_fs22(false, parent)
{
}

kz_format_flash_fs22::kz_format_flash_fs22(bool dualBackup, QObject *parent)
    : kz_format_flash_fs(parent)
    , m_bDualBackup(dualBackup)
{
    // Default chip code; readFlashHead replaces it with the image's value.
    m_i32ChipCode = 1;
    // Dual-backup mode is also recorded in the special option byte that a flash head carries.
    if (dualBackup)
        m_u8SpecialOpt = FlashHead::SPECIAL_OPT_DUAL_BACKUP;
}

kz_format_flash_fs22::~kz_format_flash_fs22() = default;

// ---------------------------------------------------------------- slots

int kz_format_flash_fs22::setYkpConfigData(QByteArray data)
{
    // In dual-backup mode the config is stored without the trace calls; the stored data is the
    // same on both paths.
    if (m_bDualBackup) {
        m_qbaYkpConfig = data;
        return 0;
    }
    KZ_TRACE_ENTER("kz_format_flash_fs22::setYkpConfigData");
    m_qbaYkpConfig = data;
    KZ_TRACE_LEAVE_INT("kz_format_flash_fs22::setYkpConfigData", 0);
    return 0;
}

// VID and PID are not taken from callers; readVidPid and parseSysCfg fill them from the image.
void kz_format_flash_fs22::setVid(QString) { }

void kz_format_flash_fs22::setPid(QString) { }

// An explicit size also marks the size as given, which readConfigEntry can set from the image as
// well.
void kz_format_flash_fs22::setFlashSize(qint32 size)
{
    m_i32FlashSize = size;
    m_bFlashSizeGiven = true;
}

void kz_format_flash_fs22::setFlashSizeGiven(bool given)
{
    m_bFlashSizeGiven = given;
}

// A size that is not a multiple of 64 KiB is returned unchanged. Otherwise one alignment unit is
// subtracted: 4096 when VM alignment is forced, else the area alignment. Example: 0x100000 with
// area alignment 0x1000 gives 0xFF000.
qint32 kz_format_flash_fs22::getFlashSize()
{
    const quint32 size = static_cast<quint32>(m_i32FlashSize);
    if (size & 0xFFFF)
        return m_i32FlashSize;
    const quint32 unit = m_bForceVmAlign ? 4096u : static_cast<quint32>(m_i32AreaAlign);
    return static_cast<qint32>(size - unit);
}

qint32 kz_format_flash_fs22::getFormatGeneration()
{
    return 1;
}

// A new area alignment clears the VM config address and size.
void kz_format_flash_fs22::setAreaAlign(qint32 align)
{
    m_i32AreaAlign = align;
    m_i32VmConfigAddress = 0;
    m_i32VmConfigSize = 0;
}

// The stored byte counts 64 KiB blocks. Example: 2 gives 0x20000.
qint32 kz_format_flash_fs22::getTopReserve64K()
{
    return static_cast<qint32>(m_u8TopReserve64K) << 16;
}

// The stored byte counts 4 KiB blocks. Example: 3 gives 0x3000.
qint32 kz_format_flash_fs22::getTopReserve4K()
{
    return static_cast<qint32>(m_u8TopReserve4K) << 12;
}

// These return references to file-scope counters, so every instance of the class shares the same
// nesting levels.
int &kz_format_flash_fs22::appDirectoryLevel()
{
    return g_appDirectoryLevel;
}

int &kz_format_flash_fs22::resDirectoryLevel()
{
    return g_resDirectoryLevel;
}

int &kz_format_flash_fs22::buildDirectoryLevel()
{
    return g_buildDirectoryLevel;
}

qint32 kz_format_flash_fs22::getBurnerConfigSize()
{
    return m_i32BurnerConfigSize;
}

// ---------------------------------------------------------------- helpers

QString kz_format_flash_fs22::tr2(const char *text) const
{
    // The translation context is the runtime class name, so a subclass looks its strings up under
    // its own name.
    return QCoreApplication::translate(metaObject()->className(), text);
}

// Read errors go to the debug channel, while build errors go to the warning channel.
void kz_format_flash_fs22::printError(const QString &text) const
{
    qCDebug(kzFormats).noquote() << text;
}

void kz_format_flash_fs22::printBuildError(const QString &text) const
{
    qCWarning(kzFormats).noquote() << text;
}

// Returns InvalidArgument so a caller can return the result directly after the message.
int kz_format_flash_fs22::rangeError(const FileHead &head) const
{
    printError(tr2("ERROR: Wrong file(%1) range.").arg(head.printableName()));
    return kz_result::InvalidArgument;
}

void kz_format_flash_fs22::appendDecoded(const QByteArray &bytes)
{
    appendDecoded(kz_area_view(bytes));
}

// At most the room left before the input size is appended, and the rest is dropped. Example: with
// a 100-byte input and 90 decoded bytes, appending 20 keeps the first 10.
void kz_format_flash_fs22::appendDecoded(const kz_area_view &bytes)
{
    const qint64 room = m_qbaBinaryData.size() - m_decodedImage.size();
    if (room > 0)
        m_decodedImage.append(bytes.mid(0, room));
}

void kz_format_flash_fs22::padDecodedTo(qint64 size)
{
    // The target is capped at the input size, so padding never makes the decoded copy longer than
    // the image.
    const qint64 target = qMin<qint64>(size, m_qbaBinaryData.size());
    m_decodedImage.appendFill(target - m_decodedImage.size());
}

void kz_format_flash_fs22::padDecodedBy(qint64 count)
{
    // Zero and negative counts do nothing.
    if (count > 0)
        padDecodedTo(m_decodedImage.size() + count);
}

// ---------------------------------------------------------------- reader

int kz_format_flash_fs22::unpackage(QByteArray data)
{
    // Clears the results of a previous read. In dual-backup mode the VM flags are kept across
    // calls.
    m_decodedImage.clear();
    m_fileHeads.resize(0);
    m_i32ReservedSlotCount = 0;
    if (!m_bDualBackup) {
        m_bVmAtEnd = false;
        m_bVmSeen = false;
    }
    // The readers below all take their bytes from this stored image.
    m_qbaBinaryData = data;
    // A walk that failed earlier may have left a level behind.
    appDirectoryLevel() = 0;
    resDirectoryLevel() = 0;
    // Disjoint sub-directories at each of the allowed levels visit each byte once.
    m_i64SubDirBudget = static_cast<qint64>(MAX_SUBDIR_DEPTH + 1) * data.size();

    QVector<FileHead> heads;
    QVector<kz_area_view> entryData;
    // heads[0] is the flash head, and data runs parallel to heads with an empty view at index 0.
    if (readHeadTable(heads, entryData) != 0)
        return kz_result::InvalidArgument;

    // m_i32FlashHeadAlign is set by readConfigEntry during readHeadTable, so this padding must
    // follow that call. Example: exponent 3 pads the decoded copy to a multiple of 256 bytes.
    if (m_i32FlashHeadAlign != 0)
        padDecodedBy(kz_math::paddingTo(static_cast<quint64>(m_decodedImage.size()),
                                        32u << m_i32FlashHeadAlign));

    // Starts at 1 to skip the flash head. Types that match no branch leave rc at 0 and are passed
    // over.
    for (int i = 1; i < heads.size(); ++i) {
        const FileHead &head = heads.at(i);
        const kz_area_view &entry = entryData.at(i);
        // In dual-backup mode the head is added once more, on top of the copies added by
        // readEntryHeads and readEntryData.
        if (m_bDualBackup)
            m_fileHeads.append(head);
        const quint8 type = head.type();
        int rc = 0;
        if (type == FileHead::TYPE_FILE)
            rc = readYkpConfig(head, entry.bytes());
        else if (isUbootType(type))
            rc = readUboot(head, entry.bytes());
        else if (isAppDirectoryType(type))
            rc = readAppDirectoryEntry(head, entry);
        else if (type == FileHead::TYPE_EX_API)
            rc = readExApi(head, entry.bytes());
        if (rc != 0)
            return kz_result::InvalidArgument;
    }

    // The opt record form chosen by makeReservedOpt during the walks is cleared once the entries
    // are read.
    m_bReadBack = true;
    m_u8OptRecordForm = 0;
    // Bits 5 to 15 of the first data offset are taken as a count of head slots, and the slots
    // counted by the walk plus one are taken off. Example: offset 0x400 gives 32 slots, and with 5
    // counted slots the result is 26.
    if (m_i32ReservedSlotCount != 0)
        m_i32ReservedSlotCount
            = static_cast<qint32>((static_cast<quint32>(m_i32FirstDataOffset) >> 5) & 0x7FF)
            - m_i32ReservedSlotCount - 1;
    return 0;
}

int kz_format_flash_fs22::readHeadTable(QVector<FileHead> &heads, QVector<kz_area_view> &data)
{
    heads.clear();
    data.clear();
    FileHead flash;
    const int rc = readFlashHead(flash);
    if (rc != 0)
        return rc;
    heads.append(flash);
    data.append(kz_area_view());
    // Cleared before readEntryHeads, which sets it again when it meets a key_mac entry.
    m_bNeedReservedArea = false;
    if (readEntryHeads(heads, data) != 0)
        return kz_result::InvalidArgument;
    // Entry data is read only after the whole head table, because each range is checked against
    // the heads just collected.
    return readEntryData(heads, data);
}

int kz_format_flash_fs22::readFlashHead(FileHead &flash)
{
    const QByteArray &image = m_qbaBinaryData;
    const QByteArray stored = image.left(FlashHead::SIZE);
    // VID and PID come from the raw, still scrambled first bytes of the image.
    readVidPid(stored);
    // The flash head in the file-head layout.
    if (!FileHead::read(image, 0, &flash)) {
        printError(tr2("ERROR: Wrong FLASH head CRC."));
        return kz_result::InvalidArgument;
    }
    if (m_bScramble) {
        flash.scramble();
        if (!flash.isHeadCrcValid()) {
            // The extra GB2312 message is printed only in single-backup mode; the translated
            // message follows in both modes.
            if (!m_bDualBackup)
                printError(KZ_STRING::gb2312Text("\xB4\xED\xCE\xF3\xA3\xBA"
                                                 "Flash"
                                                 "\xCD\xB7\xB5\xC4"
                                                 "CRC"
                                                 "\xD0\xA3\xD1\xE9\xB4\xED\xCE\xF3"));
            printError(tr2("ERROR: Wrong FLASH head CRC."));
            return kz_result::InvalidArgument;
        }
    }
    // Views the descrambled raw bytes in the flash head layout.
    const FlashHead plain(reinterpret_cast<const char *>(flash.raw));
    const quint8 version = plain.version();
    // Version 3 and above is rejected with FutureVersion rather than InvalidArgument.
    if (version >= 3) {
        printError(tr2("ERROR: The FW version is newer than the supported version."));
        return kz_result::FutureVersion;
    }
    m_u8Version = version;
    const quint32 flashSize = plain.flashSize();
    m_i32FlashSize = static_cast<qint32>(flashSize);
    m_i32BurnerConfigSize = plain.burnerSize();
    m_u8SpecialOpt = plain.specialOpt();
    // The decoded copy starts with the descrambled flash head.
    appendDecoded(flash.toByteArray());
    m_i32ChipCode = plain.chipCode();
    // The area alignment is kept in 256-byte units unless it holds the first-generation marker, in
    // which case m_i32AreaAlign keeps its earlier value. Example: 16 gives 4096.
    if (plain.areaAlign() != FlashHead::FIRST_GENERATION_ALIGN)
        m_i32AreaAlign = plain.areaAlign() * 256;
    // A size that is not a multiple of 64 KiB marks the top area as reserved and is rounded up.
    // Example: 0xFF000 becomes 0x100000, and getFlashSize then takes one alignment unit off it
    // again.
    if (flashSize & 0xFFFF) {
        m_bTopAreaReserved = true;
        m_i32FlashSize
            = static_cast<qint32>(static_cast<quint32>(kz_math::alignUp(flashSize, 0x10000)));
    } else {
        m_bTopAreaReserved = false;
    }
    return 0;
}

int kz_format_flash_fs22::readEntryHeads(QVector<FileHead> &heads, QVector<kz_area_view> &data)
{
    const QByteArray &image = m_qbaBinaryData;
    // Head table up to the entry with the last-entry flag.
    for (qint64 k = FileHead::SIZE;; k += FileHead::SIZE) {
        FileHead head;
        if (!FileHead::read(image, k, &head)) {
            printError(tr2("ERROR: The head table has no last entry."));
            return kz_result::InvalidArgument;
        }
        if (m_bScramble)
            head.scramble();
        // A bad head CRC is only reported here. Nested records are rejected later by checkEntry or
        // classifyRecord.
        if (!head.isHeadCrcValid())
            printError(tr2("ERROR: Wrong file %1 head CRC.").arg(head.printableName()));
        heads.append(head);
        data.append(kz_area_view());
        m_fileHeads.append(head);
        appendDecoded(head.toByteArray());
        if (head.name() == QLatin1String("key_mac"))
            m_bNeedReservedArea = true;
        if (head.isLast())
            break;
    }
    return 0;
}

int kz_format_flash_fs22::readEntryData(const QVector<FileHead> &heads, QVector<kz_area_view> &data)
{
    const QByteArray &image = m_qbaBinaryData;
    const qint64 imageSize = image.size();
    // Entry data. What is kept stays within a small multiple of the image.
    const qint64 budget = 4 * imageSize;
    qint64 kept = 0;
    for (int i = 1; i < heads.size(); ++i) {
        const FileHead &head = heads.at(i);
        const QString name = head.name();
        const quint8 type = head.type();
        const qint64 offset = head.offset();
        const qint64 length = head.length();
        const bool ranged
            = type == FileHead::TYPE_FILE || isUbootType(type) || type == FileHead::TYPE_EX_API;
        // App areas are not range-checked here, since their view is cut at the image end.
        if (ranged && offset + length > imageSize)
            return rangeError(head);
        // The small entries are copied (the boot loader is descrambled in
        // its copy); the app area is a view of the image's bytes.
        QByteArray entry;
        kz_area_view area;
        if (type == FileHead::TYPE_FILE) {
            entry = image.mid(static_cast<int>(offset), static_cast<int>(length));
            if (readConfigEntry(head, entry) != 0)
                return kz_result::InvalidArgument;
        } else if (isUbootType(type)) {
            entry = image.mid(static_cast<int>(offset), static_cast<int>(length));
            // The boot loader is decrypted before its CRC check, so its data CRC is over the plain
            // bytes.
            if (m_bScramble && !entry.isEmpty())
                decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(entry.data()),
                        static_cast<quint32>(entry.size()), -1, false, false);
            if (checkDataCrc(head, entry) != 0)
                return kz_result::InvalidArgument;
            if (type & FileHead::TYPE_UBOOT_FLAG)
                m_bType40Seen = true;
        } else if (isAppDirectoryType(type)) {
            // The stored bytes are one more than the head's bytes, wrapping in quint8. Example: 0
            // becomes 1, and 0xFF becomes 0, which turns off the address adjustment in
            // readReservedRecord.
            m_u8TopReserve64K = static_cast<quint8>(head.topReserve64KByte() + 1);
            m_u8TopReserve4K = static_cast<quint8>(head.topReserve4KByte() + 1);
            // From the entry's offset to the end of the file.
            if (offset < imageSize)
                area = kz_area_view::area(
                    image, offset, m_bScramble && (type & FileHead::TYPE_ENCRYPTED), m_u16ChipKey);
        } else if (type == FileHead::TYPE_EX_API) {
            entry = image.mid(static_cast<int>(offset), static_cast<int>(length));
            if (checkDataCrc(head, entry) != 0)
                return kz_result::InvalidArgument;
        }
        // A copied entry replaces the view, so later readers see the checked or decrypted bytes.
        if (!entry.isEmpty())
            area = kz_area_view(entry);
        kept += area.size();
        if (kept > budget) {
            printError(tr2("ERROR: The image holds too many entries."));
            return kz_result::InvalidArgument;
        }
        // The view goes in the slot matching the head, which unpackage reads by the same index.
        data[i] = area;
        m_fileHeads.append(head);
    }
    return 0;
}

int kz_format_flash_fs22::checkDataCrc(const FileHead &head, const QByteArray &entry)
{
    // The CRC16 covers the whole entry as sliced from the image.
    if (kz_util::crc16(entry) == head.dataCrc())
        return 0;
    printError(tr2("ERROR: Wrong file(%1) data CRC.").arg(head.printableName()));
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs22::readConfigEntry(const FileHead &head, const QByteArray &entry)
{
    // The key block must be present in full; shorter data is rejected with the efuse message.
    if (entry.size() < kz_key::KEY_BLOCK_SIZE) {
        printError(tr2("ERROR: Wrong efuse data CRC."));
        return kz_result::InvalidArgument;
    }
    const quint8 *bytes = reinterpret_cast<const quint8 *>(entry.constData());
    quint16 efuseCrc = 0;
    // The efuse CRC is little-endian at KEY_CRC_AT, and a byte past the end of the entry reads as
    // 0.
    if (entry.size() > YkpConfigData::KEY_CRC_AT)
        efuseCrc = bytes[YkpConfigData::KEY_CRC_AT];
    if (entry.size() > YkpConfigData::KEY_CRC_AT + 1)
        efuseCrc |= static_cast<quint16>(bytes[YkpConfigData::KEY_CRC_AT + 1] << 8);
    // Only the first KEY_BLOCK_SIZE bytes are covered by the efuse CRC. The whole entry is then
    // checked against the head's data CRC.
    if (kz_util::crc16(bytes, kz_key::KEY_BLOCK_SIZE) != efuseCrc) {
        printError(tr2("ERROR: Wrong efuse data CRC."));
        return kz_result::InvalidArgument;
    }
    if (checkDataCrc(head, entry) != 0)
        return kz_result::InvalidArgument;
    // The chip key comes from the key block and is used later to decrypt encrypted app areas.
    m_u16ChipKey = kz_key::byteArrayDataToKey(bytes, kz_key::KEY_BLOCK_SIZE);
    const quint8 attributes = head.attributes();
    // When the attributes are not NONE, they carry the flash-size-given bit and two alignment
    // exponents: the boot loader alignment in the low bits and the flash head alignment in the
    // shifted field.
    if (attributes != FileHead::ATTRIBUTES_NONE) {
        if (attributes & FileHead::ATTR_FLASH_SIZE_GIVEN)
            m_bFlashSizeGiven = true;
        m_i32UbootHeadAlign = attributes & FileHead::ATTR_UBOOT_HEAD_ALIGN_MASK;
        m_i32FlashHeadAlign = (attributes >> FileHead::ATTR_FLASH_HEAD_ALIGN_SHIFT)
            & FileHead::ATTR_FLASH_HEAD_ALIGN_MASK;
    }
    return 0;
}

void kz_format_flash_fs22::readVidPid(const QByteArray &stored)
{
    m_qsVid.clear();
    m_qsPid.clear();
    // A field ends at its last byte, at the first 0xFF byte or at the image end. Example:
    // '1','2','3','4',0xFF gives "1234".
    auto field = [&stored](int from, int to) {
        QByteArray bytes;
        for (int i = from; i <= to && i < stored.size(); ++i) {
            if (static_cast<quint8>(stored.at(i)) == 0xFF)
                break;
            bytes.append(stored.at(i));
        }
        return bytes;
    };
    const QByteArray vid = field(FlashHead::VID_AT, FlashHead::VID_AT + FlashHead::VID_SIZE - 1);
    // The text also stops at the first NUL byte and is decoded as Latin-1.
    if (!vid.isEmpty())
        m_qsVid = QString::fromLatin1(
            vid.constData(),
            static_cast<int>(qstrnlen(vid.constData(), static_cast<uint>(vid.size()))));
    const QByteArray pid = field(FlashHead::PID_AT, FlashHead::PID_AT + FlashHead::PID_SIZE - 1);
    if (!pid.isEmpty())
        m_qsPid = QString::fromLatin1(
            pid.constData(),
            static_cast<int>(qstrnlen(pid.constData(), static_cast<uint>(pid.size()))));
}

int kz_format_flash_fs22::readYkpConfig(const FileHead &, const QByteArray &data)
{
    // The system config starts at SYS_CFG_AT, while the whole entry, header included, goes into
    // the decoded copy.
    m_qbaYkpConfig = data.mid(YkpConfigData::SYS_CFG_AT);
    parseSysCfg();
    appendDecoded(data);
    return 0;
}

int kz_format_flash_fs22::parseSysCfg()
{
    const QByteArray &blob = m_qbaYkpConfig;
    const qint64 size = blob.size();
    qint64 p = 0;
    // Each record is a length byte, a NUL-terminated name and then that many value bytes. Example:
    // 03 'V' 'I' 'D' 00 '1' '2' '3' gives name VID and value "123", and the next record starts at
    // 0 + 3 + 3 + 2 = 8.
    while (p < size) {
        const int valueLength = static_cast<quint8>(blob.at(static_cast<int>(p)));
        const char *nameStart = blob.constData() + p + 1;
        const qint64 nameRoom = size - p - 1;
        const qint64 nameLength = nameRoom > 0
            ? static_cast<qint64>(qstrnlen(nameStart, static_cast<uint>(nameRoom)))
            : 0;
        const QByteArray name(nameStart, static_cast<int>(nameLength));
        const QByteArray value
            = blob.mid(static_cast<int>(qMin(p + nameLength + 2, size)), valueLength);
        const QString text = QString::fromLatin1(
            value.constData(),
            static_cast<int>(qstrnlen(value.constData(), static_cast<uint>(value.size()))));
        // Values from the flash head win, so the config fills VID and PID only when they are still
        // empty.
        if (m_qsVid.isEmpty() && name == "VID")
            m_qsVid = text;
        else if (m_qsPid.isEmpty() && name == "PID")
            m_qsPid = text;
        // Each step moves forward at least two bytes, so the loop ends even on malformed data.
        p += nameLength + valueLength + 2;
    }
    return 0;
}

int kz_format_flash_fs22::readUboot(const FileHead &head, const QByteArray &data)
{
    // The boot loader list holds only the latest boot loader entry.
    m_unpackedUbootFiles.clear();
    addDirEntry(head, data, m_unpackedUbootFiles);
    appendDecoded(data);
    // Pads the decoded copy to the boot loader alignment. Example: exponent 9 and 1000 bytes pad
    // 24 bytes, up to 1024.
    if (m_i32UbootHeadAlign != 0)
        padDecodedBy(
            kz_math::paddingTo(static_cast<quint64>(data.size()), 1u << m_i32UbootHeadAlign));
    findUbootAddress(data);
    return 0;
}

bool kz_format_flash_fs22::ubootJumpAddress(const QByteArray &data)
{
    const quint8 *b = reinterpret_cast<const quint8 *>(data.constData());
    // This applies only to the two named chips and needs 28 bytes with the four fixed bytes in
    // place.
    if ((m_qsUbootChipName == QLatin1String("pu20") || m_qsUbootChipName == QLatin1String("pu49"))
        && data.size() >= 28 && b[20] == 0x80 && b[21] == 0xEA && b[24] == 0x00 && b[25] == 0xEA) {
        const quint32 high = static_cast<quint32>(b[22] | (b[23] << 8));
        const quint32 low = static_cast<quint32>(b[26] | (b[27] << 8));
        // The halfword at 22 is the high half and the one at 26 the low half. Example: 00 10 and
        // 34 12 give 0x10001234.
        m_i32UbootAddress = static_cast<qint32>((high << 16) | low);
        return true;
    }
    return false;
}

bool kz_format_flash_fs22::ubootWord(const QByteArray &data, quint32 *word, bool *patternMatch)
{
    static const quint8 pattern[6] = {0xD8, 0xE8, 0x07, 0x00, 0xC0, 0xFF};
    // 26 bytes are needed for the 4-byte word at 22.
    if (data.size() < 26)
        return false;
    *word = qFromLittleEndian<quint32>(data.constData() + 22);
    *patternMatch = memcmp(data.constData() + 16, pattern, sizeof pattern) == 0;
    return true;
}

void kz_format_flash_fs22::findUbootAddress(const QByteArray &data)
{
    // The chip-specific form is tried first. The generic word is used only if the pattern matches
    // or the value is above the threshold; otherwise the address is 0.
    if (ubootJumpAddress(data))
        return;
    quint32 v = 0;
    bool patternMatch = false;
    if (ubootWord(data, &v, &patternMatch) && (patternMatch || v > 0x6006D3C0u)) {
        m_i32UbootAddress = static_cast<qint32>(v);
        return;
    }
    m_i32UbootAddress = 0;
}

int kz_format_flash_fs22::readAppDirectoryEntry(const FileHead &head, const kz_area_view &data)
{
    // The spacing between areas comes from the app entry's attributes, and 0xFF means no spacing.
    m_i32AmongFileAlign = alignExponent(head.attributes());
    // Pads the decoded copy so the area's bytes land at their own offset in the image.
    padDecodedTo(head.offset());
    return readAppArea(data);
}

int kz_format_flash_fs22::readAppArea(const kz_area_view &data)
{
    // Clears every collection that the area readers fill, so each app area replaces the previous
    // one.
    m_reservedItems.clear();
    m_appFiles.clear();
    m_resFiles.clear();
    m_toneFiles.clear();
    m_fileItems.clear();
    m_reservedOptionMap.clear();
    m_reservedNames.clear();
    m_bConfigAlignByFlash = false;
    if (!m_bDualBackup)
        m_bForceVmAlign = false;

    const qint64 size = data.size();
    qint64 c = 0;
    for (;;) {
        FileHead head;
        if (!data.readHead(c, &head)) {
            printError(tr2("ERROR: The app area ends without its last area."));
            return kz_result::InvalidArgument;
        }
        const QString name = head.name();
        const qint64 length = head.length();
        // An area must be at least one head long and fit inside the view.
        if (length < FileHead::SIZE || c + length > size)
            return rangeError(head);
        const kz_area_view sub = data.mid(c, length);
        m_fileHeads.append(head);

        const quint8 type = head.type();
        int rc = 0;
        // The branches are tested in this order: the app_area_head name, then a directory kind
        // with zero attributes as a tone list, then the "tone" name, then the reserved bit, and
        // any other area is a resource directory.
        if (name.compare(QLatin1String("app_area_head"), Qt::CaseInsensitive) == 0) {
            rc = readAppDirectory(sub, m_appFiles);
            if (rc == 0)
                appendDecoded(sub);
        } else if ((type & FileHead::KIND_MASK) == FileHead::TYPE_DIRECTORY
                   && head.attributes() == 0) {
            // Tone areas are appended before they are parsed, while the other kinds are appended
            // only after a successful read.
            appendDecoded(sub);
            rc = readToneFile(sub.bytes(), m_toneFiles);
        } else if (name.compare(QLatin1String("tone"), Qt::CaseInsensitive) == 0) {
            appendDecoded(sub);
            rc = readToneFile(sub.bytes(), m_resFiles);
        } else if (type & FileHead::TYPE_RESERVED) {
            rc = readReservedArea(sub);
            if (rc == 0)
                appendDecoded(sub);
        } else {
            rc = readResDirectory(sub, m_resFiles);
            if (rc == 0)
                appendDecoded(sub);
        }
        if (rc != 0)
            return kz_result::InvalidArgument;

        // The last area pads the decoded copy to the full input size and ends the read.
        if (head.isLast()) {
            padDecodedTo(m_qbaBinaryData.size());
            return 0;
        }
        // The unit is 0 when the exponent is 0. Example: length 0x1234 with exponent 12 advances c
        // by 0x2000 and pads 0xDCC bytes.
        const quint32 unit = m_i32AmongFileAlign != 0 ? (1u << m_i32AmongFileAlign) : 0u;
        c += static_cast<qint64>(kz_math::alignUp(static_cast<quint64>(length), unit));
        padDecodedBy(kz_math::paddingTo(static_cast<quint64>(length), unit));
    }
}

int kz_format_flash_fs22::readAppDirectory(const kz_area_view &data, QVector<DirEntry> &list)
{
    return walkDirectory(data, list, true);
}

int kz_format_flash_fs22::readResDirectory(const kz_area_view &data, QVector<DirEntry> &list)
{
    return walkDirectory(data, list, false);
}

int kz_format_flash_fs22::walkDirectory(const kz_area_view &data, QVector<DirEntry> &list,
                                        bool appDirectory)
{
    // The level is shared between calls, and the top level is the one seen while the counter is 0.
    int &level = appDirectory ? appDirectoryLevel() : resDirectoryLevel();
    const bool top = level == 0;
    const qint64 size = data.size();
    qint64 p = 0;
    while (p < size) {
        FileHead record;
        if (!data.readHead(p, &record))
            break; // a partial record ends the data
        m_fileHeads.append(record);
        // In an app directory, classifyRecord takes reserved records: 0 steps over one head, 1
        // ends the walk, and 2 treats the record as an ordinary entry.
        if (appDirectory) {
            const int r = classifyRecord(record);
            if (r < 0)
                return kz_result::InvalidArgument;
            if (r == 0) {
                p += FileHead::SIZE;
                continue;
            }
            if (r == 1)
                return 0;
        }

        const QString name = record.name();
        const qint64 offset = record.offset();
        const qint64 length = record.length();
        kz_area_view entry;
        if (top && appDirectory) {
            // The top-level length is clipped to the data.
            const qint64 entryLength = length - offset;
            if (entryLength < 0)
                return rangeError(record);
            // The top app record's contents start right after its own head. Its offset is kept as
            // the entry point, and its attributes give the internal directory alignment.
            entry = data.mid(FileHead::SIZE, qMin<qint64>(entryLength, size - FileHead::SIZE));
            m_i32Entry = static_cast<qint32>(record.offset());
            m_i32InternalDirAlign = alignExponent(record.attributes());
            // The first data offset is read from the 32-bit value at p + 36 when two heads fit,
            // and otherwise falls back to the entry point.
            m_i32FirstDataOffset = p + 2 * FileHead::SIZE <= size
                ? static_cast<qint32>(data.u32At(p + 36))
                : m_i32Entry;
        } else if (top) {
            const qint64 entryLength = length - offset;
            if (entryLength < 0 || offset + entryLength > size)
                return rangeError(record);
            entry = data.mid(offset, entryLength);
        } else {
            // Offsets of nested records count from one head before the start of this data.
            const qint64 start = offset - FileHead::SIZE;
            if (start < 0 || start + length > size)
                return rangeError(record);
            entry = data.mid(start, length);
        }
        const bool directory = isDirectoryType(record.type());
        // Files of one directory may share a range; directories are charged as they are walked.
        if (!top && !directory && spendSubDirBudget(entry.size()) != 0)
            return kz_result::InvalidArgument;
        if (checkEntry(record, entry) != 0)
            return kz_result::InvalidArgument;
        // A file's data is kept in a copy of its own.
        const QByteArray bytes = directory ? QByteArray() : entry.bytes();
        // The top app directory record itself is not listed, and its contents go straight into
        // list. A top resource directory is listed, and its contents go into its children.
        if (!appDirectory || !top)
            addDirEntry(record, bytes, list);

        if (directory) {
            if (top) {
                // The level is 1 during the nested walk. If that walk fails, the level stays 1
                // until unpackage resets it.
                level = 1;
                QVector<DirEntry> &target = appDirectory ? list : list.last().children;
                if (walkDirectory(entry, target, appDirectory) != 0)
                    return kz_result::InvalidArgument;
                level = 0;
            } else if (readSubDirectory(entry, list.last().children) != 0) {
                return kz_result::InvalidArgument;
            }
        } else {
            // Only files become file items; directories are walked instead.
            addFileItem(record, bytes);
        }

        if (record.isLast())
            break;
        if (top) {
            // Top-level records advance by their length, at least one head, while nested records
            // are packed one head apart.
            p += qMax<qint64>(length, FileHead::SIZE);
        } else {
            p += FileHead::SIZE;
            if (appDirectory)
                ++m_i32ReservedSlotCount;
        }
    }
    // Runs at the end of each app directory walk, the nested one included, and its result is not
    // checked here.
    if (appDirectory)
        makeReservedOpt();
    return 0;
}

int kz_format_flash_fs22::readSubDirectory(const kz_area_view &data, QVector<DirEntry> &list,
                                           int depth)
{
    const qint64 size = data.size();
    // Every sub-directory is charged its full size before its records are read.
    if (spendSubDirBudget(size) != 0)
        return kz_result::InvalidArgument;
    qint64 p = 0;
    while (p < size) {
        FileHead record;
        if (!data.readHead(p, &record))
            break;
        m_fileHeads.append(record);
        const QString name = record.name();
        if (name == QLatin1String(kSubDirHead)) {
            p += FileHead::SIZE;
            continue;
        }
        const qint64 offset = record.offset();
        const qint64 length = record.length();
        // Offsets here are relative to the start of this sub-directory's data.
        if (offset + length > size)
            return rangeError(record);
        const kz_area_view entry = data.mid(offset, length);
        const bool directory = isDirectoryType(record.type());
        if (!directory && spendSubDirBudget(entry.size()) != 0)
            return kz_result::InvalidArgument;
        if (checkEntry(record, entry) != 0)
            return kz_result::InvalidArgument;
        const QByteArray bytes = directory ? QByteArray() : entry.bytes();
        addDirEntry(record, bytes, list);
        if (directory) {
            // Deeper nesting than MAX_SUBDIR_DEPTH fails, which bounds the recursion.
            if (depth >= MAX_SUBDIR_DEPTH) {
                printError(
                    tr2("ERROR: Directory %1 is nested too deeply.").arg(record.printableName()));
                return kz_result::InvalidArgument;
            }
            if (readSubDirectory(entry, list.last().children, depth + 1) != 0)
                return kz_result::InvalidArgument;
        } else {
            addFileItem(record, bytes);
        }
        if (record.isLast())
            break;
        p += FileHead::SIZE;
    }
    return 0;
}

int kz_format_flash_fs22::spendSubDirBudget(qint64 bytes)
{
    // The budget is never restored, so once it is negative every later call fails until unpackage
    // sets it again.
    m_i64SubDirBudget -= bytes;
    if (m_i64SubDirBudget >= 0)
        return 0;
    printError(tr2("ERROR: The directories hold more data than the image."));
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs22::checkEntry(const FileHead &record, const kz_area_view &data)
{
    // The data CRC is checked before the head CRC, so a record with both wrong reports the data
    // CRC.
    if (data.crc16() != record.dataCrc()) {
        printError(tr2("ERROR: Wrong file(%1) data CRC.").arg(record.printableName()));
        return kz_result::InvalidArgument;
    }
    if (!record.isHeadCrcValid()) {
        printError(tr2("ERROR: Wrong file(%1) head CRC.").arg(record.printableName()));
        return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs22::addDirEntry(const FileHead &head, const QByteArray &data,
                                      QVector<DirEntry> &list)
{
    DirEntry entry;
    // Names are cut to 16 characters. Types that are neither files nor directories are still
    // appended, with the default kind.
    entry.name = head.name().left(16);
    const quint8 type = head.type();
    if (isUbootType(type) || type == FileHead::TYPE_EX_API
        || (type & FileHead::LOW_KIND_MASK) == FileHead::TYPE_FILE) {
        entry.kind = DirEntry::KIND_FILE;
        entry.data = data;
        entry.length = data.size();
    } else if (isDirectoryType(type)) {
        entry.kind = DirEntry::KIND_DIRECTORY;
    }
    list.append(entry);
    return 0;
}

int kz_format_flash_fs22::readToneFile(QByteArray data, QVector<DirEntry> &list)
{
    // data is a copy, so the head changes below affect only this reader's bytes.
    FileHead head(data);
    if (data.size() < FileHead::SIZE || !head.isHeadCrcValid()) {
        printError(tr2("ERROR: Wrong file(%1) head CRC.").arg(head.printableName()));
        return kz_result::InvalidArgument;
    }
    // The app encryption flag follows the tone head, so the last tone read decides it.
    m_bAppEncrypt = (head.type() & FileHead::TYPE_ENCRYPTED) != 0;
    // The stored item's head has its last flag cleared and its CRC recomputed, so it stays a valid
    // head.
    head.setLastFlag(0);
    head.setHeadCrc(head.computeHeadCrc());
    data.replace(0, FileHead::SIZE, reinterpret_cast<const char *>(head.raw), FileHead::SIZE);
    addFileItem(head, data);
    FileHead file = head;
    // The tone is listed as a plain file whatever its own type.
    file.setType(FileHead::TYPE_FILE);
    addDirEntry(file, data, list);
    return 0;
}

int kz_format_flash_fs22::readReservedArea(const kz_area_view &data)
{
    m_reservedExpandNames.clear();
    m_i32ExtReservedOffset = 0;
    const FileHead areaHead = data.firstHead();
    m_fileHeads.append(areaHead);
    // Records start at the area head's offset inside this area. The loop ends only on a last
    // reserved record, a bad CRC or running off the data.
    for (qint64 p = areaHead.offset();; p += FileHead::SIZE) {
        FileHead record;
        if (!data.readHead(p, &record)) {
            printError(tr2("ERROR: The reserved area %1 has no last record.")
                           .arg(areaHead.printableName()));
            return kz_result::InvalidArgument;
        }
        m_fileHeads.append(record);
        m_reservedExpandNames.append(record.name());
        const int r = classifyRecord(record);
        if (r < 0)
            return kz_result::InvalidArgument;
        if (r == 1)
            return 0;
        // 0: more records follow; 2: no reserved record, passed over.
    }
}

int kz_format_flash_fs22::classifyRecord(const FileHead &record)
{
    // Returns 2 for records without the reserved bit, a negative result for a bad head CRC, 1 for
    // the last reserved record and 0 for any other reserved record.
    if (!(record.type() & FileHead::TYPE_RESERVED))
        return 2;
    if (!record.isHeadCrcValid()) {
        printError(tr2("ERROR: Wrong reserved config(%1) head CRC.").arg(record.printableName()));
        return kz_result::InvalidArgument;
    }
    readReservedRecord(record);
    addReservedItems(record);
    // Any flag other than 0 ends the list.
    return record.isLast() ? 1 : 0;
}

void kz_format_flash_fs22::readReservedRecord(const FileHead &record)
{
    const QString name = record.name();
    const bool isVm = is(name, "VM");
    const bool isPrct = is(name, "PRCT");
    // Align option 1 forces VM alignment for VM, in single-backup mode only, and flash alignment
    // of config for any name but PRCT.
    if (record.alignOption() == 1) {
        if (isVm) {
            if (!m_bDualBackup)
                m_bForceVmAlign = true;
        } else if (!isPrct) {
            m_bConfigAlignByFlash = true;
        }
    }
    quint32 address = record.offset();
    // VM and PRCT addresses are moved down by the top reserve, with the 4 KiB count taking
    // precedence. Example: offset 0x100000 with a 4 KiB count of 2 gives 0xFE000.
    if (m_u8TopReserve4K != 0 && (isVm || isPrct))
        address -= static_cast<quint32>(m_u8TopReserve4K) * 4096u;
    else if (m_u8TopReserve64K != 0 && (isVm || isPrct))
        address -= static_cast<quint32>(m_u8TopReserve64K) * 65536u;

    if (isVm) {
        m_i32VmAddress = static_cast<qint32>(address);
        m_i32VmLength = static_cast<qint32>(record.length());
        if (!m_bDualBackup)
            m_bVmSeen = true;
    } else if (is(name, "BTIF")) {
        m_i32BtifAddress = static_cast<qint32>(address);
        m_i32BtifLength = static_cast<qint32>(record.length());
    }
    // Checked after every record against the latest VM address, so a non-VM record can also set
    // the flag.
    if (!m_bDualBackup && m_i32VmAddress == m_qbaBinaryData.size())
        m_bVmAtEnd = true;

    // A file record that is not 4 KiB-aligned turns on compact setting when it has neither the
    // AUTO nor the FEND tag, or when it is off the area alignment.
    if (!isVm && !isPrct && (record.type() & FileHead::LOW_KIND_MASK) == FileHead::TYPE_FILE
        && (address % 4096u) != 0) {
        if (!record.hasTag(FileHead::TAG_AT, "AUTO") && !record.hasTag(FileHead::TAG_AT, "FEND"))
            m_bCompactSetting = true;
        if (kz_math::modulo(address, static_cast<quint32>(m_i32AreaAlign)) != 0)
            m_bCompactSetting = true;
    }
}

void kz_format_flash_fs22::addReservedItems(const FileHead &record)
{
    const QString name = record.name();
    QString adr = QString::number(static_cast<qint32>(record.offset()));
    QString len = QString::number(static_cast<qint32>(record.length()));
    const QString opt = QString::number(record.attributes() & FileHead::ATTR_OPTION_VALUE);
    const QByteArray tag = record.tagAt(FileHead::TAG_AT);
    const quint32 tagValue = record.tagValue();
    // Tags replace the length or address with a symbolic word. Otherwise a tag value other than
    // all ones gives the length, and the address becomes 0 unless bit 0 of the address option is
    // set and the option is not 0xFF.
    if (tag == "CODE") {
        len = QStringLiteral("CODE_LEN");
    } else if (tag == "AUTO") {
        adr = QStringLiteral("AUTO");
    } else if (tag == "FEND") {
        adr = QStringLiteral("BEGIN_END");
    } else if (tagValue != 0xFFFFFFFFu) {
        len = QString::number(static_cast<qint32>(tagValue));
        const quint8 addressOption = record.addressOption();
        if (!(addressOption != 0xFF && (addressOption & 0x01)))
            adr = QStringLiteral("0");
        if (is(name, "VM"))
            m_u8VmAddressOption = addressOption;
    }
    // Each reserved record adds three name/value items, NAME_ADR, NAME_LEN and NAME_OPT, in that
    // order.
    m_reservedItems.append(ReservedItem {{name + QStringLiteral("_ADR"), adr}});
    m_reservedItems.append(ReservedItem {{name + QStringLiteral("_LEN"), len}});
    m_reservedItems.append(ReservedItem {{name + QStringLiteral("_OPT"), opt}});
    m_reservedNames.append(name);
    m_reservedOptionMap[name] = (record.attributes() & FileHead::ATTR_OPTION_VALUE) != 0;
}

int kz_format_flash_fs22::makeReservedOpt()
{
    // Only forms 1 and 2 build records. Any other form fails, and walkDirectory ignores that
    // failure.
    const int form = detectOptRecordType(m_fileItems);
    m_u8OptRecordForm = static_cast<quint8>(form);
    if (form != 1 && form != 2)
        return kz_result::InvalidArgument;
    QByteArray records;
    int index = 0;
    // VM and PRCT are skipped and do not use up an index.
    for (const QString &name : qAsConst(m_reservedNames)) {
        if (name == QLatin1String("VM") || name == QLatin1String("PRCT"))
            continue;
        const quint8 value = m_reservedOptionMap.value(name) ? 1 : 0;
        if (form == 1) {
            quint8 r[7];
            // Form 1 uses 7 bytes: the CRC16 of bytes 2 to 6, then the slot index times 64
            // little-endian, then 1, 0 and the value. Example: index 2 gives slot bytes 80 00.
            const quint16 slot = static_cast<quint16>(index * 64);
            r[2] = static_cast<quint8>(slot);
            r[3] = static_cast<quint8>(slot >> 8);
            r[4] = 1;
            r[5] = 0;
            r[6] = value;
            const quint16 crc = kz_util::crc16(r + 2, 5);
            r[0] = static_cast<quint8>(crc);
            r[1] = static_cast<quint8>(crc >> 8);
            records.append(reinterpret_cast<const char *>(r), 7);
        } else {
            // Byte 1 holds the index; a record cannot address more names.
            if (index > 0xFF)
                break;
            const quint8 crcLow = static_cast<quint8>(kz_util::crc16(&value, 1));
            // Form 2 uses 5 bytes: a little-endian word with bit 20 set, the index in bits 8 to 15
            // and the low CRC byte of the value, followed by the value. Example: index 3 gives
            // 0x100300 plus the CRC byte.
            const quint32 word = (1u << 20) | (static_cast<quint32>(index) << 8) | crcLow;
            quint8 r[5] = {static_cast<quint8>(word), static_cast<quint8>(word >> 8),
                           static_cast<quint8>(word >> 16), static_cast<quint8>(word >> 24), value};
            records.append(reinterpret_cast<const char *>(r), 5);
        }
        ++index;
    }
    // With no records, no reserved_opt item is added.
    if (records.isEmpty())
        return 0;
    // The item is a 4-byte little-endian record size followed by the records, under a zeroed head
    // named reserved_opt.
    QByteArray itemData(4, '\0');
    const quint32 recordsSize = static_cast<quint32>(records.size());
    for (int i = 0; i < 4; ++i)
        itemData[i] = static_cast<char>(recordsSize >> (8 * i));
    itemData.append(records);
    FileHead head(QByteArray(FileHead::SIZE, '\0'));
    head.setName(QStringLiteral("reserved_opt"));
    head.setLength(static_cast<quint32>(itemData.size()));
    head.setType(FileHead::TYPE_RESERVED);
    addFileItem(head, itemData);
    return 0;
}

int kz_format_flash_fs22::readExApi(const FileHead &head, const QByteArray &data)
{
    m_exApiFiles.clear();
    addDirEntry(head, data, m_exApiFiles);
    const qint64 offset = head.offset();
    // Overwrites only bytes already in the decoded copy at the entry's offset, and never extends
    // it.
    const qint64 room = m_decodedImage.size() - offset;
    if (room > 0)
        m_decodedImage.overwrite(offset,
                                 data.left(static_cast<int>(qMin<qint64>(room, data.size()))));
    return 0;
}
