/*
 * Builds malformed container files for parser tests, with one list of named cases per format: the
 * older format, the loader container, the flash filesystem, first- and second-generation images,
 * the help package and its appended form, and two config-text dialects. Most cases start from a
 * well-formed file made by the fixture writers and change a few fields. They usually descramble a
 * 32-byte head, edit it, recompute its CRC and scramble it again, so only the intended field is
 * wrong. Many cases point thousands of entries at one 64 KiB range, so the walking work grows far
 * beyond the file's size.
 */
#include "kz_hostile_inputs.h"

#include <QtEndian>

#include <functional>

#include "gen2_fixtures.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer_package.h"
#include "kz_util.h"

using W = kz_fixture_writer;
using W2 = kz_fixture_writer_gen2;

namespace {

// Enough entries on a 64 KiB range for gigabytes of work without a bound.
constexpr int MANY = 2000;
// With 2000 entries over a 65536-byte range, the entries name 131,072,000 bytes while the file
// holds the range only once.
constexpr int RANGE = 65536;

QByteArray tailZone()
{
    // The zone is 512 bytes of 0xFF with the 64-byte tail info in its last 64 bytes, starting at
    // byte 448.
    QByteArray z(512, '\xFF');
    z.replace(512 - 64, 64, W::tailInfo(kz_hostile_inputs::OLDER_KEY, "ko48"));
    return z;
}

// An older-format file: "cmd_zone" at 0x400, the tail zone at 0x200, the
// nested entries after the tail entry, and a zone of the given stored bytes
// at zoneOffset, past the nested table.
QByteArray olderFile(const QVector<W::OldZone> &nested, const QByteArray &zone)
{
    // The nested table starts at 0x600 with 32 bytes per entry and two extra slots. With 3 nested
    // entries, 0x600 + 32 * 5 = 0x6A0, which rounds up to a zoneOffset of 0x1000.
    const int tableEnd = 0x600 + 32 * (nested.size() + 2);
    const quint32 zoneOffset = static_cast<quint32>((tableEnd + 0xFFF) / 0x1000 * 0x1000);
    // The tail-zone entry comes first, at 0x200, and the nested entries follow it.
    QVector<W::OldZone> entries = {{QStringLiteral("__zone2.zon"), 0x200, tailZone(), 0}};
    for (W::OldZone z : nested) {
        // Nested offsets are given relative to the zone and are shifted here to absolute file
        // offsets.
        z.offset += zoneOffset;
        entries.append(z);
    }
    // The file is sized to end where the zone ends; the zone's bytes then overwrite that region.
    QByteArray file = W::olderFormat({{QStringLiteral("cmd_zone"), 0x400, QByteArray(), 0x400}},
                                     entries, static_cast<int>(zoneOffset) + zone.size());
    file.replace(static_cast<int>(zoneOffset), zone.size(), zone);
    return file;
}

// Copies the data CRC, offset and length of the plain head at index from to
// the heads from + 1 .. count - 1 of a table at tablePos, sealing each.
void shareRange(QByteArray &table, int tablePos, int from, int count)
{
    // These are bytes 2..11 of the source head: u16 data CRC, u32 offset and u32 length, the same
    // positions the other helpers write at 2, 4 and 8.
    const QByteArray fields = table.mid(tablePos + 32 * from + 2, 10);
    for (int i = from + 1; i < count; ++i) {
        QByteArray h = table.mid(tablePos + 32 * i, 32);
        h.replace(2, 10, fields);
        // Each changed head is sealed again, so its own check still passes and only the shared
        // range stands out.
        table.replace(tablePos + 32 * i, 32, W::seal(h, false));
    }
}

// Seals the own head of a record whose body (after byte 32) changed.
QByteArray resealOwn(QByteArray record)
{
    // The data CRC at 2 is set over everything after the head before the head is sealed, so the
    // seal is computed over the new CRC value.
    W::putU16(record, 2, W::crc16(record.mid(32)));
    record.replace(0, 32, W::seal(record.left(32), false));
    return record;
}

// Children: one file of dataSize bytes, then files - 1 empty ones that take its range.
QVector<W::FsChild> sharedChildren(int files, int dataSize)
{
    // Only the first child holds data. The empty children later get its CRC, offset and length
    // copied in by shareRange.
    QVector<W::FsChild> children
        = {W::fsChild(QStringLiteral("big.bin"), 0x02, QByteArray(dataSize, 'b'))};
    for (int i = 1; i < files; ++i)
        children.append(W::fsChild(QStringLiteral("f%1").arg(i), 0x02, QByteArray()));
    return children;
}

QByteArray fsSharedEntry(const QString &name, quint8 type, int files, int dataSize, quint16 last,
                         const quint16 *storedKey, int firstShared)
{
    QVector<W::FsChild> children = sharedChildren(files, dataSize);
    // With firstShared set to 1, an extra child goes in front, so the data child moves to index 1
    // and shareRange copies from there. With 0, the data child stays at index 0.
    if (firstShared == 1)
        children.prepend(W::fsChild(QStringLiteral("first.bin"), 0x02, "first"));
    QByteArray entry = W::fsEntry(name, type, children, last, 0, storedKey);
    // The child heads start at byte 32 of the entry, and the count includes the child prepended
    // above.
    shareRange(entry, 32, firstShared, children.size());
    return resealOwn(entry);
}

// Descrambles the 32 bytes at pos, lets f change them, seals and scrambles them again.
QByteArray patchedHead(QByteArray file, int pos, const std::function<void(QByteArray &)> &f)
{
    QByteArray h = file.mid(pos, 32);
    // The same call both undoes and applies the scrambling, as patchedOlderEntry shows by calling
    // it before and after the change.
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
    f(h);
    file.replace(pos, 32, W::seal(h));
    return file;
}

// The same for an older-format entry, whose CRC is not tested unless seal is set.
QByteArray patchedOlderEntry(QByteArray file, int pos, const std::function<void(QByteArray &)> &f,
                             bool seal = false)
{
    QByteArray e = file.mid(pos, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    f(e);
    if (seal)
        W::putU16(e, 0, W::crc16(e.mid(2)));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    file.replace(pos, 32, e);
    return file;
}

// Re-seals a loader head after f changed its plain bytes.
QByteArray patchedLoaderHead(QByteArray c, const std::function<void(QByteArray &)> &f)
{
    QByteArray h = c.left(32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
    f(h);
    // The loader head CRC at 4 covers bytes 6..31, which include the table CRC at 6, so it must be
    // recomputed after f changes anything there.
    W::putU16(h, 4, W::crc16(h.mid(6)));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
    c.replace(0, 32, h);
    return c;
}

QByteArray flipped(QByteArray b, int pos, char mask = 1)
{
    // The default mask flips only the lowest bit of the byte at pos.
    b[pos] = static_cast<char>(b[pos] ^ mask);
    return b;
}

// A sub-directory block holding a record that points at the block itself.
QByteArray findSelfReferencingBlob()
{
    // The block is the SUBDIRHEAD followed by a "loop" record with offset 0 and length 64. The
    // record therefore names the whole 64-byte block, including itself.
    QByteArray blob = W2::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 64, 0, 0)
        + W2::head(QStringLiteral("loop"), 0x03, 0, 64, 0, 1);
    const char *bytes = blob.constData();
    // The record's data CRC must equal the CRC of the 64 bytes that contain it. The search tries
    // each salt in byte 63 against every candidate value, for up to 256 * 65536 tries.
    for (int salt = 0; salt < 256; ++salt) {
        blob[63] = static_cast<char>(salt);
        for (quint32 crc = 0; crc <= 0xFFFF; ++crc) {
            W2::putU16(blob, 32 + 2, static_cast<quint16>(crc));
            // The record's own head CRC at 32 is recomputed over bytes 34..63 for each candidate.
            // The blob's CRC then reflects both the candidate and that head CRC.
            W2::putU16(blob, 32, kz_util::crc16(bytes + 34, 30));
            if (kz_util::crc16(bytes, 64) == crc)
                return blob;
        }
    }
    // If no salt works, the result is empty.
    return QByteArray();
}

// Sub-directory blocks levels deep whose records, fanOut at each level, all
// point at the same inner block: small on disk, fanOut^levels to walk.
QByteArray sharedFanOutBlob(int levels, int fanOut)
{
    const QByteArray leafData("leaf");
    // The leaf record points at offset 64, just past the SUBDIRHEAD and the record itself, and
    // covers the 4 data bytes.
    QByteArray leaf = W2::head(QStringLiteral("leaf"), 0x02, 64, 4, W2::crc16(leafData), 1);
    W2::setHeadCrc(leaf);
    QByteArray block = W2::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 64, 0, 0) + leaf + leafData;
    for (int level = 1; level < levels; ++level) {
        // The inner block starts after the outer SUBDIRHEAD and its fanOut records. For a fanOut
        // of 4, that is 32 * 5 = 160.
        const quint32 innerOffset = static_cast<quint32>(32 * (fanOut + 1));
        QByteArray outer = W2::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 0, 0, 0);
        for (int i = 0; i < fanOut; ++i) {
            // All fanOut records carry the same offset, length and CRC of the inner block; only
            // the last one has its last flag set.
            QByteArray r = W2::head(QStringLiteral("d%1").arg(i), 0x03, innerOffset,
                                    static_cast<quint32>(block.size()), W2::crc16(block),
                                    i == fanOut - 1 ? 1 : 0);
            W2::setHeadCrc(r);
            outer += r;
        }
        // Each level prepends 160 bytes when fanOut is 4. With 12 levels, the block grows from 68
        // bytes to 68 + 11 * 160 = 1828 bytes, while a full walk reaches the leaf 4^11 = 4,194,304
        // times.
        block = outer + block;
    }
    return block;
}

// Sets the type of the table entry at pos of the plain app area.
void setTableType(QByteArray &area, int pos, quint8 type)
{
    // The type byte sits at 12 of the table entry, and the table is resealed afterwards so only
    // the type differs.
    area[pos + 12] = static_cast<char>(type);
    gen2::resealAppTable(area, pos);
}

} // namespace

QVector<kz_fixture_writer::LoaderEntry> kz_hostile_inputs::loaderEntries()
{
    return {{0, 0, {}, W::loaderInfo(LOADER_BUILD_TIME, "v1.2.3")},
            {1, 1, {}, QByteArray("LOADER-IMAGE") + QByteArray(100, 'L')},
            {2, 0, "cfg", "first"},
            {2, 0, "cfg", "second"},
            {7, 0, "other", "skipped"}};
}

QByteArray kz_hostile_inputs::gen1AppPayload()
{
    return QByteArray("application code ") + QByteArray(300, 'x');
}

QByteArray kz_hostile_inputs::gen1ResPayload()
{
    return QByteArray("resource data ") + QByteArray(50, 'r');
}

W::Gen1Options kz_hostile_inputs::gen1Options()
{
    W::Gen1Options o;
    o.packedConfig = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(4096))
        + W::packedRecord("VM_CONFIG_SIZE", "AUTO");
    o.appArea = W::appArea({W::appRecord("app", 0x01, gen1AppPayload()),
                            W::appRecord("res.bin", 0x82, gen1ResPayload())});
    return o;
}

QByteArray kz_hostile_inputs::fsLayout(bool dualBackup, bool damageDualBackupInfo)
{
    W::FsOptions o;
    o.dualBackup = dualBackup;
    o.damageDualBackupInfo = damageDualBackupInfo;
    const QByteArray root = W::fsEntry(
        "root", 0x01,
        {W::fsChild("main.bin", 0x02, QByteArray(100, 'm')),
         W::fsReserved("VM", 0x12, 0x80000, 0x10000, QByteArray(4, '\xFF')),
         W::fsReserved("BTIF", 0x12, 0xF0000, 0x1000, "FEND"),
         W::fsChild("sub", 0x03,
                    W::fsEntry("sub", 0x03, {W::fsChild("in.bin", 0x02, "inside")}, 1))},
        0, 0, &o.chipKey);
    o.entries = {
        root,
        W::fsEntry("EXT_RESERVED", 0x12, {W::fsReserved("PRCT", 0x12, 0x90000, 0x1000, "CODE")}, 0),
        W::fsEntry("tone_dir", 0x03, {W::fsChild("ring.mp3", 0x02, "ring")}, 0, 1),
        W::fsEntry("res", 0x03, {W::fsChild("pic.bmp", 0x02, "picture")}, 0),
        W::fsEntry("tone_late", 0x03, {W::fsChild("x", 0x02, "x")}, 1)};
    return W::flashFilesystem(o);
}

W2::Image kz_hostile_inputs::gen2Image(bool dualBackup)
{
    W2::Image img = gen2::richImage();
    img.amongFileAlign = 0xFF; // no padding between areas: small files
    img.dualBackup = dualBackup;
    return img;
}

QByteArray kz_hostile_inputs::olderRepeatedZone(int entries, int zoneSize)
{
    QVector<W::OldZone> nested;
    for (int i = 0; i < entries; ++i)
        nested.append(
            {QStringLiteral("z%1.app").arg(i), 0, QByteArray(), static_cast<quint32>(zoneSize)});
    return olderFile(nested, W::zoneStored(OLDER_KEY, QByteArray(zoneSize, 'z')));
}

QByteArray kz_hostile_inputs::olderBootSubHeads(int subHeads)
{
    // Sub-head t: data length at 2, data offset at 8 (past the sub-heads),
    // the count at 0 and the CRC at 14 of the first; each stored scrambled.
    const int dataOffset = 16 * subHeads;
    // The zone holds the sub-heads and then 0xFFFF data bytes, so each sub-head's claimed range
    // fits inside the zone. With 4096 sub-heads, dataOffset is 65536 and the zone is 131071 bytes.
    QByteArray zone(dataOffset + 0xFFFF, 'd');
    for (int t = 0; t < subHeads; ++t) {
        QByteArray sub(16, '\0');
        W::putU16(sub, 0, static_cast<quint16>(subHeads));
        W::putU16(sub, 2, 0xFFFF);
        W::putU32(sub, 8, static_cast<quint32>(dataOffset));
        // Every sub-head gets its own CRC over its first 14 bytes before it is scrambled.
        W::putU16(sub, 14, W::crc16(sub.left(14)));
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, sub, 0);
        zone.replace(16 * t, 16, sub);
    }
    return olderFile(
        {{QStringLiteral("b.boot"), 0, QByteArray(), static_cast<quint32>(zone.size())}}, zone);
}

QByteArray kz_hostile_inputs::olderResChildren(int children, int childSize)
{
    // The data begins after the 32-byte head and one 32-byte entry per child.
    const int dataOffset = 32 * (children + 1);
    QByteArray head(32, '\0');
    W::putU32(head, 12, static_cast<quint32>(children));
    QByteArray zone = W::scrambleBlocks(OLDER_KEY, head);
    for (int s = 0; s < children; ++s) {
        QByteArray e(32, '\0');
        // Every child names the same offset and length, so all of them cover the one stored block
        // of childSize bytes.
        W::putU32(e, 4, static_cast<quint32>(dataOffset));
        W::putU32(e, 8, static_cast<quint32>(childSize));
        const QByteArray name = QStringLiteral("c%1.app").arg(s).toLatin1();
        e.replace(16, name.size(), name);
        zone += W::scrambleBlocks(OLDER_KEY, e);
    }
    zone += W::zoneStored(OLDER_KEY, QByteArray(childSize, 'c'));
    return olderFile(
        {{QStringLiteral("r.res"), 0, QByteArray(), static_cast<quint32>(zone.size())}}, zone);
}

QByteArray kz_hostile_inputs::loaderSharedRange(int entries, int dataSize)
{
    // The table follows the 32-byte head, so the shared data starts at tableEnd.
    const int tableEnd = 32 + 32 * entries;
    const QByteArray data(dataSize, 'n');
    QByteArray table;
    for (int i = 0; i < entries; ++i) {
        QByteArray rec(32, '\0');
        rec[0] = 2;
        W::putU16(rec, 2, W::crc16(data));
        W::putU32(rec, 4, static_cast<quint32>(tableEnd));
        W::putU32(rec, 8, static_cast<quint32>(dataSize));
        const QByteArray name = QStringLiteral("n%1").arg(i).toLatin1();
        rec.replace(16, name.size(), name);
        // Each record is scrambled on its own, and the table CRC below is taken over the scrambled
        // bytes.
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        table += rec;
    }
    QByteArray head(32, '\0');
    head.replace(0, 4, "KZFV");
    W::putU16(head, 6, W::crc16(table));
    W::putU32(head, 8, static_cast<quint32>(tableEnd + dataSize));
    W::putU32(head, 12, static_cast<quint32>(entries));
    W::putU16(head, 16, 1);
    // The head CRC is computed last over bytes 6..31, after the table CRC, size, count and field
    // 16 are set.
    W::putU16(head, 4, W::crc16(head.mid(6)));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return head + table + data;
}

QByteArray kz_hostile_inputs::fsTableSharedRange(int entries, int dataSize)
{
    QByteArray fh = W::flashHead(0x80, 0x100000, 16);
    fh[13] = 0x10;
    fh[15] = 0;
    const QByteArray data(dataSize, 'f');
    // The data begins after the flash head and one 32-byte head per entry.
    const quint32 offset = static_cast<quint32>(32 * (entries + 1));
    QByteArray image = W::sealPlainIds(fh);
    for (int i = 0; i < entries; ++i)
        image += W::seal(W::fileHead(QStringLiteral("f%1").arg(i), 0x04, offset,
                                     static_cast<quint32>(dataSize), W::crc16(data),
                                     i == entries - 1 ? 1 : 0));
    return image + data;
}

QByteArray kz_hostile_inputs::fsRootSharedRange(int files, int dataSize)
{
    W::FsOptions o;
    // The first child's CRC follows the stored form; the shared range starts after it.
    o.entries = {fsSharedEntry(QStringLiteral("root"), 0x01, files, dataSize, 1, &o.chipKey, 1)};
    return W::flashFilesystem(o);
}

QByteArray kz_hostile_inputs::fsDirectorySharedRange(int files, int dataSize)
{
    W::FsOptions o;
    // The root is well-formed with one small file. Only the second entry, "res", has children that
    // share a range, and it is built without a stored key.
    o.entries = {W::fsEntry(QStringLiteral("root"), 0x01,
                            {W::fsChild(QStringLiteral("f"), 0x02, "f")}, 0, 0, &o.chipKey),
                 fsSharedEntry(QStringLiteral("res"), 0x03, files, dataSize, 1, nullptr, 0)};
    return W::flashFilesystem(o);
}

QByteArray kz_hostile_inputs::gen1RecordSharedRange(const QString &recordName, int files,
                                                    int dataSize)
{
    QVector<W::NamedData> list = {{QStringLiteral("big.bin"), QByteArray(dataSize, 'g')}};
    for (int i = 1; i < files; ++i)
        list.append({QStringLiteral("f%1").arg(i), QByteArray()});
    QByteArray record = W::directoryRecord(recordName, list, 0x82);
    // Sharing starts at index 0 here, because the data file is the first entry of the list.
    shareRange(record, 32, 0, files);
    W::Gen1Options o;
    o.appArea
        = W::appArea({W::appRecord(QStringLiteral("app"), 0x01, "application"), resealOwn(record)});
    return W::gen1Image(o);
}

QByteArray kz_hostile_inputs::gen2AppSharedRange(bool dualBackup, int files, int dataSize)
{
    W2::Image img = gen2Image(dualBackup);
    img.app = {W2::Node::file(QStringLiteral("big.bin"), QByteArray(dataSize, 'a'))};
    for (int i = 1; i < files; ++i)
        img.app.append(W2::Node::file(QStringLiteral("f%1").arg(i), "x"));
    img.patchAppArea = [files](QByteArray &area) {
        // These are bytes 2..11 of the first file's head at 32, just after the area head at 0.
        const QByteArray fields = area.mid(32 + 2, 10);
        for (int i = 1; i < files; ++i) {
            // File i's head lies at 32 * (i + 1). Each copy gets its own head CRC, and the area
            // head is refreshed afterwards because the table changed.
            QByteArray h = area.mid(32 * (i + 1), 32);
            h.replace(2, 10, fields);
            W2::setHeadCrc(h);
            area.replace(32 * (i + 1), 32, h);
        }
        gen2::refreshAppAreaHead(area);
    };
    return W2::build(img);
}

QByteArray kz_hostile_inputs::gen2SubDirSharedRange(bool dualBackup, int files, int dataSize)
{
    const QByteArray data(dataSize, 's');
    // The data follows the SUBDIRHEAD and one record per file, at the same offset for every
    // record.
    const quint32 dataOffset = static_cast<quint32>(32 * (files + 1));
    QByteArray blob = W2::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 0, 0, 0);
    for (int i = 0; i < files; ++i) {
        QByteArray r
            = W2::head(QStringLiteral("f%1").arg(i), 0x02, dataOffset,
                       static_cast<quint32>(dataSize), W2::crc16(data), i == files - 1 ? 1 : 0);
        W2::setHeadCrc(r);
        blob += r;
    }
    blob += data;
    W2::Image img = gen2Image(dualBackup);
    img.app = {W2::Node::file(QStringLiteral("subdir"), blob)};
    // The file becomes a directory whose content is the block.
    img.patchAppArea = [](QByteArray &area) {
        area[32 + 12] = static_cast<char>(0x83);
        gen2::resealAppTable(area, 32);
    };
    return W2::build(img);
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::olderFormat()
{
    const QByteArray good = W::olderFormatFile("ko48", 0x1234, 0x2000);
    // In "huge entry count", seal is set, so the entry's CRC matches and only the count is out of
    // range. In "tail zone past the end", the offset is 0xC00 - 100 and the file is cut to 0xC00,
    // so only 100 bytes remain after it. "no tail record" uses a tail zone that is all 0xFF.
    QVector<Case> c = {
        {QStringLiteral("empty"), QByteArray(), 0},
        {QStringLiteral("n = 3 and exactly 128 bytes"), good.left(128), 0},
        {QStringLiteral("huge entry count"),
         patchedOlderEntry(
             good, 0, [](QByteArray &h) { W::putU32(h, 12, 0xFFFFFFFF); }, true),
         0},
        {QStringLiteral("cmd_zone near 2^32"),
         patchedOlderEntry(good, 64, [](QByteArray &e) { W::putU32(e, 4, 0xFFFFFF00); }), 0},
        {QStringLiteral("cmd_zone near 2^31"),
         patchedOlderEntry(good, 64, [](QByteArray &e) { W::putU32(e, 4, 0x7FFFFF00); }), 0},
        {QStringLiteral("huge nested count"),
         patchedOlderEntry(
             good, 0x400 + 0x200, [](QByteArray &h) { W::putU32(h, 12, 0xFFFFFFFF); }, true),
         1},
        {QStringLiteral("tail zone past the end"),
         patchedOlderEntry(good, 0x400 + 0x220,
                           [](QByteArray &e) { W::putU32(e, 4, quint32(0xC00 - 100)); })
             .left(0xC00),
         0},
        {QStringLiteral("tail zone near 2^32"),
         patchedOlderEntry(good, 0x400 + 0x220, [](QByteArray &e) { W::putU32(e, 4, 0xFFFFFFF0); }),
         0},
        {QStringLiteral("no tail record"),
         W::olderFormat({{"cmd_zone", 0x400, QByteArray(), 0x400}},
                        {{"__zone2.zon", 0xA00, QByteArray(512, '\xFF'), 0}}, 0xC00),
         0},
    };
    // Ranges named over and over: refused once the work passes the bound.
    c.append({QStringLiteral("entries naming one .app zone"), olderRepeatedZone(MANY, RANGE), 1});
    // There are 4096 sub-heads of 16 bytes, and each claims the same 0xFFFF bytes. That is 4096 *
    // 65535 = 268,431,360 bytes named from a zone of 131071.
    c.append({QStringLiteral(".boot sub-heads naming one range"), olderBootSubHeads(4096), 1});
    c.append({QStringLiteral(".res children naming one range"), olderResChildren(MANY, RANGE), 1});
    return c;
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::loaderContainer()
{
    const QByteArray good = W::loaderContainer(loaderEntries());
    // An entry whose data range lies outside the container.
    QByteArray far = W::loaderContainer({{1, 0, {}, "abc"}});
    // The entry at 32 is descrambled, its offset at 4 is changed, and it is scrambled again with
    // the same call.
    QByteArray e = far.mid(32, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    W::putU32(e, 4, 0xFFFFFFF0);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    far.replace(32, 32, e);
    // The table CRC at 6 of the head is recomputed over the changed entry, and then the head CRC
    // is resealed by patchedLoaderHead. The lambda reads far before far is reassigned.
    far = patchedLoaderHead(far,
                            [&](QByteArray &h) { W::putU16(h, 6, W::crc16(far.mid(32, 32))); });
    // "31 bytes" is one byte short of the head. "head CRC" flips byte 10, which the CRC at 4
    // covers. "table CRC" flips byte 40 inside the first entry. The skipped-type case flips the
    // last byte of the type-7 data.
    return {
        {QStringLiteral("31 bytes"), good.left(31), -1},
        {QStringLiteral("newer version"), W::loaderContainer(loaderEntries(), 4), -50},
        {QStringLiteral("newer version, wrong size"),
         W::loaderContainer(loaderEntries(), 4).left(200), -50},
        {QStringLiteral("bad magic"), W::loaderContainer(loaderEntries(), 1, "ABCD"), -1},
        {QStringLiteral("head CRC"), flipped(good, 10), -1},
        {QStringLiteral("truncated"), good.left(good.size() - 1), -1},
        {QStringLiteral("huge entry count"),
         patchedLoaderHead(good, [](QByteArray &h) { W::putU32(h, 12, 0x7FFFFFFF); }), -1},
        {QStringLiteral("entry count near 2^32"),
         patchedLoaderHead(good, [](QByteArray &h) { W::putU32(h, 12, 0xFFFFFFFF); }), -1},
        {QStringLiteral("table CRC"), flipped(good, 40), -1},
        {QStringLiteral("data CRC of a skipped type"), flipped(good, good.size() - 1), -1},
        {QStringLiteral("info of 15 bytes"),
         W::loaderContainer({{0, 0, {}, W::loaderInfo(LOADER_BUILD_TIME, "").left(15)}}), -1},
        {QStringLiteral("info time too early"),
         W::loaderContainer({{0, 0, {}, W::loaderInfo(190453858, "x")}}), -1},
        {QStringLiteral("entry offset near 2^32"), far, -1},
        // Entries naming one range over and over: refused once the work passes the bound.
        {QStringLiteral("entries naming one range"), loaderSharedRange(MANY, RANGE), -1},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::flashFilesystem()
{
    const QByteArray good = fsLayout(true);
    QByteArray headCrc = flipped(good, 6); // flash head byte covered by the CRC
    headCrc = flipped(headCrc, 2);
    QVector<Case> c = {
        {QStringLiteral("31 bytes"), good.left(31), -1},
        {QStringLiteral("flash head CRC"), headCrc, -68},
        {QStringLiteral("no last-entry flag"),
         patchedHead(good, 128, [](QByteArray &h) { W::putU16(h, 14, 0); }).left(0x400), -68},
        {QStringLiteral("uboot data CRC"),
         patchedHead(good, 32, [](QByteArray &h) { W::putU16(h, 2, 1); }), -69},
        {QStringLiteral("ykp offset near 2^32"),
         patchedHead(good, 64, [](QByteArray &h) { W::putU32(h, 4, 0xFFFFFFF0); }), -69},
        {QStringLiteral("app area offset near 2^32"),
         patchedHead(good, 96, [](QByteArray &h) { W::putU32(h, 4, 0xFFFFFFF0); }), -68},
        {QStringLiteral("dual info near 2^32"),
         patchedHead(good, 96, [](QByteArray &h) { W::putU32(h, 8, 0xFFFFFFF0); }), -69},
    };
    // Cut before the app area: some failure; cut inside its entries: -68.
    const QByteArray single = fsLayout(false);
    // The file is cut at every 32 bytes from 32 to 0x5E0, giving 47 cases.
    for (int n = 32; n < 0x400 + 0x200; n += 32)
        c.append({QStringLiteral("truncated at %1").arg(n), single.left(n), n < 0x400 ? 0 : -68});

    W::FsOptions o;
    // The child head at 32 gets an offset of 0x7FFFFFF0 and is sealed again. resealOwn then
    // updates the entry's own data CRC over the changed body.
    QByteArray farChild = W::fsEntry("res", 0x03, {W::fsChild("pic", 0x02, "p")}, 1);
    QByteArray child = farChild.mid(32, 32);
    W::putU32(child, 4, 0x7FFFFFF0);
    farChild.replace(32, 32, W::seal(child, false));
    o.entries = {W::fsEntry("root", 0x01, {W::fsChild("f", 0x02, "f")}, 0, 0, &o.chipKey),
                 resealOwn(farChild)};
    c.append({QStringLiteral("child range near 2^31"), W::flashFilesystem(o), -68});

    QByteArray zero = W::fsEntry("root", 0x01, {W::fsChild("f", 0x02, "f")}, 1, 0, &o.chipKey);
    QByteArray zh = zero.left(32);
    // The length at 8 of the root's own head is set to zero, and the head is sealed again.
    W::putU32(zh, 8, 0);
    zero.replace(0, 32, W::seal(zh, false));
    o.entries = {zero};
    c.append({QStringLiteral("zero-length entry"), W::flashFilesystem(o), -68});

    // Files naming one range over and over: refused once the work passes the bound.
    c.append(
        {QStringLiteral("table entries naming one range"), fsTableSharedRange(MANY, RANGE), -69});
    c.append({QStringLiteral("root files naming one range"), fsRootSharedRange(MANY, RANGE), -68});
    c.append({QStringLiteral("directory files naming one range"),
              fsDirectorySharedRange(MANY, RANGE), -68});
    return c;
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::firstGeneration()
{
    const QByteArray good = W::gen1Image(gen1Options());
    // Table: flash head at 0, uboot at 32, ykp at 64, app at 96.
    auto patched
        = [&](int pos, std::function<void(QByteArray &)> f) { return patchedHead(good, pos, f); };
    // withArea keeps the default options but swaps in the given app records.
    auto withArea = [](const QVector<QByteArray> &records) {
        W::Gen1Options o = gen1Options();
        o.appArea = W::appArea(records);
        return W::gen1Image(o);
    };
    // Only the length at 8 of the resource record's head changes. The head is sealed again while
    // the original body is kept, so the length disagrees with the data.
    auto recordWithLength = [](quint32 length) {
        QByteArray r = W::appRecord("res.bin", 0x82, gen1ResPayload());
        QByteArray h = r.left(32);
        W::putU32(h, 8, length);
        return W::seal(h, false) + r.mid(32);
    };
    const QByteArray app = W::appRecord("app", 0x01, gen1AppPayload());
    QByteArray badAppData = app;
    // Byte 40 lies in the data after the 32-byte head. The data CRC no longer matches, and nothing
    // is resealed.
    badAppData[40] = static_cast<char>(badAppData[40] ^ 0x55);

    QByteArray toneNoLast = W::directoryRecord("tone", {{"t1.mp3", "tone-one"}});
    QByteArray h = toneNoLast.mid(32, 32);
    // The last flag at 14 of the first child head is cleared.
    W::putU16(h, 14, 0);
    toneNoLast.replace(32, 32, W::seal(h, false));

    QByteArray dirFar = W::directoryRecord("fonts", {{"a.fnt", "AAAA"}}, 0x82);
    h = dirFar.mid(32, 32);
    // The child's offset at 4 is set near 2^32.
    W::putU32(h, 4, 0xFFFFFFF0);
    dirFar.replace(32, 32, W::seal(h, false));

    // Thousands of table entries that all name the same 64 KiB app area: each
    // would copy and walk it again (gigabytes for a file of a few MiB).
    const QByteArray area
        = W::pad(W::appArea({W::appRecord("app0", 0x01, gen1AppPayload())}), RANGE);
    // The area follows the flash head, the 2000 entry heads and three 32-byte 0xFF slots: 32 * (1
    // + 2000 + 3) = 64128.
    const quint32 areaOffset = static_cast<quint32>(32 * (MANY + 4));
    QByteArray repeated = W::seal(W::flashHead(0, 0x200000, 14));
    for (int i = 0; i < MANY; ++i)
        repeated += W::seal(W::fileHead(QStringLiteral("app%1").arg(i), 0x01, areaOffset, 0, 0,
                                        i == MANY - 1 ? 1 : 0));
    repeated += QByteArray(96, static_cast<char>(0xFF)); // no pdc, vid or pid records

    return {
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("flash head CRC"), flipped(good, 5)},
        {QStringLiteral("no last-entry flag"),
         patched(96, [](QByteArray &h) { W::putU16(h, 14, 0); })},
        {QStringLiteral("ykp offset near 2^31"),
         patched(64, [](QByteArray &h) { W::putU32(h, 4, 0x7FFFFFF0); })},
        {QStringLiteral("ykp offset near 2^32"),
         patched(64, [](QByteArray &h) { W::putU32(h, 4, 0xFFFFFFF0); })},
        {QStringLiteral("ykp length past the end"),
         patched(64, [](QByteArray &h) { W::putU32(h, 8, 0xFFFFFFF0); })},
        {QStringLiteral("ykp entry of 20 bytes"),
         patched(64, [](QByteArray &h) { W::putU32(h, 8, 20); })},
        {QStringLiteral("uboot data CRC"),
         patched(32, [](QByteArray &h) { W::putU16(h, 2, 0x0BAD); })},
        {QStringLiteral("app offset near 2^32"),
         patched(96, [](QByteArray &h) { W::putU32(h, 4, 0xFFFFF000); })},
        {QStringLiteral("app offset near 2^31"),
         patched(96, [](QByteArray &h) { W::putU32(h, 4, 0x80000000); })},
        {QStringLiteral("zero-length app record"), withArea({app, recordWithLength(0)})},
        {QStringLiteral("app record of 16 bytes"), withArea({app, recordWithLength(16)})},
        {QStringLiteral("app record near 2^32"), withArea({app, recordWithLength(0xFFFFFFF0)})},
        {QStringLiteral("app record near 2^31"), withArea({app, recordWithLength(0x80000010)})},
        {QStringLiteral("app record data CRC"), withArea({badAppData})},
        {QStringLiteral("tone without last-entry flag"), withArea({app, resealOwn(toneNoLast)})},
        {QStringLiteral("directory file offset near 2^32"), withArea({app, resealOwn(dirFar)})},
        {QStringLiteral("entries repeating the app area"), repeated + area},
        // Files naming one range over and over: refused once the work passes the bound.
        {QStringLiteral("directory files naming one range"),
         gen1RecordSharedRange(QStringLiteral("fonts"), MANY, RANGE)},
        {QStringLiteral("tone files naming one range"),
         gen1RecordSharedRange(QStringLiteral("tone"), MANY, RANGE)},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::secondGeneration()
{
    typedef std::function<void(W2::Image &)> ImageChange;
    typedef std::function<void(QByteArray &)> FileChange;
    struct Row
    {
        const char *name;
        ImageChange image;
        FileChange file;
    };
    const ImageChange noImageChange = [](W2::Image &) {};
    const FileChange noFileChange = [](QByteArray &) {};
    // index: head-table entry (0 = first after the flash head) of the image without dual backup.
    auto tableField = [](int index, int pos, quint32 value) -> FileChange {
        return [=](QByteArray &file) {
            gen2::patchTableHead(file, index, [=](QByteArray &h) { W2::putU32(h, pos, value); });
        };
    };
    auto areaPatch = [](std::function<void(QByteArray &)> patch) -> ImageChange {
        return [=](W2::Image &img) { img.patchAppArea = patch; };
    };
    // Each row either changes the image before it is built or edits the built file. In
    // "zero-length sub-area" and the rows after it, the area head's length at 8 or offset at 4 is
    // rewritten and its CRC is recomputed.
    const QVector<Row> rows = {
        {"uboot offset near 2^31", noImageChange, tableField(0, 4, 0x7FFFFFF0u)},
        {"uboot offset near 2^32", noImageChange, tableField(0, 4, 0xFFFFFFF0u)},
        {"uboot length near 2^32", noImageChange, tableField(0, 8, 0xFFFFFFFFu)},
        {"ykp offset near 2^32", noImageChange, tableField(1, 4, 0xFFFFFFE0u)},
        {"ykp of 20 bytes", noImageChange, tableField(1, 8, 20)},
        {"app area offset past the end", noImageChange, tableField(2, 4, 0xFFFFFF00u)},
        {"ex_api length near 2^31", noImageChange, tableField(4, 8, 0x7FFFFFFFu)},
        {"zero-length sub-area", areaPatch([](QByteArray &area) {
             W2::putU32(area, 8, 0);
             W2::setHeadCrc(area);
         }),
         noFileChange},
        {"sub-area length past the end", areaPatch([](QByteArray &area) {
             W2::putU32(area, 8, 0xFFFFFFF0u);
             W2::setHeadCrc(area);
         }),
         noFileChange},
        {"app area without last area", areaPatch([](QByteArray &area) {
             // Clear the flag of the last area ("tone" of the resource list).
             const int pos = area.lastIndexOf(QByteArray("tone"));
             // The name sits at 16 of its head, so pos - 16 is the head's start and pos - 16 + 14
             // is its last flag.
             area[pos - 16 + 14] = 0;
             QByteArray h = area.mid(pos - 16, 32);
             W2::setHeadCrc(h);
             area.replace(pos - 16, 32, h);
         }),
         noFileChange},
        {"table record offset near 2^32", areaPatch([](QByteArray &area) {
             // This is the offset at 4 of the first table record at 32. resealAppTable keeps the
             // record's checks valid.
             W2::putU32(area, 32 + 4, 0xFFFFFFE0u);
             gen2::resealAppTable(area, 32);
         }),
         noFileChange},
        {"table record length near 2^31", areaPatch([](QByteArray &area) {
             W2::putU32(area, 32 + 8, 0x7FFFFFFFu);
             gen2::resealAppTable(area, 32);
         }),
         noFileChange},
        {"app directory length below its offset", areaPatch([](QByteArray &area) {
             W2::putU32(area, 4, 0xFFFFFFF0u);
             W2::setHeadCrc(area);
         }),
         noFileChange},
        {"reserved area without last record",
         [](W2::Image &img) {
             W2::Reserved r = gen2::reserved(QStringLiteral("E1"), 0, 0x1000, "AUTO");
             r.lastFlag = 0;
             img.extReserved = {r};
         },
         noFileChange},
        {"reserved record with wrong CRC", areaPatch([](QByteArray &area) {
             const int pos = area.indexOf(QByteArray("BTIF")) - 16;
             // The name sits at 16, so byte 5 of the record lies in its offset field. The record
             // is not resealed; only the area head is refreshed.
             area[pos + 5] = static_cast<char>(area[pos + 5] ^ 0x10);
             gen2::refreshAppAreaHead(area);
         }),
         noFileChange},
        {"directory nested past the limit",
         [](W2::Image &img) {
             W2::Node node = W2::Node::file(QStringLiteral("leaf"), QByteArray("x"));
             // The leaf is wrapped in 18 directory levels, two more than 16.
             for (int i = 0; i < 16 + 2; ++i)
                 node = W2::Node::dir(QStringLiteral("d%1").arg(i), {node});
             img.app = {node};
         },
         noFileChange},
        {"sub-directory holding itself",
         [](W2::Image &img) {
             // The static local makes the CRC search run once for both dual-backup passes instead
             // of once per build.
             static const QByteArray blob = findSelfReferencingBlob();
             img.app = {W2::Node::file(QStringLiteral("loopdir"), blob)};
             img.patchAppArea = [](QByteArray &area) { setTableType(area, 32, 0x83); };
         },
         noFileChange},
        {"sub-directories sharing one range",
         [](W2::Image &img) {
             img.app = {W2::Node::file(QStringLiteral("fandir"), sharedFanOutBlob(12, 4))};
             img.patchAppArea = [](QByteArray &area) { setTableType(area, 32, 0x83); };
         },
         noFileChange},
    };
    QVector<Case> c;
    // Every row is built twice, once without dual backup and once with it.
    for (bool dualBackup : {false, true}) {
        for (const Row &row : rows) {
            W2::Image img = gen2Image(dualBackup);
            row.image(img);
            QByteArray file = W2::build(img);
            // Table index 4 is "ex_api_bin" only without "app_dir_head2".
            if (dualBackup && QByteArray(row.name).startsWith("ex_api"))
                gen2::patchTableHead(file, 5, [](QByteArray &h) { W2::putU32(h, 8, 0x7FFFFFFFu); });
            else
                row.file(file);
            // The dual-backup cases get a suffix, so each case name stays distinct.
            c.append({QString::fromLatin1(row.name)
                          + (dualBackup ? QStringLiteral(", dual backup") : QString()),
                      file});
        }
    }
    // Files naming one range over and over: refused once the work passes the bound.
    c.append(
        {QStringLiteral("app files naming one range"), gen2AppSharedRange(false, MANY, RANGE)});
    c.append({QStringLiteral("app files naming one range, dual backup"),
              gen2AppSharedRange(true, MANY, RANGE)});
    c.append({QStringLiteral("sub-directory files naming one range"),
              gen2SubDirSharedRange(false, MANY, RANGE)});
    c.append({QStringLiteral("sub-directory files naming one range, dual backup"),
              gen2SubDirSharedRange(true, MANY, RANGE)});
    return c;
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::packageContainer()
{
    using P = kz_fixture_writer_package;
    // sharedRangePackage gives 2000 entries of 65536 bytes each, so their lengths add up to
    // 131,072,000 bytes against one stored copy.
    return {
        // The names read; the window places none of them outside its directory.
        {QStringLiteral("names leaving the directory"),
         P::package({{"/help/../../x", "1"},
                     {"../x", "2"},
                     {"/help/sub/../../../y", "3"},
                     {"/help/folder/", "4"},
                     {"", "5"},
                     {"/help/good.txt", "good"}}),
         0},
        // Entries naming one range over and over: refused once their lengths
        // pass the data.
        {QStringLiteral("entries naming one range"), P::sharedRangePackage(MANY, RANGE), -1},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::helpPackage()
{
    using P = kz_fixture_writer_package;
    const QByteArray image = QByteArray::fromHex("7f454c46") + QByteArray(200, 'e');
    // qCompress writes the uncompressed size as a big-endian u32 in front of the zlib stream.
    const QByteArray stored = qCompress(P::package({{"/help/a.txt", "a"}}));
    // The 4-byte length in front of the zlib stream, replaced.
    auto claiming = [&stored](quint32 length) {
        QByteArray s = stored;
        qToBigEndian<quint32>(length, s.data());
        return s;
    };
    // The 1033 case claims 1033 times the length of the zlib stream alone, meaning the stored size
    // minus its 4-byte prefix.
    return {
        // Found by fuzzing: the decompression reserved the claimed 2 GiB
        // for a stream of a few bytes.
        {QStringLiteral("claims 2 GiB"),
         P::appended(image, QByteArray::fromHex("7ffff000789c030000000001")), -6},
        {QStringLiteral("package claiming 2 GiB"), P::appended(image, claiming(0x7FFFF000)), -6},
        {QStringLiteral("package claiming 1033 times its size"),
         P::appended(image, claiming(quint32((stored.size() - 4) * 1033))), -6},
        // The header claims 4 KiB of a stream that inflates to 8 MiB.
        {QStringLiteral("package understating its length"),
         P::appended(image,
                     [] {
                         // 8 << 20 is 8,388,608 zero bytes, which compress to a small stream. The
                         // prefix is then overwritten to claim 4096.
                         QByteArray s = qCompress(
                             P::package({{"/help/big.bin", QByteArray(8 << 20, '\0')}}));
                         qToBigEndian<quint32>(4096, s.data());
                         return s;
                     }()),
         -6},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::gen1ConfigText()
{
    // There are 2000 areas, each AUTO with 4K, for 8,192,000 bytes in all.
    QByteArray manyAreas = "[RESERVED_CONFIG]\n";
    for (int i = 0; i < MANY; ++i)
        manyAreas
            += "A" + QByteArray::number(i) + "_ADR=AUTO;\nA" + QByteArray::number(i) + "_LEN=4K;\n";
    // "A=" plus 63 digits makes an item of 65 characters. The two 4 GiB areas each claim
    // 0xFFFFFFFF bytes. The "two VM areas" text declares VM twice.
    return {
        {QStringLiteral("item of 65 characters"),
         "[RESERVED_CONFIG]\nA=" + QByteArray(63, '1') + ";\n", -1},
        {QStringLiteral("product over 64 bits"), "[RESERVED_CONFIG]\nA_LEN=0x7FFFFFFFFFFFFFFFM;\n",
         -1},
        {QStringLiteral("areas of 4 GiB"),
         "[RESERVED_CONFIG]\nA_ADR=AUTO;\nA_LEN=0xFFFFFFFF;\nB_ADR=AUTO;\nB_LEN=0xFFFFFFFF;\n", -1},
        {QStringLiteral("fixed area at the top of 4 GiB"),
         "[RESERVED_CONFIG]\nA_ADR=0xFFFFF000;\nA_LEN=0xFFFFFFFF;\n", -1},
        {QStringLiteral("two VM areas"),
         "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=4K;\nX_ADR=AUTO;\nX_LEN=4K;\nVM_ADR=AUTO;\n"
         "VM_LEN=4K;\n",
         -1},
        {QStringLiteral("many automatic areas"), manyAreas, 0},
        // Found with the fuzz target: a reserved name written in UTF-8 read back as
        // other characters.
        {QStringLiteral("reserved name outside ASCII"),
         "[RESERVED_CONFIG]\n\xC3\xA9_ADR=AUTO;\n\xC3\xA9_LEN=4K;\n", -1},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::gen2ConfigText()
{
    // The VM and BTIF areas are appended to most cases, so the item under test differs from
    // otherwise complete text.
    const QByteArray basics = "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\nVM_OPT=0;\n"
                              "BTIF_ADR=AUTO;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n";
    return {
        {QStringLiteral("product over 32 bits"), "[X]\nFLASH_SIZE=0x7FFFFFFFM;\n" + basics, -1},
        {QStringLiteral("alignment exponent over its limit"),
         "[X]\nAMONG_FILE_ALIGN=255;\n" + basics, -1},
        {QStringLiteral("sys-cfg text of 256 bytes"),
         "[SYS_CFG_PARAM]\nNAME=" + QByteArray(256, 'n') + ";\n" + basics, -1},
        {QStringLiteral("AREA_ALIGN of 255 units"), "[X]\nAREA_ALIGN=255;\n" + basics, -1},
        // Found by fuzzing: the EXT_RESERVED area's only area is a VM area
        // without length, so the image held an area of empty slots.
        {QStringLiteral("expand area of a VM area without length"),
         "NEED_RESERVED_AREA=NO;\n[RESERVED_EXPAND_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=0;\nVM_OPT=0;\n",
         -1},
        {QStringLiteral("expand area of a VM area without length, as found"),
         QByteArray(
             "[SYS_CFG_PARAM]\nVID=KZV1;\nPID=KZPID-0001;\n[EXTRA_CFG_PARAM]\nFLASH_SIZE=1M;\n"
             "TQ88_TWS_VERSION=;\nNEED_RESERVED_AREA=NO;\n[REESDVRE_CONFVIG]\nVM_ADR=AUTO;\n"
             "VM_LEN=64K;\nVM_O[EPT=0;\nR1_ADR=AUTO;\nR1_LEN=4K;\nR1_OPT=1;\n"
             "[RESERVED_EXPAND_CONFIG]\nE1_ADR=AUTOCONFIG]\nVM_ADR=AUTO;\nVM_LEN=utf764K;\n"
             "VM_OPT=0;\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFFT=0;\n"),
         -1},
        // Found by fuzzing: the dual-backup boot loader's length takes in the
        // padding to UBOOT_HEAD_ALIGN, its data CRC did not.
        {QStringLiteral("boot loader padded to UBOOT_HEAD_ALIGN"),
         "UBOOT_HEAD_ALIGN=5;\nFLASH_SIZE=2M;\nTQ98_TWS_VERSION=1;\n" + basics, 0},
        {QStringLiteral("boot loader padded to UBOOT_HEAD_ALIGN, as found"),
         "[%X]GN=1;\nUBOOT_HEAD_ALIGN=5;\nA[SYS_CRMON2ukA_CFG_PARAM]\nFLASH_SIZE=2M;\n"
         "TQ98_TWS_VERSION=0x0102;\nAREA_ALI\nGN=56;\n[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=64K;"
         "\n"
         "VM_OPT=0;\nPRCT_ADR=0;\nPRCT_LEN=CODE_LEN;\nPRCT_OPTADR=0;\nPRCT_LEN=CODE_LEN;\n"
         "PRCT_OPT=1;\nBTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\nAUIF_ADR=AUTO;\nAUIF_LEN=8K;"
         "\n"
         "AUIF_OPT=1;\n[RESERVED_EXPAND_CONFIG]\nEXT1_ADR=BEGIN_END;\nEXT1_LEN=4K;\nEXT1_OPT=2;\n",
         0},
    };
}
