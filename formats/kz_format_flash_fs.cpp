// First-generation flash image, reader: unpackage and the class interface's
// setters and getters. Builds on the file heads, the area views and common/.
#include "kz_format_flash_fs.h"

#include <cstring>

#include "kz_area_view.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_format_flash_fs_p.h"
#include "kz_format_loader.h"
#include "kz_key.h"
#include "kz_log.h"
#include "kz_math.h"
#include "kz_read_budget.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

using kz_flash_fs_build::APP_RECORD_ALIGN;
using kz_flash_fs_build::HEAD;

namespace {

// Option records that detectOptRecordType recognises in an item's data.
constexpr int OPT16_CRC_AT = 4;
// Layout of a record with a 16-bit length: CRC word at 4, length word at 8, and a CRC that covers
// len + 4 bytes from byte 6. The record therefore needs len + 10 bytes.
constexpr int OPT16_CRC_FROM = 6;
constexpr int OPT16_LENGTH_AT = 8;
// Layout of a packed record: a 32-bit word at 4 whose top 12 bits give the data length and whose
// low byte must equal the low byte of the data CRC. The data starts at 8.
constexpr int OPT_PACKED_WORD_AT = 4;
constexpr int OPT_PACKED_DATA_AT = 8;
constexpr int OPT_PACKED_LENGTH_SHIFT = 20;
// The two texts of a wrong data CRC.
const char WRONG_DATA_CRC[]
    = QT_TRANSLATE_NOOP("kz_format_flash_fs", "ERROR: Wrong file %1 data CRC.");
// The two texts differ only in wording. QT_TRANSLATE_NOOP only marks them for extraction; they are
// translated when checkRecord passes them to tr.
const char WRONG_DATA_CRC_OF[]
    = QT_TRANSLATE_NOOP("kz_format_flash_fs", "ERROR: Wrong file(%1) data CRC.");
// A valid image holds each entry's data once; overlapping entries may repeat it
// only up to this many times the image size.
constexpr qint64 ENTRY_BUDGET_FACTOR = 4;

// Reads little-endian with no bound check; callers must make sure pos + 1 lies inside d.
quint16 u16At(const QByteArray &d, int pos)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData() + pos);
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

// Little-endian, unchecked. Callers must make sure pos + 3 lies inside d.
quint32 u32At(const QByteArray &d, int pos)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData() + pos);
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8)
        | (static_cast<quint32>(p[2]) << 16) | (static_cast<quint32>(p[3]) << 24);
}

// True when [offset, offset + length) lies within size bytes.
bool rangeInside(quint64 offset, quint64 length, qint64 size)
{
    // The same wrap-free form as elsewhere: offset is tested first, so the subtraction cannot
    // underflow, and length is compared with the room left.
    return offset <= static_cast<quint64>(size) && length <= static_cast<quint64>(size) - offset;
}

// The text of bytes up to the first NUL.
QByteArray upToNul(const QByteArray &value)
{
    const int nul = value.indexOf('\0');
    // Without a NUL, the whole value is the text.
    return nul < 0 ? value : value.left(nul);
}

struct PackedRecord
{
    QByteArray name;
    QByteArray value;
};

// Records of a packed configuration: [value length n][name][NUL][n value
// bytes]. A record that does not fit in the data ends the walk (see
// docs/safeguards.md#formats-fs-packed-record-past-end).
QVector<PackedRecord> splitPacked(const QByteArray &packed)
{
    QVector<PackedRecord> records;
    qint64 offset = 0;
    const qint64 size = packed.size();
    while (offset < size) {
        // The length is a single byte, so a value holds at most 255 bytes.
        const quint8 n = static_cast<quint8>(packed.at(static_cast<int>(offset)));
        const int nameStart = static_cast<int>(offset + 1);
        // A name with no NUL after it cannot be a record, so the walk stops and keeps the records
        // found so far.
        const int nul = packed.indexOf('\0', nameStart);
        if (nul < 0)
            break;
        const qint64 valueStart = nul + 1;
        // For example, packed bytes 03 'A' 'B' 00 'x' 'y' 'z' give n = 3, NUL at 3, value start 4,
        // and 4 + 3 = 7 <= 7. That yields one record, AB = xyz, and the walk ends at 7.
        if (valueStart + n > size)
            break;
        PackedRecord rec;
        rec.name = packed.mid(nameStart, nul - nameStart);
        rec.value = packed.mid(static_cast<int>(valueStart), n);
        records.append(rec);
        offset = valueStart + n;
    }
    return records;
}

} // namespace

kz_format_flash_fs::kz_format_flash_fs(QObject *parent)
    : KZ_PACKAGE_FORMAT_COMMON(parent)
{
}

kz_format_flash_fs::~kz_format_flash_fs() = default;

// Returns a reference, so callers can change the stored image in place.
QByteArray &kz_format_flash_fs::getBinaryData()
{
    return m_qbaBinaryData;
}

// ---------------------------------------------------------------- reader
//
// The reader works on the file's bytes through views; the app area is
// descrambled as it is read, and only the data the lists keep is copied.

int kz_format_flash_fs::unpackage(QByteArray m_qbaBinaryData)
{
    m_decodedImage.clear();
    m_fileHeads.clear();
    // The parameter has the same name as the member; this-> stores the copy in the member that
    // every reader method uses.
    this->m_qbaBinaryData = m_qbaBinaryData;

    QVector<FileHead> heads;
    QMap<QString, kz_area_view> entries;
    // Any failure from readHeadTable, FutureVersion included, is reported here as InvalidArgument.
    if (readHeadTable(heads, entries) != 0)
        return kz_result::InvalidArgument;

    // Every further entry walks the app area again; bound the work by the image.
    const qint64 budget = ENTRY_BUDGET_FACTOR * static_cast<qint64>(m_qbaBinaryData.size());
    qint64 walked = 0;
    // Index 0 is the flash head.
    for (int i = 1; i < heads.size(); ++i) {
        const FileHead &head = heads.at(i);
        const QString name = head.name();
        if (name == QLatin1String("uboot.boot")) {
            m_unpackedUbootFiles.clear();
            addDirEntry(m_unpackedUbootFiles, entries.value(name).bytes(), head, true);
        } else if (name == QLatin1String("ykp_config.ini")) {
            readYkpConfig(entries.value(name));
        } else if (entries.contains(QStringLiteral("app"))) {
            const kz_area_view area = entries.value(QStringLiteral("app"));
            walked += area.size();
            if (walked > budget) {
                qCDebug(kzFormats).noquote() << tr("ERROR: The image holds too many entries.");
                return kz_result::InvalidArgument;
            }
            if (readAppArea(area, name) != 0)
                return kz_result::InvalidArgument;
        }
    }
    return 0;
}

void kz_format_flash_fs::padDecodedImage(quint32 offset)
{
    // Fills the decoded image up to offset, capped at the image size, so each decoded entry sits
    // at the same position as in the source.
    const qint64 target = qMin<qint64>(offset, m_qbaBinaryData.size());
    m_decodedImage.appendFill(target - m_decodedImage.size());
}

int kz_format_flash_fs::readHeadTable(QVector<FileHead> &heads,
                                      QMap<QString, kz_area_view> &entries)
{
    const QByteArray &image = m_qbaBinaryData;
    const qint64 size = image.size();

    FileHead flash;
    // Without scrambling, the flash head is used as stored and its CRC is not checked.
    if (!FileHead::read(image, 0, &flash)) {
        qCDebug(kzFormats).noquote() << tr("ERROR: Wrong FLASH head CRC.");
        return kz_result::InvalidArgument;
    }
    if (m_bScramble) {
        flash.scramble();
        if (!flash.isHeadCrcValid()) {
            qCDebug(kzFormats).noquote() << tr("ERROR: Wrong FLASH head CRC.");
            return kz_result::InvalidArgument;
        }
    }
    const FlashHead plain(reinterpret_cast<const char *>(flash.raw));
    // The version is read as a signed byte, so only 1 to 0x7F are rejected. 0 and 0x80 to 0xFF
    // pass; for example, 0x80 reads as -128.
    if (static_cast<qint8>(plain.version()) > 0)
        return kz_result::FutureVersion;

    m_i32FlashSize = static_cast<qint32>(plain.flashSize());
    m_u16BurnerConfigSize = plain.burnerSize();
    // Set when the flash size is not a whole number of 64 KB blocks; for example, 0x3FF000 sets
    // it.
    m_bTopAreaReserved = (plain.flashSize() & 0xFFFF) != 0;
    // The flash head also goes into heads at index 0, so every later loop over heads starts at 1.
    heads.append(flash);
    m_decodedImage.append(flash.toByteArray());

    qint64 pos = HEAD;
    // Reads the table up to the head with the last flag. A read past the end of the image fails
    // the whole unpackage.
    for (;;) {
        FileHead head;
        if (!FileHead::read(image, pos, &head)) {
            qCDebug(kzFormats).noquote()
                << tr("ERROR: The file head table runs past the end of the data.");
            return kz_result::InvalidArgument;
        }
        if (m_bScramble) {
            head.scramble();
            if (!head.isHeadCrcValid()) {
                qCDebug(kzFormats).noquote()
                    << tr("ERROR: Wrong file %1 head CRC.").arg(head.printableName());
                return kz_result::InvalidArgument;
            }
        }
        heads.append(head);
        m_fileHeads.append(head);
        m_decodedImage.append(head.toByteArray());
        pos += HEAD;
        if (head.isLast())
            break;
    }

    // Chip-name, VID and PID records, 32 bytes each whether or not they match.
    auto record = [&](qint64 at) {
        // The position is clamped to the image. A short record is left scrambled and then fails
        // the size test in each reader.
        QByteArray rec = image.mid(static_cast<int>(qMin(at, size)), HEAD);
        if (m_bScramble && rec.size() == HEAD)
            kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        return rec;
    };
    // Only records that match are appended to the decoded image, in the order pdc, vid, pid.
    readPdcRecord(record(pos));
    readVidRecord(record(pos + HEAD));
    readPidRecord(record(pos + 2 * HEAD));

    // Entries may overlap; what is visited stays within a small multiple of the image.
    const qint64 budget = ENTRY_BUDGET_FACTOR * size;
    qint64 kept = 0;
    for (int i = 1; i < heads.size(); ++i) {
        const FileHead &head = heads.at(i);
        const QString name = head.name();
        // With scrambling off, no entry is taken as the app area, and every entry must fit whole.
        const bool isAppArea = m_bScramble && name != QLatin1String("uboot.boot")
            && name != QLatin1String("ykp_config.ini");
        // The app area runs to the end of the image; every other entry must
        // lie within it whole.
        if (!rangeInside(head.offset(), isAppArea ? 0 : head.length(), size)) {
            qCDebug(kzFormats).noquote()
                << tr("ERROR: The file %1 lies outside the image.").arg(head.printableName());
            return kz_result::InvalidArgument;
        }
        kept += isAppArea ? size - static_cast<qint64>(head.offset())
                          : static_cast<qint64>(head.length());
        if (kept > budget) {
            qCDebug(kzFormats).noquote() << tr("ERROR: The image holds too many entries.");
            return kz_result::InvalidArgument;
        }
        if (isAppArea) {
            const kz_area_view area = kz_area_view::area(
                image, head.offset(), (head.type() & FileHead::TYPE_ENCRYPTED) != 0, m_u16ChipKey);
            entries.insert(QStringLiteral("app"), area);
            padDecodedImage(head.offset());
            m_decodedImage.append(area);
            // The app area skips the data CRC here; readAppArea checks its records one by one.
            continue;
        }
        kz_area_view data
            = kz_area_view::area(image, head.offset(), false, 0).mid(0, head.length());
        if (m_bScramble) {
            if (name == QLatin1String("ykp_config.ini")) {
                const QByteArray block = data.mid(0, YkpConfigData::KEY_PART_SIZE).bytes();
                if (block.size() < YkpConfigData::KEY_PART_SIZE
                    || kz_util::crc16(block.constData(), kz_key::KEY_BLOCK_SIZE)
                        != u16At(block, YkpConfigData::KEY_CRC_AT)) {
                    qCDebug(kzFormats).noquote() << tr("ERROR: Wrong efuse data CRC.");
                    return kz_result::InvalidArgument;
                }
                m_u16ChipKey = kz_key::byteArrayDataToKey(
                    reinterpret_cast<const quint8 *>(block.constData()), kz_key::KEY_BLOCK_SIZE);
            } else {
                // The boot loader's record chain, descrambled in a copy.
                QByteArray plain = data.bytes();
                // The view is replaced by the plain copy, so the CRC test and the stored entry
                // both see decoded bytes.
                decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(plain.data()),
                        static_cast<quint32>(plain.size()), -1, true, false);
                data = kz_area_view(plain);
            }
            padDecodedImage(head.offset());
            m_decodedImage.append(data);
        }
        // This CRC test also runs with scrambling off, on the stored bytes.
        if (data.crc16() != head.dataCrc()) {
            qCDebug(kzFormats).noquote()
                << tr("ERROR: Wrong file(%1) data CRC.").arg(head.printableName());
            return kz_result::InvalidArgument;
        }
        // QMap::insert replaces an existing key, so when names repeat, the later entry is kept.
        entries.insert(name, data);
    }
    return 0;
}

int kz_format_flash_fs::readPdcRecord(const QByteArray &record)
{
    // The record must start with "pdc:" followed by a NUL; the chip name is read from the name
    // field.
    if (record.size() == HEAD && memcmp(record.constData(), "pdc:\0", 5) == 0) {
        m_qsConfigChipName
            = QString::fromLatin1(upToNul(record.mid(FileHead::NAME_OFFSET, FileHead::NAME_SIZE)));
        m_decodedImage.append(record);
    } else {
        m_qsConfigChipName.clear();
    }
    return 0;
}

int kz_format_flash_fs::readVidRecord(const QByteArray &record)
{
    return readPrefixedRecord(record, "vid:", m_qsVid);
}

int kz_format_flash_fs::readPidRecord(const QByteArray &record)
{
    return readPrefixedRecord(record, "pid:", m_qsPid);
}

int kz_format_flash_fs::readPrefixedRecord(const QByteArray &record, const char *prefix,
                                           QString &value)
{
    const QByteArray text = upToNul(record);
    // The text is cut at the first NUL, so the value is whatever follows the prefix up to that
    // NUL.
    if (record.size() == HEAD && text.startsWith(prefix)) {
        value = QString::fromLatin1(text.mid(static_cast<int>(qstrlen(prefix))));
        m_decodedImage.append(record);
    } else {
        value.clear();
    }
    return 0;
}

QString kz_format_flash_fs::configValueText(const QByteArray &value)
{
    const QByteArray text = upToNul(value);
    // These three keywords are passed through as text; every other value is read as a number.
    if (text == "AUTO" || text == "BEGIN_END" || text == "CODE_LEN")
        return QString::fromLatin1(text);
    quint32 number = 0;
    // Bytes are folded little-endian into 32 bits, for example 00 10 00 00 gives 4096. Bytes past
    // the fourth are ORed onto earlier positions, since the shift repeats every 4 bytes.
    for (int k = 0; k < value.size(); ++k)
        number |= static_cast<quint32>(static_cast<quint8>(value.at(k))) << (8 * (k % 4));
    // The number is shown signed, so FF FF FF FF gives "-1".
    return QString::number(static_cast<qint32>(number));
}

int kz_format_flash_fs::readYkpConfig(const kz_area_view &config)
{
    m_qbaYkpConfig.clear();
    m_configPairs.clear();
    m_qbaYkpConfig = config.mid(YkpConfigData::PACKED_CONFIG_AT).bytes();

    for (const PackedRecord &rec : splitPacked(m_qbaYkpConfig)) {
        const QString name = QString::fromLatin1(rec.name);
        if (name.contains(QLatin1String("VM_CONFIG"))
            || name.contains(QLatin1String("BURNER_CONFIG"))
            || name.contains(QLatin1String("RESERVED_CONFIG"))) {
            m_configPairs.append(ConfigPair(name, configValueText(rec.value)));
        } else if (name.compare(QLatin1String("APP_ENC"), Qt::CaseInsensitive) == 0) {
            // Only "NO", in any case, clears app encryption. Other values leave the flag as it
            // was.
            if (QString::fromLatin1(upToNul(rec.value))
                    .compare(QLatin1String("NO"), Qt::CaseInsensitive)
                == 0)
                m_bAppEncrypt = false;
        } else if (name.compare(QLatin1String("PID"), Qt::CaseInsensitive) == 0) {
            // Values from the pid:/vid: records read in readHeadTable take precedence; the config
            // only fills a value they left empty.
            if (m_qsPid.isEmpty())
                m_qsPid = QString::fromLatin1(upToNul(rec.value));
        } else if (name.compare(QLatin1String("VID"), Qt::CaseInsensitive) == 0) {
            if (m_qsVid.isEmpty())
                m_qsVid = QString::fromLatin1(upToNul(rec.value));
        }
    }
    return 0;
}

int kz_format_flash_fs::readAppArea(const kz_area_view &area, const QString &entryName)
{
    // The lists are rebuilt on every call, so after unpackage only the last walk's results remain.
    // m_fileHeads keeps growing across walks.
    m_appFiles.clear();
    m_resFiles.clear();
    m_toneFiles.clear();
    m_fileItems.clear();
    const qint64 size = area.size();
    quint64 pos = 0;
    while (pos < static_cast<quint64>(size)) {
        FileHead head;
        if (!area.readHead(static_cast<qint64>(pos), &head)) {
            qCDebug(kzFormats).noquote() << tr("ERROR: The app area ends inside a record head.");
            return kz_result::InvalidArgument;
        }
        m_fileHeads.append(head);
        // An erased head ends the area successfully.
        if (head.type() == FileHead::TYPE_ERASED)
            return 0;
        const QString name = head.name();
        // A record covers its own head; a shorter one would never advance.
        if (head.length() < static_cast<quint32>(HEAD) || !rangeInside(pos, head.length(), size)) {
            qCDebug(kzFormats).noquote()
                << tr("ERROR: Wrong file %1 length.").arg(head.printableName());
            return kz_result::InvalidArgument;
        }
        const kz_area_view record
            = area.mid(static_cast<qint64>(pos), static_cast<qint64>(head.length()));
        // Passing true checks the head CRC before the data CRC.
        if (checkRecord(head, record.mid(HEAD), WRONG_DATA_CRC, true) != 0)
            return kz_result::InvalidArgument;
        pos += kz_math::alignUp(head.length(), APP_RECORD_ALIGN);

        int ret = 0;
        const quint8 kind = head.type() & FileHead::KIND_MASK;
        // Records whose name matches the entry being walked become app files holding their data
        // after the head.
        if (name == entryName) {
            ret = addDirEntry(m_appFiles, record.mid(HEAD).bytes(), head, true);
        } else if (name == QLatin1String("RESERVED_CONFIG")) {
            ret = readReservedConfig(record);
        } else if (name.compare(QLatin1String("tone"), Qt::CaseInsensitive) == 0) {
            // A tone record ends the walk at once. Later records are not read, and -1 becomes
            // InvalidArgument in unpackage.
            return readToneFile(record) == 0 ? 0 : -1;
        } else if (name == QLatin1String("bt_cfg.bak") || name == QLatin1String("cfg_tool.bak")) {
            // backups of configuration files are not read
        } else if (kind == FileHead::TYPE_DIRECTORY) {
            ret = readResDirectory(record);
        } else if (kind == FileHead::TYPE_FILE) {
            ret = readResFile(record);
        }
        if (ret != 0)
            return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs::readReservedConfig(const kz_area_view &record)
{
    // Head slots start at 0, so the record's own head is read too. The loop bound guarantees a
    // whole head fits, which is why readHead's result is not tested.
    for (qint64 pos = 0; pos + HEAD <= record.size(); pos += HEAD) {
        FileHead head;
        record.readHead(pos, &head);
        m_fileHeads.append(head);
        if (m_bScramble && !head.isHeadCrcValid()) {
            qCDebug(kzFormats).noquote()
                << tr("ERROR: Wrong file %1 head CRC.").arg(head.printableName());
            return kz_result::InvalidArgument;
        }
        const QString name = head.name();
        if (name == QLatin1String("BTIF")) {
            m_i32BtifAddress = static_cast<qint32>(head.offset());
            m_i32BtifLength = static_cast<qint32>(head.length());
        } else if (name == QLatin1String("VMIF")) {
            // VMIF fills both the VM config fields and the VM area fields with the same offset and
            // length.
            m_i32VmConfigAddress = m_i32VmAddress = static_cast<qint32>(head.offset());
            m_i32VmConfigSize = m_i32VmLength = static_cast<qint32>(head.length());
        }
        if (head.isLast())
            return 0;
    }
    // Running out of slots without a last flag is a failure.
    qCDebug(kzFormats).noquote() << tr("ERROR: The reserved configuration has no last entry.");
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs::readToneFile(const kz_area_view &record)
{
    const FileHead own = record.firstHead();
    // Each record gets its own budget sized from the record, so members that reuse one range are
    // bounded.
    kz_read_budget budget(record.size(), ENTRY_BUDGET_FACTOR);
    for (qint64 pos = 0; pos + HEAD <= record.size(); pos += HEAD) {
        FileHead head;
        record.readHead(pos, &head);
        m_fileHeads.append(head);
        // Directory heads are skipped. Other members are range-checked, charged and CRC-checked,
        // and their data is discarded.
        if ((head.type() & FileHead::KIND_MASK) != FileHead::TYPE_DIRECTORY) {
            kz_area_view data;
            if (readMember(record, head, budget, WRONG_DATA_CRC, data) != 0)
                return kz_result::InvalidArgument;
        }
        if (head.isLast()) {
            const QByteArray bytes = record.bytes();
            // The whole record, head included, becomes one file item and one tone entry under the
            // record's first head.
            addFileItem(own, bytes);
            addDirEntry(m_toneFiles, bytes, own, true);
            return 0;
        }
    }
    qCDebug(kzFormats).noquote()
        << tr("ERROR: The file %1 has no last entry.").arg(own.printableName());
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs::readResDirectory(const kz_area_view &record)
{
    FileHead dirHead = record.firstHead();
    QVector<DirEntry> children;
    kz_read_budget budget(record.size(), ENTRY_BUDGET_FACTOR);
    for (qint64 pos = 0; pos + HEAD <= record.size(); pos += HEAD) {
        FileHead head;
        record.readHead(pos, &head);
        m_fileHeads.append(head);
        // A directory head becomes the name for the entry built at the end and is not added as a
        // member; the latest one wins.
        if ((head.type() & FileHead::KIND_MASK) == FileHead::TYPE_DIRECTORY) {
            dirHead = head;
            continue;
        }
        kz_area_view data;
        if (readMember(record, head, budget, WRONG_DATA_CRC_OF, data) != 0)
            return kz_result::InvalidArgument;
        const QByteArray bytes = data.bytes();
        addFileItem(head, bytes);
        addDirEntry(children, bytes, head, true);
        if (head.isLast()) {
            // The directory entry carries no data of its own, only the members collected so far.
            addDirEntry(m_resFiles, QByteArray(), dirHead, false, children);
            return 0;
        }
    }
    qCDebug(kzFormats).noquote()
        << tr("ERROR: The directory %1 has no last entry.").arg(dirHead.printableName());
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs::readResFile(const kz_area_view &record)
{
    const FileHead head = record.firstHead();
    m_fileHeads.append(head);
    // The record's length counts its own head, so the file range is cut at
    // the end of the record.
    if (head.offset() > static_cast<quint64>(record.size())) {
        qCDebug(kzFormats).noquote()
            << tr("ERROR: The file %1 lies outside its record.").arg(head.printableName());
        return kz_result::InvalidArgument;
    }
    // The length is capped at the record size. Because checkRecord runs without headFirst, a
    // record with both CRCs wrong reports the data CRC.
    const kz_area_view data = record.mid(head.offset(), qMin<qint64>(head.length(), record.size()));
    if (checkRecord(head, data, WRONG_DATA_CRC) != 0)
        return kz_result::InvalidArgument;
    const QByteArray bytes = data.bytes();
    addFileItem(head, bytes);
    addDirEntry(m_resFiles, bytes, head, true);
    return 0;
}

int kz_format_flash_fs::readMember(const kz_area_view &record, const FileHead &head,
                                   kz_read_budget &budget, const char *dataCrcText,
                                   kz_area_view &data)
{
    // Range first, then budget, so a member outside the record never spends budget.
    if (!rangeInside(head.offset(), head.length(), record.size())) {
        qCDebug(kzFormats).noquote()
            << tr("ERROR: The file %1 lies outside its record.").arg(head.printableName());
        return kz_result::InvalidArgument;
    }
    if (!budget.spend(head.length())) {
        qCDebug(kzFormats).noquote() << tr("ERROR: The image holds too many entries.");
        return kz_result::InvalidArgument;
    }
    data = record.mid(head.offset(), head.length());
    return checkRecord(head, data, dataCrcText);
}

int kz_format_flash_fs::checkRecord(const FileHead &head, const kz_area_view &data,
                                    const char *dataCrcText, bool headFirst)
{
    // With scrambling off, no CRC is checked at all.
    if (!m_bScramble)
        return 0;
    const QString name = head.printableName();
    const bool headRight = head.isHeadCrcValid();
    // headFirst only changes which error is reported when both CRCs are wrong; either way, both
    // must be right to pass.
    if (headFirst && !headRight) {
        qCDebug(kzFormats).noquote() << tr("ERROR: Wrong file %1 head CRC.").arg(name);
        return kz_result::InvalidArgument;
    }
    if (data.crc16() != head.dataCrc()) {
        qCDebug(kzFormats).noquote() << tr(dataCrcText).arg(name);
        return kz_result::InvalidArgument;
    }
    if (!headRight) {
        qCDebug(kzFormats).noquote() << tr("ERROR: Wrong file %1 head CRC.").arg(name);
        return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs::addFileItem(const FileHead &head, const QByteArray &data)
{
    FileItem item;
    item.offset = head.offset();
    item.length = head.length();
    item.type = head.type();
    // Item names are cut to 16 characters; DirEntry keeps the full name.
    item.name = head.name().left(16);
    item.data = data;
    m_fileItems.append(item);
    return 0;
}

int kz_format_flash_fs::addDirEntry(QVector<DirEntry> &list, const QByteArray &data,
                                    const FileHead &head, bool withData,
                                    const QVector<DirEntry> &children)
{
    DirEntry entry;
    entry.name = head.name();
    // The length comes from the data passed in, so a directory entry built with an empty array
    // gets 0.
    entry.length = data.size();
    if (withData) {
        entry.kind = DirEntry::KIND_FILE;
        entry.data = data;
    } else {
        entry.kind = DirEntry::KIND_DIRECTORY;
        // Directory entries take their flags from the head's last flag.
        entry.flags = head.lastFlag();
    }
    entry.children = children;
    list.append(entry);
    return 0;
}

int kz_format_flash_fs::detectOptRecordType(QVector<FileItem> items)
{
    for (const FileItem &item : items) {
        // Only items whose type equals TYPE_RESERVED exactly are skipped. The first item that
        // matches either form decides the result.
        if (item.type == FileHead::TYPE_RESERVED)
            continue;
        const QByteArray &d = item.data;
        const qint64 size = d.size();
        // At least 10 bytes, so the length word at 8 can be read.
        if (size > OPT16_LENGTH_AT + 1) {
            const quint32 len = u16At(d, OPT16_LENGTH_AT);
            if (OPT16_LENGTH_AT + 2 + static_cast<qint64>(len) <= size
                && kz_util::crc16(d.constData() + OPT16_CRC_FROM, static_cast<int>(len) + 4)
                    == u16At(d, OPT16_CRC_AT))
                return 1;
        }
        if (size >= OPT_PACKED_DATA_AT) {
            const quint32 w = u32At(d, OPT_PACKED_WORD_AT);
            const quint32 len = w >> OPT_PACKED_LENGTH_SHIFT;
            // For example, w = 0x00A00034 gives len 10, so the item needs 18 bytes and its data
            // CRC must end in 0x34.
            if (OPT_PACKED_DATA_AT + static_cast<qint64>(len) <= size
                && (kz_util::crc16(d.constData() + OPT_PACKED_DATA_AT, static_cast<int>(len))
                    & 0xFF)
                    == (w & 0xFF))
                return 2;
        }
    }
    return 0;
}

int kz_format_flash_fs::getFlashHeadInfo(const QByteArray &file, quint8 *out, quint32 outSize)
{
    // The output needs at least 3 bytes.
    if (outSize <= 2) {
        qCDebug(kzFormats).noquote() << "ERROR: Out of memory.";
        return kz_result::InvalidArgument;
    }
    FlashHead head;
    // A file shorter than the head fills only its first n bytes; only those are descrambled with
    // the head key at position 0.
    const int n = qMin(file.size(), FlashHead::SIZE);
    memcpy(head.raw, file.constData(), static_cast<size_t>(n));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head.raw, static_cast<quint32>(n), 0);
    out[0] = head.chipCode();
    out[1] = head.areaAlign();
    out[2] = head.specialOpt();
    return 0;
}

// ---------------------------------------------------------------- interface

int kz_format_flash_fs::setUbootFiles(QVector<DirEntry> files)
{
    m_ubootFiles = files;
    m_unpackedUbootFiles.clear();
    for (const DirEntry &file : files) {
        DirEntry copy = file;
        kz_format_loader loader;
        // A file the loader accepts is replaced by the loader's output with its new length. Any
        // other file is kept as given.
        if (loader.unpackage(file.data) == 0) {
            copy.data = loader.getLoader();
            copy.length = copy.data.size();
        }
        m_unpackedUbootFiles.append(copy);
    }
    return 0;
}

int kz_format_flash_fs::setAppFiles(QVector<DirEntry> files)
{
    m_appFiles = files;
    return 0;
}

int kz_format_flash_fs::setResFiles(QVector<DirEntry> files)
{
    m_resFiles = files;
    return 0;
}

int kz_format_flash_fs::setToneFiles(QVector<DirEntry> files)
{
    m_toneFiles = files;
    return 0;
}

int kz_format_flash_fs::setExApiFiles(QVector<DirEntry> files)
{
    m_exApiFiles = files;
    return 0;
}

QVector<DirEntry> &kz_format_flash_fs::getUbootFiles()
{
    return m_ubootFiles;
}

QVector<DirEntry> &kz_format_flash_fs::getUnpackedUbootFiles()
{
    return m_unpackedUbootFiles;
}

int kz_format_flash_fs::setYkpConfigData(QByteArray data)
{
    KZ_TRACE_ENTER("kz_format_flash_fs::setYkpConfigData");
    m_qbaYkpConfig = data;
    KZ_TRACE_RETURN_INT("kz_format_flash_fs::setYkpConfigData", 0);
}

void kz_format_flash_fs::setConfigChipName(QString name)
{
    m_qsConfigChipName = name;
}

void kz_format_flash_fs::setVid(QString vid)
{
    m_qsVid = vid;
}

void kz_format_flash_fs::setPid(QString pid)
{
    m_qsPid = pid;
}

void kz_format_flash_fs::setTopAreaReserved(bool reserved)
{
    m_bTopAreaReserved = reserved;
}

bool kz_format_flash_fs::isTopAreaReserved()
{
    return m_bTopAreaReserved;
}

int kz_format_flash_fs::setChipKey(quint16 key)
{
    return KZ_PACKAGE_FORMAT_COMMON::setChipKey(key);
}

void kz_format_flash_fs::setAuxParams(qint32 value, quint64 words)
{
    m_auxParams[0] = value;
    // The 64-bit words are split low half first; for example, 0x0000000100000002 gives [1] = 2 and
    // [2] = 1.
    m_auxParams[1] = static_cast<qint32>(words & 0xFFFFFFFFu);
    m_auxParams[2] = static_cast<qint32>(words >> 32);
}

void kz_format_flash_fs::setScrambleEnabled(bool enabled)
{
    m_bScramble = enabled;
}

void kz_format_flash_fs::setWritePartFiles(bool enabled)
{
    m_bWritePartFiles = enabled;
}

void kz_format_flash_fs::setFlashSize(qint32 size)
{
    m_i32FlashSize = size;
}

void kz_format_flash_fs::setFlashSizeGiven(bool given)
{
    Q_UNUSED(given);
}

int kz_format_flash_fs::parseConfigFile(QString path, QByteArray &sysCfg)
{
    Q_UNUSED(path);
    Q_UNUSED(sysCfg);
    return 0;
}

int kz_format_flash_fs::setConfigItem(QString item, QString value, QByteArray &sysCfg)
{
    Q_UNUSED(item);
    Q_UNUSED(value);
    Q_UNUSED(sysCfg);
    return 0;
}

QByteArray kz_format_flash_fs::getDecodedImage()
{
    return m_decodedImage.bytes();
}

void kz_format_flash_fs::setAppEncrypt(bool enabled)
{
    m_bAppEncrypt = enabled;
}

qint32 kz_format_flash_fs::getBtifAddress()
{
    return m_i32BtifAddress;
}

qint32 kz_format_flash_fs::getBtifLength()
{
    return m_i32BtifLength;
}

qint32 kz_format_flash_fs::getVmConfigSize()
{
    return m_i32VmConfigSize;
}

qint32 kz_format_flash_fs::getVmConfigAddress()
{
    return m_i32VmConfigAddress;
}

qint32 kz_format_flash_fs::getVmAddress()
{
    return m_i32VmAddress;
}

qint32 kz_format_flash_fs::getVmLength()
{
    return m_i32VmLength;
}

qint32 kz_format_flash_fs::getFlashSize()
{
    return m_i32FlashSize;
}

qint32 kz_format_flash_fs::getBurnerConfigSize()
{
    return m_u16BurnerConfigSize;
}

QVector<QByteArray> kz_format_flash_fs::getHeadList()
{
    return m_headList;
}

QString kz_format_flash_fs::getConfigChipName()
{
    return m_qsConfigChipName;
}

QString kz_format_flash_fs::getVid()
{
    return m_qsVid;
}

QString kz_format_flash_fs::getPid()
{
    return m_qsPid;
}

QString kz_format_flash_fs::getErrorText()
{
    return m_qsErrorText;
}

qint32 kz_format_flash_fs::getFormatGeneration()
{
    return 0;
}

void kz_format_flash_fs::setChipCode(qint32 code)
{
    m_i32ChipCode = code;
}

void kz_format_flash_fs::setAreaAlign(qint32 align)
{
    Q_UNUSED(align);
}

void kz_format_flash_fs::setErrorText(QString text)
{
    m_qsErrorText = text;
}

void kz_format_flash_fs::setType40Seen(bool seen)
{
    m_bType40Seen = seen;
}

quint32 *kz_format_flash_fs::getAreaTable()
{
    return m_areaTable;
}

QVector<FileHead> kz_format_flash_fs::getFileHeads()
{
    return m_fileHeads;
}

qint32 kz_format_flash_fs::getTopReserve64K()
{
    return 0;
}

qint32 kz_format_flash_fs::getTopReserve4K()
{
    return 0;
}

void kz_format_flash_fs::setTopReserve64K(quint8 count)
{
    m_u8TopReserve64K = count;
}

void kz_format_flash_fs::setTopReserve4K(quint8 count)
{
    m_u8TopReserve4K = count;
}

int kz_format_flash_fs::getYkpConfigItems(QStringList names, QHash<QString, QByteArray> &out)
{
    // out is not cleared, so the count includes entries already in it.
    if (m_qbaYkpConfig.isEmpty())
        return out.size();
    for (const PackedRecord &rec : splitPacked(m_qbaYkpConfig)) {
        const QString name = QString::fromLatin1(rec.name);
        if (names.contains(name))
            out.insert(name, rec.value);
    }
    return out.size();
}

qint32 kz_format_flash_fs::getUbootAddress()
{
    return m_i32UbootAddress;
}

QByteArray kz_format_flash_fs::getYkpConfigFileData()
{
    // The output is the key block for the chip key, its CRC in two little-endian bytes, 0xFF
    // padding up to a multiple of 16, then the packed config. For example, a 20-byte block plus
    // the 2 CRC bytes gets 10 padding bytes.
    QByteArray data = kz_key::keyToByteArrayData(m_u16ChipKey, kz_const::YKP_KEY_BLOCK_SEED);
    const quint16 crc = kz_util::crc16(data);
    data.append(static_cast<char>(crc & 0xFF));
    data.append(static_cast<char>(crc >> 8));
    data.append(
        QByteArray(static_cast<int>(kz_math::paddingTo(data.size(), 16)), static_cast<char>(0xFF)));
    data.append(m_qbaYkpConfig);
    return data;
}

QVector<FileHead> kz_format_flash_fs::getReservedAreaHeads()
{
    return m_reservedAreaHeads;
}

QHash<QString, QByteArray> kz_format_flash_fs::getReservedAreaMap()
{
    return m_reservedAreaMap;
}

QString kz_format_flash_fs::getUbootChipName()
{
    return m_qsUbootChipName;
}

void kz_format_flash_fs::setUbootChipName(QString name)
{
    m_qsUbootChipName = name;
}
