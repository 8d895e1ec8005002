#ifndef KZ_CRYPTO_H
#define KZ_CRYPTO_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// XOR scramblers of the formats and links. Each is a keystream XORed onto the
// data, so each is its own inverse. Static, stateless, any thread.
class kz_crypto
{
public:
    // Feeds the 8 bits of value (MSB first) into a CRC-16/0x1021 register;
    // returns the register's new low byte.
    static uint8_t crc16_step(uint16_t &reg, uint8_t value);

    // Stream scrambler: reg = key ^ (address / 4); byte 0 ^= low(reg); for
    // every next byte the register steps once (shift left, XOR 0x1021 when bit
    // 15 was set) and the byte is XORed with its new low byte.
    static void nw26_crc_encode(uint16_t key, uint8_t *data, uint32_t length, uint32_t address);
    static void nw26_crc_encode(uint16_t key, QByteArray &data, uint32_t address);

    // Block form: 32-byte blocks (the last may be shorter), each through
    // nw26_crc_encode at its own address (address, address + 32, ...).
    static void nw26_crc_encode_blocks(uint16_t key, uint8_t *data, uint32_t address,
                                       uint32_t length);
    static void nw26_crc_encode_blocks(uint16_t key, uint32_t address, QByteArray &data);

    // Keystream of the link-key table under a 4-byte key (CRC-16 register).
    static void decode_key(uint8_t *data, int length, const uint8_t key[4]);
    // The same with the CRC-8 register.
    static void decode_key_crc8(const uint8_t key[4], uint8_t *data, int length);

    // Descrambles a record chain in place, and the bytes after it with the
    // block form at address 0. A record that fails its checks is restored to
    // its stored bytes and counts as the rest. Offsets are summed in 64 bits;
    // a record with offset + length 0 ends the walk. Always returns 0.
    static int decode_record_chain(QByteArray &data, uint16_t key);
    static int decode_record_chain(uint8_t *data, uint32_t length, uint16_t key);

    // CRC-16 of length bytes of 0xFF (what an erased flash range reports).
    static uint16_t blank_crc16(uint32_t length);

    // data[i] ^= key[i % 16].
    static void usb_scsi_crc_encode(const uint8_t key[16], uint8_t *data, uint32_t length);

    // A copy descrambled with the block form, key and address the fixed
    // cipher value.
    static QByteArray decode_cipher_data(const QByteArray &data);
    // Hex text -> bytes -> decode_cipher_data -> UTF-8 text up to the first NUL.
    static QString decode_cipher_text(const QString &hexText);

    // Fills buffer from the operating system's random generator; 1 on
    // success, 0 (buffer untouched) when the generator is unavailable or the
    // arguments are invalid.
    static int gen_random(void *buffer, int length);
};

#endif // KZ_CRYPTO_H
