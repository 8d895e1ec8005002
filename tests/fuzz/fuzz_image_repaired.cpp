// Flash images whose head-table CRCs are repaired first, so that mutations
// reach the tables and the app area.
#include "kz_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kz_fuzz_input::readFlashImage(kz_fuzz_input::repairHeadTable(kz_fuzz_input::bytes(data, size)));
    return 0;
}
