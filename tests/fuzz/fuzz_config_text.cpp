// The first-generation builder's configuration text: the input written as
// "ykp_config.ini" into a private working directory, read by the parser and
// laid out as a build does.
#include "kz_format_flash_fs.h"
#include "kz_fuzz_input.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <limits>

namespace {

class ConfigUnderTest : public kz_format_flash_fs
{
public:
    using kz_format_flash_fs::Gen1Layout;
    using kz_format_flash_fs::layoutConfig;
    using kz_format_flash_fs::readConfigText;
};

// Private to this process (mode 0700), removed at exit.
const QString &workDir()
{
    static QTemporaryDir dir;
    static const QString path = dir.path();
    kz_fuzz_input::require(dir.isValid(), "no private working directory");
    return path;
}

// Runs fn with the private directory as the working directory, then goes
// back, so that the fuzzer's own relative paths stay valid.
template<typename Fn> void inWorkDir(Fn fn)
{
    const QString previous = QDir::currentPath();
    kz_fuzz_input::require(QDir::setCurrent(workDir()), "cannot enter the working directory");
    fn();
    kz_fuzz_input::require(QDir::setCurrent(previous), "cannot leave the working directory");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = kz_fuzz_input::bytes(data, size);
    inWorkDir([&text] {
        QFile file(QStringLiteral("ykp_config.ini"));
        kz_fuzz_input::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                                   && file.write(text) == text.size(),
                               "cannot write ykp_config.ini");
        file.close();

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
