/*
 * Provides checksums (a table-driven CRC-16, CRC-32 through zlib and a bitwise CRC-8), a
 * per-thread linear congruential generator with an XOR stream built on it, a version comparison
 * and an address-dependent byte scrambler. The CRC-16 tables are built at compile time by
 * makeCrc16Tables. srand, rand and xorRandStream share t_randState within a thread: xorRandStream
 * reseeds it, and any other rand() call in the same thread moves a later sequence on.
 */
#include "kz_util.h"

#include "kz_constants.h"
#include "kz_result.h"

#include <QStringList>

#include <zlib.h>

namespace {

// Per thread, so threads seeding the generator do not shift each other's sequences; 1 is the state
// of an unseeded generator.
thread_local uint32_t t_randState = 1;

// CRC-16/XMODEM tables for slicing by 16: t[0][b] is the CRC of byte b,
// t[k][b] the CRC of byte b followed by k zero bytes.
struct Crc16Tables
{
    uint16_t t[16][256];
};

constexpr Crc16Tables makeCrc16Tables()
{
    Crc16Tables tables {};
    for (int b = 0; b < 256; ++b) {
        // The byte goes into the top half of the register and is shifted out MSB first: b = 1
        // starts at 0x0100, reaches 0x8000 after seven steps and becomes 0x1021 on the eighth.
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        tables.t[0][b] = crc;
    }
    for (int k = 1; k < 16; ++k) {
        for (int b = 0; b < 256; ++b) {
            const uint16_t prev = tables.t[k - 1][b];
            // Appending a zero byte to a CRC c gives (c << 8) ^ t[0][c >> 8], so each table adds
            // one more zero byte to the previous table.
            tables.t[k][b] = static_cast<uint16_t>((prev << 8) ^ tables.t[0][prev >> 8]);
        }
    }
    return tables;
}

alignas(64) constexpr Crc16Tables kCrc16 = makeCrc16Tables();

} // namespace

uint16_t kz_util::crc16(uint16_t initial, const void *data, int length)
{
    if (length <= 0 || !data)
        return initial;

    const auto &t = kCrc16.t;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Kept in 32 bits, but every table value is 16-bit, so the block step leaves it in range.
    uint32_t crc = initial;
    size_t left = static_cast<size_t>(length);

    // 16 bytes per step: the register is XORed into the first two bytes, then
    // byte i contributes its CRC followed by 15 - i zero bytes. Byte loads
    // (no word loads and shifts) keep the ALUs free for the XORs.
    while (left >= 16) {
        const uint8_t *q = bytes;
        crc = t[15][q[0] ^ (crc >> 8)] ^ t[14][q[1] ^ (crc & 0xFF)] ^ t[13][q[2]] ^ t[12][q[3]]
            ^ t[11][q[4]] ^ t[10][q[5]] ^ t[9][q[6]] ^ t[8][q[7]] ^ t[7][q[8]] ^ t[6][q[9]]
            ^ t[5][q[10]] ^ t[4][q[11]] ^ t[3][q[12]] ^ t[2][q[13]] ^ t[1][q[14]] ^ t[0][q[15]];
        bytes += 16;
        left -= 16;
    }
    // The remaining 0 to 15 bytes are done one at a time; the mask cuts the shifted register back
    // to 16 bits.
    while (left-- > 0)
        crc = ((crc << 8) & 0xFFFF) ^ t[0][(crc >> 8) ^ *bytes++];
    return static_cast<uint16_t>(crc);
}

uint16_t kz_util::crc16(const void *data, int length)
{
    return crc16(0, data, length);
}

uint16_t kz_util::crc16(const QByteArray &data)
{
    if (data.isEmpty())
        return 0;
    return crc16(0, data.constData(), data.size());
}

uint32_t kz_util::crc32(const void *data, int length, uint32_t seed)
{
    // zlib's crc32 inverts on entry and exit; this register does neither. A
    // null buffer would make zlib return 0.
    if (length <= 0 || !data)
        return seed;
    // Inverting the seed before the call and the result after it cancels zlib's own inversions, so
    // the register runs raw from the seed: seed 0xFFFFFFFF hands 0 to zlib.
    const uLong crc = ::crc32(static_cast<uLong>(~seed), static_cast<const Bytef *>(data),
                              static_cast<uInt>(length));
    return ~static_cast<uint32_t>(crc);
}

uint32_t kz_util::crc32(const QByteArray &data, uint32_t seed)
{
    return crc32(data.constData(), data.size(), seed);
}

uint8_t kz_util::crc8(const void *data, int length, uint8_t initial)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint8_t reg = initial;
    for (int i = 0; i < length; ++i) {
        reg ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0x8C)
                            : static_cast<uint8_t>(reg >> 1);
    }
    return reg;
}

uint8_t kz_util::crc8(const QByteArray &data, uint8_t initial)
{
    if (data.isEmpty())
        return 0;
    return crc8(data.constData(), data.size(), initial);
}

bool kz_util::isAllFF(const QByteArray &data)
{
    return isAllFF(reinterpret_cast<const uint8_t *>(data.constData()),
                   static_cast<uint32_t>(data.size()));
}

bool kz_util::isAllFF(const uint8_t *data, uint32_t length)
{
    if (length == 0 || !data)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] != 0xFF)
            return false;
    }
    return true;
}

void kz_util::srand(uint32_t seed)
{
    t_randState = seed;
}

int kz_util::rand()
{
    // Unsigned arithmetic wraps modulo 2^32. From state 1, the first step gives 214013 + 2531011 =
    // 2745024, and its bits 16..30 are 41.
    t_randState = t_randState * 214013u + 2531011u;
    return static_cast<int>((t_randState >> 16) & 0x7FFF);
}

void kz_util::xorRandStream(uint32_t seed, uint8_t *data, uint32_t length)
{
    srand(seed);
    // Only the low 8 bits of each 15-bit value are used.
    for (uint32_t i = 0; i < length; ++i)
        data[i] ^= static_cast<uint8_t>(rand() & 0xFF);
}

int kz_util::compareVersion(const QString &a, const QString &b)
{
    // Empty parts are kept, so "1..2" has three parts, and the empty one pads to zeros against the
    // other side.
    QStringList partsA = a.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    QStringList partsB = b.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    while (partsA.size() < partsB.size())
        partsA.append(QStringLiteral("0"));
    while (partsB.size() < partsA.size())
        partsB.append(QStringLiteral("0"));

    for (int i = 0; i < partsA.size(); ++i) {
        QString left = partsA.at(i);
        QString right = partsB.at(i);
        const int width = qMax(left.size(), right.size());
        // Left-padding makes the string comparison numeric for digit parts: "9" against "10"
        // becomes "09" against "10", so 1.9 is older than 1.10.
        left = left.rightJustified(width, QLatin1Char('0'));
        right = right.rightJustified(width, QLatin1Char('0'));
        const int order = QString::compare(left, right, Qt::CaseSensitive);
        // Only a < b fails; equal and newer versions both give 0, and the first differing part
        // decides.
        if (order < 0)
            return kz_result::Failed;
        if (order > 0)
            return 0;
    }
    return 0;
}

uint8_t kz_util::scrambleByte(uint16_t key, uint32_t address, uint8_t value)
{
    const auto bit = [address](int n) { return (address >> n) & 1u; };

    const uint8_t m1 = static_cast<uint8_t>((key >> 8) ^ (bit(4) | bit(8) << 3 | bit(12) << 6)
                                            ^ kz_const::ADDR_SCRAMBLE_MIX1);
    const uint8_t m2 = static_cast<uint8_t>(((key & 0xFF) ^ 0x80) ^ (bit(5) << 1 | bit(7) << 4)
                                            ^ kz_const::ADDR_SCRAMBLE_MIX2);
    const uint32_t w = static_cast<uint32_t>(m2) << 8 | m1;

    // The layout picks the start bit. For address 0x13 the layout is 3, and keystream bits 0..7
    // come from w bits 3, 8, 13, 2, 7, 12, 1, 6, eight distinct bits because the step 5 is odd.
    const uint32_t layout = address & 15u;
    uint8_t stream = 0;
    for (uint32_t j = 0; j < 8; ++j)
        stream |= static_cast<uint8_t>(((w >> ((layout + 5 * j) & 15u)) & 1u) << j);
    if (layout == 6)
        stream ^= static_cast<uint8_t>((key >> 15) & 1u);
    else if (layout == 13)
        stream ^= static_cast<uint8_t>(bit(16) << 7);

    // The keystream depends only on key and address, so applying this twice at one address
    // restores the byte.
    return static_cast<uint8_t>(value ^ stream);
}

void kz_util::scrambleData(uint16_t key, QByteArray &data, uint32_t address)
{
    scrambleData(key, reinterpret_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size()),
                 address);
}

void kz_util::scrambleData(uint16_t key, uint8_t *data, uint32_t length, uint32_t address)
{
    // The address is advanced per byte, so the same data scrambles differently at another start
    // address; address + i wraps at 2^32.
    for (uint32_t i = 0; i < length; ++i)
        data[i] = scrambleByte(key, address + i, data[i]);
}
