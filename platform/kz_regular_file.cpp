/*
 * Maps KZ_File::openRegular's three outcomes onto this class's Result for the read and read-write
 * opens.
 */
#include "kz_regular_file.h"

#include "kz_file.h"

namespace {

kz_regular_file::Result resultOf(KZ_File::RegularOpen opened)
{
    switch (opened) {
    case KZ_File::RegularOpened:
        return kz_regular_file::Opened;
    case KZ_File::NotRegularFile:
        return kz_regular_file::NotRegular;
    case KZ_File::RegularOpenFailed:
        // The failed open, and any value outside the listed cases, ends as OpenFailed below.
        break;
    }
    return kz_regular_file::OpenFailed;
}

} // namespace

kz_regular_file::Result kz_regular_file::openForReading(const QString &path, QFile &file)
{
    return resultOf(KZ_File::openRegular(path, file, QIODevice::ReadOnly));
}

kz_regular_file::Result kz_regular_file::openForWriting(const QString &path, QFile &file)
{
    return resultOf(KZ_File::openRegular(path, file, QIODevice::ReadWrite));
}
