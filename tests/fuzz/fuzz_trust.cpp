// Certificate table of an executable image.
#include "kz_fuzz_input.h"
#include "kz_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray image = kz_fuzz_input::bytes(data, size);
    uint32_t offset = 0;
    uint32_t length = 0;
    const int ret = kz_trust::getExeSignAddress(image, &offset, &length);
    kz_fuzz_input::require(ret == 0 || ret == -1, "getExeSignAddress result outside 0, -1");
    // The bounds sum is taken in 64 bits, so an offset near 0xFFFFFFFF plus a length cannot wrap
    // around and pass.
    if (ret == 0)
        kz_fuzz_input::require(offset != 0 && length != 0
                                   && quint64(offset) + length <= quint64(image.size()),
                               "the table lies outside the image");
    // A call with both outputs null must reach the same verdict, so the parsing may not depend on
    // where the results go.
    kz_fuzz_input::require(kz_trust::getExeSignAddress(image, nullptr, nullptr) == ret,
                           "the result depends on the outputs");
    return 0;
}
