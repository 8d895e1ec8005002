#ifndef KZ_KEY_H
#define KZ_KEY_H

#include <QByteArray>

#include <cstdint>

// Chip-key block (32 bytes): 16 generator bytes, then 16 bytes that code the
// key bits against a threshold taken from the first 16 (thresholds in
// kz_constants.h).
class kz_key
{
public:
    static constexpr int KEY_BLOCK_SIZE = 32;

    // Same key and seed always give the same block.
    static QByteArray keyToByteArrayData(uint16_t key, uint32_t seed);
    // The coded key; 0 when the length is not exactly 32.
    static uint16_t byteArrayDataToKey(const QByteArray &block);
    static uint16_t byteArrayDataToKey(const uint8_t *data, int length);

private:
    // The threshold of a block from its first 16 bytes.
    static uint8_t threshold(const uint8_t *random16);
};

#endif // KZ_KEY_H
