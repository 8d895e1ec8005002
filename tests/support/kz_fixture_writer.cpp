/*
 * Builds byte images of the flash file formats for reader tests. Small helpers write little-endian
 * fields and 32-byte heads (data CRC at 2, offset at 4, length at 8, type at 12, last flag at 14,
 * name at 16). seal stores a CRC16 of bytes 2..31 in bytes 0..1 and can scramble the head with
 * HEAD_KEY. Records, directories and areas are built from these heads. gen1Image, olderFormat,
 * loaderContainer and flashFilesystem each lay out a whole file: the head table comes first, then
 * data at offsets worked out from the bytes already appended, padded to 256- or 4096-byte
 * boundaries.
 */
#include "kz_fixture_writer.h"

#include <QtEndian>

#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_key.h"
#include "kz_util.h"

QByteArray kz_fixture_writer::le16(quint16 v)
{
    QByteArray b(2, 0);
    putU16(b, 0, v);
    return b;
}

QByteArray kz_fixture_writer::le32(quint32 v)
{
    QByteArray b(4, 0);
    putU32(b, 0, v);
    return b;
}

void kz_fixture_writer::putU16(QByteArray &data, int pos, quint16 v)
{
    // Writes in place with no bounds check, so pos + 2 must lie inside data.
    qToLittleEndian<quint16>(v, data.data() + pos);
}

void kz_fixture_writer::putU32(QByteArray &data, int pos, quint32 v)
{
    qToLittleEndian<quint32>(v, data.data() + pos);
}

quint16 kz_fixture_writer::crc16(const QByteArray &data)
{
    return kz_util::crc16(data);
}

QByteArray kz_fixture_writer::fileHead(const QString &name, quint8 type, quint32 offset,
                                       quint32 length, quint16 dataCrc, quint16 last)
{
    // Unset bytes stay 0xFF, and bytes 0..1 stay 0xFF until seal. The name is cut to 15 Latin-1
    // bytes and zero-padded to 16, so byte 31 is always zero.
    QByteArray h(32, static_cast<char>(0xFF));
    putU16(h, 2, dataCrc);
    putU32(h, 4, offset);
    putU32(h, 8, length);
    h[12] = static_cast<char>(type);
    putU16(h, 14, last);
    const QByteArray n = name.toLatin1().left(15);
    h.replace(16, 16, pad(n, 16, 0));
    return h;
}

QByteArray kz_fixture_writer::flashHead(quint8 version, quint32 flashSize, quint8 chipCode,
                                        quint8 burnerSize)
{
    // The rest of the head stays 0xFF.
    QByteArray h(32, static_cast<char>(0xFF));
    h[2] = static_cast<char>(burnerSize);
    h[3] = static_cast<char>(version);
    putU32(h, 8, flashSize);
    h[12] = static_cast<char>(chipCode);
    return h;
}

QByteArray kz_fixture_writer::seal(QByteArray head, bool scramble)
{
    // The CRC must be the last change before scrambling, because any later edit to bytes 2..31
    // leaves it stale.
    putU16(head, 0, kz_util::crc16(head.constData() + 2, 30));
    if (scramble)
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return head;
}

QByteArray kz_fixture_writer::sealPlainIds(const QByteArray &plain)
{
    // The listed bytes are copied back from plain into the once-scrambled head. The second seal
    // then puts the CRC over this mix and scrambles it again.
    QByteArray head = seal(plain, true);
    for (int i : {2, 3, 8, 9, 10, 11, 12, 13, 15})
        head[i] = plain[i];
    return seal(head, true);
}

QByteArray kz_fixture_writer::scrambleBlocks(quint16 key, const QByteArray &data, quint32 address)
{
    QByteArray out = data;
    kz_crypto::nw26_crc_encode_blocks(key, address, out);
    return out;
}

QByteArray kz_fixture_writer::pad(QByteArray data, int size, char fill)
{
    // Only grows the data; longer data comes back unchanged, not cut.
    if (data.size() < size)
        data.append(QByteArray(size - data.size(), fill));
    return data;
}

QByteArray kz_fixture_writer::keyBlock(quint16 key, quint32 seed)
{
    return kz_key::keyToByteArrayData(key, seed);
}

QByteArray kz_fixture_writer::tailInfo(quint16 key, const QByteArray &chipName)
{
    // Layout: the key block from 0, its CRC16 at 32, a fixed six-byte tag at 34, and the chip name
    // at 48, cut to 6 bytes and padded with 0xFF. All other bytes stay zero.
    QByteArray t(64, 0);
    const QByteArray block = keyBlock(key);
    t.replace(0, 32, block);
    putU16(t, 32, crc16(block));
    const char tag[6] = {0x13, static_cast<char>(0x92), 0x65, 0x36, 0x73, 0x42};
    t.replace(34, 6, QByteArray(tag, 6));
    QByteArray name = chipName.left(6);
    name = pad(name, 6, static_cast<char>(0xFF));
    t.replace(48, 6, name);
    return t;
}

QByteArray kz_fixture_writer::packedRecord(const QByteArray &name, const QByteArray &value)
{
    QByteArray r;
    // The length byte keeps only the low 8 bits of the value size. ("CHIP","ko25") gives 04 'CHIP'
    // 00 'ko25'.
    r.append(static_cast<char>(value.size()));
    r.append(name);
    r.append('\0');
    r.append(value);
    return r;
}

QByteArray kz_fixture_writer::ykpConfigData(quint16 key, const QByteArray &packed)
{
    QByteArray d = keyBlock(key, kz_const::YKP_KEY_BLOCK_SEED);
    d.append(le16(crc16(d)));
    // The key block and its CRC are padded up to 48 bytes before the packed records start.
    d = pad(d, 48);
    d.append(packed);
    return d;
}

QByteArray kz_fixture_writer::chainPlain(const QVector<QByteArray> &payloads)
{
    QByteArray out;
    for (const QByteArray &p : payloads) {
        // Each payload gets a 16-byte sub-head: the 16-bit size at 2, the constant 16 at 8, the
        // payload CRC at 12, and a CRC of bytes 0..13 at 14. A 20-byte payload gives a 36-byte
        // record.
        QByteArray sub(16, 0);
        putU16(sub, 2, static_cast<quint16>(p.size()));
        putU32(sub, 8, 16);
        putU16(sub, 12, crc16(p));
        putU16(sub, 14, kz_util::crc16(sub.constData(), 14));
        out.append(sub);
        out.append(p);
    }
    return out;
}

QByteArray kz_fixture_writer::chainStored(const QVector<QByteArray> &payloads, quint16 key)
{
    QByteArray out;
    for (const QByteArray &p : payloads) {
        QByteArray rec = chainPlain({p});
        QByteArray sub = rec.left(16);
        QByteArray body = rec.mid(16);
        // The sub-head and the body are scrambled separately, each starting at offset 0.
        kz_crypto::nw26_crc_encode(key, sub, 0);
        kz_crypto::nw26_crc_encode(key, body, 0);
        out.append(sub);
        out.append(body);
    }
    return out;
}

QByteArray kz_fixture_writer::appRecord(const QString &name, quint8 type, const QByteArray &payload,
                                        quint32 offset, quint16 last)
{
    // The length counts the record's own 32-byte head, so a 100-byte payload gives 132.
    const quint32 length = 32 + static_cast<quint32>(payload.size());
    QByteArray r = seal(fileHead(name, type, offset, length, crc16(payload), last), false);
    r.append(payload);
    return r;
}

QByteArray kz_fixture_writer::directoryRecord(const QString &name, const QVector<NamedData> &files,
                                              quint8 fileType, quint8 dirType, quint16 last)
{
    // Offsets count from the directory record's start. With two files of 10 and 20 bytes, heads is
    // 96, so the files sit at 96 and 106. Only the final file has its last flag set.
    const int heads = 32 * (files.size() + 1);
    QByteArray headBytes;
    QByteArray data;
    for (int i = 0; i < files.size(); ++i) {
        const quint32 offset = static_cast<quint32>(heads + data.size());
        headBytes.append(seal(fileHead(files[i].first, fileType, offset,
                                       static_cast<quint32>(files[i].second.size()),
                                       crc16(files[i].second), i == files.size() - 1 ? 1 : 0),
                              false));
        data.append(files[i].second);
    }
    const QByteArray body = headBytes + data;
    QByteArray r = seal(
        fileHead(name, dirType, 32, static_cast<quint32>(32 + body.size()), crc16(body), last),
        false);
    return r + body;
}

QByteArray kz_fixture_writer::reservedConfigRecord(
    const QVector<QPair<QString, QPair<quint32, quint32>>> &areas)
{
    QByteArray body;
    // Each area's address and length go in the offset and length fields, with CRC 0xFFFF.
    for (int i = 0; i < areas.size(); ++i)
        body.append(seal(fileHead(areas[i].first, 0x12, areas[i].second.first,
                                  areas[i].second.second, 0xFFFF, i == areas.size() - 1 ? 1 : 0),
                         false));
    // The outer head's last flag is 1 only when there are no areas.
    QByteArray r = seal(fileHead(QStringLiteral("RESERVED_CONFIG"), 0x12, 0,
                                 static_cast<quint32>(32 + body.size()), crc16(body),
                                 areas.isEmpty() ? 1 : 0),
                        false);
    return r + body;
}

QByteArray kz_fixture_writer::appArea(const QVector<QByteArray> &records)
{
    QByteArray area;
    for (const QByteArray &r : records) {
        area.append(r);
        // Every record starts on a 4096-byte boundary: a 4096-byte record adds no padding, while a
        // 4097-byte one is padded to 8192.
        area = pad(area, (area.size() + 4095) / 4096 * 4096);
    }
    return area;
}

QByteArray kz_fixture_writer::gen1Image(const Gen1Options &o)
{
    // Records after the head table.
    QByteArray records;
    // These optional 32-byte records are scrambled with HEAD_KEY but get no CRC.
    if (!o.chipName.isEmpty()) {
        QByteArray rec(32, 0);
        rec.replace(0, 5, QByteArray("pdc:\0", 5));
        rec.replace(16, qMin(15, o.chipName.size()), o.chipName.left(15));
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        records.append(rec);
    }
    if (!o.vid.isEmpty()) {
        QByteArray rec = pad("vid:" + o.vid, 32, 0);
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        records.append(rec);
    }
    if (!o.pid.isEmpty()) {
        QByteArray rec = pad("pid:" + o.pid, 32, 0);
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        records.append(rec);
    }
    const int tableEntries = o.includeYkp ? 3 : 2;
    // d is where data starts, rounded up to 256. Three entries and two records give 32+96+64 =
    // 192, rounded to 256.
    const int d = ((32 + 32 * tableEntries + records.size()) + 255) / 256 * 256;

    const QByteArray ubootPlain = chainPlain(o.ubootPayloads);
    const QByteArray ubootStored = chainStored(o.ubootPayloads, kz_const::HEAD_KEY);
    const QByteArray ykp = ykpConfigData(o.chipKey, o.packedConfig);
    QByteArray block = ubootStored;
    if (o.includeYkp)
        block.append(ykp);
    // The uboot and config block is padded so that d plus the block ends on a 4096 boundary. With
    // d = 256 and a 300-byte block, the block grows to 3840 and the app area starts at 4096.
    block = pad(block, ((d + block.size() + 4095) / 4096 * 4096) - d);
    const quint32 appOffset = static_cast<quint32>(d + block.size());

    // Without a configuration entry the area is read under the key 0xFFFF.
    const quint16 areaKey = o.includeYkp ? o.chipKey : 0xFFFF;
    const QByteArray storedArea = o.appEncrypted ? scrambleBlocks(areaKey, o.appArea) : o.appArea;

    QByteArray image = seal(flashHead(o.version, o.flashSize, o.chipCode, o.burnerSize));
    // The length is that of the stored chain, but the CRC covers the plain chain.
    image.append(seal(fileHead(QStringLiteral("uboot.boot"), 0x00, static_cast<quint32>(d),
                               static_cast<quint32>(ubootStored.size()), crc16(ubootPlain), 0)));
    if (o.includeYkp)
        image.append(seal(fileHead(QStringLiteral("ykp_config.ini"), 0x02,
                                   static_cast<quint32>(d + ubootStored.size()),
                                   static_cast<quint32>(ykp.size()), crc16(ykp), 0)));
    // This entry always ends the table (last flag 1), and its type has bit 0x80 set when the area
    // is encrypted.
    image.append(seal(fileHead(o.appName, o.appEncrypted ? 0x81 : 0x01, appOffset,
                               static_cast<quint32>(o.appArea.size()), 0xFFFF, 1)));
    image.append(records);
    // Fills the gap from the records up to d.
    image = pad(image, d);
    image.append(block);
    image.append(storedArea);
    return image;
}

QByteArray kz_fixture_writer::zoneStored(quint16 key, const QByteArray &plain)
{
    QByteArray out = plain;
    quint8 *p = reinterpret_cast<quint8 *>(out.data());
    const quint32 n = static_cast<quint32>(out.size());
    // The first 16 bytes (or fewer) are scrambled as one run, then the rest in runs of 32768, each
    // restarting at 0. A 256-byte zone is scrambled as 16 + 240.
    const quint32 first = qMin<quint32>(16, n);
    kz_crypto::nw26_crc_encode(key, p, first, 0);
    for (quint32 pos = first; pos < n; pos += 32768)
        kz_crypto::nw26_crc_encode(key, p + pos, qMin<quint32>(32768, n - pos), 0);
    return out;
}

QByteArray kz_fixture_writer::olderFormat(const QVector<OldZone> &top,
                                          const QVector<OldZone> &nested, int fileSize)
{
    QByteArray file(fileSize, static_cast<char>(0xFF));
    // An entry has no CRC of its own. Its length is the explicit length, or else the stored size,
    // and its name is cut to 16 bytes.
    auto entry = [](const OldZone &z) {
        QByteArray e(32, 0);
        putU32(e, 4, z.offset);
        putU32(e, 8, z.length ? z.length : static_cast<quint32>(z.stored.size()));
        const QByteArray name = z.name.toLatin1().left(16);
        e.replace(16, name.size(), name);
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
        return e;
    };
    // Only the table head carries a CRC, over bytes 2..31, with the entry count at 12.
    auto tableHead = [](quint32 count) {
        QByteArray h(32, 0);
        putU32(h, 12, count);
        putU16(h, 0, kz_util::crc16(h.constData() + 2, 30));
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
        return h;
    };
    file.replace(0, 32, tableHead(static_cast<quint32>(top.size())));
    quint32 cmdZone = 0;
    for (int i = 0; i < top.size(); ++i) {
        file.replace(32 + 32 * i, 32, entry(top[i]));
        if (top[i].name == QLatin1String("cmd_zone"))
            cmdZone = top[i].offset;
    }
    for (const OldZone &z : top)
        if (!z.stored.isEmpty())
            file.replace(static_cast<int>(z.offset), z.stored.size(), z.stored);
    // The nested table sits 0x200 past "cmd_zone", or at 0x200 when no such zone is listed.
    const int nestedPos = static_cast<int>(cmdZone) + 0x200;
    file.replace(nestedPos, 32, tableHead(static_cast<quint32>(nested.size())));
    for (int j = 0; j < nested.size(); ++j)
        file.replace(nestedPos + 32 * (j + 1), 32, entry(nested[j]));
    for (const OldZone &z : nested)
        if (!z.stored.isEmpty())
            file.replace(static_cast<int>(z.offset), z.stored.size(), z.stored);
    // Trims the result to fileSize.
    return file.left(fileSize);
}

QByteArray kz_fixture_writer::olderFormatFile(const QByteArray &chipName, quint16 key,
                                              quint32 upgradeAddress)
{
    // The tail info fills the last 64 of the zone's 512 bytes.
    QByteArray tailZone(512, static_cast<char>(0xFF));
    tailZone.replace(512 - 64, 64, tailInfo(key, chipName));
    const QByteArray app = zoneStored(key, QByteArray(256, 'A'));
    QVector<OldZone> top = {
        {QStringLiteral("uboot.boot"), 0x100, QByteArray(), 0x100},
        {QStringLiteral("cmd_zone"), 0x400, QByteArray(), 0x400},
        {QStringLiteral("main.app"), upgradeAddress, app, 0},
    };
    QVector<OldZone> nested = {{QStringLiteral("__zone2.zon"), 0xA00, tailZone, 0}};
    // cmd_zone at 0x400 puts the nested table at 0x600 and __zone2.zon at 0xA00..0xBFF, so the
    // file is at least 0xC00. An upgradeAddress of 0x1000 makes it 0x1100.
    return olderFormat(top, nested, static_cast<int>(qMax<quint32>(upgradeAddress + 256, 0xC00)));
}

QByteArray kz_fixture_writer::loaderInfo(quint32 buildTime, const QByteArray &version)
{
    QByteArray info = le32(buildTime);
    info.append(version);
    // A version longer than 12 bytes is kept whole, making the info longer than 16 bytes.
    return pad(info, 16, 0);
}

QByteArray kz_fixture_writer::loaderContainer(const QVector<LoaderEntry> &entries, quint16 version,
                                              const QByteArray &magic)
{
    // Data starts right after the head and table: two entries give tableEnd 96, so the first data
    // offset is 96.
    const int tableEnd = 32 + 32 * entries.size();
    QByteArray table;
    QByteArray data;
    for (const LoaderEntry &e : entries) {
        QByteArray rec(32, 0);
        rec[0] = static_cast<char>(e.type);
        rec[1] = static_cast<char>(e.flags);
        putU16(rec, 2, crc16(e.data));
        putU32(rec, 4, static_cast<quint32>(tableEnd + data.size()));
        putU32(rec, 8, static_cast<quint32>(e.data.size()));
        rec.replace(16, qMin(16, e.name.size()), e.name.left(16));
        // Table records get no CRC of their own; they are only scrambled.
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        table.append(rec);
        data.append(e.data);
    }
    QByteArray head(32, 0);
    head.replace(0, 4, magic.left(4));
    putU16(head, 6, crc16(table));
    putU32(head, 8, static_cast<quint32>(tableEnd + data.size()));
    putU32(head, 12, static_cast<quint32>(entries.size()));
    putU16(head, 16, version);
    // This CRC covers bytes 6..31, table CRC included, so it is written after every other field.
    putU16(head, 4, kz_util::crc16(head.constData() + 6, 26));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return head + table + data;
}

QByteArray kz_fixture_writer::peImage(int size, quint32 lfanew, quint32 tableOffset,
                                      quint32 tableSize)
{
    QByteArray image(size, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    putU32(image, 60, lfanew);
    // The 64-bit sum keeps a huge lfanew from wrapping. The two fields are written only when
    // lfanew + 160 fits in the image.
    if (quint64(lfanew) + 160 <= quint64(size)) {
        putU32(image, int(lfanew) + 152, tableOffset);
        putU32(image, int(lfanew) + 156, tableSize);
    }
    return image;
}

kz_fixture_writer::FsChild kz_fixture_writer::fsChild(const QString &name, quint8 type,
                                                      const QByteArray &data)
{
    FsChild c;
    // Offset, length and CRC are left at zero for fsEntry to fill in.
    c.head = fileHead(name, type, 0, 0, 0, 0);
    c.data = data;
    return c;
}

kz_fixture_writer::FsChild kz_fixture_writer::fsReserved(const QString &name, quint8 type,
                                                         quint32 address, quint32 length,
                                                         const QByteArray &tag)
{
    FsChild c;
    c.head = fileHead(QString(), type, address, length, 0xFFFF, 0);
    // The name is cut to 12 bytes so the tag fits at 28..31. keepFields stops fsEntry from
    // overwriting the address, length and CRC, and adds no data for this child.
    c.head.replace(16, 12, pad(name.toLatin1().left(12), 12, 0));
    c.head.replace(28, 4, pad(tag.left(4), 4));
    c.keepFields = true;
    return c;
}

QByteArray kz_fixture_writer::fsEntry(const QString &name, quint8 type,
                                      const QVector<FsChild> &children, quint16 last,
                                      quint8 attributes, const quint16 *storedKey)
{
    const int heads = 32 * (children.size() + 1);
    QByteArray data;
    QByteArray headBytes;
    for (int i = 0; i < children.size(); ++i) {
        QByteArray h = children[i].head;
        // Only the final child gets last flag 1, overriding whatever the child's head held.
        putU16(h, 14, i == children.size() - 1 ? 1 : 0);
        if (!children[i].keepFields) {
            const quint32 offset = static_cast<quint32>(heads + data.size());
            putU32(h, 4, offset);
            putU32(h, 8, static_cast<quint32>(children[i].data.size()));
            QByteArray crcSource = children[i].data;
            // For the first child, when a key is given and type bit 0x80 is clear, the CRC covers
            // the data scrambled at its own offset, while the data is stored plain.
            if (i == 0 && storedKey && !(static_cast<quint8>(h.at(12)) & 0x80))
                crcSource = scrambleBlocks(*storedKey, crcSource, offset);
            putU16(h, 2, crc16(crcSource));
            data.append(children[i].data);
            // Each child's data is padded to 32 bytes. One 100-byte child sits at 64, pads to 128,
            // and the entry length becomes 32+32+128 = 192.
            data = pad(data, (data.size() + 31) / 32 * 32);
        }
        headBytes.append(seal(h, false));
    }
    const QByteArray body = headBytes + data;
    QByteArray own
        = fileHead(name, type, 32, static_cast<quint32>(32 + body.size()), crc16(body), last);
    // The attributes go in byte 13, which fileHead leaves at 0xFF.
    own[13] = static_cast<char>(attributes);
    return seal(own, false) + body;
}

QByteArray kz_fixture_writer::flashFilesystem(const FsOptions &o)
{
    // Each entry starts at a multiple of 1 << entryAlignShift within the plain area.
    const quint32 align = 1u << o.entryAlignShift;
    QVector<QByteArray> entries = o.entries;
    if (entries.isEmpty())
        entries.append(fsEntry(QStringLiteral("root"), 0x01,
                               {fsChild(QStringLiteral("main.bin"), 0x02, QByteArray(100, 'm'))}, 1,
                               0, &o.chipKey));
    QByteArray plainArea;
    for (const QByteArray &e : entries) {
        plainArea
            = pad(plainArea, static_cast<int>((plainArea.size() + align - 1) / align * align));
        plainArea.append(e);
    }

    const QVector<QByteArray> uboot = {QByteArray("fs-uboot"), QByteArray(20, 'u')};
    const QByteArray ubootStored = chainStored(uboot, kz_const::HEAD_KEY);
    const QByteArray ykp = ykpConfigData(o.chipKey, packedRecord("CHIP", "ko25"));

    const int tableCount = o.dualBackup ? 4 : 3;
    const quint32 ubootOffset = static_cast<quint32>(32 + 32 * tableCount);
    const quint32 ykpOffset = ubootOffset + static_cast<quint32>(ubootStored.size());
    const quint32 appOffset = 0x400;
    // The info block follows the app area rounded up to 4096: a 192-byte area puts it at 0x400 +
    // 0x1000 = 0x1400.
    const quint32 infoOffset
        = appOffset + static_cast<quint32>((plainArea.size() + 4095) / 4096 * 4096);

    QByteArray fh = flashHead(o.version, o.flashSize, o.chipCode);
    fh[13] = 0x10;
    fh[15] = static_cast<char>(o.dualBackup ? 1 : 0);
    fh.replace(4, 4, pad(o.vid.left(4), 4));
    fh.replace(16, 16, pad(o.pid.left(16), 16));

    QByteArray image = sealPlainIds(fh);
    image.append(
        seal(fileHead(QStringLiteral("uboot.boot"), 0x00, ubootOffset,
                      static_cast<quint32>(ubootStored.size()), crc16(chainPlain(uboot)), 0)));
    image.append(seal(fileHead(QStringLiteral("ykp_config.ini"), 0x02, ykpOffset,
                               static_cast<quint32>(ykp.size()), crc16(ykp), 0)));
    // Bytes 2 and 3 of "app_dir_head" hold the reserve counts less one.
    QByteArray dir = fileHead(QStringLiteral("app_dir_head"), 0x01, appOffset, infoOffset, 0x0000,
                              o.dualBackup ? 0 : 1);
    // Byte 13 carries the alignment shift used to lay out the entries.
    dir[13] = static_cast<char>(o.entryAlignShift);
    image.append(seal(dir));
    if (o.dualBackup)
        image.append(seal(fileHead(QStringLiteral("app_dir_head2"), 0x01, infoOffset + 0x1000,
                                   o.dualBackupAddress, 0xFFFF, 1)));
    image.append(ubootStored);
    image.append(ykp);
    image = pad(image, static_cast<int>(appOffset));
    // The whole area is scrambled as one run from the default address.
    image.append(scrambleBlocks(o.chipKey, plainArea));
    image = pad(image, static_cast<int>(infoOffset));
    // The DUALBACKUP info block sits at the u32 at 8 of "app_dir_head".
    QByteArray info = fileHead(QStringLiteral("DUALBACKUP"), 0x10, 0, 0, 0xFFFF, 1);
    // Set before sealing, so the head CRC covers it.
    putU16(info, 6, 0xBEEF);
    QByteArray infoBytes = seal(info);
    if (o.damageDualBackupInfo)
        infoBytes[20] = static_cast<char>(infoBytes[20] ^ 0x01);
    image.append(infoBytes);
    return image;
}
