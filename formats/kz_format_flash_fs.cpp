#include "kz_format_flash_fs.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <cstring>
#include <functional>
#include <limits>

#include "kz_area_view.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_format_loader.h"
#include "kz_key.h"
#include "kz_math.h"
#include "kz_read_budget.h"
#include "kz_result.h"
#include "kz_string.h"
#include "kz_trace.h"
#include "kz_util.h"

namespace {

constexpr int HEAD = 32;
constexpr quint32 APP_RECORD_ALIGN = 4096;
constexpr int YKP_PACKED_OFFSET = 48;
// A valid image holds each entry's data once; overlapping entries may repeat it
// only up to this many times the image size.
constexpr qint64 ENTRY_BUDGET_FACTOR = 4;

quint16 u16At(const QByteArray &d, int pos)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData() + pos);
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

quint32 u32At(const QByteArray &d, int pos)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData() + pos);
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8)
        | (static_cast<quint32>(p[2]) << 16) | (static_cast<quint32>(p[3]) << 24);
}

// True when [offset, offset + length) lies within size bytes.
bool rangeInside(quint64 offset, quint64 length, qint64 size)
{
    return offset <= static_cast<quint64>(size) && length <= static_cast<quint64>(size) - offset;
}

// The text of bytes up to the first NUL.
QByteArray upToNul(const QByteArray &value)
{
    const int nul = value.indexOf('\0');
    return nul < 0 ? value : value.left(nul);
}

struct PackedRecord
{
    QByteArray name;
    QByteArray value;
};

// Records of a packed configuration: [value length n][name][NUL][n value
// bytes]. A record that does not fit in the data ends the walk.
QVector<PackedRecord> splitPacked(const QByteArray &packed)
{
    QVector<PackedRecord> records;
    qint64 offset = 0;
    const qint64 size = packed.size();
    while (offset < size) {
        const quint8 n = static_cast<quint8>(packed.at(static_cast<int>(offset)));
        const int nameStart = static_cast<int>(offset + 1);
        const int nul = packed.indexOf('\0', nameStart);
        if (nul < 0)
            break;
        const qint64 valueStart = nul + 1;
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

QByteArray &kz_format_flash_fs::getBinaryData()
{
    return m_qbaBinaryData;
}

// ---------------------------------------------------------------- builder

namespace {

constexpr quint32 DATA_START_ALIGN = 256;
constexpr quint32 SUBDIR_DATA_ALIGN = 16;
constexpr int NAME_BYTES = 15; // a name and its NUL in bytes 16..31
constexpr int TEXT_RECORD_BYTES = 31; // a text record and its NUL
constexpr int CONFIG_ITEM_LIMIT = 64;
constexpr qint64 FIRST_FLASH_SIZE = 65536;
constexpr qint64 TOP_AREA_SIZE = 4096;
// The image and the flash size must fit the signed 32-bit members.
constexpr qint64 SIZE_LIMIT = std::numeric_limits<qint32>::max();
constexpr quint8 KIND_AREA = 0x01;
constexpr quint8 KIND_FILE = 0x02;
constexpr quint8 KIND_DIRECTORY = 0x03;
constexpr quint8 KIND_RESERVED = 0x12;
const char CONFIG_FILE[] = "ykp_config.ini";
const char DEFAULT_CHIP_NAME[] = "VA915H";

// Nesting level of buildDirectory, shared by every builder object: one build
// runs at a time. The guard brings it back on every exit.
int g_buildDirectoryLevel = 0;

struct NestingGuard
{
    NestingGuard() { ++g_buildDirectoryLevel; }
    ~NestingGuard() { --g_buildDirectoryLevel; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

int fail(const QString &text)
{
    qDebug().noquote() << text;
    return kz_result::InvalidArgument;
}

QByteArray filler(qint64 size)
{
    return QByteArray(static_cast<int>(size), static_cast<char>(0xFF));
}

// Puts name into bytes 16..31 of head, NUL-padded.
int nameHead(FileHead &head, const QString &name)
{
    const QByteArray text = name.toUtf8();
    if (text.size() > NAME_BYTES)
        return fail(
            kz_format_flash_fs::tr("ERROR: The name %1 is longer than 15 bytes.").arg(name));
    // The reader takes the name's bytes as Latin-1: only ASCII reads back as written.
    for (const QChar c : name)
        if (c.unicode() >= 0x80)
            return fail(kz_format_flash_fs::tr("ERROR: The name %1 is not ASCII.").arg(name));
    memset(head.raw + FileHead::NAME_OFFSET, 0, FileHead::NAME_SIZE);
    memcpy(head.raw + FileHead::NAME_OFFSET, text.constData(), static_cast<size_t>(text.size()));
    return 0;
}

void putTag(FileHead &head, int pos, const char (&tag)[5])
{
    // Byte by byte: memcpy here draws a false -Wstringop-overflow from GCC 12 at -O2.
    for (int i = 0; i < 4; ++i)
        head.raw[pos + i] = static_cast<quint8>(tag[i]);
}

// Appends bytes to area at its next 4 KiB boundary and pads the area to the
// following one.
int appendSector(QByteArray &area, const QByteArray &bytes)
{
    const qint64 start = static_cast<qint64>(kz_math::alignUp(area.size(), APP_RECORD_ALIGN));
    const qint64 end
        = static_cast<qint64>(kz_math::alignUp(start + bytes.size(), APP_RECORD_ALIGN));
    if (end > SIZE_LIMIT)
        return fail(kz_format_flash_fs::tr("ERROR: The image is too large."));
    area.append(filler(start - area.size()));
    area.append(bytes);
    area.append(filler(end - area.size()));
    return 0;
}

enum class Number { VALUE, TOO_LARGE, NONE };

// A decimal integer; TOO_LARGE for digits that do not fit 64 bits.
Number readDecimal(const QString &text, qint64 &out)
{
    bool ok = false;
    out = text.toLongLong(&ok, 10);
    if (ok)
        return Number::VALUE;
    out = 0;
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    return digits.match(text).hasMatch() ? Number::TOO_LARGE : Number::NONE;
}

int outOfRange(const QString &key, const QString &value)
{
    return fail(
        kz_format_flash_fs::tr("ERROR: The value %1 of %2 is out of range.").arg(value, key));
}

// A decimal value within [0, max] for key; a text that is no number reads 0.
int readField(const QString &key, const QString &value, qint64 max, qint64 &out)
{
    qint64 n = 0;
    const Number kind = readDecimal(value, n);
    if (kind == Number::TOO_LARGE || n < 0 || n > max)
        return outOfRange(key, value);
    out = n;
    return 0;
}

// First address after the image content and the reserved records: the VM area.
qint64 vmStart(qint64 usedSize, int recordCount)
{
    return static_cast<qint64>(
        kz_math::alignUp(static_cast<quint64>(usedSize), APP_RECORD_ALIGN)
        + kz_math::alignUp(static_cast<quint64>(HEAD) * recordCount, APP_RECORD_ALIGN));
}

// Sections of the configuration text compare without regard to case.
bool sameSection(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Reserved record names compare exactly, as the reader matches them.
bool sameName(const QString &a, const char *b)
{
    return a == QLatin1String(b);
}

// Walks the records of a plain app area (each step the record length rounded
// up to 4 KiB) to the first one whose name matches; its position, or -1.
qint64 findAreaRecord(const QByteArray &area, const std::function<bool(const QString &)> &match,
                      FileHead &head)
{
    qint64 pos = 0;
    while (FileHead::read(area, pos, &head)) {
        if (head.type() == 0xFF || head.length() < static_cast<quint32>(HEAD))
            break;
        if (match(head.name()))
            return pos;
        pos += static_cast<qint64>(kz_math::alignUp(head.length(), APP_RECORD_ALIGN));
    }
    return kz_result::InvalidArgument;
}

// The first value given for a size counts; later ones are ignored.
int takeFirstSize(const QString &key, const QString &value, qint64 max, bool &taken, qint64 &size)
{
    if (taken)
        return 0;
    taken = true;
    return readField(key, value, max, size);
}

void collectFiles(const QVector<DirEntry> &tree, QVector<const DirEntry *> &files)
{
    for (const DirEntry &entry : tree) {
        if (entry.kind == DirEntry::KIND_DIRECTORY)
            collectFiles(entry.children, files);
        else
            files.append(&entry);
    }
}

} // namespace

int kz_format_flash_fs::package()
{
    KZ_TRACE_ENTER("kz_format_flash_fs::package");
    if (fillTreeFromItems(m_resFiles) != 0 || fillTreeFromItems(m_toneFiles) != 0)
        KZ_TRACE_RETURN_INT("kz_format_flash_fs::package", -1);
    BuildParts parts;
    const quint8 appFlags = m_bAppEncrypt ? FileHead::TYPE_ENCRYPTED : 0;
    QByteArray image;
    if (buildUbootEntry(parts) != 0 || buildConfigEntry(parts) != 0
        || buildAppArea(parts, appFlags) != 0 || buildResArea(parts, FileHead::TYPE_ENCRYPTED) != 0
        || addToneFiles(parts.appArea) != 0 || assembleImage(parts, image) != 0)
        KZ_TRACE_RETURN_INT("kz_format_flash_fs::package", -1);
    m_qbaBinaryData = image;
    KZ_TRACE_RETURN_INT("kz_format_flash_fs::package", 0);
}

int kz_format_flash_fs::fillTreeFromItems(QVector<DirEntry> &tree)
{
    for (DirEntry &entry : tree) {
        if (entry.kind == DirEntry::KIND_DIRECTORY) {
            fillTreeFromItems(entry.children);
            continue;
        }
        for (const FileItem &item : qAsConst(m_fileItems)) {
            if (item.name == entry.name) {
                entry.data = item.data;
                entry.length = item.data.size();
                break;
            }
        }
    }
    return 0;
}

int kz_format_flash_fs::buildDirectory(const QVector<DirEntry> &entries, quint8 typeFlags,
                                       QVector<FileHead> &heads, QByteArray &data)
{
    const NestingGuard guard;
    // Inside a directory, the directory's own head (or SUBDIRHEAD) and one
    // head per entry come before the data; offsets count from the own head.
    const bool nested = g_buildDirectoryLevel > 1;
    const qint64 headBytes = nested ? static_cast<qint64>(HEAD) * (entries.size() + 1) : 0;
    for (int i = 0; i < entries.size(); ++i) {
        const DirEntry &entry = entries.at(i);
        FileHead head;
        if (nameHead(head, entry.name) != 0)
            return kz_result::InvalidArgument;
        head.setLastFlag(i == entries.size() - 1 ? 1 : 0);
        QByteArray body;
        if (entry.kind == DirEntry::KIND_DIRECTORY) {
            QVector<FileHead> childHeads;
            QByteArray childData;
            if (buildDirectory(entry.children, typeFlags, childHeads, childData) != 0)
                return kz_result::InvalidArgument;
            QByteArray table;
            for (FileHead &child : childHeads) {
                child.seal(false);
                table.append(child.toByteArray());
            }
            if (nested) {
                // Below the top level a SUBDIRHEAD record opens the block.
                FileHead sub;
                nameHead(sub, QStringLiteral("SUBDIRHEAD"));
                sub.setType(typeFlags | KIND_DIRECTORY);
                sub.setLastFlag(0);
                sub.setOffset(HEAD);
                sub.setLength(static_cast<quint32>(HEAD + table.size() + childData.size()));
                sub.setDataCrc(kz_util::crc16(table + childData));
                sub.seal(false);
                body = sub.toByteArray();
            }
            body += table + childData;
            head.setType(typeFlags | KIND_DIRECTORY);
        } else {
            body = entry.data;
            head.setType(typeFlags | KIND_FILE);
        }
        const qint64 offset = headBytes + data.size();
        if (offset + body.size() > SIZE_LIMIT)
            return fail(tr("ERROR: The image is too large."));
        head.setOffset(static_cast<quint32>(offset));
        head.setLength(static_cast<quint32>(body.size()));
        head.setDataCrc(kz_util::crc16(body));
        data.append(body);
        if (nested)
            data.append(filler(kz_math::paddingTo(data.size(), SUBDIR_DATA_ALIGN)));
        heads.append(head);
    }
    return 0;
}

void kz_format_flash_fs::writePartFile(const QString &name, const QByteArray &data)
{
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data);
}

int kz_format_flash_fs::buildUbootEntry(BuildParts &parts)
{
    if (buildDirectory(m_unpackedUbootFiles, 0, parts.ubootHeads, parts.ubootData) != 0)
        return kz_result::InvalidArgument;
    QByteArray part;
    for (FileHead &head : parts.ubootHeads) {
        head.setType(0);
        head.setAttributes(0);
        head.setLastFlag(0);
        FileHead sealed = head;
        sealed.seal(false);
        part.append(sealed.toByteArray());
    }
    if (m_bWritePartFiles)
        writePartFile(QStringLiteral("uboot.part"), part + parts.ubootData);
    return 0;
}

int kz_format_flash_fs::buildConfigEntry(BuildParts &parts)
{
    parts.configData = getYkpConfigFileData();
    FileHead &head = parts.configHead;
    nameHead(head, QStringLiteral("ykp_config.ini"));
    head.setType(KIND_FILE);
    head.setLength(static_cast<quint32>(parts.configData.size()));
    head.setLastFlag(0);
    head.setDataCrc(kz_util::crc16(parts.configData));
    if (m_bWritePartFiles) {
        FileHead sealed = head;
        sealed.seal(false);
        writePartFile(QStringLiteral("ykp_conf_data.part"),
                      sealed.toByteArray() + parts.configData);
    }
    return 0;
}

int kz_format_flash_fs::buildAppArea(BuildParts &parts, quint8 typeFlags)
{
    // The reader takes the app area's first record as the whole app tree.
    if (m_appFiles.size() != 1)
        return fail(tr("ERROR: The app tree must hold exactly one top-level entry."));
    QVector<FileHead> heads;
    QByteArray data;
    if (buildDirectory(m_appFiles, typeFlags, heads, data) != 0)
        return kz_result::InvalidArgument;
    FileHead head = heads.first();
    head.setType(typeFlags | KIND_AREA);
    head.setOffset(HEAD);
    head.setLength(static_cast<quint32>(HEAD + data.size()));
    head.seal(false);
    parts.appArea.clear();
    if (appendSector(parts.appArea, head.toByteArray() + data) != 0)
        return kz_result::InvalidArgument;

    FileHead &app = parts.appHead;
    nameHead(app, m_appFiles.first().name);
    app.setType(typeFlags | KIND_AREA);
    app.setLastFlag(1);
    if (m_bWritePartFiles) {
        FileHead sealed = app;
        sealed.seal(false);
        writePartFile(QStringLiteral("app.part"), sealed.toByteArray() + parts.appArea);
    }
    return 0;
}

int kz_format_flash_fs::buildResArea(BuildParts &parts, quint8 typeFlags)
{
    QVector<FileHead> heads;
    QByteArray data;
    if (buildDirectory(m_resFiles, typeFlags, heads, data) != 0)
        return kz_result::InvalidArgument;
    // Each top-level entry becomes a record of its own: its head, then its
    // data (a directory: its member heads and their data).
    const int resStart = parts.appArea.size();
    for (FileHead head : qAsConst(heads)) {
        const QByteArray body
            = data.mid(static_cast<int>(head.offset()), static_cast<int>(head.length()));
        head.setOffset(HEAD);
        head.setLength(static_cast<quint32>(HEAD + body.size()));
        head.seal(false);
        if (appendSector(parts.appArea, head.toByteArray() + body) != 0)
            return kz_result::InvalidArgument;
    }
    if (m_bWritePartFiles)
        writePartFile(QStringLiteral("res.part"), parts.appArea.mid(resStart));
    return addConfigBackup(parts.appArea);
}

int kz_format_flash_fs::addConfigBackup(QByteArray &appArea)
{
    FileHead head;
    const qint64 pos = findAreaRecord(
        appArea,
        [](const QString &name) {
            return name == QLatin1String("bt_cfg.cfg") || name == QLatin1String("cfg_tool.bin");
        },
        head);
    if (pos < 0)
        return 0;
    const QString name = head.name();
    QByteArray copy = appArea.mid(
        static_cast<int>(pos), static_cast<int>(kz_math::alignUp(head.length(), APP_RECORD_ALIGN)));
    nameHead(head, name.left(name.lastIndexOf(QLatin1Char('.'))) + QLatin1String(".bak"));
    head.seal(false);
    copy.replace(0, HEAD, head.toByteArray());
    return appendSector(appArea, copy);
}

int kz_format_flash_fs::flagEncrypted(QByteArray &file)
{
    if (file.size() < HEAD)
        return 0;
    for (int pos = HEAD; pos + HEAD <= file.size(); pos += HEAD) {
        FileHead head(file.constData() + pos);
        head.setType(head.type() | FileHead::TYPE_ENCRYPTED);
        head.seal(false);
        file.replace(pos, HEAD, head.toByteArray());
        if (head.isLast())
            break;
    }
    FileHead own(file);
    own.setType(own.type() | FileHead::TYPE_ENCRYPTED);
    own.setDataCrc(kz_util::crc16(file.constData() + HEAD, file.size() - HEAD));
    own.seal(false);
    file.replace(0, HEAD, own.toByteArray());
    return 0;
}

int kz_format_flash_fs::addToneFiles(QByteArray &appArea)
{
    QVector<const DirEntry *> entries;
    collectFiles(m_toneFiles, entries);
    for (const DirEntry *entry : qAsConst(entries)) {
        // An empty file would leave the image without an input it was given.
        if (entry->data.isEmpty())
            return fail(tr("ERROR: The tone file %1 is empty.").arg(entry->name));
        QByteArray file = entry->data;
        if (m_bAppEncrypt)
            flagEncrypted(file);
        if (appendSector(appArea, file) != 0)
            return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs::makePdcRecord(QByteArray &records)
{
    if (m_qsConfigChipName.isEmpty())
        m_qsConfigChipName = QLatin1String(DEFAULT_CHIP_NAME);
    const QByteArray name = m_qsConfigChipName.toUtf8();
    if (name.size() > NAME_BYTES)
        return fail(tr("ERROR: The chip name %1 is longer than 15 bytes.").arg(m_qsConfigChipName));
    QByteArray record = filler(HEAD);
    record.replace(0, 5, QByteArray("pdc:\0", 5));
    record.replace(16, name.size() + 1, name + '\0');
    if (m_bScramble)
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, record, 0);
    records.append(record);
    return 0;
}

int kz_format_flash_fs::makeVidPidRecords(QByteArray &records)
{
    if (m_qsVid.isEmpty() || m_qsPid.isEmpty())
        return kz_result::InvalidArgument;
    QByteArray made;
    for (const QByteArray &text : {"vid:" + m_qsVid.toUtf8(), "pid:" + m_qsPid.toUtf8()}) {
        if (text.size() > TEXT_RECORD_BYTES)
            return fail(
                tr("ERROR: The text %1 is longer than 31 bytes.").arg(QString::fromUtf8(text)));
        QByteArray record = filler(HEAD);
        record.replace(0, text.size() + 1, text + '\0');
        if (m_bScramble)
            kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, record, 0);
        made.append(record);
    }
    records.append(made);
    return 0;
}

int kz_format_flash_fs::assembleImage(BuildParts &parts, QByteArray &image)
{
    QByteArray records;
    if (makePdcRecord(records) != 0)
        return kz_result::InvalidArgument;
    // Without a VID or a PID the two records are left out; a text too long fails.
    if (makeVidPidRecords(records) != 0 && !m_qsVid.isEmpty() && !m_qsPid.isEmpty())
        return kz_result::InvalidArgument;

    const int tableHeads = 1 + parts.ubootHeads.size() + 2;
    const qint64 dataStart = static_cast<qint64>(kz_math::alignUp(
        static_cast<quint64>(HEAD * tableHeads + records.size()), DATA_START_ALIGN));

    QByteArray ubootData = parts.ubootData;
    if (m_bScramble)
        encrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(ubootData.data()),
                static_cast<quint32>(ubootData.size()), -1, true, false);
    QByteArray table;
    for (FileHead head : qAsConst(parts.ubootHeads)) {
        head.setOffset(static_cast<quint32>(dataStart + head.offset()));
        head.seal(m_bScramble);
        table.append(head.toByteArray());
    }
    FileHead config = parts.configHead;
    config.setOffset(static_cast<quint32>(dataStart + ubootData.size()));
    config.seal(m_bScramble);
    table.append(config.toByteArray());

    QByteArray block = ubootData + parts.configData;
    block.append(filler(
        kz_math::paddingTo(static_cast<quint64>(dataStart + block.size()), APP_RECORD_ALIGN)));
    const qint64 areaOffset = dataStart + block.size();
    if (areaOffset > SIZE_LIMIT)
        return fail(tr("ERROR: The image is too large."));

    Gen1Layout layout;
    const quint8 typeFlags = parts.appHead.type() & FileHead::TYPE_ENCRYPTED;
    if (layoutConfig(parts.appArea, areaOffset, typeFlags, layout) != 0)
        return kz_result::InvalidArgument;

    FileHead app = parts.appHead;
    app.setOffset(static_cast<quint32>(areaOffset));
    app.setLength(static_cast<quint32>(parts.appArea.size()));
    app.setDataCrc(kz_util::crc16(parts.appArea));
    app.seal(m_bScramble);
    table.append(app.toByteArray());
    // The reader descrambles the whole area, so no plain tail is left.
    QByteArray area = parts.appArea;
    if (m_bScramble && (typeFlags & FileHead::TYPE_ENCRYPTED))
        encrypt(m_u16ChipKey, reinterpret_cast<quint8 *>(area.data()),
                static_cast<quint32>(area.size()), 0, true, false);

    FlashHead flash;
    flash.setBurnerSize(static_cast<quint8>(layout.burnerSize & 0xFF));
    flash.setVersion(0);
    flash.setVidWord(static_cast<quint32>(layout.flashSize - layout.reservedSize));
    flash.setFlashSize(static_cast<quint32>(layout.flashSize));
    flash.setChipCode(0);
    flash.seal(m_bScramble);

    image = flash.toByteArray() + table + records;
    image.append(filler(dataStart - image.size()));
    image.append(block);
    image.append(area);
    if (layout.vmAddress > image.size())
        image.append(filler(layout.vmAddress - image.size()));
    return 0;
}

int kz_format_flash_fs::layoutConfig(QByteArray &appArea, qint64 areaOffset, quint8 typeFlags,
                                     Gen1Layout &layout)
{
    // Burner and VM sizes: from the image's configuration pairs when there
    // are any, else from the configuration text. The text's pairs are used
    // for this build only, so that a second build reads the text again.
    quint16 burnerSize = 0;
    qint64 vmSize = 0;
    QList<ConfigPair> reserved;
    if (m_configPairs.isEmpty()) {
        if (readConfigText(burnerSize, vmSize, reserved) != 0)
            return kz_result::InvalidArgument;
    } else {
        bool burnerSet = false;
        bool vmSet = false;
        qint64 burner = 0;
        for (const ConfigPair &pair : qAsConst(m_configPairs)) {
            int ret = 0;
            if (pair.first.contains(QLatin1String("BURNER")))
                ret = takeFirstSize(pair.first, pair.second, 0xFFFF, burnerSet, burner);
            else if (pair.first.contains(QLatin1String("VM_CONFIG")))
                ret = takeFirstSize(pair.first, pair.second, SIZE_LIMIT, vmSet, vmSize);
            else
                reserved.append(pair);
            if (ret != 0)
                return kz_result::InvalidArgument;
        }
        burnerSize = static_cast<quint16>(burner);
    }
    if (padToneForBurner(appArea, burnerSize) != 0)
        return kz_result::InvalidArgument;

    const qint64 usedSize = areaOffset + appArea.size();
    QVector<ReservedRecord> records;
    qint64 needed = 0;
    if (buildReservedRecords(reserved, usedSize, typeFlags, vmSize, records, needed) != 0)
        return kz_result::InvalidArgument;
    const qint64 vmAddress = vmStart(usedSize, records.size());

    // The smallest power of two from 64 KiB whose usable part holds it all.
    const qint64 top = m_bTopAreaReserved ? TOP_AREA_SIZE : 0;
    qint64 size = FIRST_FLASH_SIZE;
    while (size - top < needed && size <= SIZE_LIMIT)
        size *= 2;
    const qint64 flashSize = size - top;
    // The doubling also stops at 2 GiB, where less the top area may still
    // not hold what is needed.
    if (flashSize > SIZE_LIMIT || flashSize < needed)
        return fail(tr("ERROR: The image needs a flash size of 2 GiB or more."));

    // A "BEGIN_END" area takes the top; automatic areas that found no fixed
    // area stack downwards below it.
    quint64 cursor = static_cast<quint64>(flashSize);
    for (int i = records.size() - 1; i >= 0; --i) {
        ReservedRecord &r = records[i];
        if (r.role != ReservedRecord::ROLE_AREA || r.placed)
            continue;
        cursor -= r.lengthValue;
        r.addressValue = cursor;
        r.placed = true;
    }
    quint64 lowest = static_cast<quint64>(flashSize);
    for (const ReservedRecord &r : qAsConst(records))
        if (r.role == ReservedRecord::ROLE_AREA)
            lowest = qMin(lowest, r.addressValue);
    const qint64 vmEnd = static_cast<qint64>(lowest);

    QByteArray body;
    for (int i = 0; i < records.size(); ++i) {
        ReservedRecord &r = records[i];
        if (r.role == ReservedRecord::ROLE_VM) {
            r.addressValue = static_cast<quint64>(vmAddress);
            r.lengthValue = static_cast<quint64>(vmEnd - vmAddress);
        }
        if (r.role != ReservedRecord::ROLE_HEAD) {
            r.head.setOffset(static_cast<quint32>(r.addressValue));
            r.head.setLength(static_cast<quint32>(r.lengthValue));
        }
        if (sameName(r.name, "BTIF")) {
            m_i32BtifAddress = static_cast<qint32>(r.addressValue);
            m_i32BtifLength = static_cast<qint32>(r.lengthValue);
        }
        // Only the last record ends the walk; a lone head is the last one.
        r.head.setLastFlag(i == records.size() - 1 ? 1 : 0);
        if (i > 0) {
            r.head.seal(false);
            body.append(r.head.toByteArray());
        }
    }
    records[0].head.setDataCrc(kz_util::crc16(body));
    records[0].head.seal(false);
    if (appendReservedConfig(appArea, records) != 0)
        return kz_result::InvalidArgument;

    m_headList.clear();
    for (const ReservedRecord &r : qAsConst(records))
        m_headList.append(r.head.toByteArray());
    m_i32VmConfigAddress = m_i32VmAddress = static_cast<qint32>(vmAddress);
    m_i32VmConfigSize = m_i32VmLength = static_cast<qint32>(vmEnd - vmAddress);
    m_i32FlashSize = static_cast<qint32>(flashSize);
    m_u16BurnerConfigSize = burnerSize;
    layout.burnerSize = burnerSize;
    layout.vmAddress = vmAddress;
    layout.flashSize = flashSize;
    layout.reservedSize = flashSize - vmEnd;
    return 0;
}

int kz_format_flash_fs::buildReservedRecords(const QList<ConfigPair> &pairs, qint64 usedSize,
                                             quint8 typeFlags, qint64 &vmSize,
                                             QVector<ReservedRecord> &records, qint64 &needed)
{
    // Consecutive keys NAME_ADR, NAME_LEN and NAME_OPT fill one record.
    QVector<ReservedRecord> all;
    for (const ConfigPair &pair : pairs) {
        const QString key = pair.first.trimmed();
        const QString value = pair.second.trimmed();
        const int cut = key.lastIndexOf(QLatin1Char('_'));
        if (cut <= 0)
            return fail(tr("ERROR: Wrong %1 config value.").arg(key));
        const QString name = key.left(cut);
        const QString suffix = key.mid(cut + 1).toUpper();
        if (all.isEmpty() || all.last().name != name) {
            ReservedRecord record;
            if (nameHead(record.head, name) != 0)
                return kz_result::InvalidArgument;
            record.name = name;
            record.head.setType(typeFlags | KIND_RESERVED);
            record.head.setLastFlag(0);
            all.append(record);
        }
        ReservedRecord &r = all.last();
        const bool isVm = sameName(name, "VM");
        qint64 n = 0;
        if (suffix == QLatin1String("ADR")) {
            if (value == QLatin1String("AUTO")) {
                r.address = ReservedRecord::ADR_AUTO;
                putTag(r.head, 4, "AUTO");
            } else if (value == QLatin1String("BEGIN_END")) {
                r.address = ReservedRecord::ADR_FEND;
                putTag(r.head, 4, "FEND");
                r.head.setLastFlag(1);
            } else {
                const Number kind = readDecimal(value, n);
                if (kind == Number::NONE)
                    return fail(tr("ERROR: Wrong %1 config value.").arg(name));
                if (kind == Number::TOO_LARGE || n < 0 || n > 0xFFFFFFFFLL)
                    return outOfRange(key, value);
                if (n % APP_RECORD_ALIGN != 0)
                    return fail(tr("ERROR: %1 address is not aligned with 4K.").arg(name));
                r.address = ReservedRecord::ADR_NUMBER;
                r.addressValue = static_cast<quint64>(n);
                r.head.setOffset(static_cast<quint32>(n));
            }
        } else if (suffix == QLatin1String("LEN")) {
            if (value == QLatin1String("CODE_LEN")) {
                r.length = ReservedRecord::LEN_CODE;
                putTag(r.head, 8, "CODE");
            } else {
                const Number kind = readDecimal(value, n);
                if (kind == Number::NONE)
                    return fail(tr("ERROR: Wrong %1 config value.").arg(name));
                if (kind == Number::TOO_LARGE || n < 0 || n > (isVm ? SIZE_LIMIT : 0xFFFFFFFFLL))
                    return outOfRange(key, value);
                if (isVm && n % APP_RECORD_ALIGN != 0)
                    return fail(tr("ERROR: %1 length is not aligned with 4K.").arg(name));
                r.length = ReservedRecord::LEN_NUMBER;
                r.lengthValue = static_cast<quint64>(n);
                r.head.setLength(static_cast<quint32>(n));
            }
        } else if (suffix == QLatin1String("OPT")
                   && (value == QLatin1String("0") || value == QLatin1String("1")
                       || value == QLatin1String("2"))) {
            r.head.setType(typeFlags | KIND_RESERVED);
            r.head.setAttributes(static_cast<quint8>(0x80 + value.toInt()));
        } else {
            return fail(tr("ERROR: Wrong %1 config value.").arg(name));
        }
    }

    // The VM record, the "PRCT" records and the areas placed at the top.
    ReservedRecord vm;
    bool haveVm = false;
    QVector<ReservedRecord> protect;
    QVector<ReservedRecord> areas;
    for (ReservedRecord &r : all) {
        const bool isVm = sameName(r.name, "VM");
        if (r.length == ReservedRecord::LEN_NONE)
            return fail(tr("ERROR: No config item %1_LEN, please config it.").arg(r.name));
        if (!isVm && r.address == ReservedRecord::ADR_NONE)
            return fail(tr("ERROR: No config item %1_ADR, please config it.").arg(r.name));
        if (isVm) {
            if (haveVm)
                return fail(tr("ERROR: Only one VM config can exist"));
            if (r.length == ReservedRecord::LEN_CODE || r.address == ReservedRecord::ADR_FEND)
                return fail(tr("ERROR: Wrong %1 config value.").arg(r.name));
            r.role = ReservedRecord::ROLE_VM;
            r.head.setType(r.head.type() & ~FileHead::TYPE_ENCRYPTED);
            vm = r;
            haveVm = true;
        } else if (sameName(r.name, "PRCT")) {
            if (r.address == ReservedRecord::ADR_FEND)
                return fail(tr("ERROR: Wrong %1 config value.").arg(r.name));
            r.role = ReservedRecord::ROLE_PROTECT;
            protect.append(r);
        } else {
            areas.append(r);
        }
    }
    if (haveVm) {
        vmSize = static_cast<qint64>(vm.lengthValue);
        m_areaTable[0] = static_cast<quint32>(vm.lengthValue);
        m_areaTable[1] = 0;
    }
    const int count = 1 + (haveVm ? 1 : 0) + protect.size() + areas.size();
    const quint64 vmAddress = static_cast<quint64>(vmStart(usedSize, count));

    // The code length is what the image holds before the VM area; automatic
    // "PRCT" records start there.
    for (QVector<ReservedRecord> *list : {&protect, &areas}) {
        for (ReservedRecord &r : *list) {
            if (r.length == ReservedRecord::LEN_CODE)
                r.lengthValue = vmAddress;
            if (r.role == ReservedRecord::ROLE_PROTECT) {
                if (r.address == ReservedRecord::ADR_AUTO)
                    r.addressValue = vmAddress;
                r.placed = true;
            }
        }
    }

    // Areas with a fixed address keep it; automatic areas follow the fixed
    // area before them, and those before the first fixed one stack
    // downwards below it.
    quint64 cursor = 0;
    bool fixedSeen = false;
    QVector<int> waiting;
    quint64 waitingLength = 0;
    quint64 lowest = 0;
    int fend = -1;
    for (int i = 0; i < areas.size(); ++i) {
        ReservedRecord &r = areas[i];
        if (r.address == ReservedRecord::ADR_FEND) {
            if (fend >= 0)
                return fail(tr("ERROR: Duplicate BEGIN_END config"));
            fend = i;
            continue;
        }
        if (r.address == ReservedRecord::ADR_AUTO) {
            if (!fixedSeen) {
                waiting.append(i);
                waitingLength += r.lengthValue;
            } else {
                r.addressValue = cursor;
                r.placed = true;
                cursor += r.lengthValue;
            }
            continue;
        }
        if (fixedSeen && r.addressValue < cursor)
            return fail(tr("ERROR: %1 Address setting conflict, please re-set it.").arg(r.name));
        if (!fixedSeen) {
            // The firmware, the VM area and the waiting areas lie below it.
            if (r.addressValue < vmAddress + static_cast<quint64>(vmSize) + waitingLength)
                return fail(
                    tr("ERROR: The address offset of %1 is too small, please re-set.").arg(r.name));
            quint64 p = r.addressValue;
            for (int k = waiting.size() - 1; k >= 0; --k) {
                ReservedRecord &w = areas[waiting.at(k)];
                p -= w.lengthValue;
                w.addressValue = p;
                w.placed = true;
            }
            lowest = p;
            fixedSeen = true;
        }
        r.placed = true;
        cursor = r.addressValue + r.lengthValue;
    }
    const quint64 fendLength = fend >= 0 ? areas.at(fend).lengthValue : 0;
    const quint64 span = (fixedSeen ? cursor - lowest : waitingLength) + fendLength;
    needed = static_cast<qint64>(
        qMax(vmAddress + static_cast<quint64>(vmSize) + span, fixedSeen ? cursor + fendLength : 0));

    ReservedRecord head;
    nameHead(head.head, QStringLiteral("RESERVED_CONFIG"));
    head.name = QStringLiteral("RESERVED_CONFIG");
    head.role = ReservedRecord::ROLE_HEAD;
    head.head.setType(typeFlags | KIND_RESERVED);
    head.head.setOffset(0);
    head.head.setLength(static_cast<quint32>(HEAD * count));
    head.placed = true;
    records.clear();
    records.append(head);
    if (haveVm)
        records.append(vm);
    records += protect;
    for (int i = 0; i < areas.size(); ++i)
        if (i != fend)
            records.append(areas.at(i));
    if (fend >= 0)
        records.append(areas.at(fend));
    return 0;
}

int kz_format_flash_fs::readConfigText(quint16 &burnerSize, qint64 &vmSize,
                                       QList<ConfigPair> &reservedPairs)
{
    const QString fileName = QLatin1String(CONFIG_FILE);
    QFile file(fileName);
    if (!file.exists())
        return fail(tr("ERROR: The file %1 does not exist.").arg(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return fail(tr("ERROR: Failed to open file %1.").arg(fileName));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QString section;
    bool burnerSet = false;
    bool vmSet = false;
    qint64 burner = 0;
    for (QString line : lines) {
        const int comment = line.indexOf(QLatin1Char('#'));
        if (comment >= 0)
            line.truncate(comment);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
            section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
            continue;
        }
        const int semicolon = line.indexOf(QLatin1Char(';'));
        if (semicolon < 0)
            continue;
        if (semicolon > CONFIG_ITEM_LIMIT)
            return fail(tr("ERROR: The config file line data length out of the limit(64bytes)"));
        const QString item = line.left(semicolon);
        const int equals = item.indexOf(QLatin1Char('='));
        const QString key = (equals < 0 ? item : item.left(equals)).trimmed();
        QString value = equals < 0 ? QString() : item.mid(equals + 1).trimmed();
        if (parseConfigNumber(key, value) != 0)
            return kz_result::InvalidArgument;
        int ret = 0;
        if (sameSection(section, "VM_CONFIG"))
            ret = takeFirstSize(key, value, SIZE_LIMIT, vmSet, vmSize);
        else if (sameSection(section, "BURNER_CONFIG"))
            ret = takeFirstSize(key, value, 0xFFFF, burnerSet, burner);
        else if (sameSection(section, "RESERVED_CONFIG"))
            reservedPairs.append(ConfigPair(key, value));
        if (ret != 0)
            return kz_result::InvalidArgument;
    }
    burnerSize = static_cast<quint16>(burner);
    return 0;
}

int kz_format_flash_fs::parseConfigNumber(const QString &key, QString &value)
{
    // "MHz" before "M" and "KHz" before "K".
    static const struct
    {
        const char *unit;
        qint64 factor;
    } units[] = {{"MHz", 1000000}, {"KHz", 1000}, {"K", 1024}, {"M", 1048576}};
    QString digits = value;
    qint64 factor = 1;
    for (const auto &u : units) {
        const int at = value.indexOf(QLatin1String(u.unit));
        if (at >= 0) {
            digits = value.left(at);
            factor = u.factor;
            break;
        }
    }
    digits = digits.trimmed();
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok, 0);
    if (!ok) {
        // Digits beyond 63 bits are a number too large, not a text.
        digits.toULongLong(&ok, 0);
        return ok ? outOfRange(key, value) : 0;
    }
    qint64 product = 0;
    if (__builtin_mul_overflow(number, factor, &product))
        return outOfRange(key, value);
    value = QString::number(product);
    return 0;
}

int kz_format_flash_fs::padToneForBurner(QByteArray &appArea, quint16 burnerSize)
{
    FileHead head;
    const qint64 pos = findAreaRecord(
        appArea,
        [](const QString &name) {
            return name.compare(QLatin1String("tone"), Qt::CaseInsensitive) == 0;
        },
        head);
    if (pos < 0 || kz_math::alignUp(head.length(), APP_RECORD_ALIGN) >= burnerSize)
        return 0;
    return appendSector(
        appArea, filler(static_cast<qint64>(kz_math::alignUp(burnerSize, APP_RECORD_ALIGN))));
}

int kz_format_flash_fs::appendReservedConfig(QByteArray &appArea,
                                             const QVector<ReservedRecord> &records)
{
    QByteArray block;
    for (const ReservedRecord &r : records)
        block.append(r.head.toByteArray());
    return appendSector(appArea, block);
}

// ---------------------------------------------------------------- reader
//
// The reader works on the file's bytes through views; the app area is
// descrambled as it is read, and only the data the lists keep is copied.

int kz_format_flash_fs::unpackage(QByteArray m_qbaBinaryData)
{
    m_decodedImage.clear();
    m_fileHeads.clear();
    this->m_qbaBinaryData = m_qbaBinaryData;

    QVector<FileHead> heads;
    QMap<QString, kz_area_view> entries;
    if (readHeadTable(heads, entries) != 0)
        return kz_result::InvalidArgument;

    // Every further entry walks the app area again; bound the work by the image.
    const qint64 budget = ENTRY_BUDGET_FACTOR * static_cast<qint64>(m_qbaBinaryData.size());
    qint64 walked = 0;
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
                qDebug() << tr("ERROR: The image holds too many entries.");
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
    const qint64 target = qMin<qint64>(offset, m_qbaBinaryData.size());
    m_decodedImage.appendFill(target - m_decodedImage.size());
}

int kz_format_flash_fs::readHeadTable(QVector<FileHead> &heads,
                                      QMap<QString, kz_area_view> &entries)
{
    const QByteArray &image = m_qbaBinaryData;
    const qint64 size = image.size();

    FileHead flash;
    if (!FileHead::read(image, 0, &flash)) {
        qDebug() << tr("ERROR: Wrong FLASH head CRC.");
        return kz_result::InvalidArgument;
    }
    if (m_bScramble) {
        flash.scramble();
        if (!flash.isHeadCrcValid()) {
            qDebug() << tr("ERROR: Wrong FLASH head CRC.");
            return kz_result::InvalidArgument;
        }
    }
    if (static_cast<qint8>(flash.raw[3]) > 0)
        return kz_result::FutureVersion;

    m_i32FlashSize = static_cast<qint32>(flash.u32At(8));
    m_u16BurnerConfigSize = flash.raw[2];
    m_bTopAreaReserved = (flash.u32At(8) & 0xFFFF) != 0;
    heads.append(flash);
    m_decodedImage.append(flash.toByteArray());

    qint64 pos = HEAD;
    for (;;) {
        FileHead head;
        if (!FileHead::read(image, pos, &head)) {
            qDebug() << tr("ERROR: The file head table runs past the end of the data.");
            return kz_result::InvalidArgument;
        }
        if (m_bScramble) {
            head.scramble();
            if (!head.isHeadCrcValid()) {
                qDebug().noquote() << tr("ERROR: Wrong file %1 head CRC.")
                                          .arg(KZ_STRING::printableText(head.name()));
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
        QByteArray rec = image.mid(static_cast<int>(qMin(at, size)), HEAD);
        if (m_bScramble && rec.size() == HEAD)
            kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        return rec;
    };
    readPdcRecord(record(pos));
    readVidRecord(record(pos + HEAD));
    readPidRecord(record(pos + 2 * HEAD));

    // Entries may overlap; what is visited stays within a small multiple of the image.
    const qint64 budget = ENTRY_BUDGET_FACTOR * size;
    qint64 kept = 0;
    for (int i = 1; i < heads.size(); ++i) {
        const FileHead &head = heads.at(i);
        const QString name = head.name();
        const bool isAppArea = m_bScramble && name != QLatin1String("uboot.boot")
            && name != QLatin1String("ykp_config.ini");
        // The app area runs to the end of the image; every other entry must
        // lie within it whole.
        if (!rangeInside(head.offset(), isAppArea ? 0 : head.length(), size)) {
            qDebug().noquote() << tr("ERROR: The file %1 lies outside the image.")
                                      .arg(KZ_STRING::printableText(name));
            return kz_result::InvalidArgument;
        }
        kept += isAppArea ? size - static_cast<qint64>(head.offset())
                          : static_cast<qint64>(head.length());
        if (kept > budget) {
            qDebug() << tr("ERROR: The image holds too many entries.");
            return kz_result::InvalidArgument;
        }
        if (isAppArea) {
            const kz_area_view area = kz_area_view::area(
                image, head.offset(), (head.type() & FileHead::TYPE_ENCRYPTED) != 0, m_u16ChipKey);
            entries.insert(QStringLiteral("app"), area);
            padDecodedImage(head.offset());
            m_decodedImage.append(area);
            continue;
        }
        kz_area_view data
            = kz_area_view::area(image, head.offset(), false, 0).mid(0, head.length());
        if (m_bScramble) {
            if (name == QLatin1String("ykp_config.ini")) {
                const QByteArray block = data.mid(0, 34).bytes();
                if (block.size() < 34
                    || kz_util::crc16(block.constData(), 32) != u16At(block, 32)) {
                    qDebug() << tr("ERROR: Wrong efuse data CRC.");
                    return kz_result::InvalidArgument;
                }
                m_u16ChipKey = kz_key::byteArrayDataToKey(
                    reinterpret_cast<const quint8 *>(block.constData()), 32);
            } else {
                // The boot loader's record chain, descrambled in a copy.
                QByteArray plain = data.bytes();
                decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(plain.data()),
                        static_cast<quint32>(plain.size()), -1, true, false);
                data = kz_area_view(plain);
            }
            padDecodedImage(head.offset());
            m_decodedImage.append(data);
        }
        if (data.crc16() != head.dataCrc()) {
            qDebug().noquote()
                << tr("ERROR: Wrong file(%1) data CRC.").arg(KZ_STRING::printableText(name));
            return kz_result::InvalidArgument;
        }
        entries.insert(name, data);
    }
    return 0;
}

int kz_format_flash_fs::readPdcRecord(const QByteArray &record)
{
    if (record.size() == HEAD && memcmp(record.constData(), "pdc:\0", 5) == 0) {
        m_qsConfigChipName = QString::fromLatin1(upToNul(record.mid(16, 16)));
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
    if (text == "AUTO" || text == "BEGIN_END" || text == "CODE_LEN")
        return QString::fromLatin1(text);
    quint32 number = 0;
    for (int k = 0; k < value.size(); ++k)
        number |= static_cast<quint32>(static_cast<quint8>(value.at(k))) << (8 * (k % 4));
    return QString::number(static_cast<qint32>(number));
}

int kz_format_flash_fs::readYkpConfig(const kz_area_view &config)
{
    m_qbaYkpConfig.clear();
    m_configPairs.clear();
    m_qbaYkpConfig = config.mid(YKP_PACKED_OFFSET).bytes();

    for (const PackedRecord &rec : splitPacked(m_qbaYkpConfig)) {
        const QString name = QString::fromLatin1(rec.name);
        if (name.contains(QLatin1String("VM_CONFIG"))
            || name.contains(QLatin1String("BURNER_CONFIG"))
            || name.contains(QLatin1String("RESERVED_CONFIG"))) {
            m_configPairs.append(ConfigPair(name, configValueText(rec.value)));
        } else if (name.compare(QLatin1String("APP_ENC"), Qt::CaseInsensitive) == 0) {
            if (QString::fromLatin1(upToNul(rec.value))
                    .compare(QLatin1String("NO"), Qt::CaseInsensitive)
                == 0)
                m_bAppEncrypt = false;
        } else if (name.compare(QLatin1String("PID"), Qt::CaseInsensitive) == 0) {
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
    m_appFiles.clear();
    m_resFiles.clear();
    m_toneFiles.clear();
    m_fileItems.clear();
    const qint64 size = area.size();
    quint64 pos = 0;
    while (pos < static_cast<quint64>(size)) {
        FileHead head;
        if (!area.readHead(static_cast<qint64>(pos), &head)) {
            qDebug() << tr("ERROR: The app area ends inside a record head.");
            return kz_result::InvalidArgument;
        }
        m_fileHeads.append(head);
        if (head.type() == 0xFF)
            return 0;
        const QString name = head.name();
        // A record covers its own head; a shorter one would never advance.
        if (head.length() < static_cast<quint32>(HEAD) || !rangeInside(pos, head.length(), size)) {
            qDebug().noquote()
                << tr("ERROR: Wrong file %1 length.").arg(KZ_STRING::printableText(name));
            return kz_result::InvalidArgument;
        }
        const kz_area_view record
            = area.mid(static_cast<qint64>(pos), static_cast<qint64>(head.length()));
        if (m_bScramble) {
            if (!head.isHeadCrcValid()) {
                qDebug().noquote()
                    << tr("ERROR: Wrong file %1 head CRC.").arg(KZ_STRING::printableText(name));
                return kz_result::InvalidArgument;
            }
            if (record.mid(HEAD).crc16() != head.dataCrc()) {
                qDebug().noquote()
                    << tr("ERROR: Wrong file %1 data CRC.").arg(KZ_STRING::printableText(name));
                return kz_result::InvalidArgument;
            }
        }
        pos += kz_math::alignUp(head.length(), APP_RECORD_ALIGN);

        int ret = 0;
        const quint8 kind = head.type() & 0x7F;
        if (name == entryName) {
            ret = addDirEntry(m_appFiles, record.mid(HEAD).bytes(), head, true);
        } else if (name == QLatin1String("RESERVED_CONFIG")) {
            ret = readReservedConfig(record);
        } else if (name.compare(QLatin1String("tone"), Qt::CaseInsensitive) == 0) {
            return readToneFile(record) == 0 ? 0 : -1;
        } else if (name == QLatin1String("bt_cfg.bak") || name == QLatin1String("cfg_tool.bak")) {
            // backups of configuration files are not read
        } else if (kind == 0x03) {
            ret = readResDirectory(record);
        } else if (kind == 0x02) {
            ret = readResFile(record);
        }
        if (ret != 0)
            return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs::readReservedConfig(const kz_area_view &record)
{
    for (qint64 pos = 0; pos + HEAD <= record.size(); pos += HEAD) {
        FileHead head;
        record.readHead(pos, &head);
        m_fileHeads.append(head);
        if (m_bScramble && !head.isHeadCrcValid()) {
            qDebug().noquote()
                << tr("ERROR: Wrong file %1 head CRC.").arg(KZ_STRING::printableText(head.name()));
            return kz_result::InvalidArgument;
        }
        const QString name = head.name();
        if (name == QLatin1String("BTIF")) {
            m_i32BtifAddress = static_cast<qint32>(head.offset());
            m_i32BtifLength = static_cast<qint32>(head.length());
        } else if (name == QLatin1String("VMIF")) {
            m_i32VmConfigAddress = m_i32VmAddress = static_cast<qint32>(head.offset());
            m_i32VmConfigSize = m_i32VmLength = static_cast<qint32>(head.length());
        }
        if (head.isLast())
            return 0;
    }
    qDebug() << tr("ERROR: The reserved configuration has no last entry.");
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs::readToneFile(const kz_area_view &record)
{
    const FileHead own = record.firstHead();
    kz_read_budget budget(record.size(), ENTRY_BUDGET_FACTOR);
    for (qint64 pos = 0; pos + HEAD <= record.size(); pos += HEAD) {
        FileHead head;
        record.readHead(pos, &head);
        m_fileHeads.append(head);
        if ((head.type() & 0x7F) != 0x03) {
            if (!rangeInside(head.offset(), head.length(), record.size())) {
                qDebug().noquote() << tr("ERROR: The file %1 lies outside its record.")
                                          .arg(KZ_STRING::printableText(head.name()));
                return kz_result::InvalidArgument;
            }
            if (!budget.spend(head.length())) {
                qDebug() << tr("ERROR: The image holds too many entries.");
                return kz_result::InvalidArgument;
            }
            if (m_bScramble) {
                if (record.mid(head.offset(), head.length()).crc16() != head.dataCrc()) {
                    qDebug().noquote() << tr("ERROR: Wrong file %1 data CRC.")
                                              .arg(KZ_STRING::printableText(head.name()));
                    return kz_result::InvalidArgument;
                }
                if (!head.isHeadCrcValid()) {
                    qDebug().noquote() << tr("ERROR: Wrong file %1 head CRC.")
                                              .arg(KZ_STRING::printableText(head.name()));
                    return kz_result::InvalidArgument;
                }
            }
        }
        if (head.isLast()) {
            const QByteArray bytes = record.bytes();
            addFileItem(own, bytes);
            addDirEntry(m_toneFiles, bytes, own, true);
            return 0;
        }
    }
    qDebug().noquote()
        << tr("ERROR: The file %1 has no last entry.").arg(KZ_STRING::printableText(own.name()));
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
        if ((head.type() & 0x7F) == 0x03) {
            dirHead = head;
            continue;
        }
        if (!rangeInside(head.offset(), head.length(), record.size())) {
            qDebug().noquote() << tr("ERROR: The file %1 lies outside its record.")
                                      .arg(KZ_STRING::printableText(head.name()));
            return kz_result::InvalidArgument;
        }
        if (!budget.spend(head.length())) {
            qDebug() << tr("ERROR: The image holds too many entries.");
            return kz_result::InvalidArgument;
        }
        const kz_area_view data = record.mid(head.offset(), head.length());
        if (m_bScramble) {
            if (data.crc16() != head.dataCrc()) {
                qDebug().noquote() << tr("ERROR: Wrong file(%1) data CRC.")
                                          .arg(KZ_STRING::printableText(head.name()));
                return kz_result::InvalidArgument;
            }
            if (!head.isHeadCrcValid()) {
                qDebug().noquote() << tr("ERROR: Wrong file %1 head CRC.")
                                          .arg(KZ_STRING::printableText(head.name()));
                return kz_result::InvalidArgument;
            }
        }
        const QByteArray bytes = data.bytes();
        addFileItem(head, bytes);
        addDirEntry(children, bytes, head, true);
        if (head.isLast()) {
            addDirEntry(m_resFiles, QByteArray(), dirHead, false, children);
            return 0;
        }
    }
    qDebug().noquote() << tr("ERROR: The directory %1 has no last entry.")
                              .arg(KZ_STRING::printableText(dirHead.name()));
    return kz_result::InvalidArgument;
}

int kz_format_flash_fs::readResFile(const kz_area_view &record)
{
    const FileHead head = record.firstHead();
    m_fileHeads.append(head);
    // The record's length counts its own head, so the file range is cut at
    // the end of the record.
    if (head.offset() > static_cast<quint64>(record.size())) {
        qDebug().noquote() << tr("ERROR: The file %1 lies outside its record.")
                                  .arg(KZ_STRING::printableText(head.name()));
        return kz_result::InvalidArgument;
    }
    const kz_area_view data = record.mid(head.offset(), qMin<qint64>(head.length(), record.size()));
    if (m_bScramble) {
        if (data.crc16() != head.dataCrc()) {
            qDebug().noquote()
                << tr("ERROR: Wrong file %1 data CRC.").arg(KZ_STRING::printableText(head.name()));
            return kz_result::InvalidArgument;
        }
        if (!head.isHeadCrcValid()) {
            qDebug().noquote()
                << tr("ERROR: Wrong file %1 head CRC.").arg(KZ_STRING::printableText(head.name()));
            return kz_result::InvalidArgument;
        }
    }
    const QByteArray bytes = data.bytes();
    addFileItem(head, bytes);
    addDirEntry(m_resFiles, bytes, head, true);
    return 0;
}

int kz_format_flash_fs::addFileItem(const FileHead &head, const QByteArray &data)
{
    FileItem item;
    item.offset = head.offset();
    item.length = head.length();
    item.type = head.type();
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
    entry.length = data.size();
    if (withData) {
        entry.kind = DirEntry::KIND_FILE;
        entry.data = data;
    } else {
        entry.kind = DirEntry::KIND_DIRECTORY;
        entry.flags = head.lastFlag();
    }
    entry.children = children;
    list.append(entry);
    return 0;
}

int kz_format_flash_fs::detectOptRecordType(QVector<FileItem> items)
{
    for (const FileItem &item : items) {
        if (item.type == 0x10)
            continue;
        const QByteArray &d = item.data;
        const qint64 size = d.size();
        if (size > 9) {
            const quint32 len = u16At(d, 8);
            if (10 + static_cast<qint64>(len) <= size
                && kz_util::crc16(d.constData() + 6, static_cast<int>(len) + 4) == u16At(d, 4))
                return 1;
        }
        if (size >= 8) {
            const quint32 w = u32At(d, 4);
            const quint32 len = w >> 20;
            if (8 + static_cast<qint64>(len) <= size
                && (kz_util::crc16(d.constData() + 8, static_cast<int>(len)) & 0xFF) == (w & 0xFF))
                return 2;
        }
    }
    return 0;
}

int kz_format_flash_fs::getFlashHeadInfo(const QByteArray &file, quint8 *out, quint32 outSize)
{
    if (outSize <= 2) {
        qDebug() << "ERROR: Out of memory.";
        return kz_result::InvalidArgument;
    }
    quint8 head[32];
    memset(head, 0xFF, sizeof(head));
    const int n = qMin(file.size(), 32);
    memcpy(head, file.constData(), static_cast<size_t>(n));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, static_cast<quint32>(n), 0);
    out[0] = head[12];
    out[1] = head[13];
    out[2] = head[15];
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
