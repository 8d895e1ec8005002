#ifndef KZ_FIXTURE_WRITER_PACKAGE_H
#define KZ_FIXTURE_WRITER_PACKAGE_H

#include <QByteArray>
#include <QVector>

// Writes package containers and the trailer of a package appended to an
// executable, byte by byte from the format, independent of the package and
// trailer classes:
// - package: 32-byte head (u16 CRC-16 of bytes 2..31, u16 table CRC-16, u32
//   count, u32 total size), 528-byte entries (type, index, u16 data CRC, u32
//   offset, u32 length, zero, 512-byte NUL-padded name), 0xFF up to the table
//   area T = (count + 2) * 528 rounded up to 512, each file's data padded with
//   0xFF to 512, the tail item "tail.bin" (type 0xFE, a 64-byte tail record),
//   0xFF up to a multiple of 1024;
// - trailer (32 bytes): u16 size, u16 CRC-16 of bytes 4..31, u16 kind, u16
//   package CRC-16, u32 package CRC-32 (program seed), u32 length, u16 seed;
//   stored with every byte but the seed XORed with the seed's rand stream.
class kz_fixture_writer_package
{
public:
    static constexpr int HEAD_SIZE = 32;
    static constexpr int ENTRY_SIZE = 528;

    struct File
    {
        QByteArray name; // UTF-8
        QByteArray data;
        quint8 type = 0;
    };
    struct Entry
    {
        quint8 type = 0;
        QByteArray name;
        quint32 offset = 0;
        quint32 length = 0;
        quint16 crc = 0;
    };

    static int entryPos(int index) { return HEAD_SIZE + ENTRY_SIZE * index; }
    static int tableArea(int count);

    // A package holding files, then the tail item whose record carries
    // chipName (bytes 48..53, 0xFF-padded) and the chip key (its key block
    // seeded with the key).
    static QByteArray package(const QVector<File> &files, const QByteArray &chipName = "KZ_ZIP",
                              quint16 chipKey = 0xFFFF);
    // A package of `copies` entries that all cover the same `length` bytes
    // of data, then the tail item.
    static QByteArray sharedRangePackage(int copies, int length);
    // Writes entries at 32 and the count, then reseals.
    static void writeTable(QByteArray &package, const QVector<Entry> &entries);
    // Sets the table CRC (over the count in the head) and then the head CRC.
    static void reseal(QByteArray &package);
    // Sets the head CRC only.
    static void resealHead(QByteArray &package);

    struct Trailer
    {
        quint16 size = 32;
        quint16 kind = 2;
        quint16 packageCrc16 = 0;
        quint32 packageCrc32 = 0;
        quint32 length = 0;
        quint16 seed = 0;
        // XORed into the computed trailer CRC (0: correct).
        quint16 crcError = 0;
    };
    // The correct trailer fields for an appended (compressed) package.
    static Trailer trailerFor(const QByteArray &stored, quint16 seed);
    // The 32 bytes as stored.
    static QByteArray trailer(const Trailer &fields);
    // image, stored package, trailer and 32 zero bytes.
    static QByteArray appended(const QByteArray &image, const QByteArray &stored,
                               const Trailer &fields);
    static QByteArray appended(const QByteArray &image, const QByteArray &stored,
                               quint16 seed = 0x2468);

    // A 32-bit executable image of `size` bytes ("MZ", e_lfanew 128) whose
    // certificate table of tableSize bytes starts at tableOffset.
    static QByteArray peImage(int size, quint32 tableOffset, quint32 tableSize);
};

#endif // KZ_FIXTURE_WRITER_PACKAGE_H
