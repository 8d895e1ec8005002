/*
 * Checks kz_area_view, a read-only view over a range of a byte array that may be block-scrambled
 * with a 16-bit key, against the same operations on the plain bytes: whole and partial reads,
 * CRC-16, heads of FileHead::SIZE bytes, little-endian words, and mid clipping that behaves like
 * QByteArray::mid. It also checks that a view keeps its own reference to the data.
 * kz_decoded_image must join plain pieces, 0xFF fills and views into one image, and a
 * kz_format_flash_fs reading an image must leave the caller's array shared and unchanged. Fixtures
 * come from kz_fixture_writer (W) and from seeded std::mt19937 generators, so every run sees the
 * same bytes.
 */
#include <QtEndian>
#include <QtTest>

#include <random>

#include "kz_area_view.h"
#include "kz_decoded_image.h"
#include "kz_fixture_writer.h"
#include "kz_format_flash_fs.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"
#include "kz_util.h"

using W = kz_fixture_writer;

namespace {

// Any fixed key works: the same key scrambles the fixture and unscrambles it in the view.
constexpr quint16 KEY = 0x3C5A;
// Random bytes before the area check that the view starts reading at the given offset and ignores
// what precedes it.
constexpr int LEAD = 77; // bytes before the area in the file

// The same seed always gives the same array, so failures reproduce. Each byte is the low byte of
// one 32-bit draw.
QByteArray randomBytes(int size, quint32 seed)
{
    std::mt19937 gen(seed);
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>(gen());
    return b;
}

} // namespace

class tst_formats_area_view : public QObject
{
    Q_OBJECT
private slots:
    void rangesReadPlain_data();
    void rangesReadPlain();
    void midClipsAsByteArray_data();
    void midClipsAsByteArray();
    void viewKeepsItsBytes();
    void decodedImagePieces();
    void readerKeepsTheFileShared();
};

void tst_formats_area_view::rangesReadPlain_data()
{
    QTest::addColumn<bool>("scrambled");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("scrambled, one order") << true << 1u;
    QTest::newRow("scrambled, another order") << true << 2u;
    QTest::newRow("plain") << false << 3u;
}

// Heads, words, copies and CRC-16s of ranges at every alignment, short and
// long, asked in random order (so the CRC marks grow in random steps), equal
// those of the plain bytes.
void tst_formats_area_view::rangesReadPlain()
{
    QFETCH(bool, scrambled);
    QFETCH(quint32, seed);
    // An odd length, so the area ends part-way through any power-of-two block.
    const QByteArray plain = randomBytes(200003, 7);
    // In the plain row the stored bytes are the plain ones, and the view is told not to unscramble
    // them.
    const QByteArray stored = scrambled ? W::scrambleBlocks(KEY, plain) : plain;
    const QByteArray file = randomBytes(LEAD, 9) + stored;
    const kz_area_view area = kz_area_view::area(file, LEAD, scrambled, KEY);
    QCOMPARE(area.size(), qint64(plain.size()));
    QCOMPARE(area.bytes(), plain);
    QCOMPARE(area.crc16(), kz_util::crc16(plain));

    std::mt19937 gen(seed);
    for (int i = 0; i < 300; ++i) {
        // pos falls in [0, size - 1] and length in [0, room], so a range never passes the end.
        // Every third range is shorter than 100 bytes, so short ranges are well covered.
        const int pos = static_cast<int>(gen() % plain.size());
        const int room = plain.size() - pos;
        const int length
            = static_cast<int>(i % 3 == 0 ? gen() % qMin(room + 1, 100) : gen() % (room + 1));
        const kz_area_view part = area.mid(pos, length);
        const QByteArray expected = plain.mid(pos, length);
        QCOMPARE(part.crc16(), kz_util::crc16(expected));
        QCOMPARE(part.bytes(), expected);
        // A part of a part reads from the same area.
        const int inner = length / 3;
        QCOMPARE(part.mid(inner, length - 2 * inner).crc16(),
                 kz_util::crc16(expected.mid(inner, length - 2 * inner)));
        if (length >= FileHead::SIZE) {
            FileHead head;
            QVERIFY(part.readHead(0, &head));
            QCOMPARE(head.toByteArray(), expected.left(FileHead::SIZE));
            // The part's last four bytes, read as a little-endian word.
            QCOMPARE(part.u32At(length - 4),
                     qFromLittleEndian<quint32>(expected.constData() + length - 4));
        }
    }
    FileHead head;
    // A head that would start 31 bytes before the end does not fit and is refused, as is a
    // negative position.
    QVERIFY(!area.readHead(plain.size() - 31, &head));
    QVERIFY(!area.readHead(-1, &head));
    // firstHead of a part shorter than a head pads the missing bytes, in the same way as W::pad to
    // FileHead::SIZE.
    QCOMPARE(area.mid(plain.size() - 10).firstHead().toByteArray(),
             W::pad(plain.right(10), FileHead::SIZE));
}

void tst_formats_area_view::midClipsAsByteArray_data()
{
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("length");
    QTest::newRow("inside") << qint64(5) << qint64(10);
    QTest::newRow("to the end") << qint64(5) << qint64(-1);
    QTest::newRow("past the end") << qint64(90) << qint64(50);
    QTest::newRow("at the end") << qint64(100) << qint64(4);
    QTest::newRow("beyond the end") << qint64(101) << qint64(4);
    QTest::newRow("before the start") << qint64(-5) << qint64(10);
    QTest::newRow("before the start, whole") << qint64(-5) << qint64(-1);
    QTest::newRow("before the start, ends there") << qint64(-5) << qint64(5);
}

void tst_formats_area_view::midClipsAsByteArray()
{
    QFETCH(qint64, pos);
    QFETCH(qint64, length);
    const QByteArray plain = randomBytes(100, 11);
    const kz_area_view area = kz_area_view::area(W::scrambleBlocks(KEY, plain), 0, true, KEY);
    // QByteArray::mid is the reference: the view must clip in the same way, including whether the
    // result is null, for positions before the start or past the end.
    const QByteArray expected = plain.mid(static_cast<int>(pos), static_cast<int>(length));
    // The same row runs on a scrambled area and on a plain view of the array, two separate paths
    // through the view.
    for (const kz_area_view &view : {area, kz_area_view(plain)}) {
        const QByteArray bytes = view.mid(pos, length).bytes();
        QCOMPARE(bytes, expected);
        QCOMPARE(bytes.isNull(), expected.isNull());
        QCOMPARE(view.mid(pos, length).size(), qint64(expected.size()));
    }
}

// A view holds its own reference: the owner writing to its array (which
// detaches it) leaves the view's bytes as they were, and the view never
// writes to the array.
void tst_formats_area_view::viewKeepsItsBytes()
{
    const QByteArray plain = randomBytes(4096, 13);
    QByteArray file = W::scrambleBlocks(KEY, plain);
    const QByteArray before = file;
    const kz_area_view area = kz_area_view::area(file, 0, true, KEY);
    QCOMPARE(area.mid(100, 1000).bytes(), plain.mid(100, 1000));
    QCOMPARE(file, before);
    // Filling the array detaches it from the data the view holds, so the view still reads the
    // bytes it started with.
    file.fill('\0');
    QCOMPARE(area.bytes(), plain);
    // A plain view of a whole array hands out that array, not a copy.
    const kz_area_view whole(plain);
    // The same data pointer: a plain view of a whole array makes no copy.
    QVERIFY(whole.bytes().constData() == plain.constData());
}

void tst_formats_area_view::decodedImagePieces()
{
    const QByteArray plain = randomBytes(300, 17);
    kz_decoded_image image;
    image.append(QByteArray("head"));
    // appendFill(n) adds n bytes of 0xFF, as the expected bytes show; appendFill(0) adds nothing.
    image.appendFill(3);
    image.append(kz_area_view::area(W::scrambleBlocks(KEY, plain), 0, true, KEY).mid(40, 100));
    image.appendFill(0);
    // Offsets 5 and 6 are the last two fill bytes, after the four bytes of "head".
    image.overwrite(5, QByteArray("XY"));
    image.overwrite(105, QByteArray("no room")); // past the end: nothing
    // 4 bytes of "head", 3 fill bytes and 100 bytes from the view.
    QCOMPARE(image.size(), qint64(4 + 3 + 100));
    QByteArray expected = QByteArray("head") + QByteArray(3, '\xFF') + plain.mid(40, 100);
    expected.replace(5, 2, "XY");
    QCOMPARE(image.bytes(), expected);
    image.append(QByteArray("tail"));
    QCOMPARE(image.bytes(), expected + "tail");
    image.clear();
    QCOMPARE(image.size(), qint64(0));
    QVERIFY(image.bytes().isEmpty());
}

// Reading and the decoded image leave the caller's array shared and unchanged.
void tst_formats_area_view::readerKeepsTheFileShared()
{
    // A first-generation image built from the hostile-input module's default options. copy is a
    // separate deep copy used to compare the bytes afterwards.
    const QByteArray image = W::gen1Image(kz_hostile_inputs::gen1Options());
    const QByteArray copy(image.constData(), image.size());
    kz_format_flash_fs fs;
    QCOMPARE(fs.unpackage(image), int(kz_result::Success));
    QVERIFY(!fs.getDecodedImage().isEmpty());
    // The reader holds the caller's array itself, with the same data pointer, not a copy.
    QVERIFY(fs.getBinaryData().constData() == image.constData());
    QCOMPARE(image, copy);
}

QTEST_GUILESS_MAIN(tst_formats_area_view)
#include "tst_formats_area_view.moc"
