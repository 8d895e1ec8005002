#ifndef KZ_CONSTANTS_H
#define KZ_CONSTANTS_H

#include <cstdint>

// Fixed values shared by every writer and reader of the system: the tool,
// the simulated chips, the fixtures and the tests. Files and chips made with
// these values only read back with the same values, so change none of them
// without changing all.
namespace kz_const {

// Key of every scrambled 32-byte head and entry and of the record chains,
// always used at address 0.
constexpr uint16_t HEAD_KEY = 0x6A5D;

// Link-key table of decode_key / decode_key_crc8.
constexpr uint8_t LINK_KEY_TABLE[16] = {0x3A, 0x7F, 0x12, 0xC4, 0x9B, 0x05, 0xE6, 0x58,
                                        0xD1, 0x2E, 0x84, 0x6B, 0xF0, 0x39, 0xA7, 0x1C};

// Key and address of decode_cipher_data / decode_cipher_text.
constexpr uint16_t CIPHER_VALUE = 0x2E71;

// Chip-key block thresholds.
constexpr uint8_t KEY_BLOCK_L = 0x40;
constexpr uint8_t KEY_BLOCK_U = 0xC0;
constexpr uint8_t KEY_BLOCK_H = 0xB0;
constexpr uint8_t KEY_BLOCK_F = 0x50;

// Seed of the program CRC-32 (file checksum and help-package check).
constexpr uint32_t PROGRAM_CRC32_SEED = 0x7A3F91C5;

// UART boot sync pattern and the boot answer, in this order.
constexpr uint32_t UART_BOOT_SYNC = 0xA55A3CC3;
constexpr uint8_t UART_BOOT_ANSWER[5] = {0x06, 0x4B, 0x5A, 0x4F, 0x4B};

// USB readChipKey: guard value (command-block bytes 2..3, high byte first)
// and the word descrambling key.
constexpr uint16_t USB_CHIP_KEY_GUARD = 0xC35A;
constexpr uint8_t USB_CHIP_KEY_WORD_KEY[4] = {0x91, 0x2C, 0x7E, 0x45};

// xorKeystream seed of the zy66 RAM read (positive 31-bit).
constexpr uint32_t ZY66_RAM_KEYSTREAM_SEED = 0x2B6D4F11;

// The two fixed bytes of the tq98 key write (FC.12), in command-block order.
constexpr uint8_t TQ98_KEY_WRITE_BYTES[2] = {0xA7, 0x3E};

// Seed of the fixed key block of "ykp_config.ini" (the head key's value).
constexpr uint16_t YKP_KEY_BLOCK_SEED = 0x6A5D;

// Address-scrambler mixing constants.
constexpr uint8_t ADDR_SCRAMBLE_MIX1 = 0x5D;
constexpr uint8_t ADDR_SCRAMBLE_MIX2 = 0xA3;

// USB cipher context IV-mixing value.
constexpr uint32_t USB_CIPHER_IV_MIX = 0x9E3779B9;

} // namespace kz_const

#endif // KZ_CONSTANTS_H
