#ifndef KZ_AES_CIPHER_H
#define KZ_AES_CIPHER_H

#include <cstdint>

// Cipher context of one USB connection. When keyed, command blocks are
// sealed (sequence number, CRC-8, scrambling) and data blocks are enciphered
// with AES-128-CBC combined with the stream scrambler, both bound to the
// transfer address. Nothing in the tool keys a context, so transfers run
// plain; setKeyForTest() is the seam that keys one for tests.
//
// Command-sealing key: bytes 1..14 of a sealed block are scrambled with
// kz_crypto::nw26_crc_encode at address 0 under commandKey(crc8), where crc8
// is the block's byte 15: key = crc8 << 8 | (crc8 ^ 0xA5). A receiver reads
// byte 15, derives the same key and descrambles bytes 1..14.
class kz_aes_cipher
{
public:
    kz_aes_cipher();
    ~kz_aes_cipher();

    kz_aes_cipher(const kz_aes_cipher &) = delete;
    kz_aes_cipher &operator=(const kz_aes_cipher &) = delete;

    void clearKey();
    bool isKeyed() const { return m_keyed; }

    // In place. kz_result::NotKeyed when not keyed, kz_result::Misaligned when length or address is
    // not a multiple of 16, else 0 (length 0 does nothing).
    int decrypt(uint8_t *data, uint32_t length, uint32_t address);
    int encrypt(uint8_t *data, uint32_t length, uint32_t address);

    // Seals a 16-byte command block in place; 0, or kz_result::InvalidArgument (block unchanged)
    // when size is not 16 or byte 15 is not 0.
    int encodeCommand(uint8_t *command, int size);

    // IV of the data block at address (see iv()).
    void makeIv(uint32_t address);
    const uint8_t *iv() const { return m_iv; }

    // The key that scrambles bytes 1..14 of a command block sealed with crc8.
    static uint16_t commandKey(uint8_t crc8);

    // AES-128-CBC without padding through OpenSSL's EVP interface, in place;
    // length must be a multiple of 16. True on success.
    static bool aesCbcEncrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t *data,
                              uint32_t length);
    static bool aesCbcDecrypt(const uint8_t key[16], const uint8_t iv[16], uint8_t *data,
                              uint32_t length);

    // Test seam: keys the context with an AES-128 key and a scramble key.
    void setKeyForTest(const uint8_t aesKey[16], uint16_t scrambleKey);

private:
    uint32_t m_ivMix;
    bool m_keyed = false;
    uint16_t m_scrambleKey = 0;
    uint8_t m_aesKey[16] = {};
    uint8_t m_iv[16] = {};
};

#endif // KZ_AES_CIPHER_H
