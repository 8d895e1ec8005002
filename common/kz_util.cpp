#include "kz_util.h"

#include "kz_constants.h"
#include "kz_result.h"

#include <QStringList>

namespace {

thread_local uint32_t t_randState = 1;

} // namespace

uint16_t kz_util::crc16(uint16_t initial, const void *data, int length)
{
    uint16_t table[16];
    for (int n = 0; n < 16; ++n)
        table[n] = static_cast<uint16_t>(n * 0x1021);

    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint16_t crc = initial;
    for (int i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        const uint16_t c = static_cast<uint16_t>((crc << 4) ^ table[(crc >> 12) ^ (b >> 4)]);
        crc = static_cast<uint16_t>((c << 4) ^ table[(c >> 12) ^ (b & 0x0F)]);
    }
    return crc;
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
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t entry = i;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
        table[i] = entry;
    }

    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t reg = seed;
    for (int i = 0; i < length; ++i)
        reg = (reg >> 8) ^ table[(reg ^ bytes[i]) & 0xFF];
    return reg;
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
    t_randState = t_randState * 214013u + 2531011u;
    return static_cast<int>((t_randState >> 16) & 0x7FFF);
}

void kz_util::xorRandStream(uint32_t seed, uint8_t *data, uint32_t length)
{
    srand(seed);
    for (uint32_t i = 0; i < length; ++i)
        data[i] ^= static_cast<uint8_t>(rand() & 0xFF);
}

int kz_util::compareVersion(const QString &a, const QString &b)
{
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
        left = left.rightJustified(width, QLatin1Char('0'));
        right = right.rightJustified(width, QLatin1Char('0'));
        const int order = QString::compare(left, right, Qt::CaseSensitive);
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

    const uint32_t layout = address & 15u;
    uint8_t stream = 0;
    for (uint32_t j = 0; j < 8; ++j)
        stream |= static_cast<uint8_t>(((w >> ((layout + 5 * j) & 15u)) & 1u) << j);
    if (layout == 6)
        stream ^= static_cast<uint8_t>((key >> 15) & 1u);
    else if (layout == 13)
        stream ^= static_cast<uint8_t>(bit(16) << 7);

    return static_cast<uint8_t>(value ^ stream);
}

void kz_util::scrambleData(uint16_t key, QByteArray &data, uint32_t address)
{
    scrambleData(key, reinterpret_cast<uint8_t *>(data.data()), static_cast<uint32_t>(data.size()),
                 address);
}

void kz_util::scrambleData(uint16_t key, uint8_t *data, uint32_t length, uint32_t address)
{
    for (uint32_t i = 0; i < length; ++i)
        data[i] = scrambleByte(key, address + i, data[i]);
}
