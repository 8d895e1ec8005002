// The help package appended to the executable, through the window's code
// (trailer, decompression, package container, item places): the input as the
// executable image; the input as the appended bytes behind a trailer made for
// them, so that mutations reach the decompression; and the input, its sizes
// and CRCs repaired as a package's, compressed behind a trailer, so that they
// reach the package reader and the places.
#include "kz_fuzz_input.h"
#include "kz_help_package.h"
#include "kz_package_trailer.h"
#include "kz_package_zip.h"

namespace {

int unpackImage(const QByteArray &image)
{
    QVector<FileItem> items;
    const int ret = kz_help_package::unpack(image, &items);
    kz_fuzz_input::require(ret <= kz_help_package::Unpacked
                               && ret >= kz_help_package::NotCompressed,
                           "unpack result outside 0 .. -6");
    kz_fuzz_input::require(ret == kz_help_package::Unpacked || items.isEmpty(),
                           "items of a package that failed");
    kz_fuzz_input::checkHelpItems(items);
    return ret;
}

// An image without a certificate table that ends with the stored package,
// its trailer and 32 bytes.
QByteArray appended(const QByteArray &stored)
{
    return QByteArray::fromHex("7f454c46") + stored + kz_package_trailer::make(stored, 0x2468)
        + QByteArray(32, '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = kz_fuzz_input::bytes(data, size);
    unpackImage(input);
    const int stored = unpackImage(appended(input));
    kz_fuzz_input::require(stored != kz_package_trailer::BadTrailer
                               && stored != kz_package_trailer::BadPackage,
                           "a trailer made for the bytes refused");
    const QByteArray package = kz_fuzz_input::repairPackage(input);
    const int packed = unpackImage(appended(qCompress(package, 1)));
    KZ_PACKAGE_ZIP zip;
    kz_fuzz_input::require((packed == 0) == (zip.unpackage(package) == 0),
                           "the window's reading differs from the container's");
    return 0;
}
