// Flash images of all three classes, as the file intake reads them.
#include "kz_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kz_fuzz_input::readFlashImage(kz_fuzz_input::bytes(data, size));
    return 0;
}
