/*
 * Tests the scrambling and checksum routines of kz_crypto and kz_util as a QtTest suite. It covers
 * the CRC-16-driven keystream in its stream and 32-byte block forms, the key descramblers driven
 * by a key table, and the record-chain decoder. It also covers the CRC of blank bytes, a
 * repeating-key fill, the hex cipher helpers, the random generator and the address-keyed byte
 * scrambler. The helpers in the anonymous namespace build deterministic inputs: pattern gives
 * reproducible bytes, storedRecord and rawHead build scrambled 16-byte sub-heads as the chain
 * decoder reads them, and blocks applies the block form that the decoder falls back on. Most
 * checks compare a routine with a reference built from another routine, or run a self-inverse
 * routine twice and expect the input back.
 */
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_util.h"

#include <QtEndian>
#include <QtTest>

namespace {

// Reproducible bytes that are unlikely to equal a keystream. The salt shifts the whole run so that
// two records of one size differ, and i >> 5 adds one more for each 32 bytes. Example: i = 1, salt
// = 1 gives 37 + 11 + 0 = 48.
QByteArray pattern(int size, int salt = 0)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 37 + salt * 11 + (i >> 5)) & 0xFF);
    return data;
}

uint8_t *bytes(QByteArray &data)
{
    // The pointer overloads need a raw pointer. Non-const data() detaches a shared array first, so
    // writes through it never reach a copy.
    return reinterpret_cast<uint8_t *>(data.data());
}

// One stored record of a chain: scrambled 16-byte sub-head, then its data
// at offset 16 (or gap bytes first when offset > 16).
QByteArray storedRecord(const QByteArray &plainData, quint16 key, int gap = 0,
                        bool badDataCrc = false)
{
    // Layout as filled here: bytes 0-1 a marker, 2-3 the data length, 8-11 the data offset from
    // the head start, 12-13 the CRC-16 of the plain data, and 14-15 the CRC-16 of head bytes
    // 0..13. Bytes 4-7 stay zero.
    QByteArray head(16, '\0');
    head[0] = 0x11;
    head[1] = 0x22;
    qToLittleEndian<quint16>(quint16(plainData.size()), head.data() + 2);
    qToLittleEndian<quint32>(quint32(16 + gap), head.data() + 8);
    quint16 dataCrc = kz_util::crc16(plainData);
    // Flipping one bit of the stored data CRC after it is computed still leaves a head whose own
    // CRC matches, so only the data check can fail.
    if (badDataCrc)
        dataCrc ^= 1;
    qToLittleEndian<quint16>(dataCrc, head.data() + 12);
    // This has to come after the data CRC is stored, because bytes 12-13 lie inside the 14 bytes
    // it covers.
    qToLittleEndian<quint16>(kz_util::crc16(head.constData(), 14), head.data() + 14);
    QByteArray data = plainData;
    // Head and data are each scrambled from address 0 with the same key, so each starts its own
    // keystream. The gap bytes are never scrambled.
    kz_crypto::nw26_crc_encode(key, head, 0);
    kz_crypto::nw26_crc_encode(key, data, 0);
    // The offset 16 + gap points past the 0xEE filler straight at the data.
    return head + QByteArray(gap, char(0xEE)) + data;
}

QByteArray rawHead(quint16 length, quint32 offset, quint16 key)
{
    // Only the head CRC is made valid. Length and offset are free and the data CRC is zero, which
    // lets the crafted rows put arbitrary bounds in front of the decoder.
    QByteArray head(16, '\0');
    qToLittleEndian<quint16>(length, head.data() + 2);
    qToLittleEndian<quint32>(offset, head.data() + 8);
    qToLittleEndian<quint16>(0, head.data() + 12);
    qToLittleEndian<quint16>(kz_util::crc16(head.constData(), 14), head.data() + 14);
    kz_crypto::nw26_crc_encode(key, head, 0);
    return head;
}

QByteArray blocks(QByteArray data, quint16 key)
{
    // Taking data by value keeps the caller's array unchanged. The block form runs from address 0.
    kz_crypto::nw26_crc_encode_blocks(key, 0, data);
    return data;
}

} // namespace

// Each private slot is one test, and a slot ending in _data supplies the rows for the slot of the
// same name.
class tst_common_crypto : public QObject
{
    Q_OBJECT

private slots:
    void nw26Stream();
    void nw26Blocks();
    void decodeKeyStream();
    void decodeKeyLongBuffer();
    void decodeKeyCrc8Stream();
    void recordChainComplete();
    void recordChainTail();
    void recordChainShort();
    void recordChainBadRecordRestored();
    void recordChainCrafted_data();
    void recordChainCrafted();
    void blankCrc16();
    void usbScsiCrcEncode();
    void cipherData();
    void genRandom();
    void scrambleData();
};

void tst_common_crypto::nw26Stream()
{
    const quint16 key = 0x6A5D;
    // Worked example: reg 0x6A5D -> 0xD4BA -> 0xB955 (bit 15 set, XOR 0x1021).
    QByteArray zeros(3, '\0');
    // Encoding zeros exposes the keystream itself: each output byte is the low byte of the
    // register before it steps.
    kz_crypto::nw26_crc_encode(key, zeros, 0);
    QCOMPARE(zeros, QByteArray("\x5D\xBA\x55"));

    const QByteArray plain = pattern(100);
    QByteArray data = plain;
    // A length of 0 must leave the buffer untouched.
    kz_crypto::nw26_crc_encode(key, bytes(data), 0, 0);
    QCOMPARE(data, plain);
    kz_crypto::nw26_crc_encode(key, data, 0);
    QVERIFY(data != plain);
    // The same key and address applied a second time restore the input, so one routine both
    // scrambles and descrambles.
    kz_crypto::nw26_crc_encode(key, data, 0);
    QCOMPARE(data, plain);

    // Addresses 0..3 share a stream; address 4 starts another.
    QByteArray at0 = plain, at3 = plain, at4 = plain;
    kz_crypto::nw26_crc_encode(key, at0, 0);
    kz_crypto::nw26_crc_encode(key, at3, 3);
    kz_crypto::nw26_crc_encode(key, at4, 4);
    QCOMPARE(at3, at0);
    QVERIFY(at4 != at0);

    // The array form detaches: a shared copy stays as it was.
    QByteArray shared = plain;
    QByteArray other = shared;
    kz_crypto::nw26_crc_encode(key, shared, 0);
    QCOMPARE(other, plain);
}

// The block form is the stream form restarted at each 32-byte boundary with the address moved on
// by 32. Here 33 bytes are one full block at 0 and one byte at address 32.
void tst_common_crypto::nw26Blocks()
{
    const quint16 key = 0x1234;
    const QByteArray plain = pattern(33);
    QByteArray blockForm = plain;
    kz_crypto::nw26_crc_encode_blocks(key, 0, blockForm);

    QByteArray expected = plain;
    // The stream pointer form takes (key, pointer, length, address).
    kz_crypto::nw26_crc_encode(key, bytes(expected), 32, 0);
    kz_crypto::nw26_crc_encode(key, bytes(expected) + 32, 1, 32);
    QCOMPARE(blockForm, expected);

    // The pointer form, at another start address, restarts per block too.
    QByteArray a = pattern(70), b = pattern(70);
    // The pointer block form takes the address before the length, the reverse of the stream form.
    // Its 70 bytes at 0x100 split into 32 + 32 + 6 bytes at 0x100, 0x120 and 0x140.
    kz_crypto::nw26_crc_encode_blocks(key, bytes(a), 0x100, 70);
    kz_crypto::nw26_crc_encode(key, bytes(b), 32, 0x100);
    kz_crypto::nw26_crc_encode(key, bytes(b) + 32, 32, 0x120);
    kz_crypto::nw26_crc_encode(key, bytes(b) + 64, 6, 0x140);
    QCOMPARE(a, b);
}

// Keystream byte i of decode_key is the low byte of the CRC-16 register
// after key[2], key[3] and table[0..i]: the CRC-16 of that byte run.
static QByteArray decodeKeyReference(const uint8_t key[4], int length)
{
    QByteArray run(reinterpret_cast<const char *>(key + 2), 2);
    QByteArray stream(length, '\0');
    // Key bytes 0 and 1 form the starting register, low byte first: {0x12, 0x34} gives 0x3412.
    const quint16 initial = quint16(key[0] | key[1] << 8);
    quint16 reg = kz_util::crc16(initial, run.constData(), 2);
    for (int i = 0; i < length; ++i) {
        // The table is used cyclically, so byte 16 reuses table[0].
        const uint8_t t = kz_const::LINK_KEY_TABLE[i % 16];
        reg = kz_util::crc16(reg, &t, 1);
        stream[i] = char(reg & 0xFF);
    }
    return stream;
}

void tst_common_crypto::decodeKeyStream()
{
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    QByteArray data(40, '\0');
    // Descrambling zeros leaves the raw keystream for the reference to match.
    kz_crypto::decode_key(bytes(data), data.size(), key);
    QCOMPARE(data, decodeKeyReference(key, 40));

    const QByteArray plain = pattern(40);
    data = plain;
    kz_crypto::decode_key(bytes(data), data.size(), key);
    kz_crypto::decode_key(bytes(data), data.size(), key);
    QCOMPARE(data, plain);

    uint16_t reg = 0;
    // crc16_step feeds one byte, updates reg in place and returns its low byte. Matching
    // crc16("1", 1) from reg = 0 shows that the plain crc16 starts from register 0.
    QCOMPARE(int(kz_crypto::crc16_step(reg, '1')), int(kz_util::crc16("1", 1) & 0xFF));
    QCOMPARE(reg, kz_util::crc16("1", 1));
}

void tst_common_crypto::decodeKeyLongBuffer()
{
    // Candidates beyond 65535 bytes are descrambled to their end.
    const uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    // 70000 is past what a 16-bit count holds, so a counter that wrapped would stop or restart the
    // stream early.
    const int length = 70000;
    QByteArray data(length, '\0');
    kz_crypto::decode_key(bytes(data), length, key);
    const QByteArray reference = decodeKeyReference(key, length);
    // Comparing from 65530 first keeps a failure's diff short and centred on the 16-bit boundary.
    QCOMPARE(data.mid(65530), reference.mid(65530));
    QCOMPARE(data, reference);
}

void tst_common_crypto::decodeKeyCrc8Stream()
{
    // reg = CRC-8 of the key, then of each table byte in turn: the CRC-8 of
    // the growing run key || table[0..i].
    const uint8_t key[4] = {0x01, 0x80, 0xFF, 0x3C};
    // Unlike decode_key, all four key bytes go into the run, and no register is seeded from the
    // key.
    QByteArray run(reinterpret_cast<const char *>(key), 4);
    QByteArray data(20, '\0');
    kz_crypto::decode_key_crc8(key, bytes(data), data.size());
    for (int i = 0; i < data.size(); ++i) {
        run.append(char(kz_const::LINK_KEY_TABLE[i % 16]));
        QCOMPARE(quint8(data[i]), kz_util::crc8(run, 0));
    }
    const QByteArray plain = pattern(20);
    QByteArray twice = plain;
    kz_crypto::decode_key_crc8(key, bytes(twice), twice.size());
    kz_crypto::decode_key_crc8(key, bytes(twice), twice.size());
    QCOMPARE(twice, plain);
}

void tst_common_crypto::recordChainComplete()
{
    const quint16 key = kz_const::HEAD_KEY;
    const QByteArray d1 = pattern(40, 1), d2 = pattern(7, 2);
    // The first record takes 16 + 40 = 56 bytes. The second starts at 56, with a 4-byte gap before
    // its 7 data bytes.
    const QByteArray h1 = storedRecord(d1, key), h2 = storedRecord(d2, key, 4);
    QByteArray chain = h1 + h2;
    // A chain of well-formed records reports Success.
    QCOMPARE(kz_crypto::decode_record_chain(chain, key), int(kz_result::Success));
    // Records are plain; no block form ran over anything.
    QCOMPARE(chain.mid(16, 40), d1);
    QCOMPARE(chain.mid(56 + 16 + 4, 7), d2);
    // Gap bytes come out exactly as stored, so the decoder does not touch the bytes between a head
    // and its data.
    QCOMPARE(chain.mid(56 + 16, 4), QByteArray(4, char(0xEE)));
    // Heads are descrambled in place too: the length field reads back as 40.
    QCOMPARE(quint16(qFromLittleEndian<quint16>(chain.constData() + 2)), quint16(40));
}

void tst_common_crypto::recordChainTail()
{
    const quint16 key = kz_const::HEAD_KEY;
    const QByteArray d1 = pattern(30, 3);
    const QByteArray tail = pattern(45, 4);
    // The tail was block-scrambled as if it began at address 0, so the decoder must restart block
    // addresses where the tail begins, at byte 46.
    QByteArray chain = storedRecord(d1, key) + blocks(tail, key);
    kz_crypto::decode_record_chain(chain, key);
    QCOMPARE(chain.mid(16, 30), d1);
    // The tail does not read as a record: it is descrambled by blocks.
    QCOMPARE(chain.mid(46), tail);
}

void tst_common_crypto::recordChainShort()
{
    const quint16 key = 0x4242;
    // Sizes up to one head's 16 bytes leave no room for a record, so the whole buffer goes through
    // the block form.
    for (int size : {1, 15, 16}) {
        const QByteArray plain = pattern(size, size);
        QByteArray data = blocks(plain, key);
        kz_crypto::decode_record_chain(bytes(data), quint32(data.size()), key);
        QCOMPARE(data, plain);
    }
    QByteArray empty;
    // An empty buffer has nothing to walk and still reports Success.
    QCOMPARE(kz_crypto::decode_record_chain(empty, key), int(kz_result::Success));
}

void tst_common_crypto::recordChainBadRecordRestored()
{
    const quint16 key = kz_const::HEAD_KEY;
    const QByteArray d1 = pattern(20, 5);
    // This record's head passes its own CRC while its data CRC is off by one bit.
    const QByteArray bad = storedRecord(pattern(20, 6), key, 0, true);
    QByteArray chain = storedRecord(d1, key) + bad;
    kz_crypto::decode_record_chain(chain, key);
    QCOMPARE(chain.mid(16, 20), d1);
    // The failing record is put back, then the rest is run through the
    // block form from its start.
    QCOMPARE(chain.mid(36), blocks(bad, key));
}

void tst_common_crypto::recordChainCrafted_data()
{
    // Every row is a head whose bounds cannot be honoured. The expected result is the whole
    // buffer, head included, run through the block form from address 0.
    QTest::addColumn<QByteArray>("stored");
    const quint16 key = kz_const::HEAD_KEY;
    // Offset + length 0 never advances: the walk ends there.
    QTest::newRow("zero step") << rawHead(0, 0, key) + pattern(20);
    // Offset + length wraps in 32 bits to 16: must not be taken as in range.
    QTest::newRow("wrapping offset") << rawHead(0x20, 0xFFFFFFF0u, key) + pattern(40);
    // An offset of 1000 lies far past the 56-byte buffer.
    QTest::newRow("offset beyond") << rawHead(4, 1000, key) + pattern(40);
    // Data at 16 with length 0xFFFF overruns the 40 bytes that follow the head.
    QTest::newRow("length beyond") << rawHead(0xFFFF, 16, key) + pattern(40);
}

void tst_common_crypto::recordChainCrafted()
{
    QFETCH(QByteArray, stored);
    QByteArray data = stored;
    // Rejected bounds are not an error: the call still returns Success.
    QCOMPARE(kz_crypto::decode_record_chain(data, kz_const::HEAD_KEY), int(kz_result::Success));
    QCOMPARE(data, blocks(stored, kz_const::HEAD_KEY));
}

void tst_common_crypto::blankCrc16()
{
    // Zero bytes give CRC 0, matching the register that crc16 starts from.
    QCOMPARE(kz_crypto::blank_crc16(0), quint16(0));
    QCOMPARE(kz_crypto::blank_crc16(512), quint16(0x7FA1));
    QCOMPARE(kz_crypto::blank_crc16(65536), quint16(0x1D0F));

    // Every stored length equals the CRC of that many 0xFF bytes, fed
    // cumulatively in one pass up to 64 MiB.
    const quint32 lengths[]
        = {512,      1024,     4096,     8192,     16384,     32768,     65536,    512u << 10,
           1u << 20, 2u << 20, 4u << 20, 8u << 20, 16u << 20, 32u << 20, 64u << 20};
    // Every listed length is a multiple of 512, so done lands on each length exactly. Carrying crc
    // forward computes 64 MiB once instead of once per length.
    const QByteArray chunk(512, char(0xFF));
    quint16 crc = 0;
    quint32 done = 0;
    for (quint32 length : lengths) {
        while (done < length) {
            crc = kz_util::crc16(crc, chunk.constData(), chunk.size());
            done += 512;
        }
        QCOMPARE(kz_crypto::blank_crc16(length), crc);
    }
    // Lengths outside the listed set, including ones not a multiple of 512, must still equal a
    // direct CRC of that many 0xFF bytes.
    for (quint32 length : {1u, 513u, 4097u, 100000u})
        QCOMPARE(kz_crypto::blank_crc16(length),
                 kz_util::crc16(QByteArray(int(length), char(0xFF))));
}

void tst_common_crypto::usbScsiCrcEncode()
{
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(0xA0 + i);
    QByteArray data(20, '\0');
    // On zero input each output byte is key[i % 16]: byte 17 is key[1], 0xA1.
    kz_crypto::usb_scsi_crc_encode(key, bytes(data), 20);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(quint8(data[i]), quint8(key[i % 16]));
}

void tst_common_crypto::cipherData()
{
    // Empty input gives empty output from both the byte form and the text form.
    QVERIFY(kz_crypto::decode_cipher_data(QByteArray()).isEmpty());
    QVERIFY(kz_crypto::decode_cipher_text(QString()).isEmpty());

    // More than 32 bytes, so the data spans several blocks.
    const QByteArray plain("server/path/with/more/than/thirty-two/bytes");
    const QByteArray stored = kz_crypto::decode_cipher_data(plain);
    QVERIFY(stored != plain);
    QByteArray expected = plain;
    // decode_cipher_data is the block form with CIPHER_VALUE as both the key and the start
    // address. Being self-inverse, it also turns stored bytes back into plain ones.
    kz_crypto::nw26_crc_encode_blocks(kz_const::CIPHER_VALUE, kz_const::CIPHER_VALUE, expected);
    QCOMPARE(stored, expected);
    QCOMPARE(kz_crypto::decode_cipher_data(stored), plain);
    // decode_cipher_text takes the stored bytes as hex text and returns the plain bytes read as
    // UTF-8.
    QCOMPARE(kz_crypto::decode_cipher_text(QString::fromLatin1(stored.toHex())),
             QString::fromUtf8(plain));
    // Upper-case hex reads the same; a NUL ends the text.
    QCOMPARE(kz_crypto::decode_cipher_text(QString::fromLatin1(stored.toHex()).toUpper()),
             QString::fromUtf8(plain));
    // The 8 bytes hold a NUL at index 3, so the decoded text stops after the three bytes before
    // it.
    const QByteArray withNul = kz_crypto::decode_cipher_data(QByteArray("key\0rest", 8));
    QCOMPARE(kz_crypto::decode_cipher_text(QString::fromLatin1(withNul.toHex())),
             QStringLiteral("key"));
}

void tst_common_crypto::genRandom()
{
    QByteArray a(64, '\0'), b(64, '\0');
    // gen_random returns 1 when it fills the buffer.
    QCOMPARE(kz_crypto::gen_random(a.data(), a.size()), 1);
    QCOMPARE(kz_crypto::gen_random(b.data(), b.size()), 1);
    QVERIFY(a != QByteArray(64, '\0'));
    // Two 64-byte draws matching by chance is vanishingly unlikely, so equality means a fixed or
    // repeated output.
    QVERIFY(a != b);
    QByteArray untouched(8, 'x');
    // A negative length returns 0 and writes no byte.
    QCOMPARE(kz_crypto::gen_random(untouched.data(), -1), 0);
    QCOMPARE(untouched, QByteArray(8, 'x'));
}

void tst_common_crypto::scrambleData()
{
    const QByteArray plain = pattern(300);
    QByteArray data = plain;
    kz_util::scrambleData(0xBEEF, data, 0x1234);
    QVERIFY(data != plain);
    // The array form must equal scrambleByte applied per byte at address 0x1234 + i.
    for (int i = 0; i < plain.size(); ++i)
        QCOMPARE(quint8(data[i]), kz_util::scrambleByte(0xBEEF, 0x1234 + i, quint8(plain[i])));
    // The pointer form takes the length before the base address. A second pass restores the data.
    kz_util::scrambleData(0xBEEF, bytes(data), quint32(data.size()), 0x1234);
    QCOMPARE(data, plain);

    // The keystream depends on key and address: each of the sixteen layouts
    // and each mixed address bit changes it for some key.
    for (quint32 bit : {4u, 5u, 7u, 8u, 12u, 16u}) {
        bool changed = false;
        // A key step of 0x0101 samples 256 keys. The 16 low addresses cover every value of the
        // four low bits, and setting the tested bit must change the output for at least one pair.
        for (quint32 key = 0; key < 0x10000 && !changed; key += 0x0101)
            for (quint32 low = 0; low < 16 && !changed; ++low)
                changed = kz_util::scrambleByte(quint16(key), low, 0)
                    != kz_util::scrambleByte(quint16(key), low | (1u << bit), 0);
        QVERIFY2(changed, qPrintable(QStringLiteral("address bit %1").arg(bit)));
    }
    for (int keyBit = 0; keyBit < 16; ++keyBit) {
        bool changed = false;
        // Each single key bit is compared with key 0 over the 16 low addresses.
        for (quint32 address = 0; address < 16 && !changed; ++address)
            changed = kz_util::scrambleByte(0, address, 0)
                != kz_util::scrambleByte(quint16(1u << keyBit), address, 0);
        QVERIFY2(changed, qPrintable(QStringLiteral("key bit %1").arg(keyBit)));
    }
}

// Runs the slots without a GUI application. Including the .moc file is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_common_crypto)
#include "tst_common_crypto.moc"
