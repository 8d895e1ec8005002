#ifndef KZ_FILE_HEAD_H
#define KZ_FILE_HEAD_H

#include <QByteArray>
#include <QString>
#include <cstdint>

// A 32-byte file head of a flash image table, an app-area record or a
// directory record (little-endian):
//   0..1 head CRC-16 of bytes 2..31, 2..3 data CRC-16, 4..7 offset,
//   8..11 length, 12 type, 13 attributes, 14..15 last-entry flag, 16..31 name.
struct FileHead
{
    static constexpr int SIZE = 32;
    static constexpr int NAME_OFFSET = 16;
    static constexpr int NAME_SIZE = 16;

    // Type byte bits.
    static constexpr quint8 TYPE_ENCRYPTED = 0x80;
    static constexpr quint8 TYPE_UBOOT_FLAG = 0x40;
    static constexpr quint8 TYPE_RESERVED = 0x10;

    quint8 raw[SIZE];

    FileHead(); // 32 bytes of 0xFF
    explicit FileHead(const char *data); // copy of 32 bytes
    explicit FileHead(const QByteArray &data); // first 32 bytes, 0xFF-padded

    // Copies the 32 bytes at pos when they lie within data; false otherwise.
    static bool read(const QByteArray &data, qint64 pos, FileHead *out);

    QByteArray toByteArray() const;

    quint16 headCrc() const;
    quint16 computeHeadCrc() const; // CRC-16 of bytes 2..31
    bool isHeadCrcValid() const;
    quint16 dataCrc() const;
    quint32 offset() const;
    quint32 length() const;
    quint8 type() const;
    quint8 attributes() const;
    quint16 lastFlag() const;
    bool isLast() const { return lastFlag() != 0; }
    QString name() const; // bytes 16..31 up to the first NUL

    void setHeadCrc(quint16 v);
    void setDataCrc(quint16 v);
    void setOffset(quint32 v);
    void setLength(quint32 v);
    void setType(quint8 v);
    void setAttributes(quint8 v);
    void setLastFlag(quint16 v);
    void setName(const QString &name); // at most 15 characters and a NUL

    // Scrambles (or descrambles) the 32 bytes with the fixed head key at address 0.
    void scramble();
    // Sets the head CRC and, when scrambling, scrambles the record.
    void seal(bool scrambleHead = true);

    quint16 u16At(int pos) const;
    quint32 u32At(int pos) const;
    void setU16At(int pos, quint16 v);
    void setU32At(int pos, quint32 v);
};

#endif // KZ_FILE_HEAD_H
