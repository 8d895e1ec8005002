/*
 * Collects an image as an ordered list of pieces: copied arrays, area views, 0xFF fills and
 * overwrites. The bytes are assembled only when bytes() is first called after a change. Every
 * change goes through add(), which grows the size and drops the assembled result so that bytes()
 * rebuilds it. Overwrites add no size and land on bytes already placed.
 */
#include "kz_decoded_image.h"

#include <cstring>
#include <limits>

void kz_decoded_image::clear()
{
    m_pieces.clear();
    m_i64Size = 0;
    m_qbaMade.clear();
    m_bMade = false;
}

void kz_decoded_image::add(const Piece &piece, qint64 size)
{
    m_pieces.append(piece);
    m_i64Size += size;
    m_bMade = false;
}

void kz_decoded_image::append(const QByteArray &bytes)
{
    Piece piece;
    piece.kind = Piece::BYTES;
    piece.bytes = bytes;
    // Empty input adds no piece, so the list never holds zero-length copies.
    if (!bytes.isEmpty())
        add(piece, bytes.size());
}

void kz_decoded_image::append(const kz_area_view &bytes)
{
    Piece piece;
    piece.kind = Piece::VIEW;
    piece.view = bytes;
    if (!bytes.isEmpty())
        add(piece, bytes.size());
}

void kz_decoded_image::appendFill(qint64 count)
{
    Piece piece;
    piece.kind = Piece::FILL;
    piece.count = count;
    if (count > 0)
        add(piece, count);
}

void kz_decoded_image::overwrite(qint64 offset, const QByteArray &bytes)
{
    // The check is against the size so far, so the range lies in pieces already added; after 64
    // bytes, overwrite(60, 8 bytes) is dropped.
    if (bytes.isEmpty() || offset < 0 || offset + bytes.size() > m_i64Size)
        return;
    Piece piece;
    piece.kind = Piece::OVERWRITE;
    piece.offset = offset;
    piece.bytes = bytes;
    add(piece, 0);
}

QByteArray kz_decoded_image::bytes() const
{
    if (m_bMade)
        return m_qbaMade;
    QByteArray out;
    // An image past the largest array (entries named many times over) is not made.
    if (m_i64Size > 0 && m_i64Size <= std::numeric_limits<int>::max()) {
        out = QByteArray(static_cast<int>(m_i64Size), Qt::Uninitialized);
        char *p = out.data();
        qint64 at = 0;
        for (const Piece &piece : m_pieces) {
            switch (piece.kind) {
            case Piece::BYTES:
                memcpy(p + at, piece.bytes.constData(), static_cast<size_t>(piece.bytes.size()));
                at += piece.bytes.size();
                break;
            case Piece::VIEW:
                piece.view.copyTo(p + at);
                at += piece.view.size();
                break;
            case Piece::FILL:
                memset(p + at, 0xFF, static_cast<size_t>(piece.count));
                at += piece.count;
                break;
            // Pieces are replayed in order, so an overwrite lands after the bytes it covers were
            // copied and wins over them.
            case Piece::OVERWRITE:
                memcpy(p + piece.offset, piece.bytes.constData(),
                       static_cast<size_t>(piece.bytes.size()));
                break;
            }
        }
    }
    // The result is kept even when empty, so an empty or oversized image yields a null array on
    // every call until the next change.
    m_qbaMade = out;
    m_bMade = true;
    return out;
}
