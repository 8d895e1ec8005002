/*
 * Builds package containers for tests by laying out bytes directly. package() and
 * sharedRangePackage() start with an 0xFF-filled table area, append file data padded to 512, then
 * let finish() add the tail item, pad to 1024 and pass the collected entries to writeTable().
 * writeTable() fills the entry slots and the head, then reseal() sets the table CRC before
 * resealHead() sets the head CRC, because the head CRC covers the table CRC field. trailer() and
 * appended() build the scrambled trailer for a package stored after an executable image, and
 * peImage() makes such an image.
 */
#include "kz_fixture_writer_package.h"

#include "kz_constants.h"
#include "kz_fixture_writer.h"
#include "kz_util.h"

#include <QtEndian>

namespace {

const char kFF = static_cast<char>(0xFF);

int roundUp(int value, int unit)
{
    // Rounds up to a multiple of unit, which must be positive. For example, roundUp(600, 512) =
    // (600 + 511) / 512 * 512 = 1024, while an exact multiple such as 1024 stays unchanged.
    return (value + unit - 1) / unit * unit;
}

void padTo(QByteArray &data, int unit)
{
    // Appends 0xFF bytes until the size is a multiple of unit. It appends nothing when the size is
    // already a multiple, so padding to 512 and then to 1024 never adds an extra block.
    data.append(QByteArray(roundUp(data.size(), unit) - data.size(), kFF));
}

// The tail record with its key block seeded with the chip key.
QByteArray tailRecord(quint16 chipKey, const QByteArray &chipName)
{
    QByteArray tail = kz_fixture_writer::tailInfo(chipKey, chipName);
    const QByteArray block = kz_fixture_writer::keyBlock(chipKey, chipKey);
    // The key block, built with the chip key as both arguments, overwrites the first 32 bytes of
    // the tail info. Bytes 32..33 then receive that block's CRC-16, so the record stays consistent
    // with its new block.
    tail.replace(0, 32, block);
    kz_fixture_writer::putU16(tail, 32, kz_util::crc16(block));
    return tail;
}

kz_fixture_writer_package::Entry entryFor(quint8 type, const QByteArray &name, int offset,
                                          const QByteArray &data)
{
    kz_fixture_writer_package::Entry e;
    e.type = type;
    e.name = name;
    e.offset = static_cast<quint32>(offset);
    e.length = static_cast<quint32>(data.size());
    // The CRC and length cover only the data, never the 0xFF padding that follows it.
    e.crc = kz_util::crc16(data);
    return e;
}

// Appends the tail item and the final padding, then writes the table.
void finish(QByteArray &p, QVector<kz_fixture_writer_package::Entry> &entries,
            const QByteArray &tail)
{
    // The tail entry's offset is the current end of p, which is already a multiple of 512 because
    // every file was padded after it was appended.
    entries.append(entryFor(0xFE, "tail.bin", p.size(), tail));
    p.append(tail);
    padTo(p, 512);
    // Padding to 512 first and then to 1024 leaves the total size a multiple of 1024.
    padTo(p, 1024);
    // The table is written last, once every offset and the final size are known, because the head
    // records the total size.
    kz_fixture_writer_package::writeTable(p, entries);
}

} // namespace

int kz_fixture_writer_package::tableArea(int count)
{
    // Two slots beyond count are reserved. For count 2, (2 + 2) * 528 = 2112, which rounds up to
    // 2560, so the first data offset is 2560.
    return roundUp((count + 2) * ENTRY_SIZE, 512);
}

QByteArray kz_fixture_writer_package::package(const QVector<File> &files,
                                              const QByteArray &chipName, quint16 chipKey)
{
    // The extra slot is for the tail item that finish() appends.
    const int count = files.size() + 1;
    QByteArray p(tableArea(count), kFF);
    QVector<Entry> entries;
    for (const File &f : files) {
        entries.append(entryFor(f.type, f.name, p.size(), f.data));
        p.append(f.data);
        padTo(p, 512);
    }
    finish(p, entries, tailRecord(chipKey, chipName));
    return p;
}

QByteArray kz_fixture_writer_package::sharedRangePackage(int copies, int length)
{
    QByteArray p(tableArea(copies + 1), kFF);
    const QByteArray data(length, 'S');
    QVector<Entry> entries;
    for (int i = 0; i < copies; ++i)
        entries.append(entryFor(0, "copy" + QByteArray::number(i), p.size(), data));
    p.append(data);
    padTo(p, 512);
    finish(p, entries, tailRecord(0xFFFF, "KZ_ZIP"));
    return p;
}

void kz_fixture_writer_package::writeTable(QByteArray &package, const QVector<Entry> &entries)
{
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &e = entries.at(i);
        QByteArray r(ENTRY_SIZE, '\0');
        r[0] = static_cast<char>(e.type);
        // The index byte wraps at 256, so with 2000 entries the index values repeat.
        r[1] = static_cast<char>(i & 0xFF);
        kz_fixture_writer::putU16(r, 2, e.crc);
        kz_fixture_writer::putU32(r, 4, e.offset);
        kz_fixture_writer::putU32(r, 8, e.length);
        // A name longer than 512 bytes extends r past its end; the truncate below cuts it back to
        // 528, so at most 512 name bytes are kept.
        r.replace(16, e.name.size(), e.name);
        r.truncate(ENTRY_SIZE);
        package.replace(entryPos(i), ENTRY_SIZE, r);
    }
    package.replace(0, HEAD_SIZE, QByteArray(HEAD_SIZE, '\0'));
    // The head was zeroed just before this line; only the count at 4 and the total size at 8 are
    // set here, and the CRCs at 0 and 2 are left to reseal().
    kz_fixture_writer::putU32(package, 4, static_cast<quint32>(entries.size()));
    kz_fixture_writer::putU32(package, 8, static_cast<quint32>(package.size()));
    reseal(package);
}

void kz_fixture_writer_package::reseal(QByteArray &package)
{
    // The count is read back from the head rather than passed in. A test that edits the count and
    // then calls reseal() therefore gets a table CRC over that many 528-byte slots starting at
    // byte 32.
    const int count = static_cast<int>(qFromLittleEndian<quint32>(package.constData() + 4));
    kz_fixture_writer::putU16(package, 2,
                              kz_util::crc16(package.constData() + HEAD_SIZE, count * ENTRY_SIZE));
    // The head CRC comes last because it covers bytes 2..31, which include the table CRC just
    // written.
    resealHead(package);
}

void kz_fixture_writer_package::resealHead(QByteArray &package)
{
    kz_fixture_writer::putU16(package, 0, kz_util::crc16(package.constData() + 2, HEAD_SIZE - 2));
}

kz_fixture_writer_package::Trailer kz_fixture_writer_package::trailerFor(const QByteArray &stored,
                                                                         quint16 seed)
{
    Trailer t;
    // Both checksums and the length describe the stored bytes exactly as given, for example the
    // compressed package.
    t.packageCrc16 = kz_util::crc16(stored);
    t.packageCrc32 = kz_util::crc32(stored, kz_const::PROGRAM_CRC32_SEED);
    t.length = static_cast<quint32>(stored.size());
    t.seed = seed;
    return t;
}

QByteArray kz_fixture_writer_package::trailer(const Trailer &fields)
{
    QByteArray t(32, '\0');
    kz_fixture_writer::putU16(t, 0, fields.size);
    kz_fixture_writer::putU16(t, 4, fields.kind);
    kz_fixture_writer::putU16(t, 6, fields.packageCrc16);
    kz_fixture_writer::putU32(t, 8, fields.packageCrc32);
    kz_fixture_writer::putU32(t, 12, fields.length);
    kz_fixture_writer::putU16(t, 16, fields.seed);
    // The CRC covers bytes 4..31 and is computed after every field is set and while the bytes are
    // still plain. A nonzero crcError gives a mismatching CRC.
    kz_fixture_writer::putU16(t, 2, kz_util::crc16(t.constData() + 4, 28) ^ fields.crcError);
    // All 32 bytes are XORed with the seed's stream, including the seed field. The next line
    // writes the seed back in plain form, so a reader can regenerate the stream from it.
    kz_util::xorRandStream(fields.seed, reinterpret_cast<quint8 *>(t.data()), 32);
    kz_fixture_writer::putU16(t, 16, fields.seed);
    return t;
}

QByteArray kz_fixture_writer_package::appended(const QByteArray &image, const QByteArray &stored,
                                               const Trailer &fields)
{
    // The 32 zero bytes after the trailer end the file.
    return image + stored + trailer(fields) + QByteArray(32, '\0');
}

QByteArray kz_fixture_writer_package::appended(const QByteArray &image, const QByteArray &stored,
                                               quint16 seed)
{
    return appended(image, stored, trailerFor(stored, seed));
}

QByteArray kz_fixture_writer_package::peImage(int size, quint32 tableOffset, quint32 tableSize)
{
    QByteArray image(size, '\0');
    // The image starts with "MZ", has e_lfanew at offset 60 pointing to 128, and has the PE
    // signature there; every other byte is zero.
    image[0] = 'M';
    image[1] = 'Z';
    const int lfanew = 128;
    kz_fixture_writer::putU32(image, 60, lfanew);
    image.replace(lfanew, 4, QByteArray("PE\0\0", 4));
    // Security entry of the data directories of a 32-bit optional header.
    kz_fixture_writer::putU32(image, lfanew + 152, tableOffset);
    kz_fixture_writer::putU32(image, lfanew + 156, tableSize);
    return image;
}
