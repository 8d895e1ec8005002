/*
 * Qt Test cases for kz_aes_cipher: raw AES-CBC with 16-byte keys against published vectors, the
 * keyed context's encrypt and decrypt with their argument checks, and the sealing of 16-byte
 * command blocks. The context tests set a key through setKeyForTest and expect NotKeyed,
 * Misaligned or Success, with the data left untouched on refusal. The command tests seal a block
 * with encodeCommand, reverse the scrambling with unseal, then check the plain command byte, the
 * trailing CRC-8 and the sequence number in bytes 11..14.
 */
#include "kz_aes_cipher.h"
#include "kz_crypto.h"
#include "kz_result.h"
#include "kz_util.h"

#include <QtTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Writable view of the array's bytes; QByteArray::data() detaches a shared array first, so writes
// reach only this copy.
uint8_t *bytes(QByteArray &data)
{
    return reinterpret_cast<uint8_t *>(data.data());
}

const uint8_t *cbytes(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// Passed to setKeyForTest with a 16-bit value. The tests check round trips and address dependence,
// not particular ciphertexts.
const uint8_t kTestKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Reads back a sealed command block: descramble bytes 1..14 with the key
// derived from the CRC-8 byte and check the CRC-8.
QByteArray unseal(QByteArray block)
{
    // The scrambler XORs a stream fixed by key and address (0 here), so running it over scrambled
    // bytes restores them. Bytes 0 and 15 lie outside the range and pass through.
    kz_crypto::nw26_crc_encode(kz_aes_cipher::commandKey(quint8(block[15])), bytes(block) + 1, 14,
                               0);
    return block;
}

} // namespace

class tst_common_cipher : public QObject
{
    Q_OBJECT

private slots:
    void aesFips197();
    void aesCbcSp800_38a();
    void unkeyedContext();
    void keyedArguments();
    void roundTripAtAddresses();
    void encodeCommandRejects();
    void encodeCommandSeals();
};

void tst_common_cipher::aesFips197()
{
    // FIPS-197 appendix C.1 (one block, CBC with a zero IV is plain AES).
    const QByteArray key = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray iv(16, '\0');
    QByteArray data = hex("00112233445566778899aabbccddeeff");
    QVERIFY(kz_aes_cipher::aesCbcEncrypt(cbytes(key), cbytes(iv), bytes(data), 16));
    QCOMPARE(data, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    QVERIFY(kz_aes_cipher::aesCbcDecrypt(cbytes(key), cbytes(iv), bytes(data), 16));
    QCOMPARE(data, hex("00112233445566778899aabbccddeeff"));
}

void tst_common_cipher::aesCbcSp800_38a()
{
    // SP 800-38A F.2.1 / F.2.2, CBC-AES128.
    const QByteArray key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray iv = hex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = hex("6bc1bee22e409f96e93d7e117393172a"
                                 "ae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52ef"
                                 "f69f2445df4f9b17ad2b417be66c3710");
    const QByteArray cipher = hex("7649abac8119b246cee98e9b12e9197d"
                                  "5086cb9b507219ee95db113a917678b2"
                                  "73bed6b8e3c1743b7116e69e22229516"
                                  "3ff1caa1681fac09120eca307586e1a7");
    QByteArray data = plain;
    // 64 bytes are four blocks, each chained on the previous ciphertext, and all four must match
    // the vector.
    QVERIFY(kz_aes_cipher::aesCbcEncrypt(cbytes(key), cbytes(iv), bytes(data), 64));
    QCOMPARE(data, cipher);
    QVERIFY(kz_aes_cipher::aesCbcDecrypt(cbytes(key), cbytes(iv), bytes(data), 64));
    QCOMPARE(data, plain);
    // No padding: a partial block is refused.
    QVERIFY(!kz_aes_cipher::aesCbcEncrypt(cbytes(key), cbytes(iv), bytes(data), 20));
}

void tst_common_cipher::unkeyedContext()
{
    kz_aes_cipher context;
    QVERIFY(!context.isKeyed());
    const QByteArray plain(32, 'p');
    QByteArray data = plain;
    // Without a key, both directions return NotKeyed and leave the buffer as it was.
    QCOMPARE(context.decrypt(bytes(data), 32, 0), int(kz_result::NotKeyed));
    QCOMPARE(context.encrypt(bytes(data), 32, 0), int(kz_result::NotKeyed));
    QCOMPARE(data, plain);

    context.setKeyForTest(kTestKey, 0x1357);
    QVERIFY(context.isKeyed());
    // clearKey returns the context to the unkeyed state, so encrypt refuses again.
    context.clearKey();
    QVERIFY(!context.isKeyed());
    QCOMPARE(context.encrypt(bytes(data), 32, 0), int(kz_result::NotKeyed));
    QCOMPARE(data, plain);
}

void tst_common_cipher::keyedArguments()
{
    kz_aes_cipher context;
    context.setKeyForTest(kTestKey, 0x1357);
    const QByteArray plain(32, 'q');
    QByteArray data = plain;
    // Length 20 is not a multiple of 16, and address 8 is not 16-aligned; both are refused before
    // any byte changes.
    QCOMPARE(context.decrypt(bytes(data), 20, 0), int(kz_result::Misaligned));
    QCOMPARE(context.encrypt(bytes(data), 16, 8), int(kz_result::Misaligned));
    QCOMPARE(data, plain);
    // Zero length succeeds with nothing to do, even with a null buffer at a non-zero aligned
    // address.
    QCOMPARE(context.encrypt(bytes(data), 0, 0), int(kz_result::Success));
    QCOMPARE(context.decrypt(nullptr, 0, 16), int(kz_result::Success));
    QCOMPARE(data, plain);
}

void tst_common_cipher::roundTripAtAddresses()
{
    kz_aes_cipher context;
    context.setKeyForTest(kTestKey, 0x2468);
    QByteArray plain(64, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(i);

    QByteArray previous;
    // 0xFFFFFFC0 plus 64 bytes ends exactly at 2^32, so the last block sits at 0xFFFFFFF0.
    for (quint32 address : {0u, 16u, 0x1000u, 0xFFFFFFC0u}) {
        QByteArray data = plain;
        QCOMPARE(context.encrypt(bytes(data), 64, address), int(kz_result::Success));
        QVERIFY(data != plain);
        // previous is empty on the first pass, so this only compares against another address from
        // the second pass on.
        QVERIFY(data != previous); // bound to the address
        previous = data;

        // Blocks are independent: the second block alone, at its own
        // address, deciphers the same.
        QByteArray second = data.mid(16, 16);
        // address + 16 is the second block's own address, for example 0x10 when address is 0.
        QCOMPARE(context.decrypt(bytes(second), 16, address + 16), int(kz_result::Success));
        QCOMPARE(second, plain.mid(16, 16));

        QCOMPARE(context.decrypt(bytes(data), 64, address), int(kz_result::Success));
        QCOMPARE(data, plain);
    }

    // Equal plain blocks at different addresses encipher differently.
    QByteArray same(32, 'z');
    QCOMPARE(context.encrypt(bytes(same), 32, 0), int(kz_result::Success));
    QVERIFY(same.left(16) != same.mid(16));
}

void tst_common_cipher::encodeCommandRejects()
{
    // encodeCommand needs no key: neither this context nor the ones below are ever keyed.
    kz_aes_cipher context;
    QByteArray block(16, '\0');
    block[0] = char(0xF0);
    const QByteArray original = block;
    // Only a 16-byte block is accepted; here byte 0 is the command code 0xF0 and the rest is zero.
    QCOMPARE(context.encodeCommand(bytes(block), 12), int(kz_result::InvalidArgument));
    QCOMPARE(block, original);
    // Byte 15 receives the CRC-8, so a block that arrives with it non-zero is refused and left
    // unchanged.
    block[15] = 1;
    const QByteArray nonZero = block;
    QCOMPARE(context.encodeCommand(bytes(block), 16), int(kz_result::InvalidArgument));
    QCOMPARE(block, nonZero);
    QCOMPARE(context.encodeCommand(nullptr, 16), int(kz_result::InvalidArgument));
}

void tst_common_cipher::encodeCommandSeals()
{
    kz_aes_cipher first;
    kz_aes_cipher second;
    QByteArray a(16, '\0');
    a[0] = char(0xF1);
    a[1] = 0x22;
    a[5] = 0x33;
    QByteArray b = a;
    const QByteArray plainA = a;
    // The sequence counter is shared by all contexts.
    QCOMPARE(first.encodeCommand(bytes(a), 16), int(kz_result::Success));
    QCOMPARE(second.encodeCommand(bytes(b), 16), int(kz_result::Success));

    QCOMPARE(a[0], char(0xF1)); // command code stays plain
    // Bytes 1..14 are scrambled with a key taken from the CRC byte, so they differ from the plain
    // input.
    QVERIFY(a.mid(1, 14) != plainA.mid(1, 14));
    const QByteArray ua = unseal(a);
    const QByteArray ub = unseal(b);
    // Bytes 0..10 come back as given, while bytes 11..14, all zero on input, receive the sequence
    // number.
    QCOMPARE(ua.left(11), plainA.left(11));
    // The CRC-8 covers bytes 0..14 after they are filled in, starting from 0.
    QCOMPARE(quint8(ua[15]), kz_util::crc8(ua.constData(), 15, 0));
    QCOMPARE(quint8(ub[15]), kz_util::crc8(ub.constData(), 15, 0));
    const auto sequence = [](const QByteArray &x) {
        // Bytes 11..14 are read as one big-endian 32-bit number.
        return quint32(quint8(x[11])) << 24 | quint32(quint8(x[12])) << 16
            | quint32(quint8(x[13])) << 8 | quint8(x[14]);
    };
    // The second context's number is one above the first's, so the counter is not kept per
    // context.
    QCOMPARE(sequence(ub), sequence(ua) + 1);
    QVERIFY(sequence(ua) >= 1 && sequence(ua) <= 256 + 1);

    // Caller bytes in 11..14 stay; a zero byte 14 is filled with a random byte.
    QByteArray c(16, '\0');
    c[0] = char(0xF2);
    c[11] = 0x0A;
    c[14] = 0x55;
    QCOMPARE(first.encodeCommand(bytes(c), 16), int(kz_result::Success));
    const QByteArray uc = unseal(c);
    // With bytes 11 = 0x0A and 14 = 0x55 set, both come back unchanged and no sequence number is
    // written over 12 and 13.
    QCOMPARE(uc.mid(11, 4), QByteArray("\x0A\x00\x00\x55", 4));
    QCOMPARE(quint8(uc[15]), kz_util::crc8(uc.constData(), 15, 0));

    // Byte 12 is non-zero, so no sequence number is written. Byte 14 is zero, so it takes the next
    // rand() value cut to a byte: 41 is 0x29.
    QByteArray d(16, '\0');
    d[12] = 0x01;
    // Reseeding this thread's generator makes the fill byte predictable.
    kz_util::srand(1);
    QCOMPARE(first.encodeCommand(bytes(d), 16), int(kz_result::Success));
    const QByteArray ud = unseal(d);
    QCOMPARE(ud.mid(11, 4), QByteArray("\x00\x01\x00\x29", 4)); // 41, the first value of seed 1
}

QTEST_GUILESS_MAIN(tst_common_cipher)
#include "tst_common_cipher.moc"
