// kz_format_flash_fs22: the image builder. Preparation of the trees from the
// item list, the entry and area builders, and the final assembly of heads,
// data, encryption and scrambling.
#include "kz_format_flash_fs22.h"

#include <QtEndian>

#include <cstring>
#include <new>

#include "kz_constants.h"
#include "kz_key.h"
#include "kz_math.h"
#include "kz_result.h"
#include "kz_util.h"

namespace {

// Longest head name in bytes: the 16-byte field keeps its NUL.
constexpr int MAX_HEAD_NAME = 15;
// Most bytes one byte array of the builder may hold.
constexpr quint64 MAX_BLOCK = 0x7FFF0000ull;

// The %1 placeholder takes the rejected name (or its path) and %2 takes its UTF-8 byte count. The
// tree update, the boot loader entry and the ex_api entry all use this text.
const char kNameLimit[] = "ERROR: file name(%1) length(%2) out of the limit(15byte)";

// Gives the serialised bytes of a head. Builders use it wherever a head is appended to a byte
// array, as opposed to patched in place with putHead.
QByteArray headBytes(const FileHead &head)
{
    return head.toByteArray();
}

// Overwrites FileHead::SIZE bytes at pos with the raw head. Builders use it to write a head back
// at offset 0, or into a table slot, after changing its flags or CRCs.
void putHead(QByteArray &data, qint64 pos, const FileHead &head)
{
    data.replace(static_cast<int>(pos), FileHead::SIZE, reinterpret_cast<const char *>(head.raw),
                 FileHead::SIZE);
}

// Entries the directory builders turn into heads: files and directories.
QVector<const DirEntry *> builtEntries(const QVector<DirEntry> &entries)
{
    // Holds pointers into entries, so the result is only usable while that vector is unchanged.
    // Entries of other kinds get no head and are not counted in the table size k.
    QVector<const DirEntry *> out;
    for (const DirEntry &e : entries)
        if (e.kind == DirEntry::KIND_FILE || e.kind == DirEntry::KIND_DIRECTORY)
            out.append(&e);
    return out;
}

quint32 unitOf(int exponent)
{
    // An exponent of 0 gives a unit of 0, which callers treat as no alignment. Any other exponent
    // gives a power of two, for example 12 gives 4096.
    return exponent != 0 ? (1u << exponent) : 0u;
}

} // namespace

// ---------------------------------------------------------------- helpers

int kz_format_flash_fs22::fail(const QString &text)
{
    // Prints the text, stores it as the error text and returns InvalidArgument, so callers can
    // write return fail(...).
    printBuildError(text);
    setErrorText(text);
    return kz_result::InvalidArgument;
}

void kz_format_flash_fs22::writePartFile(const char *name, const QByteArray &bytes)
{
    // Part files are only written when the option is on, and a failed write is ignored here,
    // unlike writeUpdateData.
    if (m_bWritePartFiles)
        m_file.writeNewFile(bytes, QString::fromLatin1(name));
}

void kz_format_flash_fs22::setHeadName(FileHead &head, const QString &name)
{
    head.setNameBytes(name.toUtf8(), 0xFF);
}

QString kz_format_flash_fs22::headName(const FileHead &head)
{
    // qstrnlen stops at NAME_SIZE, so a name that fills the whole field without a NUL still ends
    // inside the head.
    const char *p = reinterpret_cast<const char *>(head.raw + FileHead::NAME_OFFSET);
    return QString::fromUtf8(p, static_cast<int>(qstrnlen(p, FileHead::NAME_SIZE)));
}

QString kz_format_flash_fs22::storedHeadName(const DirEntry &entry)
{
    // Data too short to hold a head yields an empty name, which matches none of the names the area
    // builders look for.
    if (entry.data.size() < FileHead::SIZE)
        return QString();
    return headName(FileHead(entry.data));
}

QByteArray kz_format_flash_fs22::ffBytes(quint64 count)
{
    // Throwing bad_alloc lets package() turn an oversized request into its out-of-memory error.
    // The limit also keeps the count within the int that QByteArray takes.
    if (count > MAX_BLOCK)
        throw std::bad_alloc();
    return QByteArray(static_cast<int>(count), '\xFF');
}

void kz_format_flash_fs22::putAreaTableEntry(quint32 *table, int index, quint64 value)
{
    // A 64-bit value takes two 32-bit slots, low word first. For example, 0x100000020 at index 4
    // stores 0x20 in slot 8 and 0x1 in slot 9.
    table[2 * index] = static_cast<quint32>(value);
    table[2 * index + 1] = static_cast<quint32>(value >> 32);
}

void kz_format_flash_fs22::setAreaTableEntry(int index, quint64 value)
{
    putAreaTableEntry(m_areaTable, index, value);
}

bool kz_format_flash_fs22::is(const QString &text, const char *word)
{
    // The match ignores case, so "TONE" and "Tone" both match "tone".
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool kz_format_flash_fs22::is(const QString &text, const QString &word)
{
    return text.compare(word, Qt::CaseInsensitive) == 0;
}

// Casting to unsigned turns a negative value into a large one, so only exponents 0 to 30 pass. Any
// other value records the error and returns false.
bool kz_format_flash_fs22::alignExponentUsable(const char *key, qint32 value)
{
    // 1 << 31 and more does not fit the 32-bit units of the format.
    if (static_cast<quint32>(value) < 31)
        return true;
    fail(tr2("ERROR: config %1 value out of %2").arg(QLatin1String(key)).arg(30));
    return false;
}

quint16 kz_format_flash_fs22::bootInfoVersion() const
{
    // This value is written into the BOOT_INFO block of dual-backup images by bootInfoBlock.
    return 0xFFFF;
}

// ---------------------------------------------------------------- package

int kz_format_flash_fs22::package()
{
    QVector<QByteArray> data;
    QVector<FileHead> heads;
    // The configuration below is still read when the tree update failed, but every build step is
    // skipped once rc is non-zero.
    int rc = updateTreesFromItems();
    // The forced 4K alignment replaces any configured AREA_ALIGN before the check below.
    if (m_bForce4KAlign)
        m_i32AreaAlign = 4096;
    // The configuration of this build, and what the reserved check makes of
    // its reserved items (stored in the members as it is made).
    BuildConfig cfg = buildConfig();
    ReservedCheck check = reservedCheck();
    // Byte 13 of the flash head carries AREA_ALIGN in units of 256.
    const quint32 align = static_cast<quint32>(m_i32AreaAlign);
    // The value must be a multiple of 256 whose byte is not 255. For example, 4096 passes and is
    // stored as 16, while 0xFF00 fails because 0xFF00 / 256 is 255.
    if (rc == 0
        && (m_i32AreaAlign < 0 || align % 256 != 0 || align / 256 == 255 || align > 0x10000))
        rc = fail(tr2("ERROR: Invalid AREA_ALIGN config."));
    // The application directory's data CRC covers its bytes from 32 on, and
    // the reader takes (length - ENTRY) of them: an ENTRY above 32 (or
    // negative) gives an image that does not read.
    if (rc == 0 && static_cast<quint32>(m_i32Entry) > static_cast<quint32>(FileHead::SIZE))
        rc = fail(tr2("ERROR: config %1 value out of %2")
                      .arg(QLatin1String("ENTRY"))
                      .arg(FileHead::SIZE));
    // The encrypted type bit is added to the app, extended reserved, resource and tone heads only
    // when app encryption is on.
    const quint8 flags = m_bAppEncrypt ? FileHead::TYPE_ENCRYPTED : 0;
    // The order matters. data and heads get the boot loader at index 0, ykp_config at 1 and the
    // app area at 2, which assembleImage reads by index. The reserved, resource and tone builders
    // append to data.last(), which is the app area.
    try {
        if (rc == 0)
            rc = buildUbootEntry(data, heads);
        if (rc == 0)
            rc = buildYkpConfigEntry(data, heads, kz_const::YKP_KEY_BLOCK_SEED, 0, cfg, check);
        if (rc == 0)
            rc = buildAppArea(data, heads, flags);
        if (rc == 0)
            rc = buildExtReservedArea(data, heads, flags);
        if (rc == 0)
            rc = buildResAndTone(data, heads, flags);
        if (rc == 0)
            rc = assembleImage(data, heads, cfg, check);
    } catch (const std::bad_alloc &) {
        rc = fail(tr2("ERROR: Out of memory."));
    }
    return rc;
}

// ---------------------------------------------------------------- preparation

int kz_format_flash_fs22::updateTreesFromItems()
{
    // Items are taken from a copy, and each matched item is removed from it. An item is therefore
    // applied at most once over the app, resource and tone trees, in that order, and m_fileItems
    // itself stays whole.
    QVector<FileItem> items = m_fileItems;
    QString failed;
    int rc = updateTreeFromItems(items, m_appFiles, failed);
    if (rc == 0)
        rc = updateTreeFromItems(items, m_resFiles, failed);
    if (rc == 0)
        rc = updateTreeFromItems(items, m_toneFiles, failed);
    // Reserved options are applied whenever a record form is set, even if a tree update failed.
    if (m_u8OptRecordForm != 0)
        applyReservedOptions();
    return rc;
}

int kz_format_flash_fs22::updateTreeFromItems(QVector<FileItem> &items, QVector<DirEntry> &tree,
                                              QString &failedName)
{
    for (DirEntry &entry : tree) {
        const int bytes = entry.name.toUtf8().size();
        // A name longer than MAX_HEAD_NAME UTF-8 bytes would leave no room for the NUL in the
        // 16-byte head field.
        if (bytes > MAX_HEAD_NAME) {
            failedName = entry.name;
            return fail(tr2(kNameLimit).arg(entry.name).arg(bytes));
        }
        if (entry.kind == DirEntry::KIND_DIRECTORY) {
            QString sub;
            // The inner call has already reported the bare name. This call reports again with the
            // path prefixed, so the stored error text ends up as the full path, for example
            // "dir/sub/name".
            if (updateTreeFromItems(items, entry.children, sub) != 0) {
                failedName = entry.name + QLatin1Char('/') + sub;
                return fail(tr2(kNameLimit).arg(failedName).arg(failedName.toUtf8().size()));
            }
            continue;
        }
        // Matching is by name only, so two files of one name in different directories take items
        // in tree order: the first gets the first matching item.
        for (int i = 0; i < items.size(); ++i) {
            if (items.at(i).name != entry.name)
                continue;
            // Length is refreshed only when the data actually differs. It becomes the byte count
            // of the item's data.
            if (items.at(i).data != entry.data) {
                entry.data = items.at(i).data;
                entry.length = entry.data.size();
            }
            items.remove(i);
            break;
        }
    }
    return 0;
}

void kz_format_flash_fs22::applyReservedOptions()
{
    // When several reserved items exist, the last one's data is used.
    QByteArray bytes;
    for (const FileItem &item : qAsConst(m_fileItems))
        if (item.type == FileHead::TYPE_RESERVED)
            bytes = item.data;
    if (bytes.isEmpty())
        return;
    QVector<QString> names;
    // VM and PRCT are left out, so the indices found in the records count only the remaining
    // reserved names.
    for (const QString &name : qAsConst(m_reservedNames))
        if (name != QLatin1String("VM") && name != QLatin1String("PRCT"))
            names.append(name);
    if (names.isEmpty())
        return;
    // Record forms other than 1 and 2 leave the option map unchanged.
    if (m_u8OptRecordForm == 1)
        applyReservedOptions16(bytes, names);
    else if (m_u8OptRecordForm == 2)
        applyReservedOptionsPacked(bytes, names);
}

void kz_format_flash_fs22::applyReservedOptions16(const QByteArray &bytes,
                                                  const QVector<QString> &names)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    // Skips a 4-byte prefix, then reads 7-byte records. The name index is the little-endian 16-bit
    // value at offset 2 divided by 64; for example 0x00C0 gives index 3. A non-zero byte 6 sets
    // the option.
    for (int p = 4; p + 7 <= bytes.size(); p += 7) {
        const int index = qFromLittleEndian<quint16>(b + p + 2) / 64;
        // The first index past the name list ends the scan. Names not already in the map are never
        // added.
        if (index >= names.size())
            return;
        if (m_reservedOptionMap.contains(names.at(index)))
            m_reservedOptionMap[names.at(index)] = b[p + 6] != 0;
    }
}

void kz_format_flash_fs22::applyReservedOptionsPacked(const QByteArray &bytes,
                                                      const QVector<QString> &names)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    // In the packed form each record is 5 bytes: byte 1 is the name index and byte 4 is the flag.
    for (int p = 4; p + 5 <= bytes.size(); p += 5) {
        const int index = b[p + 1];
        if (index >= names.size())
            return;
        if (m_reservedOptionMap.contains(names.at(index)))
            m_reservedOptionMap[names.at(index)] = b[p + 4] != 0;
    }
}

// ---------------------------------------------------------------- directories

int kz_format_flash_fs22::buildDirectoryTable(const QVector<DirEntry> &entries,
                                              QVector<QVector<FileHead>> &headLists,
                                              QVector<QVector<QByteArray>> &blockLists,
                                              quint8 typeFlags, quint32 unit)
{
    // The depth is a reference shared by all recursive calls. It is 0 for the top table and 1
    // while a top-level directory's children are built. buildAreaEntries resets it before each
    // build.
    int &level = buildDirectoryLevel();
    const QVector<const DirEntry *> built = builtEntries(entries);
    const int k = built.size();
    // The table holds the directory's own head plus one head per built entry, so data offsets
    // start after k + 1 heads. For example, k = 3 gives 4 * FileHead::SIZE.
    const quint32 tableSize = static_cast<quint32>(k + 1) * FileHead::SIZE;
    // r is the running size of the data already placed after this table. Each offset at depth 1 is
    // tableSize + r.
    quint64 r = 0;
    QVector<FileHead> levelHeads;
    QVector<QByteArray> levelBlocks;
    for (int i = 0; i < k; ++i) {
        const DirEntry &e = *built.at(i);
        // Only the last built entry carries the last flag.
        const quint16 last = i == k - 1 ? 1 : 0;
        FileHead head;
        setHeadName(head, e.name);
        head.setLastFlag(last);
        if (e.kind == DirEntry::KIND_FILE) {
            head.setType(typeFlags | FileHead::TYPE_FILE);
            head.setLength(static_cast<quint32>(e.length));
            head.setDataCrc(kz_util::crc16(e.data));
            QByteArray data = e.data;
            // The padding unit is level * unit, so top-level files get a unit of 0 and depth-1
            // files are padded to the table alignment.
            data += ffBytes(kz_math::paddingTo(static_cast<quint64>(data.size()),
                                               static_cast<quint32>(level) * unit));
            // A top-level file becomes a list of its own whose data directly follows its head,
            // hence offset FileHead::SIZE.
            if (level == 0) {
                head.setOffset(FileHead::SIZE);
                headLists.append(QVector<FileHead>({head}));
                blockLists.append(QVector<QByteArray>({data}));
            } else {
                head.setOffset(static_cast<quint32>(tableSize + r));
                levelHeads.append(head);
                levelBlocks.append(data);
            }
            r += static_cast<quint64>(data.size());
            continue;
        }
        head.setType(typeFlags | FileHead::TYPE_DIRECTORY);
        head.setOffset(FileHead::SIZE);
        // An empty directory gets length 0, a data CRC of 0 and an empty block, at either depth.
        if (e.children.isEmpty()) {
            head.setLength(0);
            head.setDataCrc(0);
            if (level == 0) {
                headLists.append(QVector<FileHead>({head}));
                blockLists.append(QVector<QByteArray>({QByteArray()}));
            } else {
                levelHeads.append(head);
                levelBlocks.append(QByteArray());
            }
        } else if (level == 0) {
            level = 1;
            buildDirectoryTable(e.children, headLists, blockLists, typeFlags, unit);
            level = 0;
            headLists.last().prepend(head);
        } else {
            QVector<FileHead> subHeads;
            QByteArray blob;
            // Passing e as a one-entry list makes subHeads.first() the head describing e itself.
            buildSubDirectory({e}, subHeads, blob, typeFlags, unit);
            FileHead sub = subHeads.first();
            sub.setOffset(static_cast<quint32>(tableSize + r));
            sub.setLastFlag(last);
            levelHeads.append(sub);
            levelBlocks.append(blob);
            r += static_cast<quint64>(blob.size());
        }
    }
    // Only depth 1 pushes its lists here. At depth 0, files and empty directories have already
    // pushed their own lists.
    if (level == 1) {
        headLists.append(levelHeads);
        blockLists.append(levelBlocks);
    }
    return 0;
}

int kz_format_flash_fs22::buildSubDirectory(const QVector<DirEntry> &entries,
                                            QVector<FileHead> &heads, QByteArray &blocks,
                                            quint8 typeFlags, quint32 unit)
{
    const QVector<const DirEntry *> built = builtEntries(entries);
    const int k = built.size();
    const quint32 tableSize = static_cast<quint32>(k + 1) * FileHead::SIZE;
    for (int i = 0; i < k; ++i) {
        const DirEntry &e = *built.at(i);
        const quint16 last = i == k - 1 ? 1 : 0;
        FileHead head;
        setHeadName(head, e.name);
        // The offset is taken before this entry's data is appended, so it points at where that
        // data will start after the table.
        head.setOffset(tableSize + static_cast<quint32>(blocks.size()));
        if (e.kind == DirEntry::KIND_FILE) {
            head.setType(typeFlags | FileHead::TYPE_FILE);
            head.setLength(static_cast<quint32>(e.length));
            head.setLastFlag(last);
            head.setDataCrc(kz_util::crc16(e.data));
            head.setHeadCrc(head.computeHeadCrc());
            heads.append(head);
            blocks += e.data;
            // Each file is padded to the unit on its own data size, for example 100 bytes with a
            // 64-byte unit gets 28 bytes of 0xFF.
            if (unit != 0)
                blocks += ffBytes(kz_math::paddingTo(static_cast<quint64>(e.data.size()), unit));
            continue;
        }
        head.setType(typeFlags | FileHead::TYPE_DIRECTORY);
        // The last flag is kept clear until the SUBDIRHEAD copy has been taken, so that copy never
        // carries it.
        head.setLastFlag(0);
        QVector<FileHead> subHeads;
        QByteArray subBlocks;
        if (!e.children.isEmpty())
            buildSubDirectory(e.children, subHeads, subBlocks, typeFlags, unit);
        // The length counts the SUBDIRHEAD head, every sub-head and all sub-blocks: the whole blob
        // built below.
        head.setLength(static_cast<quint32>((subHeads.size() + 1) * FileHead::SIZE)
                       + static_cast<quint32>(subBlocks.size()));
        // The blob starts with a SUBDIRHEAD copy of this head, then the sub-heads, then their
        // data. Its offset and CRCs can only be set once the blob is complete, so the head is
        // written back at offset 0 afterwards.
        FileHead top = head;
        setHeadName(top, QStringLiteral("SUBDIRHEAD"));
        QByteArray blob = headBytes(top);
        for (const FileHead &h : qAsConst(subHeads))
            blob += headBytes(h);
        blob += subBlocks;
        top.setOffset(FileHead::SIZE);
        // The SUBDIRHEAD data CRC covers the blob after its own head. The entry's head in the
        // parent table takes a CRC over the whole blob, including that head.
        top.setDataCrc(kz_util::crc16(blob.mid(FileHead::SIZE)));
        top.setHeadCrc(top.computeHeadCrc());
        putHead(blob, 0, top);
        blocks += blob;
        setHeadName(head, e.name);
        head.setLastFlag(last);
        head.setDataCrc(kz_util::crc16(blob));
        head.setHeadCrc(head.computeHeadCrc());
        heads.append(head);
    }
    return 0;
}

int kz_format_flash_fs22::buildAreaEntries(const QVector<DirEntry> &entries,
                                           QVector<FileHead> &heads, QVector<QByteArray> &blocks,
                                           quint8 typeFlags, int blockAlign, int tableAlign,
                                           int spareSlots)
{
    QVector<QVector<FileHead>> headLists;
    QVector<QVector<QByteArray>> blockLists;
    // The depth must start at 0 because buildDirectoryTable keeps it between calls.
    buildDirectoryLevel() = 0;
    buildDirectoryTable(entries, headLists, blockLists, typeFlags, unitOf(tableAlign));
    // Spare slots reserve room for extra heads after the table. They are filled with 0xFF and move
    // every data offset back by their size.
    const quint32 spare = static_cast<quint32>(spareSlots) * FileHead::SIZE;
    for (int t = 0; t < headLists.size(); ++t) {
        QVector<FileHead> &h = headLists[t];
        QByteArray l;
        // Index 0 is the directory's own head. It is not placed in the block but returned through
        // heads, so only the child heads are serialised here.
        for (int i = 1; i < h.size(); ++i) {
            // With spare slots, no child keeps a last flag, since more heads may follow in the
            // slots.
            if (spareSlots != 0) {
                h[i].setOffset(h[i].offset() + spare);
                h[i].setLastFlag(0);
            }
            h[i].setHeadCrc(h[i].computeHeadCrc());
            l += headBytes(h[i]);
        }
        if (spareSlots != 0 && h.size() > 1) {
            l += ffBytes(spare);
            // The first spare slot sits right after the directory head and its children. For
            // example, 3 children give 4 * FileHead::SIZE, counted from the start of the directory
            // head.
            m_i32SlotOffset = h.size() * FileHead::SIZE;
        }
        for (const QByteArray &b : qAsConst(blockLists.at(t)))
            l += b;
        // The length counts the directory head itself plus the table, the spare slots and the
        // data, but not the alignment padding below.
        h[0].setLength(static_cast<quint32>(l.size() + FileHead::SIZE));
        // Padding is computed on the head plus the block, so the pair ends on a 1 << blockAlign
        // boundary.
        if (blockAlign != 0)
            l += ffBytes(kz_math::paddingTo(static_cast<quint64>(l.size()) + FileHead::SIZE,
                                            1u << blockAlign));
        heads.append(h[0]);
        blocks.append(l);
    }
    return 0;
}

// ---------------------------------------------------------------- entries

int kz_format_flash_fs22::buildUbootEntry(QVector<QByteArray> &data, QVector<FileHead> &heads)
{
    if (m_unpackedUbootFiles.isEmpty())
        return fail(tr2("ERROR: uboot file does not exist."));
    // Only the first boot loader file is used. It is built as a lone top-level file with no type
    // flags and no spare slots.
    const DirEntry first = m_unpackedUbootFiles.first();
    const int bytes = first.name.toUtf8().size();
    if (bytes > MAX_HEAD_NAME)
        return fail(tr2(kNameLimit).arg(first.name).arg(bytes));
    findUbootAddress(first.data);

    QVector<FileHead> hs;
    QVector<QByteArray> bs;
    buildAreaEntries({first}, hs, bs, 0, m_i32UbootHeadAlign, 0, 0);
    if (hs.isEmpty())
        return fail(tr2("ERROR: uboot file does not exist."));
    FileHead head = hs.first();
    QByteArray block = bs.first();
    // In a dual-backup image the length is the padded block. Otherwise it is the file's own
    // length.
    head.setLength(m_bDualBackup ? static_cast<quint32>(block.size())
                                 : static_cast<quint32>(first.length));
    // The dual-backup length takes in the padding to UBOOT_HEAD_ALIGN: the
    // data CRC covers the bytes it names (see
    // docs/safeguards.md#formats-fs22-dual-backup-boot-loader-crc).
    if (m_bDualBackup)
        head.setDataCrc(kz_util::crc16(block));
    head.setType(FileHead::TYPE_UBOOT);
    head.setAttributes(0);
    head.setLastFlag(0);
    setHeadName(head, first.name);
    // buildAreaEntries aligned the block plus one head. This pads the block by itself, so with
    // UBOOT_HEAD_ALIGN 12 a block of 4096 minus one head grows to 4096. The dual-backup CRC and
    // length above do not include this padding.
    if (m_i32UbootHeadAlign != 0)
        block += ffBytes(
            kz_math::paddingTo(static_cast<quint64>(block.size()), 1u << m_i32UbootHeadAlign));
    heads.append(head);
    data.append(block);
    writePartFile("uboot_head.part", headBytes(head));
    writePartFile("uboot_data.part", block);
    return 0;
}

QByteArray kz_format_flash_fs22::ykpConfigBlock(quint16 keySeed)
{
    // The block is the key data from the chip key and seed, then its CRC16 in little-endian order,
    // then the raw ykp configuration bytes.
    QByteArray block = kz_key::keyToByteArrayData(m_u16ChipKey, keySeed);
    char crc[2];
    qToLittleEndian<quint16>(kz_util::crc16(block), crc);
    block.append(crc, 2);
    block += m_qbaYkpConfig;
    return block;
}

QByteArray kz_format_flash_fs22::getYkpConfigFileData()
{
    // This uses the same fixed seed that package() passes, so it yields the same bytes as the
    // image's ykp_config entry.
    return ykpConfigBlock(kz_const::YKP_KEY_BLOCK_SEED);
}

int kz_format_flash_fs22::buildYkpConfigEntry(QVector<QByteArray> &data, QVector<FileHead> &heads,
                                              quint16 keySeed, quint8 type, BuildConfig &cfg,
                                              ReservedCheck &check)
{
    const QByteArray block = ykpConfigBlock(keySeed);
    FileHead head;
    setHeadName(head, QStringLiteral("ykp_config.ini"));
    head.setType(type | FileHead::TYPE_FILE);
    head.setLength(static_cast<quint32>(block.size()));
    head.setLastFlag(0);
    head.setDataCrc(kz_util::crc16(block));
    heads.append(head);
    data.append(block);
    // The check runs after the entry has been appended. On failure it returns InvalidArgument
    // without calling fail here, and no part files are written.
    if (checkReservedConfig(cfg, check) != 0)
        return kz_result::InvalidArgument;
    writePartFile("sys_cfg_head.part", headBytes(head));
    writePartFile("sys_cfg_data.part", block);
    return 0;
}

int kz_format_flash_fs22::buildAppArea(QVector<QByteArray> &data, QVector<FileHead> &heads,
                                       quint8 typeFlags)
{
    if (m_appFiles.isEmpty())
        return fail(tr2("ERROR: No app.bin, please set it."));
    // Both exponents are validated before they are used as shift counts by unitOf and
    // buildAreaEntries.
    if (!alignExponentUsable("AMONG_FILE_ALIGN", m_i32AmongFileAlign)
        || !alignExponentUsable("INTERNAL_DIR_ALIGN", m_i32InternalDirAlign))
        return kz_result::InvalidArgument;
    // Wrapping the app files in one root directory makes buildAreaEntries return exactly one head
    // and one block: the root head and everything under it.
    DirEntry root;
    root.kind = DirEntry::KIND_DIRECTORY;
    root.name = QStringLiteral("app_area_head");
    root.children = m_appFiles;
    QVector<FileHead> hs;
    QVector<QByteArray> bs;
    // The slot offset is only set by buildAreaEntries when spare slots exist and the root has
    // children, so it is cleared first.
    m_i32SlotOffset = 0;
    buildAreaEntries({root}, hs, bs, typeFlags, m_i32AmongFileAlign, m_i32InternalDirAlign,
                     m_i32ReservedConfigCount);
    const QByteArray area = headBytes(hs.first()) + bs.first();

    // Only name, type and last flag are set here. assembleImage sets the offset, length and
    // reserve bytes.
    FileHead head;
    setHeadName(head, QStringLiteral("app_dir_head"));
    head.setType(typeFlags | FileHead::TYPE_AREA);
    head.setLastFlag(1);
    heads.append(head);
    data.append(area);
    writePartFile("app_head.part", headBytes(head));
    writePartFile("app_data.part", area);
    return 0;
}

int kz_format_flash_fs22::buildExtReservedArea(QVector<QByteArray> &data, QVector<FileHead> &,
                                               quint8 typeFlags)
{
    if (m_reservedExpandNames.isEmpty())
        return 0;
    const int m = m_reservedExpandNames.size();
    FileHead head;
    setHeadName(head, QStringLiteral("EXT_RESERVED"));
    head.setType(typeFlags | FileHead::TYPE_EXT_RESERVED);
    head.setOffset(FileHead::SIZE);
    head.setLength(static_cast<quint32>((m + 1) * FileHead::SIZE));
    head.setLastFlag(1);
    // The block is appended to the last data entry, which is the app area when called from
    // package().
    QByteArray &area = data.last();
    // Records where the EXT_RESERVED head starts within the app area, before it is appended.
    m_i32ExtReservedOffset = area.size();
    // One head is followed by m empty 0xFF slots. The head's length covers itself and the slots.
    area += headBytes(head) + ffBytes(static_cast<quint64>(m) * FileHead::SIZE);
    area += ffBytes(
        kz_math::paddingTo(static_cast<quint64>(area.size()), unitOf(m_i32AmongFileAlign)));
    // The app area's top head is re-read and its last flag cleared, because the app area now
    // continues with this block.
    FileHead top(area);
    top.setLastFlag(0);
    putHead(area, 0, top);
    return 0;
}

void kz_format_flash_fs22::appendArea(DirEntry &entry, bool last, QByteArray &out, quint8 typeFlags)
{
    // entry.data starts with an area head. The head is updated in the caller's entry itself, and
    // only the appended copy gets the type flags.
    FileHead head(entry.data);
    if (last)
        head.setLastFlag(1);
    head.setHeadCrc(head.computeHeadCrc());
    putHead(entry.data, 0, head);
    QByteArray area = entry.data;
    applyTypeFlags(area, typeFlags);
    out += area;
}

int kz_format_flash_fs22::takeNamedArea(QVector<DirEntry> &entries, QByteArray &out,
                                        quint8 typeFlags, QString name)
{
    // An empty name selects tone mode. It looks for "tone" and removes the match from entries,
    // marking it last when nothing remains. A named search leaves the entry in place and never
    // sets the last flag.
    const bool toneMode = name.isEmpty();
    const QString wanted = toneMode ? QStringLiteral("tone") : name;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).kind != DirEntry::KIND_FILE || !is(storedHeadName(entries.at(i)), wanted))
            continue;
        if (toneMode) {
            DirEntry entry = entries.takeAt(i);
            appendArea(entry, entries.isEmpty(), out, typeFlags);
        } else {
            appendArea(entries[i], false, out, typeFlags);
        }
        // Only the first match is handled, and the result is 0 whether or not anything matched.
        return 0;
    }
    return 0;
}

int kz_format_flash_fs22::applyTypeFlags(QByteArray &area, quint8 typeFlags)
{
    // An area shorter than one head is left as it is.
    if (area.size() < FileHead::SIZE)
        return 0;
    // The head table ends at its last entry, at bytes that are no head, or
    // where the data of a head already read begins: file data stays as it is
    // (see docs/safeguards.md#formats-fs22-type-flags-keep-file-data).
    const qint64 size = area.size();
    qint64 tableEnd = size;
    // Walks the heads that follow the top head. The walk stops at a bad head CRC, at the last
    // flag, or at tableEnd, which shrinks to the lowest data offset seen. For example, if the
    // first entry's data starts at 3 * FileHead::SIZE, no head is read from there on. A head
    // ending exactly at the end of the area is not visited.
    for (qint64 p = FileHead::SIZE; p + FileHead::SIZE < size && p + FileHead::SIZE <= tableEnd;
         p += FileHead::SIZE) {
        FileHead head(area.constData() + p);
        if (!head.isHeadCrcValid())
            break;
        const qint64 dataAt = head.offset();
        if (dataAt >= p + FileHead::SIZE && dataAt < tableEnd)
            tableEnd = dataAt;
        head.setType(head.type() | typeFlags);
        head.setHeadCrc(head.computeHeadCrc());
        putHead(area, p, head);
        if (head.isLast())
            break;
    }
    // The top head is done last, so its data CRC covers the entry heads as just rewritten.
    FileHead top(area);
    top.setType(top.type() | typeFlags);
    top.setDataCrc(kz_util::crc16(area.mid(FileHead::SIZE)));
    top.setHeadCrc(top.computeHeadCrc());
    putHead(area, 0, top);
    return 0;
}

int kz_format_flash_fs22::buildToneFiles(QByteArray &out, quint8 typeFlags)
{
    if (m_toneFiles.isEmpty())
        return 0;
    // A resource file whose stored head name is "tone" (in any case) means a tone file with that
    // same head name is a duplicate.
    bool hasTone = false;
    for (const DirEntry &e : qAsConst(m_resFiles))
        if (e.kind == DirEntry::KIND_FILE && is(storedHeadName(e), "tone"))
            hasTone = true;
    const quint32 unit = unitOf(m_i32AmongFileAlign);
    for (int i = 0; i < m_toneFiles.size(); ++i) {
        DirEntry &entry = m_toneFiles[i];
        if (entry.data.size() < FileHead::SIZE)
            return fail(tr2("ERROR: Tone file(%1) holds no area head.").arg(entry.name));
        FileHead head(entry.data);
        if (hasTone && is(headName(head), "tone")) {
            // This path prints the error but, unlike fail, does not store it as the error text.
            printBuildError(tr2("ERROR: Duplicate tone config file, please check the command line "
                                "parameters."));
            return kz_result::InvalidArgument;
        }
        head.setAttributes(0);
        // Only the last tone file is marked last, and only when no resource areas follow.
        head.setLastFlag(m_resFiles.isEmpty() && i == m_toneFiles.size() - 1 ? 1 : 0);
        // The head is written back into m_toneFiles itself, so the member's data changes.
        putHead(entry.data, 0, head);
        // Each entry emits its own area, also when two share a head name (see
        // docs/safeguards.md#formats-fs22-tone-areas-of-one-name).
        appendArea(entry, false, out, typeFlags);
        // Padding uses the running size of all tones emitted so far, so each area starts on the
        // among-file unit.
        out += ffBytes(kz_math::paddingTo(static_cast<quint64>(out.size()), unit));
    }
    return 0;
}

int kz_format_flash_fs22::buildResAndTone(QVector<QByteArray> &data, QVector<FileHead> &,
                                          quint8 typeFlags)
{
    if (m_resFiles.isEmpty() && m_toneFiles.isEmpty())
        return 0;
    QByteArray tones;
    if (buildToneFiles(tones, typeFlags) != 0)
        return kz_result::InvalidArgument;
    // The resources are copied so that taking the "tone" resource out does not change m_resFiles.
    QVector<DirEntry> resources = m_resFiles;
    QByteArray resTone;
    // A resource "tone" area is moved to follow the tone files. The remaining resources are built
    // as ordinary areas below.
    takeNamedArea(resources, resTone, typeFlags, QString());
    tones += resTone;
    tones += ffBytes(
        kz_math::paddingTo(static_cast<quint64>(tones.size()), unitOf(m_i32AmongFileAlign)));
    QByteArray &area = data.last();
    area += tones;

    QVector<FileHead> hs;
    QVector<QByteArray> bs;
    // Each remaining top-level resource becomes its own area with its head and block.
    buildAreaEntries(resources, hs, bs, typeFlags, m_i32AmongFileAlign, m_i32InternalDirAlign, 0);
    QByteArray areas;
    for (int i = 0; i < hs.size(); ++i) {
        FileHead &head = hs[i];
        // The length counts the head, so the CRC covers the first length minus 32 bytes of the
        // block; for example, a length of 0x120 gives a CRC over the first 0x100 bytes.
        head.setDataCrc(kz_util::crc16(bs.at(i).left(static_cast<int>(head.length()) - 32)));
        head.setHeadCrc(head.computeHeadCrc());
        areas += headBytes(head) + bs.at(i);
    }
    area += areas;
    // The app area's top head is re-read and its last flag cleared, because more areas now follow
    // it.
    FileHead top(area);
    top.setLastFlag(0);
    putHead(area, 0, top);
    writePartFile("res.part", areas);
    return 0;
}

int kz_format_flash_fs22::buildExApiEntry(FileHead &head, QByteArray &data, bool *present)
{
    *present = false;
    if (m_exApiFiles.isEmpty())
        return 0;
    const DirEntry first = m_exApiFiles.first();
    const int bytes = first.name.toUtf8().size();
    if (bytes > MAX_HEAD_NAME)
        return fail(tr2(kNameLimit).arg(first.name).arg(bytes));
    QVector<FileHead> hs;
    QVector<QByteArray> bs;
    // Built like the boot loader: a lone top-level file, padded with the UBOOT_HEAD_ALIGN
    // exponent.
    buildAreaEntries({first}, hs, bs, 0, m_i32UbootHeadAlign, 0, 0);
    if (hs.isEmpty())
        return 0;
    head = hs.first();
    data = bs.first();
    if (m_i32UbootHeadAlign != 0)
        data += ffBytes(
            kz_math::paddingTo(static_cast<quint64>(data.size()), 1u << m_i32UbootHeadAlign));
    // The length is the file's own length, not the padded block size.
    head.setLength(static_cast<quint32>(first.length));
    head.setType(FileHead::TYPE_EX_API);
    setHeadName(head, first.name);
    // It always ends the head table.
    head.setLastFlag(1);
    *present = true;
    writePartFile("ex_api_bin_head.part", headBytes(head));
    writePartFile("ex_api_bin_data.part", data);
    return 0;
}

// The update data is an output of the build, unlike the part files: a build
// whose update data did not reach the file fails.
int kz_format_flash_fs22::writeUpdateData(const QByteArray &appArea)
{
    // The file name depends on the dual-backup option. The data written is the app area as stored
    // in the image, after any encryption.
    const QString name
        = m_bDualBackup ? QStringLiteral("db_update_data.bin") : QStringLiteral("update_data.bin");
    KZ_File file;
    if (file.writeNewFile(appArea, name) != 0)
        return fail(tr2("ERROR: Failed to write %1: %2").arg(name, file.getErrorMessage()));
    return 0;
}

// ---------------------------------------------------------------- assembly

int kz_format_flash_fs22::assembleImage(QVector<QByteArray> &data, QVector<FileHead> &heads,
                                        const BuildConfig &cfg, const ReservedCheck &check)
{
    const QByteArray vid = m_qsVid.toUtf8();
    const QByteArray pid = m_qsPid.toUtf8();
    // VID and PID are limited by their UTF-8 byte counts, which must fit their fields in the flash
    // head.
    if (vid.size() > FlashHead::VID_SIZE)
        return fail(tr2("ERROR: The VID length out of %1 bytes.").arg(FlashHead::VID_SIZE));
    if (pid.size() > FlashHead::PID_SIZE)
        return fail(tr2("ERROR: The PID length out of %1 bytes").arg(FlashHead::PID_SIZE));

    // These fixed indices rely on the build order in package(): boot loader, ykp_config, then app
    // area.
    FileHead uboot = heads.at(0);
    FileHead ykp = heads.at(1);
    FileHead app = heads.at(2);
    QByteArray ubootData = data.at(0);
    QByteArray appArea = data.at(2);
    FileHead exHead;
    QByteArray exData;
    bool hasEx = false;
    if (buildExApiEntry(exHead, exData, &hasEx) != 0)
        return kz_result::InvalidArgument;

    // The boot loader, "ykp_config.ini" and "ex_api_bin" data, their heads.
    quint32 d = 0;
    quint32 s = 0;
    QByteArray region;
    // Fills region with the boot loader, ykp_config and ex_api data. d is where the head table
    // ends and s is where the data begins.
    assembleDataRegion(uboot, ykp, ubootData, data.at(1), hasEx, exHead, exData, region, d, s);

    // The app area follows; a dual-backup image puts its BOOT_INFO block first.
    const quint8 u8FF = 0xFF;
    // The app area starts right after region, which assembleDataRegion has already padded to
    // AREA_ALIGN.
    const quint32 x = s + static_cast<quint32>(region.size());
    // Reserve counts are stored minus one, and 0 means none (0xFF). For example, m_u8TopReserve64K
    // = 3 is stored as 2.
    const quint8 top64K = m_u8TopReserve64K != 0 ? m_u8TopReserve64K - 1 : u8FF;
    const quint8 top4K = m_u8TopReserve4K != 0 ? m_u8TopReserve4K - 1 : u8FF;
    app.setOffset(x);
    app.setLastFlag(0);
    if (m_i32AmongFileAlign != 0)
        app.setAttributes(static_cast<quint8>(m_i32AmongFileAlign));
    // A dual-backup app head points one head past x, leaving room for the BOOT_INFO block, and
    // uses x as its length. Only one reserve byte is set, with 4K taking precedence.
    if (m_bDualBackup) {
        app.setOffset(x + FileHead::SIZE);
        app.setLength(x);
        if (m_u8TopReserve4K != 0)
            app.setTopReserve4KByte(top4K);
        else if (m_u8TopReserve64K != 0)
            app.setTopReserve64KByte(top64K);
    }
    // These lists are cleared before layoutFlash runs. m_fileHeads is kept when reading back.
    m_headList.clear();
    m_reservedAreaHeads.clear();
    if (!m_bReadBack)
        m_fileHeads.clear();

    // Only the encrypted bit of the app type is passed on to the layout and to the backup head.
    const quint8 typeFlags = app.type() & FileHead::TYPE_ENCRYPTED;
    quint64 imageSize = 0;
    quint64 top = 0;
    quint64 span = 0;
    if (layoutFlash(cfg, check, region, appArea, imageSize, top, span, s, typeFlags) != 0)
        return kz_result::InvalidArgument;
    // The app head ends the head table only when neither key_mac nor ex_api follows it. In a
    // dual-backup image the backup head carries this flag instead.
    const bool lastIsApp = !m_bNeedReservedArea && !hasEx;

    if (!m_bDualBackup) {
        app.setTopReserve64KByte(top64K);
        app.setTopReserve4KByte(top4K);
        if (lastIsApp)
            app.setLastFlag(1);
    }
    // The backup head carries the same reserve bytes.
    const quint8 reserveBytes[2] = {app.topReserve64KByte(), app.topReserve4KByte()};
    // The unencrypted copy is kept so that BOOT_INFO can hold CRCs of both the plain and the
    // stored app area.
    const QByteArray plainArea = appArea;
    if (m_bScramble && (app.type() & FileHead::TYPE_ENCRYPTED))
        encrypt(m_u16ChipKey, reinterpret_cast<quint8 *>(appArea.data()),
                static_cast<quint32>(appArea.size()), 0, false, false);
    app.seal(m_bScramble);
    FileHead backup;
    if (m_bDualBackup) {
        // The BOOT_INFO block goes before the app area, at the x that the dual-backup app offset
        // skips.
        region += bootInfoBlock(plainArea, appArea);
        backup = buildBackupHead(span, lastIsApp, typeFlags, reserveBytes);
    }
    region += appArea;

    if (m_bDbUpdateData && writeUpdateData(appArea) != 0)
        return kz_result::InvalidArgument;
    // The member copy keeps the bytes whose address goes into table entry 4, with the size in
    // entry 5.
    m_qbaAppAreaCopy = appArea;
    setAreaTableEntry(4, reinterpret_cast<quintptr>(m_qbaAppAreaCopy.constData()));
    setAreaTableEntry(5, static_cast<quint64>(m_qbaAppAreaCopy.size()));

    const FileHead keyMac = buildKeyMacHead(top, hasEx);
    const FlashHead flash = buildFlashHead(top, vid, pid);

    // Head order: flash head, boot loader, ykp_config, app, then the optional backup, key_mac and
    // ex_api heads. This matches the head count that set d in assembleDataRegion.
    QByteArray image = flash.toByteArray() + headBytes(uboot) + headBytes(ykp) + headBytes(app);
    if (m_bDualBackup)
        image += headBytes(backup);
    if (m_bNeedReservedArea)
        image += headBytes(keyMac);
    if (hasEx)
        image += headBytes(exHead);
    // Fills from the end of the head table up to s, where region begins.
    image += ffBytes(s - d);
    image += region;
    // Pads the image to the size layoutFlash worked out; an image already that size or larger is
    // left as it is.
    if (imageSize > static_cast<quint64>(image.size()))
        image += ffBytes(imageSize - static_cast<quint64>(image.size()));
    m_qbaBinaryData = image;
    return 0;
}

void kz_format_flash_fs22::assembleDataRegion(FileHead &uboot, FileHead &ykp, QByteArray ubootData,
                                              const QByteArray &ykpData, bool hasEx,
                                              FileHead &exHead, const QByteArray &exData,
                                              QByteArray &region, quint32 &d, quint32 &s)
{
    // Three heads are always present (boot loader, ykp_config, app), plus one for each of backup,
    // key_mac and ex_api when they are used.
    const int headCount
        = 3 + (m_bDualBackup ? 1 : 0) + (m_bNeedReservedArea ? 1 : 0) + (hasEx ? 1 : 0);
    // d counts the flash head as one head slot, so it is the byte just after the last head.
    d = static_cast<quint32>(FileHead::SIZE * (1 + headCount));
    // The data start is rounded up to 32 << FLASH_HEAD_ALIGN. For example, with 4 heads of 32
    // bytes (d = 128) and FLASH_HEAD_ALIGN 3, the unit is 256 and s = 256.
    s = m_i32FlashHeadAlign != 0 ? d + kz_math::paddingTo(d, 32u << m_i32FlashHeadAlign) : d;

    // Boot loader: a record chain under the fixed head key.
    uboot.setOffset(s);
    if (m_bType40Seen)
        uboot.setType(uboot.type() | FileHead::TYPE_UBOOT_FLAG);
    // The boot loader data is encrypted with the fixed head key only when scrambling, on the local
    // copy passed in by value.
    if (m_bScramble && !ubootData.isEmpty())
        encrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(ubootData.data()),
                static_cast<quint32>(ubootData.size()), -1, false, false);
    uboot.seal(m_bScramble);
    region = ubootData;

    ykp.setOffset(s + static_cast<quint32>(region.size()));
    // The attribute byte packs the flash-size-given flag, the UBOOT_HEAD_ALIGN exponent in the low
    // bits and the FLASH_HEAD_ALIGN exponent shifted up. It is left untouched when all three are
    // unset.
    if (m_bFlashSizeGiven || m_i32UbootHeadAlign != 0 || m_i32FlashHeadAlign != 0)
        ykp.setAttributes(static_cast<quint8>(
            (m_bFlashSizeGiven ? FileHead::ATTR_FLASH_SIZE_GIVEN : 0) | m_i32UbootHeadAlign
            | (m_i32FlashHeadAlign << FileHead::ATTR_FLASH_HEAD_ALIGN_SHIFT)));
    ykp.seal(m_bScramble);
    region += ykpData;

    if (hasEx) {
        // ex_api data starts on the UBOOT_HEAD_ALIGN unit. Its offset is absolute, that is s plus
        // the region already filled.
        region += ffBytes(
            kz_math::paddingTo(static_cast<quint64>(region.size()), unitOf(m_i32UbootHeadAlign)));
        exHead.setOffset(s + static_cast<quint32>(region.size()));
        region += exData;
        exHead.seal(m_bScramble);
    }
    // Pads so that s plus region ends on AREA_ALIGN. For example, s = 128 with 1000 bytes and an
    // alignment of 4096 grows region to 3968, putting the app at 4096.
    region += ffBytes(kz_math::paddingTo(static_cast<quint64>(s) + region.size(),
                                         static_cast<quint32>(m_i32AreaAlign)));
}

FileHead kz_format_flash_fs22::buildKeyMacHead(quint64 top, bool hasEx) const
{
    FileHead keyMac;
    if (m_bNeedReservedArea) {
        setHeadName(keyMac, QStringLiteral("key_mac"));
        // A key_mac record is only set up when top is not 64K-aligned. For example, 0x3F000 gets
        // type, attributes, offset and length, while 0x40000 gets only the name.
        if (top & 0xFFFF) {
            keyMac.setType(FileHead::TYPE_RESERVED_RECORD);
            keyMac.setAttributes(FileHead::ATTR_KEY_MAC);
            keyMac.setOffset(static_cast<quint32>(top));
            keyMac.setLength(static_cast<quint32>(m_i32AreaAlign));
        }
        // When ex_api follows, key_mac must not end the head table.
        if (hasEx)
            keyMac.setLastFlag(0);
        keyMac.seal(m_bScramble);
    }
    return keyMac;
}

FlashHead kz_format_flash_fs22::buildFlashHead(quint64 top, const QByteArray &vid,
                                               const QByteArray &pid) const
{
    // Flash head: VID, byte 14 and PID end up plain, every other byte
    // scrambled once.
    FlashHead flash;
    // Scrambling runs twice. The first pass scrambles the whole head; the plain fields are then
    // written over it, the CRC is recomputed over that mix, and a second pass gives the layout the
    // comment above describes.
    auto writePlain = [this, top](FlashHead &h) {
        h.setBurnerSize(static_cast<quint8>(m_i32BurnerConfigSize));
        h.setVersion(m_u8Version);
        h.setFlashSize(static_cast<quint32>(top));
        h.setChipCode(static_cast<quint8>(m_i32ChipCode));
        h.setAreaAlign(static_cast<quint8>(m_i32AreaAlign >> 8));
        h.setSpecialOpt(m_u8SpecialOpt);
    };
    writePlain(flash);
    flash.setVidBytes(vid);
    flash.setPidBytes(pid);
    flash.setHeadCrc(flash.computeHeadCrc());
    if (m_bScramble) {
        flash.scramble();
        writePlain(flash);
        flash.setHeadCrc(flash.computeHeadCrc());
        flash.scramble();
    }
    return flash;
}

QByteArray kz_format_flash_fs22::bootInfoBlock(const QByteArray &plainArea,
                                               const QByteArray &storedArea) const
{
    FileHead info;
    // BOOT_INFO keeps the CRC of the plain app area and the CRC and length of the area as stored,
    // which differ only when it was encrypted.
    info.setDataCrc(kz_util::crc16(plainArea));
    info.setBootInfoStoredCrc(kz_util::crc16(storedArea));
    info.setBootInfoVersion(bootInfoVersion());
    info.setLength(static_cast<quint32>(storedArea.size()));
    info.seal(m_bScramble);
    return headBytes(info);
}

FileHead kz_format_flash_fs22::buildBackupHead(quint64 line, bool last, quint8 typeFlags,
                                               const quint8 reserveBytes[2]) const
{
    FileHead backup;
    // Like the dual-backup app head, the backup head uses line as its length and one head past
    // line as its offset.
    backup.setLength(static_cast<quint32>(line));
    backup.setOffset(static_cast<quint32>(line) + FileHead::SIZE);
    backup.setLastFlag(last ? 1 : 0);
    backup.setType(typeFlags | FileHead::TYPE_AREA);
    setHeadName(backup, QStringLiteral("app_dir_head2"));
    backup.setTopReserve64KByte(reserveBytes[0]);
    backup.setTopReserve4KByte(reserveBytes[1]);
    backup.seal(m_bScramble);
    return backup;
}
