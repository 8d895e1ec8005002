// Flash-filesystem checker in both modes, on the input and on a copy whose
// head-table CRCs are repaired.
#include "kz_format_flash_filesystem.h"
#include "kz_fuzz_input.h"

namespace {

// Runs verify without and with the version check, each time on a fresh checker. Every result must
// be one of the listed codes, match the stored error code, and come with a message when non-zero.
void verifyBothModes(const QByteArray &image)
{
    // A copy made beforehand shows verify left its input bytes unchanged.
    const QByteArray copy = image;
    for (bool checkVersion : {false, true}) {
        kz_format_flash_filesystem fs;
        const int ret = fs.verify(image, checkVersion);
        kz_fuzz_input::require(ret == 0 || ret == -1 || ret == -50 || ret == -68 || ret == -69,
                               "verify result outside 0, -1, -50, -68, -69");
        kz_fuzz_input::require(fs.getErrorCode() == ret, "verify stored another code");
        kz_fuzz_input::require(ret == 0 || !fs.getErrorMessage().isEmpty(),
                               "verify failed without a message");
    }
    kz_fuzz_input::require(image == copy, "verify changed its input");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray image = kz_fuzz_input::bytes(data, size);
    verifyBothModes(image);
    // The second pass repairs the head-table CRCs, so the checks after the CRC step are reached
    // too.
    verifyBothModes(kz_fuzz_input::repairHeadTable(image));
    return 0;
}
