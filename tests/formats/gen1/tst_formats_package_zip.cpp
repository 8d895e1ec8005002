/*
 * Tests a container whose 32-byte head holds two CRC-16s, an entry count and a total size. The
 * head is followed by a table of 528-byte entries, data aligned to 512 bytes, and a 64-byte tail
 * record stored as the last item. Packages built by KZ_PACKAGE_ZIP are compared byte for byte with
 * those of the fixture writer P, then read back through unpackage. Corrupt and hostile inputs must
 * be refused, with the item list left empty or holding only the entries read before the failure. A
 * separate case checks that kz_help_package::decompress stops at 64 KiB whatever length its stream
 * header claims.
 */
#include <QtEndian>
#include <QtTest>

#include "kz_fixture_writer.h"
#include "kz_fixture_writer_package.h"
#include "kz_help_package.h"
#include "kz_hostile_inputs.h"
#include "kz_package_zip.h"
#include "kz_result.h"
#include "kz_util.h"

using P = kz_fixture_writer_package;

namespace {

// Reads a little-endian 32-bit field; pos + 4 must lie inside data, as nothing here checks it.
quint32 u32At(const QByteArray &data, int pos)
{
    return qFromLittleEndian<quint32>(data.constData() + pos);
}

quint16 u16At(const QByteArray &data, int pos)
{
    return qFromLittleEndian<quint16>(data.constData() + pos);
}

// True when every byte in [from, to) is 0xFF, the fill the packer leaves between the table and the
// data and after the tail record.
bool allFF(const QByteArray &data, int from, int to)
{
    return data.mid(from, to - from) == QByteArray(to - from, char(0xFF));
}

// Returns a copy with the lowest bit of one byte inverted, enough to break any CRC that covers
// that byte while leaving other fields alone.
QByteArray flipped(QByteArray data, int pos)
{
    data[pos] = char(data[pos] ^ 0x01);
    return data;
}

// A package of three files as the format lays it out.
QByteArray threeFiles()
{
    // The third file gets type 7, so readsWrittenLayout can check that the type byte survives
    // reading.
    return P::package({{"/help/a.txt", QByteArray(700, 'a')},
                       {"/help/empty", QByteArray()},
                       {"/help/sub/c.pdf", "c-data", 7}});
}

} // namespace

class tst_formats_package_zip : public QObject
{
    Q_OBJECT
private slots:
    void emptyPackage();
    void nameLength();
    void roundTrip();
    void readsWrittenLayout();
    void refused_data();
    void refused();
    void hostile_data();
    void hostile();
    void helpPackageBound_data();
    void helpPackageBound();
};

void tst_formats_package_zip::emptyPackage()
{
    KZ_PACKAGE_ZIP zip;
    QCOMPARE(zip.package(), int(kz_result::Success));
    const QByteArray p = zip.getBinaryData();
    // With no items, package() still writes one entry, the tail record. The data starts at 2048,
    // and 2048 + 64 rounded up to a multiple of 1024 gives 3072.
    QCOMPARE(p.size(), 3072);
    QCOMPARE(u32At(p, 4), 1u); // count: the tail item
    QCOMPARE(u32At(p, 8), 3072u);
    // The head CRC covers bytes 2..31, so it also covers the table CRC at 2. The table CRC covers
    // the single 528-byte entry starting at 32.
    QCOMPARE(u16At(p, 0), kz_util::crc16(p.constData() + 2, 30));
    QCOMPARE(u16At(p, 2), kz_util::crc16(p.constData() + 32, 528));
    QCOMPARE(p.mid(12, 20), QByteArray(20, '\0'));

    const int e = P::entryPos(0);
    // Type 0xFE marks the tail item's entry.
    QCOMPARE(quint8(p[e]), quint8(0xFE));
    QCOMPARE(quint8(p[e + 1]), quint8(0));
    // 3 x 528 = 1584 rounds up to the 512 multiple 2048.
    QCOMPARE(u32At(p, e + 4), 2048u); // T = 3 x 528 rounded up to 512
    QCOMPARE(u32At(p, e + 8), 64u);
    // The name field starts at entry offset 16; a short name is followed by NUL.
    QCOMPARE(p.mid(e + 16, 9), QByteArray("tail.bin\0", 9));
    // From the end of the one entry (32 + 528 = 560) up to the data at 2048, and from 2048 + 64 to
    // 3072, every byte is 0xFF.
    QVERIFY(allFF(p, 32 + 528, 2048));
    QVERIFY(allFF(p, 2048 + 64, 3072));

    // The tail record: chip key 0xFFFF, "KZ_ZIP" at 48, zero after it.
    const QByteArray tail = p.mid(2048, 64);
    // An entry's CRC at +2 covers its data, here the 64 tail bytes.
    QCOMPARE(u16At(p, e + 2), kz_util::crc16(tail));
    QCOMPARE(tail.mid(48, 16), QByteArray("KZ_ZIP").leftJustified(16, '\0'));
    // The base format class finds the tail record in the finished bytes and takes the chip key and
    // name from it.
    KZ_PACKAGE_FORMAT_COMMON base;
    QVERIFY(base.hasTailInfo(p));
    QCOMPARE(base.getChipKey(), quint16(0xFFFF));
    QCOMPARE(base.getChipName(), QStringLiteral("KZ_ZIP"));

    // Packing again replaces the tail item in place.
    QCOMPARE(zip.package(), int(kz_result::Success));
    QCOMPARE(zip.getBinaryData().size(), 3072);
    // The tail item is part of the item list and is not duplicated by the second package() call.
    QCOMPARE(zip.getFileItems().size(), 1);
}

void tst_formats_package_zip::nameLength()
{
    // 512 UTF-8 bytes: 100 two-byte characters and 312 ASCII ones.
    const QString name = QString(100, QChar(0x00E9)) + QString(312, QLatin1Char('n'));
    QCOMPARE(name.toUtf8().size(), 512);
    KZ_PACKAGE_ZIP zip;
    // Arguments are type, name, data, then 0 and false.
    zip.setFileItem(1, name, "x", 0, false);
    QCOMPARE(zip.package(), int(kz_result::Success));
    const QByteArray p = zip.getBinaryData();
    QCOMPARE(p.mid(P::entryPos(0) + 16, 512), name.toUtf8()); // no NUL
    QCOMPARE(quint8(p[P::entryPos(1)]), quint8(0xFE)); // the next entry follows at once
    KZ_PACKAGE_ZIP reader;
    // The reader gets back all 512 bytes of the name, with no terminator needed.
    QCOMPARE(reader.unpackage(p), int(kz_result::Success));
    QCOMPARE(reader.getFileItems().size(), 1);
    QCOMPARE(reader.getFileItems().at(0).name, name);

    KZ_PACKAGE_ZIP tooLong;
    const QString longer = name + QLatin1Char('n');
    tooLong.setFileItem(1, longer, "x", 0, false);
    // One byte past 512 fails; package() returns the code, and the same code and message stay
    // readable afterwards.
    QCOMPARE(tooLong.package(), int(kz_result::NameTooLong));
    QCOMPARE(tooLong.getErrorCode(), int(kz_result::NameTooLong));
    QCOMPARE(tooLong.getErrorMessage(),
             QStringLiteral("ERROR: File name(%1) length(513) > (512)!").arg(longer));
}

void tst_formats_package_zip::roundTrip()
{
    KZ_PACKAGE_ZIP zip;
    // The chip key set on the writer travels in the tail record and comes back from the reader.
    zip.setChipKey(0x5A17);
    zip.setFileItem(3, "/help/manual.txt", QByteArray(1000, 'm'), 0, false);
    zip.setFileItem(4, "/help/zero", QByteArray(), 0, false);
    zip.setFileItem(5, "/help/b.bin", QByteArray(512, 'b'), 0, false);
    QCOMPARE(zip.package(), int(kz_result::Success));
    const QByteArray p = zip.getBinaryData();
    QCOMPARE(p.size() % 1024, 0);

    KZ_PACKAGE_ZIP reader;
    QCOMPARE(reader.unpackage(p), int(kz_result::Success));
    QCOMPARE(reader.getErrorCode(), int(kz_result::Success));
    QCOMPARE(reader.getChipKey(), quint16(0x5A17));
    const QVector<FileItem> items = reader.getFileItems();
    QCOMPARE(items.size(), 3);
    const QStringList names = {"/help/manual.txt", "/help/zero", "/help/b.bin"};
    const QVector<int> types = {3, 4, 5};
    for (int i = 0; i < items.size(); ++i) {
        QCOMPARE(items.at(i).name, names.at(i));
        QCOMPARE(int(items.at(i).type), types.at(i));
        // The reader's offsets and lengths match the raw table fields at +4 and +8 of each entry.
        QCOMPARE(items.at(i).offset, u32At(p, P::entryPos(i) + 4));
        QCOMPARE(items.at(i).length, u32At(p, P::entryPos(i) + 8));
        QCOMPARE(items.at(i).offset % 512, 0u);
    }
    QCOMPARE(items.at(0).data, QByteArray(1000, 'm'));
    QCOMPARE(items.at(0).offset, 3584u); // T = 6 x 528 rounded up to 512
    // The zero-length item sits at the end so far and adds no padding.
    QCOMPARE(items.at(1).offset, 3584u + 1024u);
    QCOMPARE(items.at(1).length, 0u);
    // The 1000 bytes of manual.txt round up to 1024, so the empty item lands at 4608. b.bin shares
    // that offset because the empty item advances nothing.
    QCOMPARE(items.at(2).offset, items.at(1).offset);
    QCOMPARE(items.at(2).data, QByteArray(512, 'b'));
}

void tst_formats_package_zip::readsWrittenLayout()
{
    const QByteArray p = threeFiles();
    KZ_PACKAGE_ZIP zip;
    // The fixture writer's layout must read as three items in order, the empty one included.
    QCOMPARE(zip.unpackage(p), int(kz_result::Success));
    const QVector<FileItem> items = zip.getFileItems();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items.at(0).name, QStringLiteral("/help/a.txt"));
    QCOMPARE(items.at(0).data, QByteArray(700, 'a'));
    QCOMPARE(items.at(1).name, QStringLiteral("/help/empty"));
    QVERIFY(items.at(1).data.isEmpty());
    QCOMPARE(items.at(2).name, QStringLiteral("/help/sub/c.pdf"));
    QCOMPARE(items.at(2).data, QByteArray("c-data"));
    QCOMPARE(int(items.at(2).type), 7);

    // package() writes the same items in exactly this layout.
    KZ_PACKAGE_ZIP writer;
    for (const FileItem &item : items)
        writer.setFileItem(item.type, item.name, item.data, 0, false);
    QCOMPARE(writer.package(), int(kz_result::Success));
    QCOMPARE(writer.getBinaryData().size(), p.size());
    // Byte equality shows the packer writes exactly the fixture layout, including fill and CRCs.
    QVERIFY(writer.getBinaryData() == p);
}

void tst_formats_package_zip::refused_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("items"); // left in the list

    const QByteArray good = threeFiles();
    QTest::newRow("good") << good << int(kz_result::Success) << 3;
    QTest::newRow("tail record of ko48")
        << P::package({{"/help/a.txt", "a"}}, "ko48") << int(kz_result::InvalidArgument) << 0;
    QTest::newRow("no tail record")
        << QByteArray(4096, char(0xFF)) << int(kz_result::InvalidArgument) << 0;
    // Byte 12 lies in the zeroed part of the head, which the head CRC covers; it is not resealed.
    QTest::newRow("head CRC") << flipped(good, 12) << int(kz_result::InvalidArgument) << 0;
    // Offset +20 falls inside entry 1's name field, so the table CRC at head offset 2 no longer
    // matches.
    QTest::newRow("table CRC") << flipped(good, P::entryPos(1) + 20)
                               << int(kz_result::InvalidArgument) << 0;
    QByteArray size = good;
    // Claims 1024 bytes more than the data holds. resealHead repairs the head CRC, so only the
    // size check can refuse it.
    kz_fixture_writer::putU32(size, 8, good.size() + 1024);
    P::resealHead(size);
    QTest::newRow("total size") << size << int(kz_result::InvalidArgument) << 0;
    // 1024 bytes are appended, but the head still states the old total.
    QByteArray longer = good + QByteArray(1024, char(0xFF));
    QTest::newRow("data longer than total size") << longer << int(kz_result::InvalidArgument) << 0;

    // 32 + count x 528 wraps to 160 in 32 bits.
    QByteArray count = good;
    kz_fixture_writer::putU32(count, 4, 8134408u);
    // The table CRC is recomputed over the 128 bytes from 32 to 160, the range the wrapped size
    // names, and the head is resealed. Only the range check can refuse it.
    kz_fixture_writer::putU16(count, 2, kz_util::crc16(count.constData() + 32, 128));
    P::resealHead(count);
    QTest::newRow("table beyond the data") << count << int(kz_result::InvalidArgument) << 0;

    QByteArray range = good;
    // Entry 1's length is set to the whole file size, so its range runs past the end. Entry 0 was
    // read first, so one item remains.
    kz_fixture_writer::putU32(range, P::entryPos(1) + 8, good.size());
    P::reseal(range);
    QTest::newRow("entry beyond the data") << range << int(kz_result::InvalidArgument) << 1;
    // offset + length wraps to 0x100 in 32 bits.
    QByteArray wraps = good;
    kz_fixture_writer::putU32(wraps, P::entryPos(0) + 4, 0xFFFFFF00u);
    kz_fixture_writer::putU32(wraps, P::entryPos(0) + 8, 0x200u);
    P::reseal(wraps);
    // Entry 0 already fails, so no item remains.
    QTest::newRow("entry range wraps") << wraps << int(kz_result::InvalidArgument) << 0;

    // Offset of entry 2's data. Flipping its second byte breaks only that data CRC, after two
    // items have been read.
    const int dataC = int(u32At(good, P::entryPos(2) + 4));
    QTest::newRow("data CRC") << flipped(good, dataC + 1) << int(kz_result::InvalidArgument) << 2;

    // Entries that share one range: 4 x 1024 + 64 stay within 6144 bytes;
    // 9 x 1024 pass 8192 at the ninth entry.
    QByteArray shared4 = P::sharedRangePackage(4, 1024);
    QCOMPARE(shared4.size(), 6144);
    QTest::newRow("shared ranges within the data") << shared4 << int(kz_result::Success) << 4;
    QByteArray shared9 = P::sharedRangePackage(9, 1024);
    QCOMPARE(shared9.size(), 8192);
    QTest::newRow("shared ranges beyond the data")
        << shared9 << int(kz_result::InvalidArgument) << 8;
}

void tst_formats_package_zip::refused()
{
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    QFETCH(int, items);
    KZ_PACKAGE_ZIP zip;
    // The return value, the stored error code and the number of items kept must all agree.
    QCOMPARE(zip.unpackage(data), result);
    QCOMPARE(zip.getErrorCode(), result);
    QCOMPARE(zip.getFileItems().size(), items);
}

void tst_formats_package_zip::hostile_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("result");
    // Each case from kz_hostile_inputs gives its bytes and the expected unpackage result; only the
    // result is compared.
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::packageContainer())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
}

void tst_formats_package_zip::hostile()
{
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    KZ_PACKAGE_ZIP zip;
    QCOMPARE(zip.unpackage(data), result);
}

// The compressed help package under a bound of 64 KiB: the length header is
// a limit, not a promise.
void tst_formats_package_zip::helpPackageBound_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("expected"); // empty: refused

    // 10240 bytes cycling through values 0..6 (i * 31 mod 7), so qCompress shrinks them.
    QByteArray payload(10240, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 31) % 7);
    const QByteArray honest = qCompress(payload);
    // qCompress puts the expected length in front of its zlib stream as a 4-byte big-endian
    // number; the lambda overwrites only those 4 bytes.
    auto claiming = [](QByteArray stored, quint32 length) {
        qToBigEndian<quint32>(length, stored.data());
        return stored;
    };
    QTest::newRow("honest") << honest << payload;
    // A claim of 4096 for 10240 real bytes is refused, and so is a claim just one byte short.
    QTest::newRow("understated") << claiming(honest, 4096) << QByteArray();
    QTest::newRow("understated by one") << claiming(honest, 10239) << QByteArray();
    // A claim larger than the real size is accepted, because the header only bounds the output.
    QTest::newRow("overstated") << claiming(honest, 20480) << payload;
    // 65537 is one past the 65536 bound passed to decompress.
    QTest::newRow("claims past the bound") << claiming(honest, 65537) << QByteArray();
    const QByteArray atBound(65536, 'b');
    // Exactly 65536 bytes passes.
    QTest::newRow("honest at the bound") << qCompress(atBound) << atBound;
    // A stream that passes the bound while its header claims the bound.
    QTest::newRow("inflates past the bound")
        << claiming(qCompress(QByteArray(65537, 'b')), 65536) << QByteArray();
    // 8 MiB of zeros behind a claim of 4096 must be refused.
    QTest::newRow("inflates to 8 MiB, claims 4 KiB")
        << claiming(qCompress(QByteArray(8 << 20, '\0')), 4096) << QByteArray();
    // The last 6 bytes of the stream are cut off.
    QTest::newRow("cut stream") << honest.left(honest.size() - 6) << QByteArray();
    // 64 'g' bytes after the header are not a zlib stream.
    QTest::newRow("not a stream") << claiming(QByteArray(64, 'g'), 100) << QByteArray();
    // An empty payload produces nothing and counts as refused.
    QTest::newRow("nothing inside") << qCompress(QByteArray()) << QByteArray();
}

void tst_formats_package_zip::helpPackageBound()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, expected);
    // Sentinel that shows decompress leaves out untouched when it refuses.
    QByteArray out("untouched");
    const int result = kz_help_package::decompress(stored, 65536, &out);
    if (expected.isEmpty()) {
        QCOMPARE(result, int(kz_help_package::NotCompressed));
        QCOMPARE(out, QByteArray("untouched"));
    } else {
        QCOMPARE(result, int(kz_help_package::Unpacked));
        QCOMPARE(out, expected);
    }
}

QTEST_GUILESS_MAIN(tst_formats_package_zip)
#include "tst_formats_package_zip.moc"
