// Chip-key block: the whole input as a block, and the round trip of a key
// and seed taken from its first six bytes.
#include "kz_fuzz_input.h"
#include "kz_key.h"

#include <QtEndian>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray block = kz_fuzz_input::bytes(data, size);
    const uint16_t key = kz_key::byteArrayDataToKey(block);
    kz_fuzz_input::require(size == kz_key::KEY_BLOCK_SIZE || key == 0,
                           "a block of the wrong length gave a key");
    if (size >= 6) {
        const quint16 wanted = qFromLittleEndian<quint16>(data);
        const quint32 seed = qFromLittleEndian<quint32>(data + 2);
        kz_fuzz_input::require(kz_key::byteArrayDataToKey(kz_key::keyToByteArrayData(wanted, seed))
                                   == wanted,
                               "a written key block reads another key");
    }
    return 0;
}
