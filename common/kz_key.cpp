/*
 * Codes a 16-bit key into a 32-byte block and back. The writer seeds kz_util's generator, keeps 16
 * drawn bytes and a threshold from their sum, then stores each key bit as a drawn value below the
 * threshold (1) or at or above it (0), masked with one of those bytes. The reader unmasks each
 * byte and compares it with the threshold.
 */
#include "kz_key.h"

#include "kz_constants.h"
#include "kz_trace.h"
#include "kz_util.h"

namespace {

const char *const kTraceWrite = "kz_key::keyToByteArrayData";
const char *const kTraceRead = "kz_key::byteArrayDataToKey";

} // namespace

uint8_t kz_key::threshold(const uint8_t *random16)
{
    uint8_t sum = 0;
    for (int j = 0; j < 16; ++j)
        sum = static_cast<uint8_t>(sum + random16[j]);
    // The sum wraps at 256; a sum outside the open range picks one of two fixed thresholds
    // instead.
    if (sum > kz_const::KEY_BLOCK_L && sum < kz_const::KEY_BLOCK_U)
        return sum;
    if (sum >= kz_const::KEY_BLOCK_U)
        return kz_const::KEY_BLOCK_H;
    return kz_const::KEY_BLOCK_F;
}

QByteArray kz_key::keyToByteArrayData(uint16_t key, uint32_t seed)
{
    KZ_TRACE_ENTER(kTraceWrite);
    uint8_t block[KEY_BLOCK_SIZE];
    kz_util::srand(seed);
    for (int j = 0; j < 16; ++j)
        block[j] = static_cast<uint8_t>(kz_util::rand() & 0xFF);

    // The first 16 bytes are never changed afterwards, so the reader derives the same threshold
    // from them.
    const uint32_t t = threshold(block);
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = static_cast<uint32_t>(kz_util::rand());
        // Example with t = 100: bit 1 gives c in 0..99 and bit 0 gives c in 100..255; byte 16 + i
        // is then masked with byte 15 - i.
        const uint32_t c = ((key >> i) & 1) ? v % t : t + v % (256 - t);
        block[16 + i] = static_cast<uint8_t>(c ^ block[15 - i]);
    }
    KZ_TRACE_RETURN_VAR(kTraceWrite,
                        QByteArray(reinterpret_cast<const char *>(block), KEY_BLOCK_SIZE));
}

uint16_t kz_key::byteArrayDataToKey(const QByteArray &block)
{
    return byteArrayDataToKey(reinterpret_cast<const uint8_t *>(block.constData()), block.size());
}

uint16_t kz_key::byteArrayDataToKey(const uint8_t *data, int length)
{
    KZ_TRACE_ENTER(kTraceRead);
    if (length != KEY_BLOCK_SIZE || !data)
        KZ_TRACE_RETURN_INT(kTraceRead, uint16_t(0));

    const uint8_t t = threshold(data);
    uint16_t key = 0;
    for (int i = 0; i < 16; ++i) {
        if (static_cast<uint8_t>(data[16 + i] ^ data[15 - i]) < t)
            key = static_cast<uint16_t>(key | (1u << i));
    }
    KZ_TRACE_RETURN_INT(kTraceRead, key);
}
