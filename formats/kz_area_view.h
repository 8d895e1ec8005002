#ifndef KZ_AREA_VIEW_H
#define KZ_AREA_VIEW_H

#include <QByteArray>
#include <QSharedPointer>
#include <QtGlobal>

#include "kz_file_head.h"

// A range of a flash image's bytes as a reader sees them, without a copy:
// either plain, or part of an area stored scrambled in 32-byte blocks under
// a key from the area's start (the app areas), and then descrambled as it is
// read. The view holds its own reference to the array (implicitly shared, so
// the bytes stay alive and are never copied) and only reads from it.
//
// Reading is bounded by the view: positions and lengths are 64-bit and
// checked, mid() clips as QByteArray::mid does (and bytes() is null where
// QByteArray::mid's result would be). Views of one area share its
// CRC marks (see crc16); one thread at a time.
class kz_area_view
{
public:
    kz_area_view() = default;
    // The whole of bytes, plain.
    explicit kz_area_view(const QByteArray &bytes);
    // bytes from offset (at most its size) to the end: an area, scrambled
    // under key when scrambled is set.
    static kz_area_view area(const QByteArray &bytes, qint64 offset, bool scrambled, quint16 key);

    qint64 size() const { return m_i64Size; }
    bool isEmpty() const { return m_i64Size == 0; }

    // The part [pos, pos + length) clipped to the view; length -1: to the end.
    kz_area_view mid(qint64 pos, qint64 length = -1) const;

    // The 32 plain bytes at pos, when they lie within the view.
    bool readHead(qint64 pos, FileHead *out) const;
    // The first 32 plain bytes, 0xFF-padded (FileHead(const QByteArray &)).
    FileHead firstHead() const;
    // The little-endian word at pos; the four bytes must lie within the view.
    quint32 u32At(qint64 pos) const;

    // The plain bytes, as an array of their own (the view's own array when it
    // is plain and covers it whole).
    QByteArray bytes() const;
    // Writes the size() plain bytes to out.
    void copyTo(char *out) const;
    // CRC-16 of the plain bytes (kz_util::crc16). The views of an area keep
    // the CRC-16 of its bytes from its start at every 4 KiB, as far as any of
    // them was asked; the CRC of a range within that reach comes from the
    // marks before its ends (CRC-16 is linear), so that a directory's files
    // cost little more once the directory was checked.
    quint16 crc16() const;

private:
    struct CrcMarks;

    // Copies length plain bytes from pos to out.
    void copyPlain(qint64 pos, qint64 length, char *out) const;
    // CRC-16 from initial over the plain bytes [from, to) of the area (area positions).
    quint16 areaCrc(qint64 from, qint64 to, quint16 initial) const;
    // CRC-16 of the area's first pos bytes; extends the marks to pos.
    quint16 prefixCrc(qint64 pos) const;

    QByteArray m_qbaBytes;
    qint64 m_i64Offset = 0; // start in m_qbaBytes
    qint64 m_i64Size = 0;
    qint64 m_i64AreaPos = 0; // start within the scrambled area
    bool m_bScrambled = false;
    quint16 m_u16Key = 0;
    bool m_bNull = true; // an empty view that stands for a null array
    QSharedPointer<CrcMarks> m_marks; // areas only
};

#endif // KZ_AREA_VIEW_H
