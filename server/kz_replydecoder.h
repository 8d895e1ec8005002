#ifndef KZ_REPLYDECODER_H
#define KZ_REPLYDECODER_H

#include <QByteArray>

#include <memory>

class QIODevice;

// The body of a reply as it arrives, decoded from its Content-Encoding and
// bounded on what it puts out. Identity (or no encoding) is taken as it is;
// "gzip" (also "x-gzip") and "deflate" are inflated with zlib's streaming
// inflate: a gzip member, a zlib stream, or for "deflate" also raw deflate
// data as some servers send it. A body that decodes to more than maxBytes
// (at most MAX_BODY_BYTES, whatever the caller asks for) is refused as too
// large when its first byte past the bound comes out, so the decoder holds
// at most maxBytes + 1 bytes of body plus zlib's working memory (about
// 40 KiB). It never throws: a buffer that cannot grow refuses the body as
// too large. Any other encoding, a damaged stream, bytes after
// its end or a stream cut short make it unreadable. The bytes on the wire
// are bounded too (rawBound), so that a stream that puts out nothing cannot
// run without end.
class KZ_replyDecoder
{
public:
    enum State { Reading, TooLarge, Unreadable };

    // The largest body any reply decodes to: the largest file the tool
    // downloads. Far above the firmware of a chip's flash and the program
    // itself, far below what one QByteArray holds.
    static constexpr qint64 MAX_BODY_BYTES = qint64(256) << 20;

    // contentEncoding: the reply's Content-Encoding header as sent; maxBytes
    // is taken as 0 below 0 and as MAX_BODY_BYTES above it.
    KZ_replyDecoder(const QByteArray &contentEncoding, qint64 maxBytes);
    ~KZ_replyDecoder();
    KZ_replyDecoder(const KZ_replyDecoder &) = delete;
    KZ_replyDecoder &operator=(const KZ_replyDecoder &) = delete;

    // Whether the body comes compressed (or in an unknown encoding).
    bool isEncoded() const { return m_encoding != Identity; }
    // The most bytes the body may take on the wire: maxBytes for identity,
    // a little more for a compressed body (a stream of stored blocks is a
    // little longer than what it holds).
    qint64 rawBound() const;

    // The body's announced length: an identity body within the bound gets
    // its room at once (a longer one is refused once its bytes pass the
    // bound).
    void expectLength(qint64 length);
    // Takes the next bytes of the body; false once the body is refused (its
    // decoded bytes are then dropped).
    bool feed(const char *data, qint64 size);
    bool feed(const QByteArray &data) { return feed(data.constData(), data.size()); }
    // Takes every byte that device has available, read straight into the
    // body (identity) or in pieces into the inflater: no copy of the whole
    // on the way. As feed; a failed read ends the taking, not the body.
    bool read(QIODevice *device);
    // The body has ended: a compressed one must have ended its stream.
    // False when the body is refused.
    bool finish();

    State state() const { return m_state; }
    // Bytes taken from the wire so far.
    qint64 rawSize() const { return m_i64Raw; }
    // The bound of the decoded body.
    qint64 maxBytes() const { return m_i64MaxBytes; }
    // Decoded bytes so far.
    qint64 size() const { return m_out.size(); }
    // Bytes of buffer held for the decoded body.
    qint64 capacity() const { return m_out.capacity(); }
    // The decoded body, handed over (the decoder keeps none of it).
    QByteArray take();

private:
    enum Encoding { Identity, Gzip, Deflate, Unknown };
    struct Inflater;

    bool refuse(State state);
    // Room for wanted more bytes, never past maxBytes + 1; false when that
    // passes the bound or the buffer cannot grow.
    bool makeRoom(qint64 wanted);
    // QByteArray::reserve; false, the buffer unchanged, when memory runs out.
    bool reserve(qint64 bytes);
    bool start(const unsigned char *head);
    bool inflateSome(const char *data, qint64 size);

    const qint64 m_i64MaxBytes;
    Encoding m_encoding = Identity;
    State m_state = Reading;
    qint64 m_i64Raw = 0;
    QByteArray m_out;
    // The first byte of a compressed body until the second tells its format.
    QByteArray m_head;
    std::unique_ptr<Inflater> m_inflater;
    // The pieces that read hands a compressed body's inflater.
    QByteArray m_piece;
    bool m_bEnded = false;
};

#endif // KZ_REPLYDECODER_H
