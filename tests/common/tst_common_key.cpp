/*
 * Checks the codec that packs a 16-bit key into a 32-byte block and reads it back. The
 * anonymous-namespace helpers replay the generator for a seed and find, for each of three
 * branches, the first seed whose byte sum lands there. The slots then round-trip sample keys under
 * those seeds, pin the first generator bytes in the block, reject blocks of the wrong size, and
 * show that decoding reads only the block's bytes.
 */
#include "kz_constants.h"
#include "kz_key.h"
#include "kz_util.h"

#include <QtTest>

namespace {

// Sum of the first 16 generator bytes for a seed, as the block writer
// draws them.
int randomSum(quint32 seed)
{
    // Reseeding first makes the sum depend on the seed alone, so a seed found here draws the same
    // bytes inside the writer.
    kz_util::srand(seed);
    int sum = 0;
    for (int j = 0; j < 16; ++j)
        sum += kz_util::rand() & 0xFF;
    // Only the low byte is kept, so the sum lies in 0..255 and is compared against KEY_BLOCK_U and
    // KEY_BLOCK_L.
    return sum & 0xFF;
}

enum Branch { Middle, High, Low };

// Scans seeds upward from 1 and returns the first one in the branch; 0 means none was found below
// 100000, which every caller rejects with QVERIFY.
quint32 seedFor(Branch branch)
{
    for (quint32 seed = 1; seed < 100000; ++seed) {
        const int s = randomSum(seed);
        // The upper bound is tested before the lower one, and a sum strictly between them counts
        // as Middle.
        const Branch b = s >= kz_const::KEY_BLOCK_U ? High
            : s <= kz_const::KEY_BLOCK_L            ? Low
                                                    : Middle;
        if (b == branch)
            return seed;
    }
    return 0;
}

} // namespace

class tst_common_key : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void blockLayout();
    void wrongLength();
    void readerUsesOnlyBytes();
};

void tst_common_key::roundTrip_data()
{
    QTest::addColumn<quint16>("key");
    QTest::addColumn<quint32>("seed");
    const quint32 middle = seedFor(Middle), high = seedFor(High), low = seedFor(Low);
    // A zero seed would mean an unreachable branch, so the whole data set fails instead of running
    // with seed 0.
    QVERIFY(middle && high && low);
    for (quint16 key : {quint16(0), quint16(0xFFFF), quint16(0x5AA5), quint16(0x0001)}) {
        const QByteArray k = QByteArray::number(key, 16);
        QTest::newRow(("middle " + k).constData()) << key << middle;
        QTest::newRow(("high " + k).constData()) << key << high;
        QTest::newRow(("low " + k).constData()) << key << low;
        // The fourth row of each key uses the fixed YKP_KEY_BLOCK_SEED rather than a searched
        // seed.
        QTest::newRow(("head key seed " + k).constData())
            << key << quint32(kz_const::YKP_KEY_BLOCK_SEED);
    }
}

void tst_common_key::roundTrip()
{
    QFETCH(quint16, key);
    QFETCH(quint32, seed);
    const QByteArray block = kz_key::keyToByteArrayData(key, seed);
    QCOMPARE(block.size(), 32);
    QCOMPARE(kz_key::byteArrayDataToKey(block), key);
    // The raw-pointer overload with an explicit length must agree with the QByteArray one.
    QCOMPARE(kz_key::byteArrayDataToKey(reinterpret_cast<const uint8_t *>(block.constData()), 32),
             key);
    // Encoding is deterministic: the same key and seed give a byte-identical block.
    QCOMPARE(kz_key::keyToByteArrayData(key, seed), block);
}

void tst_common_key::blockLayout()
{
    // Bytes 0..15 are the low bytes of the generator's sequence for the seed
    // (seed 1: 41, 18467, 6334, ...).
    const QByteArray block = kz_key::keyToByteArrayData(0x1234, 1);
    QCOMPARE(quint8(block[0]), quint8(41));
    QCOMPARE(quint8(block[1]), quint8(18467 & 0xFF));
    QCOMPARE(quint8(block[2]), quint8(6334 & 0xFF));
    // Changing only the seed changes the block.
    QVERIFY(kz_key::keyToByteArrayData(0x1234, 2) != block);
}

void tst_common_key::wrongLength()
{
    const QByteArray block = kz_key::keyToByteArrayData(0xFFFF, 7);
    // 31 bytes, 33 bytes and an empty array all decode to 0, the same value key 0 gives.
    QCOMPARE(kz_key::byteArrayDataToKey(block.left(31)), quint16(0));
    QCOMPARE(kz_key::byteArrayDataToKey(block + '\0'), quint16(0));
    QCOMPARE(kz_key::byteArrayDataToKey(QByteArray()), quint16(0));
}

void tst_common_key::readerUsesOnlyBytes()
{
    // Bit i pairs byte 16 + i with byte 15 - i: a coding byte moved across
    // the threshold flips exactly that bit when the threshold stays.
    const quint32 seed = seedFor(High); // threshold H, whatever the sum
    QVERIFY(seed);
    QByteArray block = kz_key::keyToByteArrayData(0x0000, seed);
    // Make byte 16 + 3 code a 1: (c ^ byte[12]) < H.
    block[16 + 3] = char(0x00 ^ quint8(block[15 - 3]));
    QCOMPARE(kz_key::byteArrayDataToKey(block), quint16(1u << 3));
    // H - 1 is still below the threshold, so bit 3 stays set.
    block[16 + 3] = char((kz_const::KEY_BLOCK_H - 1) ^ quint8(block[15 - 3]));
    QCOMPARE(kz_key::byteArrayDataToKey(block), quint16(1u << 3));
    // Exactly H no longer codes a 1: the comparison is strict, and the key drops back to 0.
    block[16 + 3] = char(kz_const::KEY_BLOCK_H ^ quint8(block[15 - 3]));
    QCOMPARE(kz_key::byteArrayDataToKey(block), quint16(0));
}

QTEST_GUILESS_MAIN(tst_common_key)
#include "tst_common_key.moc"
