// The table-driven CRC-16, the zlib-backed CRC-32 and the word-wise
// descrambler against plain bit-by-bit and byte-by-byte forms written here,
// over random buffers of every short length at every start offset modulo 16
// and over buffers around 1 MiB.

#include "kz_crypto.h"
#include "kz_util.h"

#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// Each seed drives its own std::mt19937, and failure messages name the seed, so a failing buffer
// can be rebuilt.
const uint32_t kSeeds[] = {1u, 0x5EEDu, 0xC0FFEEu, 20240518u};
const int kMaxShortLength = 256;
// Start offsets 0..15 from the 64-byte aligned block cover every misalignment modulo 16.
const int kOffsets = 16;
const int kMiB = 1024 * 1024;
// These lengths leave remainders of 15, 15, 0, 1 and 15 modulo 16 around one MiB.
const int kLongLengths[] = {kMiB - 17, kMiB - 1, kMiB, kMiB + 1, kMiB + 31};

// Reference CRC-16 with feedback polynomial 0x1021, most significant bit first, with no reflection
// and no final XOR. Each data bit is compared with the register's top bit before the shift.
uint16_t bitwiseCrc16(uint16_t crc, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = ((crc >> 15) & 1) != ((data[i] >> bit) & 1);
            crc = static_cast<uint16_t>(crc << 1);
            if (feedback)
                crc ^= 0x1021;
        }
    }
    return crc;
}

// Reference CRC-32 that shifts right with polynomial 0xEDB88320, least significant bit first. The
// register is not inverted on entry or exit, so the caller's seed passes straight through.
uint32_t bitwiseCrc32(uint32_t reg, const uint8_t *data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // data[i] >> bit brings the current data bit down to bit 0, where it is compared with
            // the register's low bit.
            const bool feedback = ((reg ^ (data[i] >> bit)) & 1) != 0;
            reg >>= 1;
            if (feedback)
                reg ^= 0xEDB88320u;
        }
    }
    return reg;
}

void bytewiseEncode(uint16_t key, uint8_t *data, uint32_t length, uint32_t address)
{
    // The start register is key XOR the word index address / 4, cut to 16 bits; for example, key
    // 0x0001 at address 8 gives 0x0003.
    uint16_t reg = static_cast<uint16_t>(key ^ (address / 4));
    for (uint32_t i = 0; i < length; ++i) {
        // The first byte uses the start register as it is, and each later byte first steps it
        // once. From 0x0003, the bytes get 0x03, 0x06 and then 0x0C.
        if (i > 0)
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        // Only the register's low byte is XORed in, so applying the same stream twice restores the
        // data.
        data[i] ^= static_cast<uint8_t>(reg);
    }
}

void bytewiseEncodeBlocks(uint16_t key, uint8_t *data, uint32_t address, uint32_t length)
{
    // The stream restarts every 32 bytes at address + offset, so each chunk depends only on its
    // own address. The last chunk takes the shorter remainder, and the 32-bit sum may wrap near
    // the top of the range.
    for (uint32_t offset = 0; offset < length; offset += 32)
        bytewiseEncode(key, data + offset, qMin<uint32_t>(32, length - offset), address + offset);
}

// Random bytes that start at a chosen offset from a 64-byte boundary and end
// where their heap block ends, so that a read past the end is caught.
class PlacedBytes
{
public:
    PlacedBytes(std::mt19937 &gen, int length, int offset)
        : m_length(length)
    {
        void *block = nullptr;
        // posix_memalign aligns the block to 64 bytes. The extra byte for length 0 keeps the
        // request non-zero when offset is also 0.
        if (posix_memalign(&block, 64, size_t(offset + length) + (length == 0 ? 1 : 0)) != 0)
            qFatal("out of memory");
        m_block = static_cast<uint8_t *>(block);
        m_data = m_block + offset;
        // Each data byte takes the low byte of one generator draw, which also advances the stream
        // the check draws from next.
        for (int i = 0; i < length; ++i)
            m_data[i] = static_cast<uint8_t>(gen());
    }
    // Memory from posix_memalign is released with std::free; copying is deleted, so the block is
    // freed only once.
    ~PlacedBytes() { std::free(m_block); }
    PlacedBytes(const PlacedBytes &) = delete;
    PlacedBytes &operator=(const PlacedBytes &) = delete;

    uint8_t *data() const { return m_data; }
    int length() const { return m_length; }
    // A separate copy, so in-place changes to the placed bytes leave it untouched.
    QByteArray copy() const { return QByteArray(reinterpret_cast<const char *>(m_data), m_length); }

private:
    uint8_t *m_block = nullptr;
    uint8_t *m_data = nullptr;
    int m_length = 0;
};

QByteArray describe(uint32_t seed, int length, int offset)
{
    // The seed is printed in hex, the length and offset in decimal.
    return QStringLiteral("seed %1, length %2, offset %3")
        .arg(seed, 0, 16)
        .arg(length)
        .arg(offset)
        .toLatin1();
}

// Both CRCs of one buffer against the references, with a random register
// start (and the common starts 0 and all ones now and then).
bool crcsMatch(std::mt19937 &gen, const PlacedBytes &bytes, QByteArray *why)
{
    const uint32_t pick = gen();
    // pick & 3 chooses the starts: 0 gives a zero CRC-16 start, 1 an all-ones CRC-32 seed, 2 a
    // zero CRC-32 seed, and the other cases random values. The number of gen() calls differs by
    // case, yet each seed's run stays repeatable.
    const uint16_t initial16 = (pick & 3) == 0 ? 0 : static_cast<uint16_t>(gen());
    const uint32_t seed32 = (pick & 3) == 1 ? 0xFFFFFFFFu : (pick & 3) == 2 ? 0 : gen();
    const size_t length = size_t(bytes.length());

    const uint16_t crc16 = kz_util::crc16(initial16, bytes.data(), bytes.length());
    const uint16_t ref16 = bitwiseCrc16(initial16, bytes.data(), length);
    if (crc16 != ref16) {
        *why = QStringLiteral("crc16 from %1: %2, bit by bit %3")
                   .arg(initial16, 4, 16, QLatin1Char('0'))
                   .arg(crc16, 4, 16, QLatin1Char('0'))
                   .arg(ref16, 4, 16, QLatin1Char('0'))
                   .toLatin1();
        return false;
    }
    // The overload without a start value is checked only when the reference also started from 0.
    if (initial16 == 0 && kz_util::crc16(bytes.data(), bytes.length()) != ref16) {
        *why = "crc16 without initial value differs";
        return false;
    }
    const uint32_t crc32 = kz_util::crc32(bytes.data(), bytes.length(), seed32);
    const uint32_t ref32 = bitwiseCrc32(seed32, bytes.data(), length);
    if (crc32 != ref32) {
        *why = QStringLiteral("crc32 from %1: %2, bit by bit %3")
                   .arg(seed32, 8, 16, QLatin1Char('0'))
                   .arg(crc32, 8, 16, QLatin1Char('0'))
                   .arg(ref32, 8, 16, QLatin1Char('0'))
                   .toLatin1();
        return false;
    }
    // The QByteArray form must match the pointer form on the same bytes, copied out of the placed
    // block.
    if (kz_util::crc32(bytes.copy(), seed32) != ref32) {
        *why = "crc32 of the array form differs";
        return false;
    }
    return true;
}

// Both descrambler forms over one buffer against the byte-wise forms, at a
// random key and an address that is random, small or just below the wrap.
bool descramblerMatches(std::mt19937 &gen, const PlacedBytes &bytes, QByteArray *why)
{
    const uint16_t key = static_cast<uint16_t>(gen());
    const uint32_t pick = gen() % 3;
    // The address is fully random, below 64, or within 95 of 0xFFFFFFFF, so for most lengths
    // address + length wraps past zero.
    const uint32_t address = pick == 0 ? gen() : pick == 1 ? gen() % 64 : 0xFFFFFFFFu - gen() % 96;
    const auto length = static_cast<uint32_t>(bytes.length());
    const QByteArray plain = bytes.copy();

    QByteArray expected = plain;
    bytewiseEncode(key, reinterpret_cast<uint8_t *>(expected.data()), length, address);
    // Both forms work in place, so the placed bytes are compared directly with the reference.
    kz_crypto::nw26_crc_encode(key, bytes.data(), length, address);
    if (std::memcmp(bytes.data(), expected.constData(), length) != 0) {
        *why = QStringLiteral("stream form, key %1, address %2")
                   .arg(key, 4, 16, QLatin1Char('0'))
                   .arg(address, 8, 16, QLatin1Char('0'))
                   .toLatin1();
        return false;
    }

    // The stream form left scrambled bytes behind, so the plain input is restored before the block
    // form is tested.
    std::memcpy(bytes.data(), plain.constData(), length);
    expected = plain;
    bytewiseEncodeBlocks(key, reinterpret_cast<uint8_t *>(expected.data()), address, length);
    // Unlike the stream form, the block form takes the address before the length.
    kz_crypto::nw26_crc_encode_blocks(key, bytes.data(), address, length);
    if (std::memcmp(bytes.data(), expected.constData(), length) != 0) {
        *why = QStringLiteral("block form, key %1, address %2")
                   .arg(key, 4, 16, QLatin1Char('0'))
                   .arg(address, 8, 16, QLatin1Char('0'))
                   .toLatin1();
        return false;
    }
    return true;
}

using Check = bool (*)(std::mt19937 &, const PlacedBytes &, QByteArray *);

void everyShortBuffer(Check check)
{
    // 4 seeds × 257 lengths × 16 offsets gives 16448 buffers per check. Filling and checking share
    // one generator, so each seed yields one fixed sequence.
    for (uint32_t seed : kSeeds) {
        std::mt19937 gen(seed);
        for (int length = 0; length <= kMaxShortLength; ++length) {
            for (int offset = 0; offset < kOffsets; ++offset) {
                const PlacedBytes bytes(gen, length, offset);
                QByteArray why;
                // QVERIFY2 returns from this helper at the first mismatch, and the calling slot
                // has nothing after the call, so that ends the test.
                QVERIFY2(check(gen, bytes, &why), describe(seed, length, offset) + ": " + why);
            }
        }
    }
}

// Each seed and length at its own start offset (the bit-by-bit forms are slow
// in a sanitized build).
void longBuffers(Check check)
{
    int round = 0;
    for (uint32_t seed : {kSeeds[0], kSeeds[1]}) {
        std::mt19937 gen(seed);
        for (int length : kLongLengths) {
            // round runs 0..9 across both seeds, giving offsets 0, 5, 10, 15, 4, 9, 14, 3, 8 and
            // 13.
            const int offset = (5 * round++) % kOffsets;
            const PlacedBytes bytes(gen, length, offset);
            QByteArray why;
            QVERIFY2(check(gen, bytes, &why), describe(seed, length, offset) + ": " + why);
        }
    }
}

} // namespace

class tst_common_crc_equivalence : public QObject
{
    Q_OBJECT

private slots:
    // Each check runs through both drivers: the driver chooses the buffers, and the check does the
    // comparison.
    void crcShortBuffers() { everyShortBuffer(crcsMatch); }
    void crcLongBuffers() { longBuffers(crcsMatch); }
    void crcEmptyAndNull();
    void descramblerShortBuffers() { everyShortBuffer(descramblerMatches); }
    void descramblerLongBuffers() { longBuffers(descramblerMatches); }
};

void tst_common_crc_equivalence::crcEmptyAndNull()
{
    // No bytes, or no buffer: the register as it came in.
    const uint8_t byte = 0x5A;
    QCOMPARE(kz_util::crc32(&byte, 0, 0xDEADBEEFu), 0xDEADBEEFu);
    QCOMPARE(kz_util::crc32(nullptr, 0, 0xDEADBEEFu), 0xDEADBEEFu);
    // A null buffer returns the start register even with a non-zero length, and a negative length
    // also leaves it unchanged.
    QCOMPARE(kz_util::crc32(nullptr, 16, 0x12345678u), 0x12345678u);
    QCOMPARE(kz_util::crc32(&byte, -1, 0x12345678u), 0x12345678u);
    QCOMPARE(kz_util::crc16(quint16(0xBEEF), nullptr, 16), quint16(0xBEEF));
    QCOMPARE(kz_util::crc16(quint16(0xBEEF), &byte, -1), quint16(0xBEEF));
    QCOMPARE(kz_util::crc16(quint16(0xBEEF), &byte, 0), quint16(0xBEEF));
}

QTEST_GUILESS_MAIN(tst_common_crc_equivalence)
#include "tst_common_crc_equivalence.moc"
