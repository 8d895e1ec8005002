#ifndef KZ_DECODED_IMAGE_H
#define KZ_DECODED_IMAGE_H

#include <QByteArray>
#include <QVector>

#include "kz_area_view.h"

// The decoded image a reader puts together: the plain heads, entries and
// areas of an image in their places. The reader only writes down what goes
// where; the bytes are made on the first call of bytes(), so that reading an
// image does not hold a second copy of it. The pieces keep their bytes
// alive (implicitly shared arrays and views).
class kz_decoded_image
{
public:
    void clear();
    qint64 size() const { return m_i64Size; }

    void append(const QByteArray &bytes);
    void append(const kz_area_view &bytes);
    // Appends count bytes of 0xFF.
    void appendFill(qint64 count);
    // Writes bytes over the image from offset; they must lie within it.
    void overwrite(qint64 offset, const QByteArray &bytes);

    QByteArray bytes() const;

private:
    struct Piece
    {
        enum Kind { BYTES, VIEW, FILL, OVERWRITE };
        Kind kind = BYTES;
        QByteArray bytes; // BYTES, OVERWRITE
        kz_area_view view; // VIEW
        qint64 count = 0; // FILL
        qint64 offset = 0; // OVERWRITE
    };

    // Appends piece; the image grows by size.
    void add(const Piece &piece, qint64 size);

    QVector<Piece> m_pieces;
    qint64 m_i64Size = 0;
    mutable QByteArray m_qbaMade; // bytes(), until the next change
    mutable bool m_bMade = false;
};

#endif // KZ_DECODED_IMAGE_H
