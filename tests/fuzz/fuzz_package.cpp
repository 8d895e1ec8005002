// Package container, as the window reads the help package, and the rule that
// places its items below the temporary directory.
#include "kz_fuzz_input.h"
#include "kz_package_zip.h"

namespace {

void readPackage(const QByteArray &package)
{
    KZ_PACKAGE_ZIP zip;
    const int ret = zip.unpackage(package);
    kz_fuzz_input::require(ret == 0 || ret == -1, "unpackage result outside 0, -1");
    kz_fuzz_input::require(zip.getErrorCode() == ret, "unpackage result not kept");
    const QVector<FileItem> items = zip.getFileItems();
    qint64 total = 0;
    for (const FileItem &item : items)
        total += item.data.size();
    kz_fuzz_input::require(total <= package.size(), "items hold more data than the package");
    kz_fuzz_input::checkHelpItems(items);
}

} // namespace

// The input as it is, and a copy whose sizes and CRCs are repaired.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray package = kz_fuzz_input::bytes(data, size);
    readPackage(package);
    readPackage(kz_fuzz_input::repairPackage(package));
    return 0;
}
