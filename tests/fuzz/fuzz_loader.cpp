// Loader container, as the USB controller and the boot-file setter read it.
#include "kz_format_loader.h"
#include "kz_fuzz_input.h"

// unpackage and parseInfo run on separate objects, so neither call can shape the other's result,
// and each call has its own set of allowed codes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray container = kz_fuzz_input::bytes(data, size);
    kz_format_loader loader;
    const int ret = loader.unpackage(container);
    kz_fuzz_input::require(ret == 0 || ret == -1 || ret == -50,
                           "unpackage result outside 0, -1, -50");
    // On success the extracted loader must fit inside its container, for example at most 100 bytes
    // from a 100-byte input.
    kz_fuzz_input::require(ret != 0 || loader.getLoader().size() <= container.size(),
                           "loader image longer than its container");
    kz_format_loader info;
    const int infoRet = info.parseInfo(container);
    kz_fuzz_input::require(infoRet == 0 || infoRet == -1, "parseInfo result outside 0, -1");
    return 0;
}
