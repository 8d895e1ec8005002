#include "kz_hostile_inputs.h"

#include "gen2_fixtures.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"

using W = kz_fixture_writer;
using W2 = kz_fixture_writer_gen2;

namespace {

// Enough entries on a 64 KiB range for gigabytes of work without a bound.
constexpr int MANY = 2000;
constexpr int RANGE = 65536;

QByteArray tailZone()
{
    QByteArray z(512, '\xFF');
    z.replace(512 - 64, 64, W::tailInfo(kz_hostile_inputs::OLDER_KEY, "ko48"));
    return z;
}

// An older-format file: "cmd_zone" at 0x400, the tail zone at 0x200, the
// nested entries after the tail entry, and a zone of the given stored bytes
// at zoneOffset, past the nested table.
QByteArray olderFile(const QVector<W::OldZone> &nested, const QByteArray &zone)
{
    const int tableEnd = 0x600 + 32 * (nested.size() + 2);
    const quint32 zoneOffset = static_cast<quint32>((tableEnd + 0xFFF) / 0x1000 * 0x1000);
    QVector<W::OldZone> entries = {{QStringLiteral("__zone2.zon"), 0x200, tailZone(), 0}};
    for (W::OldZone z : nested) {
        z.offset += zoneOffset;
        entries.append(z);
    }
    QByteArray file = W::olderFormat({{QStringLiteral("cmd_zone"), 0x400, QByteArray(), 0x400}},
                                     entries, static_cast<int>(zoneOffset) + zone.size());
    file.replace(static_cast<int>(zoneOffset), zone.size(), zone);
    return file;
}

// Copies the data CRC, offset and length of the plain head at index from to
// the heads from + 1 .. count - 1 of a table at tablePos, sealing each.
void shareRange(QByteArray &table, int tablePos, int from, int count)
{
    const QByteArray fields = table.mid(tablePos + 32 * from + 2, 10);
    for (int i = from + 1; i < count; ++i) {
        QByteArray h = table.mid(tablePos + 32 * i, 32);
        h.replace(2, 10, fields);
        table.replace(tablePos + 32 * i, 32, W::seal(h, false));
    }
}

// Seals the own head of a record whose body (after byte 32) changed.
QByteArray resealOwn(QByteArray record)
{
    W::putU16(record, 2, W::crc16(record.mid(32)));
    record.replace(0, 32, W::seal(record.left(32), false));
    return record;
}

// Children: one file of dataSize bytes, then files - 1 empty ones that take its range.
QVector<W::FsChild> sharedChildren(int files, int dataSize)
{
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
    if (firstShared == 1)
        children.prepend(W::fsChild(QStringLiteral("first.bin"), 0x02, "first"));
    QByteArray entry = W::fsEntry(name, type, children, last, 0, storedKey);
    shareRange(entry, 32, firstShared, children.size());
    return resealOwn(entry);
}

W2::Image gen2Image(bool dualBackup)
{
    W2::Image img = gen2::richImage();
    img.amongFileAlign = 0xFF;
    img.dualBackup = dualBackup;
    return img;
}

} // namespace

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
    QByteArray zone(dataOffset + 0xFFFF, 'd');
    for (int t = 0; t < subHeads; ++t) {
        QByteArray sub(16, '\0');
        W::putU16(sub, 0, static_cast<quint16>(subHeads));
        W::putU16(sub, 2, 0xFFFF);
        W::putU32(sub, 8, static_cast<quint32>(dataOffset));
        W::putU16(sub, 14, W::crc16(sub.left(14)));
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, sub, 0);
        zone.replace(16 * t, 16, sub);
    }
    return olderFile(
        {{QStringLiteral("b.boot"), 0, QByteArray(), static_cast<quint32>(zone.size())}}, zone);
}

QByteArray kz_hostile_inputs::olderResChildren(int children, int childSize)
{
    const int dataOffset = 32 * (children + 1);
    QByteArray head(32, '\0');
    W::putU32(head, 12, static_cast<quint32>(children));
    QByteArray zone = W::scrambleBlocks(OLDER_KEY, head);
    for (int s = 0; s < children; ++s) {
        QByteArray e(32, '\0');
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
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, rec, 0);
        table += rec;
    }
    QByteArray head(32, '\0');
    head.replace(0, 4, "KZFV");
    W::putU16(head, 6, W::crc16(table));
    W::putU32(head, 8, static_cast<quint32>(tableEnd + dataSize));
    W::putU32(head, 12, static_cast<quint32>(entries));
    W::putU16(head, 16, 1);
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
        const QByteArray fields = area.mid(32 + 2, 10);
        for (int i = 1; i < files; ++i) {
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
    return {
        {QStringLiteral("entries naming one .app zone"), olderRepeatedZone(MANY, RANGE)},
        {QStringLiteral(".boot sub-heads naming one range"), olderBootSubHeads(4096)},
        {QStringLiteral(".res children naming one range"), olderResChildren(MANY, RANGE)},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::loaderContainer()
{
    return {{QStringLiteral("entries naming one range"), loaderSharedRange(MANY, RANGE)}};
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::flashFilesystem()
{
    return {
        {QStringLiteral("table entries naming one range"), fsTableSharedRange(MANY, RANGE)},
        {QStringLiteral("root files naming one range"), fsRootSharedRange(MANY, RANGE)},
        {QStringLiteral("directory files naming one range"), fsDirectorySharedRange(MANY, RANGE)},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::firstGeneration()
{
    return {
        {QStringLiteral("directory files naming one range"),
         gen1RecordSharedRange(QStringLiteral("fonts"), MANY, RANGE)},
        {QStringLiteral("tone files naming one range"),
         gen1RecordSharedRange(QStringLiteral("tone"), MANY, RANGE)},
    };
}

QVector<kz_hostile_inputs::Case> kz_hostile_inputs::secondGeneration()
{
    return {
        {QStringLiteral("app files naming one range"), gen2AppSharedRange(false, MANY, RANGE)},
        {QStringLiteral("app files naming one range, dual backup"),
         gen2AppSharedRange(true, MANY, RANGE)},
        {QStringLiteral("sub-directory files naming one range"),
         gen2SubDirSharedRange(false, MANY, RANGE)},
        {QStringLiteral("sub-directory files naming one range, dual backup"),
         gen2SubDirSharedRange(true, MANY, RANGE)},
    };
}
