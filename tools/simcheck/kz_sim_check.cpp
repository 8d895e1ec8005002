/*
 * Implements the check functions declared in the header as bitwise loops with no lookup table.
 * crc16 shifts its register left, most significant bit first, and crc8 shifts right, least
 * significant bit first. linkScramble uses keyStep twice: first to mix key bytes 2 and 3 into the
 * register, and then to draw one keystream byte for each data byte.
 */
#include "kz_sim_check.h"

#include "kz_constants.h"

uint16_t kz_sim_check::crc16(const void *data, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint16_t(bytes[i]) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint8_t kz_sim_check::crc8(const void *data, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
    }
    return crc;
}

uint8_t kz_sim_check::keyStep(uint16_t &reg, uint8_t value)
{
    for (int b = 7; b >= 0; --b) {
        const bool dataBit = (value >> b) & 1;
        const bool topBit = (reg >> 15) & 1;
        // XOR-ing the data bit with the top bit before the shift gives the same result as crc16,
        // which XORs the whole byte in first. So keySteps over a message, starting from register
        // 0, end with the low byte of its crc16.
        reg = (topBit != dataBit) ? uint16_t((reg << 1) ^ 0x1021) : uint16_t(reg << 1);
    }
    return uint8_t(reg);
}

void kz_sim_check::linkScramble(uint8_t *data, size_t length, const uint8_t key[4])
{
    uint16_t reg = uint16_t(key[0] | (key[1] << 8));
    keyStep(reg, key[2]);
    keyStep(reg, key[3]);
    for (size_t i = 0; i < length; ++i)
        data[i] ^= keyStep(reg, kz_const::LINK_KEY_TABLE[i % 16]);
}
