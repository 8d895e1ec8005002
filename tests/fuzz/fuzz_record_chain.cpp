// Record chain of the boot loader: the first two bytes are the key, the rest
// the stored chain.
#include "kz_crypto.h"
#include "kz_fuzz_input.h"

#include <QtEndian>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Fewer than two bytes cannot hold a whole key, so such an input is skipped.
    if (size < 2)
        return 0;
    // The key is little-endian: input bytes 34 12 give the key 0x1234.
    const quint16 key = qFromLittleEndian<quint16>(data);
    const QByteArray stored = kz_fuzz_input::bytes(data + 2, size - 2);
    QByteArray viaArray = stored;
    kz_fuzz_input::require(kz_crypto::decode_record_chain(viaArray, key) == 0,
                           "decode_record_chain result not 0");
    QByteArray viaPointer = stored;
    // The pointer form is called only on at least one byte. Both forms decode in place, and the
    // checks below demand equal length and equal bytes.
    if (!viaPointer.isEmpty())
        kz_crypto::decode_record_chain(reinterpret_cast<uint8_t *>(viaPointer.data()),
                                       static_cast<uint32_t>(viaPointer.size()), key);
    kz_fuzz_input::require(viaArray.size() == stored.size(), "the chain changed its length");
    kz_fuzz_input::require(viaArray == viaPointer, "the two forms decode differently");
    return 0;
}
