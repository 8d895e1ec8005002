// The first-generation builder's configuration text: the input written as
// "ykp_config.ini" into a private working directory, read by the parser and
// laid out as a build does.
#include "kz_format_flash_fs.h"
#include "kz_fuzz_input.h"

#include <limits>

namespace {

class ConfigUnderTest : public kz_format_flash_fs
{
public:
    using kz_format_flash_fs::Gen1Layout;
    using kz_format_flash_fs::layoutConfig;
    using kz_format_flash_fs::readConfigText;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = kz_fuzz_input::bytes(data, size);
    kz_fuzz_input::inPrivateDir([&text] {
        kz_fuzz_input::writeFile(QStringLiteral("ykp_config.ini"), text);

        ConfigUnderTest config;
        quint16 burner = 0;
        qint64 vm = 0;
        QList<kz_format_flash_fs::ConfigPair> pairs;
        const int ret = config.readConfigText(burner, vm, pairs);
        kz_fuzz_input::require(ret == 0 || ret == -1, "readConfigText result outside 0, -1");
        kz_fuzz_input::require(vm >= 0 && vm <= std::numeric_limits<qint32>::max(),
                               "VM size outside 0 .. 2^31 - 1");

        // The layout step of a build reads the text again and places the areas.
        QByteArray area(4096, '\xFF');
        ConfigUnderTest::Gen1Layout layout;
        const int laid = config.layoutConfig(area, 0x2000, 0, layout);
        kz_fuzz_input::require(laid == 0 || laid == -1, "layoutConfig result outside 0, -1");
        kz_fuzz_input::require(ret == 0 || laid != 0, "a text the parser refuses laid out");
        if (laid == 0) {
            kz_fuzz_input::require(layout.flashSize <= std::numeric_limits<qint32>::max(),
                                   "flash size of 2 GiB or more");
            kz_fuzz_input::require(layout.reservedSize >= 0
                                       && layout.vmAddress
                                           <= layout.flashSize - layout.reservedSize,
                                   "areas outside the flash");
            kz_fuzz_input::require(area.size() % 4096 == 0, "app area not whole sectors");
        }
    });
    return 0;
}
