/*
 * Checks a flash-filesystem image in three stages: the scrambled head at offset 0, the file-head
 * table that follows it, and the app area. Results go into members that the getters return. verify
 * resets every result, sets two work budgets from the image size, then runs checkFlashHead,
 * checkFileTable and checkAppArea in that order, stopping at the first non-zero code.
 * checkFileTable fills fields that later stages read: the chip key from the config file
 * descrambles the app area, and the app_dir_head entry gives the area's start, entry alignment and
 * reserve counts. Directories are walked recursively by readDirectoryNode, bounded by depth and by
 * byte budgets, and readReservedArea turns reserved-area heads into display text using the area
 * alignment and reserve counts recorded earlier.
 */
#include "kz_format_flash_filesystem.h"

#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_flash_head.h"
#include "kz_key.h"
#include "kz_math.h"
#include "kz_result.h"
#include "kz_util.h"

namespace {

// One head slot. The flash head, the file table and every directory's member list advance through
// the data in steps of this many bytes.
constexpr int HEAD = FileHead::SIZE;
// A well-formed image checks each byte of its files at most a few times: the
// table's ranges (the app area and its backup copy among them), the root
// directory's files and the directories' files. Entries naming one range
// over and over may check only up to this many times the image size (see
// docs/safeguards.md#formats-filesystem-bounds).
constexpr qint64 FILE_DATA_BUDGET_FACTOR = 8;

// A descrambled copy of the head at pos; false when it does not lie within data.
bool plainHead(const QByteArray &data, quint64 pos, FileHead *out)
{
    // The explicit bound stops a huge quint64 position from wrapping to a negative qint64 in the
    // cast. Positions up to the size itself are passed on, and FileHead::read's result decides
    // whether a whole head is there.
    if (pos > static_cast<quint64>(data.size())
        || !FileHead::read(data, static_cast<qint64>(pos), out))
        return false;
    // Only the copy in out is changed, so the head CRC test that callers run next sees plain bytes
    // while the image stays as stored.
    out->scramble();
    return true;
}

bool rangeInside(quint64 offset, quint64 length, quint64 size)
{
    // The test is written as length <= size - offset rather than offset + length <= size, so the
    // sum cannot wrap. For example, offset 0xFFFFFFFFFFFFFFF0 with length 0x20 would wrap to 0x10
    // in the naive form. Testing offset first keeps size - offset from underflowing.
    return offset <= size && length <= size - offset;
}

quint16 crcOf(const QByteArray &data, quint64 offset, quint64 length)
{
    // Callers must have checked [offset, offset + length) with rangeInside first. No bound is
    // checked here, and the length is narrowed to int.
    return kz_util::crc16(data.constData() + offset, static_cast<int>(length));
}

// Bytes [from, size) of data, empty when from lies past the end.
QByteArray tailFrom(const QByteArray &data, quint64 from)
{
    // The test also catches from == size, which returns an empty array.
    if (from >= static_cast<quint64>(data.size()))
        return QByteArray();
    return data.mid(static_cast<int>(from));
}

QString nameText(const quint8 *p, int size)
{
    const char *text = reinterpret_cast<const char *>(p);
    // qstrnlen stops at the first NUL or after size bytes, so a name that fills its whole field
    // with no terminator is still read within bounds.
    return QString::fromUtf8(text, static_cast<int>(qstrnlen(text, static_cast<size_t>(size))));
}

// Stored field bytes with trailing 0xFF removed, as UTF-8.
QString storedText(const QByteArray &image, int offset, int size)
{
    QByteArray field = image.mid(offset, size);
    // Only trailing 0xFF bytes are removed; a 0xFF inside the text stays. A field made entirely of
    // 0xFF gives an empty string.
    while (!field.isEmpty() && static_cast<quint8>(field.at(field.size() - 1)) == 0xFF)
        field.chop(1);
    return QString::fromUtf8(field);
}

QString hex(quint64 v)
{
    // There is no field width, so 4096 becomes "0x1000" and 0 becomes "0x0".
    return QStringLiteral("0x%1").arg(v, 0, 16);
}

quint8 kindOf(const FileHead &h)
{
    // Only the low kind bits are kept. Flag bits such as TYPE_RESERVED, TYPE_ENCRYPTED and
    // TYPE_UBOOT_FLAG are tested on type() directly where they matter.
    return h.type() & FileHead::LOW_KIND_MASK;
}

} // namespace

kz_format_flash_filesystem::kz_format_flash_filesystem()
    : QObject(nullptr)
{
}

kz_format_flash_filesystem::~kz_format_flash_filesystem() = default;

int kz_format_flash_filesystem::fail(int code, const char *message)
{
    // Translates the message, stores it with its code through setError, and returns setError's
    // result, so a check can return fail(...) in one line.
    return setError(code, tr(message));
}

void kz_format_flash_filesystem::resetResults()
{
    // Puts every result field back to its header default at the start of each verify. A failed or
    // shorter run therefore never reports values from an earlier image. The two budgets are not
    // reset here; verify sets them itself.
    m_bDualBackup = false;
    m_u32DualBackupAddress = 0xFFFFFFFF;
    m_u16DualBackupWord = 0;
    m_u8BurnerSize = 0;
    m_u8ChipCode = 0;
    m_u32AreaAlign = 0;
    m_u8SpecialOpt = 0;
    m_u32FlashSizeWord = 0;
    m_bTopAreaReserved = false;
    m_qsVid.clear();
    m_qsPid.clear();
    m_u16ChipKey = 0xFFFF;
    m_qbaConfig.clear();
    m_qbaConfigBody.clear();
    m_u32ConfigBlockSize = 0;
    m_u32ConfigUnit = 0;
    m_u32ConfigFlashSize = 0;
    m_bAppDir = false;
    m_u32AppDirOffset = 0;
    m_u32AppDirLength = 0;
    // 0xFFFFFFFF stays in place when no app_dir_head entry is found. As a head position it lies
    // past any QByteArray, so a dual-backup check without app_dir_head fails.
    m_u32AppDirV = 0xFFFFFFFF;
    m_u32Reserve1 = 0;
    m_u32Reserve2 = 0;
    // An alignment of 1 leaves entry lengths unchanged in alignUp, so without an app_dir_head the
    // app-area entries are read back to back.
    m_u32EntryAlign = 1;
    m_u32AppDir2Offset = 0;
    m_u32AppAreaAttr = 0;
    m_u32AppAreaWord = 0;
    m_bKeyMac = false;
    m_u32KeyMacOffset = 0;
    m_u32KeyMacLength = 0;
    m_u32OtpOffset = 0;
    m_u32OtpLength = 0;
    m_u32OtpWord = 0;
    m_bBootFlag = false;
    m_bootFiles.clear();
    m_files.clear();
    m_rootDir.clear();
    m_toneDirs.clear();
    m_resDirs.clear();
    m_rootReserved.clear();
    m_extReserved.clear();
    m_sdCardAreas.clear();
    m_bVmFlag = false;
    m_bVmFlag2 = false;
    m_bMisaligned = false;
}

int kz_format_flash_filesystem::verify(const QByteArray &image, bool checkVersion)
{
    resetResults();
    // Disjoint directories at each of the allowed levels visit each byte once.
    m_i64DirectoryBudget = static_cast<qint64>(MAX_DIRECTORY_DEPTH + 1) * image.size();
    // Both budgets are set per call and before checkFileTable, which is the first stage to spend
    // the file budget. checkAppArea and readDirectoryNode then spend what is left.
    m_fileDataBudget = kz_read_budget(image.size(), FILE_DATA_BUDGET_FACTOR);
    // Each stage runs only when the one before it returned 0. A later stage relies on fields the
    // earlier ones filled.
    int ret = checkFlashHead(image, checkVersion);
    if (ret == 0)
        ret = checkFileTable(image);
    if (ret == 0)
        ret = checkAppArea(image);
    return setErrorCode(ret);
}

bool kz_format_flash_filesystem::hasDualBackup()
{
    return m_bDualBackup;
}

quint32 kz_format_flash_filesystem::getDualBackupAddress()
{
    return m_u32DualBackupAddress;
}

int kz_format_flash_filesystem::setVid(const QString &vid)
{
    // The limit counts UTF-8 bytes, not characters: two characters of three bytes each make 6
    // bytes and are rejected. On rejection the stored VID is left as it was.
    if (vid.toUtf8().size() > 4)
        return setError(kz_result::InvalidArgument,
                        tr("ERROR: The VID length out of %1 bytes.").arg(4));
    m_qsVid = vid;
    return 0;
}

int kz_format_flash_filesystem::setPid(const QString &pid)
{
    // Same rule as setVid, with 16 UTF-8 bytes. An oversize PID leaves the stored value unchanged.
    if (pid.toUtf8().size() > 16)
        return setError(kz_result::InvalidArgument,
                        tr("ERROR: The PID length out of %1 bytes").arg(16));
    m_qsPid = pid;
    return 0;
}

int kz_format_flash_filesystem::checkFlashHead(const QByteArray &image, bool checkVersion)
{
    // This size check makes the head read at offset 0 fit, which is why plainHead's result is not
    // tested below; only the CRC decides.
    if (image.size() < HEAD)
        return fail(kz_result::InvalidArgument,
                    "ERROR: Data length is less than flash filesystem head size.");
    FileHead head;
    plainHead(image, 0, &head);
    if (!head.isHeadCrcValid())
        return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify the flash filesystem head.");
    // FlashHead reads the descrambled bytes of head, not the image, so version and size fields
    // come out plain.
    const FlashHead flash(reinterpret_cast<const char *>(head.raw));
    if (checkVersion) {
        // When checkVersion is set, only version 0x80 passes. Lower and higher versions both
        // return FutureVersion and differ only in the message.
        if (flash.version() < 0x80)
            return fail(kz_result::FutureVersion,
                        "ERROR: The flash filesystem version is lower than the supported version.");
        if (flash.version() > 0x80)
            return fail(kz_result::FutureVersion,
                        "ERROR: The flash filesystem version is newer than the supported version.");
    }
    // VID and PID are stored plain.
    setPid(storedText(image, FlashHead::PID_AT, FlashHead::PID_SIZE));
    // The return codes of setPid and setVid are ignored. A stored text over the byte limit leaves
    // the value that resetResults cleared, and the check goes on.
    setVid(storedText(image, FlashHead::VID_AT, FlashHead::VID_SIZE));

    m_u8BurnerSize = flash.burnerSize();
    m_u8ChipCode = flash.chipCode();
    // The head stores the area alignment in 256-byte units; for example, 16 gives 4096.
    m_u32AreaAlign = static_cast<quint32>(flash.areaAlign()) * 256;
    m_u8SpecialOpt = flash.specialOpt();
    m_u32FlashSizeWord = flash.flashSize();
    // A flash size that is not a whole number of 64 KB blocks sets this flag. For example,
    // 0x3FF000 has low half 0xF000 and sets it; checkFileTable may also set it later.
    m_bTopAreaReserved = (m_u32FlashSizeWord & 0xFFFF) != 0;
    return 0;
}

int kz_format_flash_filesystem::checkFileTable(const QByteArray &image)
{
    const quint64 size = static_cast<quint64>(image.size());
    // The table begins right after the flash head and ends at a head carrying the last flag. A
    // head that does not fit or fails its CRC ends the whole verify, so the loop cannot run past
    // the image.
    for (quint64 pos = HEAD;; pos += HEAD) {
        FileHead head;
        if (!plainHead(image, pos, &head) || !head.isHeadCrcValid())
            return fail(kz_result::HeadCrcWrong,
                        "ERROR: Failed to verify the flash filesystem file head.");
        // The data is cut at the end of the image.
        const quint64 offset = head.offset();
        // An offset at or past the end gives empty data, and a long length is clipped. For
        // example, with size 0x1000, offset 0xF00 and length 0x400, 0x100 bytes are kept, and the
        // data CRC is then compared over just those bytes.
        const quint64 length = offset >= size ? 0 : qMin<quint64>(head.length(), size - offset);
        // The clipped length is spent before anything is copied, so table entries that name the
        // same range over and over run out of budget instead of multiplying the work.
        if (!m_fileDataBudget.spend(static_cast<qint64>(length)))
            return fail(kz_result::DataCrcWrong,
                        "ERROR: The flash filesystem files hold more data than the image.");
        const QByteArray data
            = image.mid(static_cast<int>(qMin(offset, size)), static_cast<int>(length));
        const QString name = head.name();
        const quint8 kind = kindOf(head);

        if (kind == FileHead::TYPE_UBOOT) {
            QByteArray plain = data;
            // Boot-loader data is stored scrambled. It is decoded with the head key in a copy, its
            // CRC is checked on the plain bytes, and the plain bytes are what the node keeps.
            kz_crypto::decode_record_chain(plain, kz_const::HEAD_KEY);
            if (kz_util::crc16(plain) != head.dataCrc())
                return fail(kz_result::DataCrcWrong, "ERROR: Failed to verify uboot file data.");
            // Set from each uboot entry in turn, so the value from the last one in the table is
            // kept.
            m_bBootFlag = (head.type() & FileHead::TYPE_UBOOT_FLAG) != 0;
            FlashFileNode node;
            node.kind = FlashFileNode::KIND_FILE;
            node.name = name;
            node.data = plain;
            m_bootFiles.append(node);
        } else if (kind == FileHead::TYPE_EX_API) {
            if (kz_util::crc16(data) != head.dataCrc())
                return fail(kz_result::DataCrcWrong, "ERROR: Failed to verify file data.");
            FlashFileNode node;
            node.kind = FlashFileNode::KIND_FILE;
            node.name = name;
            node.data = data;
            m_files.append(node);
        } else if (kind == FileHead::TYPE_FILE && name == QLatin1String("ykp_config.ini")) {
            if (kz_util::crc16(data) != head.dataCrc())
                return fail(kz_result::DataCrcWrong,
                            "ERROR: Failed to verify ykp config file data.");
            m_qbaConfig = data;
            // The body starts at SYS_CFG_AT. A file shorter than that gives an empty body.
            m_qbaConfigBody = data.mid(YkpConfigData::SYS_CFG_AT);
            const quint8 attr = head.attributes();
            if (attr != FileHead::ATTRIBUTES_NONE) {
                // Block size is 32 shifted by the flash-head-align field, so a field of 3 gives
                // 256. The unit is 1 shifted by the uboot-head-align bits, so 2 gives 4. Both stay
                // 0 when the attributes are ATTRIBUTES_NONE.
                m_u32ConfigBlockSize = 32u << ((attr >> FileHead::ATTR_FLASH_HEAD_ALIGN_SHIFT)
                                               & FileHead::ATTR_FLASH_HEAD_ALIGN_MASK);
                m_u32ConfigUnit = 1u << (attr & FileHead::ATTR_UBOOT_HEAD_ALIGN_MASK);
                if (attr & FileHead::ATTR_FLASH_SIZE_GIVEN)
                    m_u32ConfigFlashSize
                        = static_cast<quint32>(kz_math::alignUp(m_u32FlashSizeWord, 0x10000));
            }
            // This key descrambles the whole app area in checkAppArea. Without a config entry it
            // stays 0xFFFF.
            m_u16ChipKey = kz_key::byteArrayDataToKey(data.left(kz_key::KEY_BLOCK_SIZE));
        } else if (kind == FileHead::TYPE_AREA && name == QLatin1String("app_dir_head")) {
            m_bAppDir = true;
            m_u32AppDirOffset = head.offset();
            m_u32AppDirLength = head.length();
            // The same length is also kept as a position: when app_dir_head2 is present, the
            // dual-backup info head is read at this place in the image.
            m_u32AppDirV = head.length();
            // Both reserve counts are stored one less than their value, hence the +1. After an
            // app_dir_head they are at least 1, which readReservedArea relies on for PRCT
            // addresses.
            m_u32Reserve1 = head.topReserve64KByte() + 1u;
            m_u32Reserve2 = head.topReserve4KByte() + 1u;
            // A shift of 32 or more would exceed the width of the unsigned value, so such
            // attributes give alignment 1. Otherwise, for example, 12 gives 4096.
            m_u32EntryAlign = head.attributes() >= 32 ? 1u : (1u << head.attributes());
        } else if (kind == FileHead::TYPE_AREA && name == QLatin1String("app_dir_head2")) {
            m_u32AppDir2Offset = head.offset();
            // The length field of app_dir_head2 carries the backup address that
            // getDualBackupAddress returns.
            m_u32DualBackupAddress = head.length();
            m_bDualBackup = true;
        } else if (name == QLatin1String("key_mac")) {
            m_bKeyMac = true;
            m_u32KeyMacOffset = head.offset();
            m_u32KeyMacLength = head.length();
        } else if (name == QLatin1String("otp_cfg")) {
            m_u32OtpOffset = head.offset();
            m_u32OtpLength = head.length();
            m_u32OtpWord = head.tagValue();
        }
        if (head.isLast())
            break;
    }

    if (!m_bKeyMac) {
        // paddingTo gives the bytes up to the next 64 KB multiple: 0x3FFF00 gives 256 and 0x3FF000
        // gives 4096. Only those two exact fills mark the top area reserved, and only when no
        // key_mac entry was seen.
        const quint32 fill = kz_math::paddingTo(m_u32FlashSizeWord, 0x10000);
        if (fill == 256 || fill == 4096)
            m_bTopAreaReserved = true;
    }
    if (m_bDualBackup) {
        FileHead info;
        // The info head sits at the position taken from app_dir_head's length. If app_dir_head was
        // absent, that is 0xFFFFFFFF and the read fails.
        if (!plainHead(image, m_u32AppDirV, &info) || !info.isHeadCrcValid())
            return fail(kz_result::DataCrcWrong, "ERROR: Failed to verify DUALBACKUP info data.");
        m_u16DualBackupWord = info.bootInfoVersion();
    }
    return 0;
}

int kz_format_flash_filesystem::checkAppArea(const QByteArray &image)
{
    // Without an app_dir_head, the app area is read from the start of the image.
    const quint64 start = m_bAppDir ? m_u32AppDirOffset : 0;
    QByteArray area = tailFrom(image, start);
    // The copy is descrambled with the chip key from ykp_config.ini, counting positions from 0 at
    // the area start; the image itself is not touched.
    kz_crypto::nw26_crc_encode_blocks(m_u16ChipKey, 0, area);
    const quint64 size = static_cast<quint64>(area.size());

    FileHead first;
    // This first read takes the area's attributes and word without a CRC test. The loop below
    // reads the same head again at position 0 and checks it.
    if (!FileHead::read(area, 0, &first))
        return fail(kz_result::HeadCrcWrong,
                    "ERROR: Failed to verify the flash filesystem file head.");
    // Values of 31 or more are recorded as 0.
    m_u32AppAreaAttr = first.attributes() >= 31 ? 0 : first.attributes();
    m_u32AppAreaWord = first.offset();

    // Entries of the app area, each starting at the entry alignment.
    QList<QByteArray> entries;
    for (quint64 p = 0;;) {
        FileHead head;
        // p is clamped only so the cast cannot go negative; p > size is still rejected. p == size
        // lets the read at the end fail by itself.
        if (!FileHead::read(area, static_cast<qint64>(qMin(p, size)), &head) || p > size
            || !head.isHeadCrcValid())
            return fail(kz_result::HeadCrcWrong,
                        "ERROR: Failed to verify the flash filesystem file head.");
        const quint64 length = head.length();
        // A length shorter than the head would make length - HEAD wrap and would move p back or
        // not at all. Requiring at least HEAD bytes keeps the walk moving forward, and the CRC
        // then covers the data after the head.
        if (length < static_cast<quint64>(HEAD) || !rangeInside(p, length, size)
            || crcOf(area, p + HEAD, length - HEAD) != head.dataCrc())
            return fail(kz_result::HeadCrcWrong,
                        "ERROR: Failed to verify the flash filesystem file data.");
        entries.append(area.mid(static_cast<int>(p), static_cast<int>(length)));
        // Each entry starts at the next multiple of the entry alignment. For example, length
        // 0x1234 with alignment 0x1000 moves p forward by 0x2000.
        p += kz_math::alignUp(length, m_u32EntryAlign);
        if (head.isLast())
            break;
    }

    // The root directory.
    const QByteArray &root = entries.first();
    // Member heads start after the root entry's own head. index counts them so that only the first
    // member gets the extra pass below.
    for (quint64 pos = HEAD, index = 0;; pos += HEAD, ++index) {
        FileHead child;
        if (!FileHead::read(root, static_cast<qint64>(pos), &child) || !child.isHeadCrcValid())
            return fail(kz_result::HeadCrcWrong,
                        "ERROR: Failed to verify the flash filesystem file head.");
        const quint8 kind = kindOf(child);
        // The reserved flag is tested before the kind, so a reserved head never becomes a file or
        // directory node.
        if (child.type() & FileHead::TYPE_RESERVED) {
            ReservedAreaItem item;
            const int ret = readReservedArea(child, &item);
            if (ret != 0)
                return ret;
            m_rootReserved.append(item);
        } else if (kind >= 1 && kind <= 3) {
            if (!rangeInside(child.offset(), child.length(), static_cast<quint64>(root.size())))
                return fail(kz_result::HeadCrcWrong,
                            "ERROR: Failed to verify the flash filesystem file data.");
            if (kind != 3 && !m_fileDataBudget.spend(child.length()))
                return fail(kz_result::HeadCrcWrong,
                            "ERROR: The flash filesystem files hold more data than the image.");
            QByteArray data
                = root.mid(static_cast<int>(child.offset()), static_cast<int>(child.length()));
            if (index == 0 && !(child.type() & FileHead::TYPE_ENCRYPTED))
                kz_crypto::nw26_crc_encode_blocks(m_u16ChipKey, child.offset(), data);
            if (kz_util::crc16(data) != child.dataCrc())
                return fail(kz_result::HeadCrcWrong,
                            "ERROR: Failed to verify the flash filesystem file data.");
            FlashFileNode node;
            if (kind == FileHead::TYPE_DIRECTORY) {
                // The root is level 0, so its directories start at depth 1 toward
                // MAX_DIRECTORY_DEPTH.
                const int ret = readDirectoryNode(child.name(), data, 1, &node);
                if (ret != 0)
                    return ret;
            } else {
                node.kind = FlashFileNode::KIND_FILE;
                node.name = child.name();
                node.data = data;
            }
            m_rootDir.append(node);
        }
        if (child.isLast())
            break;
    }

    // Further entries: reserved areas, tone directories, resource directories.
    bool resourceSeen = false;
    for (int i = 1; i < entries.size(); ++i) {
        const QByteArray &entry = entries.at(i);
        // Every entry is at least HEAD bytes, since the walk above rejected shorter lengths, so
        // its own head can be built directly.
        const FileHead head(entry);
        const QString name = head.name();
        const bool reserved = (head.type() & FileHead::TYPE_RESERVED) != 0;
        if (reserved
            && (name == QLatin1String("EXT_RESERVED") || name == QLatin1String("EX_SDCARD"))) {
            QList<ReservedAreaItem> &list
                = name == QLatin1String("EXT_RESERVED") ? m_extReserved : m_sdCardAreas;
            // Member records follow the entry's head. The walk ends at a record with the last
            // flag, or fails when a read runs off the entry.
            for (quint64 pos = HEAD;; pos += HEAD) {
                FileHead rec;
                if (!FileHead::read(entry, static_cast<qint64>(pos), &rec))
                    return fail(kz_result::HeadCrcWrong,
                                "ERROR: Failed to verify the flash filesystem file head.");
                ReservedAreaItem item;
                const int ret = readReservedArea(rec, &item);
                if (ret != 0)
                    return ret;
                list.append(item);
                if (rec.isLast())
                    break;
            }
        } else if (kindOf(head) == FileHead::TYPE_DIRECTORY && name.contains(QLatin1String("tone"))
                   && !resourceSeen) {
            if (!head.isHeadCrcValid())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify tone file head.");
            const quint64 from = head.offset();
            // An offset equal to the entry size passes and gives a CRC over zero bytes.
            if (from > static_cast<quint64>(entry.size())
                || crcOf(entry, from, entry.size() - from) != head.dataCrc())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify tone file data.");
            FlashFileNode node;
            node.kind = FlashFileNode::KIND_FILE;
            // The name is read from the raw head bytes up to a NUL rather than through
            // head.name(). The node keeps the whole entry, head included.
            node.name = nameText(head.raw + FileHead::NAME_OFFSET, FileHead::NAME_SIZE);
            node.data = entry;
            node.flag = head.attributes() != 0 ? 1 : 0;
            m_toneDirs.append(node);
        } else {
            // Any entry that is neither a named reserved list nor an early tone directory lands
            // here. Kinds other than file and directory are checked but not stored.
            resourceSeen = true;
            if (!head.isHeadCrcValid())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file head.");
            const quint64 from = head.offset();
            if (from > static_cast<quint64>(entry.size())
                || crcOf(entry, from, entry.size() - from) != head.dataCrc())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file data.");
            const quint8 kind = kindOf(head);
            if (kind == FileHead::TYPE_FILE) {
                FlashFileNode node;
                node.kind = FlashFileNode::KIND_FILE;
                node.name = name;
                node.data = entry.mid(static_cast<int>(from));
                m_resDirs.append(node);
            } else if (kind == FileHead::TYPE_DIRECTORY) {
                FlashFileNode node;
                // The whole entry is passed, because readDirectoryNode reads the directory's own
                // head at position 0.
                const int ret = readDirectoryNode(name, entry, 1, &node);
                if (ret != 0)
                    return ret;
                m_resDirs.append(node);
            }
        }
    }
    return 0;
}

// Builds one directory node and recurses into subdirectories. Each call charges its whole range to
// the directory budget before reading, so siblings that point at one shared range use it up. On
// any failure, node stays the default that the first statement wrote.
int kz_format_flash_filesystem::readDirectoryNode(const QString &name, const QByteArray &dir,
                                                  int depth, FlashFileNode *node)
{
    *node = FlashFileNode();
    // A child range may hold its parent's directory again.
    if (depth > MAX_DIRECTORY_DEPTH)
        return fail(kz_result::HeadCrcWrong,
                    "ERROR: The flash filesystem directories are nested too deeply.");
    // Charged once per call, whatever the nesting, so repeats of the same range at different
    // levels all count.
    m_i64DirectoryBudget -= dir.size();
    if (m_i64DirectoryBudget < 0)
        return fail(kz_result::HeadCrcWrong,
                    "ERROR: The flash filesystem directories hold more data than the image.");
    FileHead head;
    if (!FileHead::read(dir, 0, &head) || !head.isHeadCrcValid())
        return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file head.");
    const quint64 size = static_cast<quint64>(dir.size());
    const quint64 from = head.offset();
    if (from > size || crcOf(dir, from, size - from) != head.dataCrc())
        return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file data.");

    FlashFileNode result;
    result.kind = FlashFileNode::KIND_DIRECTORY;
    result.name = name;
    result.data = dir.mid(static_cast<int>(from));
    // A length equal to the offset means no member heads follow, and the node has data but no
    // children.
    if (head.length() != head.offset()) {
        for (quint64 pos = HEAD;; pos += HEAD) {
            FileHead child;
            if (!FileHead::read(dir, static_cast<qint64>(pos), &child) || !child.isHeadCrcValid())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file head.");
            if (!rangeInside(child.offset(), child.length(), size))
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file data.");
            // Subdirectories are charged to the directory budget by the recursive call, so only
            // non-directory members spend the file budget.
            if (kindOf(child) != FileHead::TYPE_DIRECTORY
                && !m_fileDataBudget.spend(child.length()))
                return fail(kz_result::HeadCrcWrong,
                            "ERROR: The flash filesystem files hold more data than the image.");
            if (crcOf(dir, child.offset(), child.length()) != child.dataCrc())
                return fail(kz_result::HeadCrcWrong, "ERROR: Failed to verify resource file data.");
            const QByteArray range
                = dir.mid(static_cast<int>(child.offset()), static_cast<int>(child.length()));
            const QString childName
                = nameText(child.raw + FileHead::NAME_OFFSET, FileHead::NAME_SIZE);
            if (kindOf(child) == FileHead::TYPE_FILE) {
                FlashFileNode file;
                file.kind = FlashFileNode::KIND_FILE;
                file.name = childName;
                file.data = range;
                result.children.append(file);
            } else if (kindOf(child) == FileHead::TYPE_DIRECTORY) {
                FlashFileNode sub;
                // The depth grows by one per level, so a range that contains its own parent stops
                // at MAX_DIRECTORY_DEPTH.
                const int ret = readDirectoryNode(childName, range, depth + 1, &sub);
                if (ret != 0)
                    return ret;
                result.children.append(sub);
            }
            if (child.isLast())
                break;
        }
    }
    *node = result;
    return 0;
}

int kz_format_flash_filesystem::readReservedArea(const FileHead &head, ReservedAreaItem *item)
{
    if (!head.isHeadCrcValid())
        return fail(kz_result::HeadCrcWrong,
                    "ERROR: Failed to verify the flash filesystem file head.");
    // Reserved records hold their name in bytes 16..27, the tag after it.
    item->name
        = nameText(head.raw + FileHead::NAME_OFFSET, FileHead::TAG_AT - FileHead::NAME_OFFSET);
    item->address = head.offset();
    item->length = head.length();
    // Decimal text is the default. For any name other than VM, the tag test below replaces it; for
    // VM, the address options may.
    item->addressText = QString::number(item->address);
    item->lengthText = QStringLiteral("0x%1").arg(item->length, 0, 16);
    // Only the low 4 bits of the attributes are shown as the alignment.
    item->alignText = QString::number(head.attributes() & 0x0F);

    if (item->name != QLatin1String("VM")) {
        const QByteArray tag = head.tagAt(FileHead::TAG_AT);
        if (tag == "AUTO")
            item->addressText = QStringLiteral("AUTO");
        else if (tag == "FEND")
            item->addressText = QStringLiteral("BEGIN_END");
        else
            item->addressText = hex(item->address);
        if (tag == "CODE")
            item->lengthText = QStringLiteral("CODE_LEN");
        if (item->name == QLatin1String("PRCT")) {
            // The 4 KB reserve count is used when set, otherwise the 64 KB one. For example,
            // reserve2 = 2 gives 8192, so address 0x3FE000 is shown as 0x3FC000.
            const quint64 below
                = m_u32Reserve2 != 0 ? m_u32Reserve2 * 4096ull : m_u32Reserve1 * 65536ull;
            item->addressText = hex(static_cast<quint32>(item->address - below));
        }
    } else {
        // 0xFF clears the VM flag and 1 sets it; any other value leaves it as the previous VM
        // record left it.
        if (head.alignOption() == 0xFF)
            m_bVmFlag = false;
        else if (head.alignOption() == 1)
            m_bVmFlag = true;
        if (head.addressOption() == 0xFF || head.addressOption() == 0) {
            item->addressText = QStringLiteral("AUTO");
        } else if (head.addressOption() == 1) {
            m_bVmFlag2 = true;
            item->addressText = hex(item->address);
        }
        // An all-ones tag means no length was given, so the numeric length text stays.
        if (head.tagValue() != 0xFFFFFFFF)
            item->lengthText = hex(head.tagValue());
    }

    // An area alignment of 0 divides no address.
    if (item->name.compare(QLatin1String("VM"), Qt::CaseInsensitive) != 0
        && item->name != QLatin1String("PRCT") && kindOf(head) == FileHead::TYPE_FILE
        && (head.type() & FileHead::TYPE_RESERVED) && (item->address & 0xFFF) != 0) {
        // With an area alignment of 0, no address counts as a multiple. The surrounding test only
        // admits addresses that are not 4 KB aligned.
        const bool multiple = m_u32AreaAlign != 0 && item->address % m_u32AreaAlign == 0;
        // An address is flagged when it is not a multiple of the area alignment, or when its text
        // is anything other than AUTO or FEND. For example, with alignment 256, address 0x3F100 is
        // a multiple, but its hex text still sets the flag.
        if (!multiple
            || (item->addressText != QLatin1String("AUTO")
                && item->addressText != QLatin1String("FEND")))
            m_bMisaligned = true;
    }
    return 0;
}
