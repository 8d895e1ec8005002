#ifndef KZ_PACKAGE_ZIP_H
#define KZ_PACKAGE_ZIP_H

#include "kz_package_format_common.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// One entry of the package's table (528 bytes as stored).
struct ZipEntry
{
    quint8 type = 0; // the file item's type; 0xFE for "tail.bin"
    quint8 index = 0; // position in the table (low 8 bits)
    quint16 crc = 0; // CRC-16 of the entry's data
    quint32 offset = 0; // from the start of the package
    quint32 length = 0;
    QByteArray name; // UTF-8, at most NAME_SIZE bytes
};

// Container for a set of named files: a plain 32-byte head (head CRC, table
// CRC, entry count, total size), a table of 528-byte entries, each file's
// data at a 512-byte boundary, and a tail item "tail.bin" carrying the tail
// record named "KZ_ZIP"; the total size is a multiple of 1024. All values
// little-endian. Used in its caller's thread; results are int codes (0
// success) that are also kept in the error holder.
class KZ_PACKAGE_ZIP : public KZ_PACKAGE_FORMAT_COMMON
{
    Q_OBJECT
public:
    static constexpr int HEAD_SIZE = 32;
    static constexpr int ENTRY_SIZE = 528;
    static constexpr int NAME_OFFSET = 16;
    static constexpr int NAME_SIZE = 512;
    static constexpr int DATA_ALIGN = 512;
    static constexpr int TOTAL_ALIGN = 1024;
    static constexpr quint8 TAIL_ITEM_TYPE = 0xFE;

    explicit KZ_PACKAGE_ZIP(QObject *parent = nullptr);

    // The package built by package().
    QByteArray &getBinaryData() override;
    // Builds the package from the file items, the tail item appended (or
    // replaced in place). 0, or kz_result::NameTooLong with "ERROR: File
    // name(%1) length(%2) > (%3)!" for a name longer than NAME_SIZE bytes in
    // UTF-8 (the package then stays partly built).
    int package() override;
    // Reads a package into the file items (the tail item left out).
    // kz_result::InvalidArgument, no message, when the tail record named
    // "KZ_ZIP", the head CRC, the total size, the table's bounds or CRC fail,
    // or when an entry's range lies outside the data, its CRC differs, or the
    // entries' lengths so far add up to more than the data; items read before
    // a failing entry stay.
    int unpackage(QByteArray m_qbaBinaryData) override;

    // The base's tail search, and the record found names this container.
    bool hasTailInfo(const QByteArray &data);
    // The base's tail record with the container name at byte 48; 0.
    int makeTailInfo(quint32 seed);
    // out = head + entries (byte 1 of each set to its index); the head's
    // total size is the packed data's current size. 0.
    int generateFilesHead(QByteArray &out, const QVector<ZipEntry> &entries);

private:
    QByteArray m_qbaBinaryData;
    QString m_qsZipName;
};

#endif // KZ_PACKAGE_ZIP_H
