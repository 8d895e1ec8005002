/*
 * Checks that an image starts with the MZ signature and that its PE header offset leaves room for
 * the headers. It then reads the certificate table's entry from the 32-bit optional header's data
 * directory and checks that the table lies inside the image; every exit goes through the trace
 * macros.
 */
#include "kz_trust.h"

#include "kz_result.h"
#include "kz_trace.h"

#include <QtEndian>

namespace {

const char *const kTraceName = "kz_trust::getExeSignAddress";

uint32_t u32At(const QByteArray &image, uint64_t offset)
{
    return qFromLittleEndian<quint32>(image.constData() + offset);
}

} // namespace

int kz_trust::getExeSignAddress(const QByteArray &image, uint32_t *offset, uint32_t *size)
{
    KZ_TRACE_ENTER(kTraceName);

    const uint64_t imageSize = static_cast<uint64_t>(image.size());
    if (imageSize <= 64)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);
    if (qFromLittleEndian<quint16>(image.constData()) != 0x5A4D)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);

    // The PE header's offset is the 32-bit little-endian value at byte 60 of the MZ header.
    const uint64_t peOffset = u32At(image, 60);
    if (peOffset <= 64)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);
    // Signature, file header and a 32-bit optional header must fit.
    if (peOffset + 248 >= imageSize)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);

    // Byte 152 after the PE signature is data directory entry 4: 4 signature bytes, 20 file header
    // bytes, 96 optional header bytes, then 4 entries of 8 bytes.
    const uint64_t tableOffset = u32At(image, peOffset + 152);
    const uint64_t tableSize = u32At(image, peOffset + 156);
    if (tableOffset == 0 || tableSize == 0)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);
    // Summed in 64 bits, so 0xFFFFFFF0 + 0x20 cannot wrap to a small value and pass.
    if (tableOffset + tableSize > imageSize)
        KZ_TRACE_RETURN_INT(kTraceName, kz_result::InvalidArgument);

    if (offset)
        *offset = static_cast<uint32_t>(tableOffset);
    if (size)
        *size = static_cast<uint32_t>(tableSize);
    KZ_TRACE_RETURN_INT(kTraceName, 0);
}
