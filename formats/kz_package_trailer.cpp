/*
 * Writes and reads the 32-byte trailer that locates a package appended to an executable image.
 * make fills the fields and then scrambles them with a seed that the trailer carries in plain.
 * find descrambles the trailer before the image's end, checks its fields and both package CRCs,
 * and only then copies the package out.
 */
#include "kz_package_trailer.h"

#include "kz_constants.h"
#include "kz_trust.h"
#include "kz_util.h"

#include <QtEndian>

#include <cstring>

void kz_package_trailer::scramble(uint8_t *trailer)
{
    // The XOR covers all 32 bytes, seed included, so the seed is read first and written back
    // afterwards; this lets the same call serve both directions.
    const quint16 seed = qFromLittleEndian<quint16>(trailer + SEED_OFFSET);
    kz_util::xorRandStream(seed, trailer, SIZE);
    qToLittleEndian<quint16>(seed, trailer + SEED_OFFSET);
}

int kz_package_trailer::find(const QByteArray &image, QByteArray *package)
{
    quint64 end = static_cast<quint64>(image.size());
    uint32_t tableOffset = 0;
    // When a signature table is found, the image ends at its offset, so the trailer sits 64 bytes
    // before that table rather than before the end of the file.
    if (kz_trust::getExeSignAddress(image, &tableOffset, nullptr) == 0)
        end = tableOffset;
    if (end < END_DISTANCE)
        return NoRoom;
    const quint64 trailerPos = end - END_DISTANCE;

    uint8_t t[SIZE];
    memcpy(t, image.constData() + trailerPos, SIZE);
    scramble(t);
    if (qFromLittleEndian<quint16>(t) != SIZE || qFromLittleEndian<quint16>(t + 4) != KIND_HELP
        || kz_util::crc16(t + 4, SIZE - 4) != qFromLittleEndian<quint16>(t + 2))
        return BadTrailer;

    const quint64 length = qFromLittleEndian<quint32>(t + 12);
    if (length > trailerPos)
        return BadLength;
    // The package is only viewed in place here; it is copied into *package only after both CRCs
    // match.
    const QByteArray stored = QByteArray::fromRawData(image.constData() + (trailerPos - length),
                                                      static_cast<int>(length));
    if (kz_util::crc16(stored) != qFromLittleEndian<quint16>(t + 6)
        || kz_util::crc32(stored, kz_const::PROGRAM_CRC32_SEED)
            != qFromLittleEndian<quint32>(t + 8))
        return BadPackage;
    *package = QByteArray(stored.constData(), stored.size());
    return Found;
}

QByteArray kz_package_trailer::make(const QByteArray &package, uint16_t seed)
{
    QByteArray trailer(SIZE, '\0');
    uint8_t *t = reinterpret_cast<uint8_t *>(trailer.data());
    qToLittleEndian<quint16>(SIZE, t);
    qToLittleEndian<quint16>(KIND_HELP, t + 4);
    qToLittleEndian<quint16>(kz_util::crc16(package), t + 6);
    qToLittleEndian<quint32>(kz_util::crc32(package, kz_const::PROGRAM_CRC32_SEED), t + 8);
    qToLittleEndian<quint32>(static_cast<quint32>(package.size()), t + 12);
    qToLittleEndian<quint16>(seed, t + SEED_OFFSET);
    // The trailer CRC is written after the seed, so it covers the seed, and it is written before
    // scrambling.
    qToLittleEndian<quint16>(kz_util::crc16(t + 4, SIZE - 4), t + 2);
    scramble(t);
    return trailer;
}
