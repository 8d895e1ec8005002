// Older format: the detection step the file intake runs, then the full reader.
#include "kz_format_flash_zyxx.h"
#include "kz_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file = kz_fuzz_input::bytes(data, size);
    const QByteArray copy = file;
    // Detection and the full read use separate objects, as the intake's detection does. A
    // successful read is allowed only where detection found a tail record.
    kz_format_flash_zyxx detect;
    const bool tail = detect.findTailInfo(file);
    kz_format_flash_zyxx reader;
    const int ret = reader.unpackage(file);
    kz_fuzz_input::require(ret == 0 || ret == -1, "unpackage result outside 0, -1");
    kz_fuzz_input::require(ret != 0 || tail, "unpackage read a file without a tail record");
    // Both readers had the file; it must still equal the copy.
    kz_fuzz_input::require(file == copy, "the older format changed its input");
    return 0;
}
