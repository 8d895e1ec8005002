#ifndef KZ_UTIL_H
#define KZ_UTIL_H

#include "kz_error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Checksums, the C run-time pseudo-random generator and small byte and
// version utilities. Everything is static and stateless (the generator's
// state is per thread); an instance is only an error holder.
class kz_util : public kz_error
{
public:
    kz_util() = default;

    // CRC-16/XMODEM: polynomial 0x1021, MSB first, no reflection, no final
    // XOR. An empty input (length 0 or less, or null data) gives the initial
    // value (0 for the array form). Table-driven, 16 bytes per step; the
    // tables are compile-time constants.
    static uint16_t crc16(uint16_t initial, const void *data, int length);
    static uint16_t crc16(const void *data, int length);
    static uint16_t crc16(const QByteArray &data);

    // CRC-32, reflected polynomial 0xEDB88320, register starts at seed, no
    // final inversion (seed 0xFFFFFFFF plus an inversion of the result gives
    // the common CRC-32), computed by zlib. An empty input (length 0 or less,
    // or null data) gives the seed.
    static uint32_t crc32(const void *data, int length, uint32_t seed);
    static uint32_t crc32(const QByteArray &data, uint32_t seed);

    // CRC-8, reflected polynomial 0x8C (0x31), register starts at initial, no
    // final XOR; initial 0 is CRC-8/MAXIM. The array form gives 0 for an empty
    // array whatever the initial value.
    static uint8_t crc8(const void *data, int length, uint8_t initial);
    static uint8_t crc8(const QByteArray &data, uint8_t initial);

    // True when every byte is 0xFF; false for empty input.
    static bool isAllFF(const QByteArray &data);
    static bool isAllFF(const uint8_t *data, uint32_t length);

    // The C run-time generator: per-thread 32-bit state (1 until seeded);
    // each step state = state * 214013 + 2531011, value = bits 16..30 of the
    // new state (0..32767). Seeded with 1: 41, 18467, 6334, 26500, 19169.
    // This is not the C library's rand(), whose sequence differs.
    static void srand(uint32_t seed);
    static int rand();
    static constexpr int RAND_MAX_VALUE = 0x7FFF;

    // Seeds the generator with seed and XORs every byte with the low 8 bits
    // of the next value. Applying it twice with one seed restores the data.
    static void xorRandStream(uint32_t seed, uint8_t *data, uint32_t length);

    // kz_result::Failed (-51) when version a is older than b, else 0. Parts split at '.', missing
    // parts count as "0", parts left-padded with '0' to equal length and
    // compared by UTF-16 code unit.
    static int compareVersion(const QString &a, const QString &b);

    // Address scrambler (keystream byte depending on key and address only).
    //
    // Layout of the keystream byte, fixed for every writer and reader:
    //   m1 = key[15:8] ^ (a4 << 0 | a8 << 3 | a12 << 6) ^ ADDR_SCRAMBLE_MIX1
    //   m2 = (key[7:0] ^ 0x80) ^ (a5 << 1 | a7 << 4) ^ ADDR_SCRAMBLE_MIX2
    //   (aN = bit N of the address), and w = m2 << 8 | m1.
    //   Layout n = address & 15: keystream bit j (j = 0..7) is bit
    //   ((n + 5 * j) & 15) of w. Layout 6 also XORs key bit 15 into
    //   keystream bit 0, layout 13 also XORs address bit 16 into bit 7.
    static uint8_t scrambleByte(uint16_t key, uint32_t address, uint8_t value);
    // Byte i becomes scrambleByte(key, address + i, byte i).
    static void scrambleData(uint16_t key, QByteArray &data, uint32_t address);
    static void scrambleData(uint16_t key, uint8_t *data, uint32_t length, uint32_t address);

    // Parameters of the UART link's CRC-8 mode (never switched on): the
    // default address key of its scrambleData transform and the fixed offset
    // added to the flash address before the transform. The tool and any
    // device speaking that mode use these values.
    static constexpr uint16_t UART_CRC8_ADDRESS_KEY = 0x4C7B;
    static constexpr uint32_t UART_CRC8_ADDRESS_OFFSET = 0x00001000;
};

#endif // KZ_UTIL_H
