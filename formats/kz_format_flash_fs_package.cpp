// First-generation flash image, builder: the trees, entries and areas of the
// image and their assembly. Builds on the file heads and the layout (_config.cpp).
#include "kz_format_flash_fs.h"

#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_format_flash_fs_p.h"
#include "kz_log.h"
#include "kz_math.h"
#include "kz_result.h"
#include "kz_trace.h"
#include "kz_util.h"

namespace kz_flash_fs_build {

// Logs the text unquoted under kzFormats and returns the failure code, so callers can return
// fail(...) directly.
int fail(const QString &text)
{
    qCWarning(kzFormats).noquote() << text;
    return kz_result::InvalidArgument;
}

QByteArray filler(qint64 size)
{
    // QByteArray takes an int size, so callers pass sizes that they keep within SIZE_LIMIT.
    return QByteArray(static_cast<int>(size), static_cast<char>(0xFF));
}

// Puts name into bytes 16..31 of head, NUL-padded.
int nameHead(FileHead &head, const QString &name)
{
    // The byte limit is checked on UTF-8. Since the ASCII check below passes only single-byte
    // characters, names that pass have as many bytes as characters.
    const QByteArray text = name.toUtf8();
    if (text.size() > NAME_BYTES)
        return fail(
            kz_format_flash_fs::tr("ERROR: The name %1 is longer than 15 bytes.").arg(name));
    // The reader takes the name's bytes as Latin-1: only ASCII reads back as written.
    for (const QChar c : name)
        if (c.unicode() >= 0x80)
            return fail(kz_format_flash_fs::tr("ERROR: The name %1 is not ASCII.").arg(name));
    head.setNameBytes(text, 0);
    return 0;
}

// Appends bytes to area at its next 4 KiB boundary and pads the area to the
// following one.
int appendSector(QByteArray &area, const QByteArray &bytes)
{
    // For example, an area of 0x1234 bytes and a 0x100-byte block give start 0x2000 and end
    // 0x3000. The area is padded with 0xFF to 0x2000, the block follows, and the area is padded
    // again to 0x3000. An aligned area starts at its own size. The size check comes first, so a
    // failure leaves area unchanged.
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

// Walks the records of a plain app area (each step the record length rounded
// up to 4 KiB) to the first one whose name matches; its position, or -1.
qint64 findAreaRecord(const QByteArray &area, const std::function<bool(const QString &)> &match,
                      FileHead &head)
{
    qint64 pos = 0;
    while (FileHead::read(area, pos, &head)) {
        // Stops at an erased head or a length below one head. Such a head would otherwise advance
        // by nothing, or read garbage.
        if (head.type() == FileHead::TYPE_ERASED || head.length() < static_cast<quint32>(HEAD))
            break;
        if (match(head.name()))
            return pos;
        pos += static_cast<qint64>(kz_math::alignUp(head.length(), APP_RECORD_ALIGN));
    }
    return kz_result::InvalidArgument;
}

} // namespace kz_flash_fs_build

using namespace kz_flash_fs_build;

namespace {

// The data after the flash head, the table and the text records starts on this boundary.
constexpr quint32 DATA_START_ALIGN = 256;
// Inside nested directories, each entry's data is padded to this boundary.
constexpr quint32 SUBDIR_DATA_ALIGN = 16;
// The text of a VID or PID record, so that the text and its NUL fit in one head.
constexpr int TEXT_RECORD_BYTES = 31; // a text record and its NUL
// Used when no chip name was configured.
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

// Depth-first, in tree order. The pointers point into tree, so tree must stay unchanged while they
// are used.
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

// The steps build onto a shared BuildParts in order. The res area and the tone files are appended
// after the app record, and assembleImage then adds the reserved records through layoutConfig.
// m_qbaBinaryData changes only when every step succeeds.
int kz_format_flash_fs::package()
{
    KZ_TRACE_ENTER("kz_format_flash_fs::package");
    // Only the res and tone trees take their data from m_fileItems here.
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

// Each file entry takes the data of the first item with the same name. An entry with no match
// keeps what it had. The nested results are ignored, so this always returns 0.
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

// Returns one unsealed head per entry, plus their concatenated data. The caller seals the heads.
// At the top level (level 1) offsets count from the start of data, with no padding. Deeper, they
// count from the directory's own head.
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
            // The recursion raises the level, so children are always built as nested.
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
                sub.setType(typeFlags | FileHead::TYPE_DIRECTORY);
                sub.setLastFlag(0);
                sub.setOffset(HEAD);
                // The SUBDIRHEAD's length and CRC cover its own head, the table and the data that
                // follow it.
                sub.setLength(static_cast<quint32>(HEAD + table.size() + childData.size()));
                sub.setDataCrc(kz_util::crc16(table + childData));
                sub.seal(false);
                body = sub.toByteArray();
            }
            body += table + childData;
            head.setType(typeFlags | FileHead::TYPE_DIRECTORY);
        } else {
            body = entry.data;
            head.setType(typeFlags | FileHead::TYPE_FILE);
        }
        // For example, a nested directory with 2 entries has headBytes 96. The first entry is at
        // 96, and its 20-byte body is padded to 32, so the second is at 128.
        const qint64 offset = headBytes + data.size();
        // The check comes before anything is appended, so a failure leaves data unchanged.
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
    m_file.writeNewFile(data, name);
}

// Every uboot head is turned into an unflagged uboot record. The heads stay unsealed in parts,
// because assembleImage fixes their offsets and seals them with the scramble setting. The sealed
// copies serve only the part file.
int kz_format_flash_fs::buildUbootEntry(BuildParts &parts)
{
    if (buildDirectory(m_unpackedUbootFiles, 0, parts.ubootHeads, parts.ubootData) != 0)
        return kz_result::InvalidArgument;
    QByteArray part;
    for (FileHead &head : parts.ubootHeads) {
        head.setType(FileHead::TYPE_UBOOT);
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
    head.setType(FileHead::TYPE_FILE);
    // The offset is left for assembleImage, once the uboot data's size is known.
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

// The single top entry's head becomes the area head of the first record at position 0. With offset
// HEAD its data follows directly, and the data CRC from buildDirectory still covers that data.
// appHead gets its offset, length and CRC in assembleImage.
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
    head.setType(typeFlags | FileHead::TYPE_AREA);
    head.setOffset(HEAD);
    head.setLength(static_cast<quint32>(HEAD + data.size()));
    head.seal(false);
    parts.appArea.clear();
    if (appendSector(parts.appArea, head.toByteArray() + data) != 0)
        return kz_result::InvalidArgument;

    FileHead &app = parts.appHead;
    nameHead(app, m_appFiles.first().name);
    app.setType(typeFlags | FileHead::TYPE_AREA);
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
        // Each record is self-contained: its head, and then its body from offset HEAD.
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

// Copies the whole first record named "bt_cfg.cfg" or "cfg_tool.bin", rounded up to 4 KiB, and
// appends the copy under the name with its extension replaced: "bt_cfg.cfg" becomes "bt_cfg.bak".
// Only the head is resealed, since the body and its CRC are unchanged. Without such a record
// nothing is added.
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

// Sets the encrypted bit on the heads after the file's own head, up to the one flagged last. Then
// it sets the bit on the own head, with a new CRC over everything after it. The CRC has to follow
// the inner rewrites it covers. Files shorter than one head are left as they are.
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

// Every tone file, at any depth, is appended whole as its own sector run after the res area.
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

// The chosen default is stored back into the member. The record is the 5 bytes "pdc:" and NUL,
// with the chip name padded with 0xFF, scrambled with the head key when scrambling.
int kz_format_flash_fs::makePdcRecord(QByteArray &records)
{
    if (m_qsConfigChipName.isEmpty())
        m_qsConfigChipName = QLatin1String(DEFAULT_CHIP_NAME);
    const QByteArray name = m_qsConfigChipName.toUtf8();
    if (name.size() > NAME_BYTES)
        return fail(tr("ERROR: The chip name %1 is longer than 15 bytes.").arg(m_qsConfigChipName));
    FileHead pdc;
    memcpy(pdc.raw, "pdc:", 5); // the tag and its NUL
    pdc.setNameBytes(name, 0xFF);
    QByteArray record = pdc.toByteArray();
    if (m_bScramble)
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, record, 0);
    records.append(record);
    return 0;
}

int kz_format_flash_fs::makeVidPidRecords(QByteArray &records)
{
    // Returns the code without logging, which assembleImage takes as leaving both records out.
    if (m_qsVid.isEmpty() || m_qsPid.isEmpty())
        return kz_result::InvalidArgument;
    QByteArray made;
    // For example, "vid:" + "1234" is 8 bytes, followed by a NUL and 23 bytes of 0xFF. Both
    // records are built before either is appended, so a PID that is too long leaves neither.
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

// Lays out the flash head, the table (uboot heads, config head, app head), the text records,
// padding to dataStart, the uboot and config data padded to 4 KiB, then the app area and padding
// up to the VM address.
int kz_format_flash_fs::assembleImage(BuildParts &parts, QByteArray &image)
{
    QByteArray records;
    if (makePdcRecord(records) != 0)
        return kz_result::InvalidArgument;
    // Without a VID or a PID the two records are left out; a text too long fails.
    if (makeVidPidRecords(records) != 0 && !m_qsVid.isEmpty() && !m_qsPid.isEmpty())
        return kz_result::InvalidArgument;

    // One head's worth for the flash head, the uboot heads, and the config and app heads.
    const int tableHeads = 1 + parts.ubootHeads.size() + 2;
    // For example, 2 uboot heads and 3 text records give 160 + 96 = 256 bytes, which is already
    // aligned. A fourth record would move dataStart to 512.
    const qint64 dataStart = static_cast<qint64>(kz_math::alignUp(
        static_cast<quint64>(HEAD * tableHeads + records.size()), DATA_START_ALIGN));

    QByteArray ubootData = parts.ubootData;
    if (m_bScramble)
        encrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(ubootData.data()),
                static_cast<quint32>(ubootData.size()), -1, true, false);
    QByteArray table;
    for (FileHead head : qAsConst(parts.ubootHeads)) {
        // The uboot offsets counted from the uboot data, so adding dataStart makes them image
        // addresses.
        head.setOffset(static_cast<quint32>(dataStart + head.offset()));
        head.seal(m_bScramble);
        table.append(head.toByteArray());
    }
    FileHead config = parts.configHead;
    config.setOffset(static_cast<quint32>(dataStart + ubootData.size()));
    config.seal(m_bScramble);
    table.append(config.toByteArray());

    QByteArray block = ubootData + parts.configData;
    // Ends the block on a 4 KiB boundary in the image. For example, dataStart 256 and 5000 bytes
    // give 5256, padded to 8192, so areaOffset is 8192.
    block.append(filler(
        kz_math::paddingTo(static_cast<quint64>(dataStart + block.size()), APP_RECORD_ALIGN)));
    const qint64 areaOffset = dataStart + block.size();
    if (areaOffset > SIZE_LIMIT)
        return fail(tr("ERROR: The image is too large."));

    Gen1Layout layout;
    // The reserved records take the app record's encrypted bit.
    const quint8 typeFlags = parts.appHead.type() & FileHead::TYPE_ENCRYPTED;
    // Appends the reserved records to appArea, so it must come before the app length and CRC
    // below.
    if (layoutConfig(parts.appArea, areaOffset, typeFlags, layout) != 0)
        return kz_result::InvalidArgument;

    FileHead app = parts.appHead;
    app.setOffset(static_cast<quint32>(areaOffset));
    app.setLength(static_cast<quint32>(parts.appArea.size()));
    // The CRC covers the plain area, before any encryption.
    app.setDataCrc(kz_util::crc16(parts.appArea));
    app.seal(m_bScramble);
    table.append(app.toByteArray());
    // The reader descrambles the whole area, so no plain tail is left.
    QByteArray area = parts.appArea;
    if (m_bScramble && (typeFlags & FileHead::TYPE_ENCRYPTED))
        encrypt(m_u16ChipKey, reinterpret_cast<quint8 *>(area.data()),
                static_cast<quint32>(area.size()), 0, true, false);

    FlashHead flash;
    // Only the burner size's low byte fits this field.
    flash.setBurnerSize(static_cast<quint8>(layout.burnerSize & 0xFF));
    flash.setVersion(0);
    // Receives the start of the reserved areas, the address where the VM ends.
    flash.setVidWord(static_cast<quint32>(layout.flashSize - layout.reservedSize));
    flash.setFlashSize(static_cast<quint32>(layout.flashSize));
    flash.setChipCode(0);
    flash.seal(m_bScramble);

    image = flash.toByteArray() + table + records;
    image.append(filler(dataStart - image.size()));
    image.append(block);
    image.append(area);
    // Pads the image with 0xFF up to the VM start when the content ends below it.
    if (layout.vmAddress > image.size())
        image.append(filler(layout.vmAddress - image.size()));
    return 0;
}
