#ifndef KZ_STRING_H
#define KZ_STRING_H

#include <QByteArray>
#include <QObject>
#include <QString>

// Text helpers (static, stateless, any thread).
class KZ_STRING : public QObject
{
    Q_OBJECT
public:
    // "12 AB 0F": two upper-case hex digits per byte, one space between.
    static QString hexText(const QByteArray &data);

    // Decodes a file's bytes: a UTF-16 BOM (FF FE / FE FF) first, then UTF-8
    // by its BOM or by the codec name "UTF8"/"UTF-8" (case-sensitive), else
    // the locale's 8-bit codec up to the first NUL, falling back to UTF-8
    // when that changed the number of newlines (unless codecName is "ANSI").
    static QString decodeText(const QByteArray &data, const QString &codecName);

    // A NUL-terminated GB2312 byte string as text (null pointer: empty).
    static QString gb2312Text(const char *text);

    // Text from a file's bytes made safe to print: every character that does
    // not show as itself is escaped, "\x1b" below U+0100, "\u202e" in the
    // basic plane, "\U000e0001" above. Escaped are the C0 controls, DEL, the
    // C1 controls (high bytes 0x80..0x9F decoded as Latin-1), format
    // characters such as direction overrides, the line and paragraph
    // separators, private-use, unassigned and unpaired surrogate code points.
    // A backslash becomes "\\", so that an escape never reads as the text
    // of a name. Printable text, Chinese included, stays as it is.
    static QString printableText(const QString &text);

    // Bytes of a file or a device as a message shows them: printable ASCII
    // (0x20..0x7E) as itself, a backslash as "\\", every other byte as
    // "\xNN" (two lower-case hex digits), so that no byte reaches a terminal
    // or a log raw and an escape never reads as the text of a name.
    static QString printableBytes(const QByteArray &bytes);
};

#endif // KZ_STRING_H
