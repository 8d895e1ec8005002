#ifndef KZ_PACKAGE_TRAILER_H
#define KZ_PACKAGE_TRAILER_H

#include <QByteArray>

#include <cstdint>

// The 32-byte trailer that locates and checks a package appended to an
// executable image. The image ends at the start of its certificate table, or
// at the end of the file when it has none; the trailer begins 64 bytes before
// that end and the package lies right before the trailer.
//
// Trailer, little-endian, after descrambling: u16 size (32) at 0, u16
// CRC-16/XMODEM of bytes 4..31 at 2, u16 kind (2) at 4, u16 CRC-16 of the
// package at 6, u32 CRC-32 of the package (program seed) at 8, u32 package
// length at 12, u16 scramble seed at 16, zero from 18. As stored, the seed is
// plain and every other byte is XORed with kz_util::xorRandStream(seed).
//
// Static and stateless; xorRandStream reseeds the calling thread's
// pseudo-random generator.
class kz_package_trailer
{
public:
    static constexpr int SIZE = 32;
    // The trailer begins this many bytes before the end of the image.
    static constexpr int END_DISTANCE = 64;
    static constexpr uint16_t KIND_HELP = 2;
    static constexpr int SEED_OFFSET = 16;

    enum Result {
        Found = 0,
        NoRoom = -2, // the image is too short for a trailer
        BadTrailer = -3, // size, kind or trailer CRC wrong
        BadLength = -4, // the package would begin before the image
        BadPackage = -5, // the package's CRC-16 or CRC-32 wrong
    };

    // Finds and checks the trailer in image; Found with *package set to the
    // package's bytes (as appended), else one of the failures with *package
    // untouched. Nothing is allocated before the bounds are checked.
    static int find(const QByteArray &image, QByteArray *package);

    // The trailer as stored for package, scrambled with seed.
    static QByteArray make(const QByteArray &package, uint16_t seed);

    // Stored to plain and back: XORs the 32 bytes with the stream of the seed
    // at byte 16, which stays as it was.
    static void scramble(uint8_t *trailer);
};

#endif // KZ_PACKAGE_TRAILER_H
