/*
 * Turns bytes into display text: spaced hex dumps, decoding of file contents by BOM or codec name,
 * GB2312 strings, and escaping of text or raw bytes so that nothing unprintable reaches a terminal
 * or a log. The helpers do not call one another, apart from untilNul, which trims bytes at the
 * first NUL before the 8-bit and UTF-8 decodes.
 */
#include "kz_string.h"

#include <QTextCodec>

namespace {

// The bytes before the first NUL (all of them when there is none).
QByteArray untilNul(const QByteArray &data, int from = 0)
{
    // The from argument lets the UTF-8 path skip a 3-byte BOM: EF BB BF 41 00 42 with from 3 finds
    // the NUL at 4 and gives "A".
    const int nul = data.indexOf('\0', from);
    return nul < 0 ? data.mid(from) : data.mid(from, nul - from);
}

} // namespace

QString KZ_STRING::hexText(const QByteArray &data)
{
    QString text = QString::fromLatin1(data.toHex());
    // Spaces go in from the end backwards so that earlier positions stay valid: "12ab0f" gets a
    // space at 4, then at 2, giving "12 ab 0f" before upper-casing.
    for (int pos = text.size() - 2; pos >= 2; pos -= 2)
        text.insert(pos, QLatin1Char(' '));
    return text.toUpper();
}

QString KZ_STRING::decodeText(const QByteArray &data, const QString &codecName)
{
    if (data.isEmpty())
        return QString();

    const auto byteAt = [&data](int i) { return static_cast<uint8_t>(data.at(i)); };

    if (data.size() >= 2
        && ((byteAt(0) == 0xFF && byteAt(1) == 0xFE) || (byteAt(0) == 0xFE && byteAt(1) == 0xFF))) {
        const bool littleEndian = byteAt(0) == 0xFF;
        // An odd trailing byte is dropped by the division, and unit 0 is the BOM, so the loop
        // starts at 1. This path cuts nothing at a NUL.
        const int units = data.size() / 2;
        QString text;
        text.reserve(units - 1);
        for (int i = 1; i < units; ++i) {
            const uint8_t first = byteAt(2 * i);
            const uint8_t second = byteAt(2 * i + 1);
            const ushort unit
                = littleEndian ? ushort(first | second << 8) : ushort(second | first << 8);
            text.append(QChar(unit));
        }
        return text;
    }

    const bool utf8Bom
        = data.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF;
    if (utf8Bom || codecName == QLatin1String("UTF8") || codecName == QLatin1String("UTF-8"))
        return QString::fromUtf8(untilNul(data, utf8Bom ? 3 : 0));

    const QByteArray bytes = untilNul(data);
    QString text = QString::fromLocal8Bit(bytes);
    if (codecName != QLatin1String("ANSI")) {
        // A locale decode whose newline count differs from the raw '\n' bytes in data is taken as
        // the wrong codec, and UTF-8 is tried instead.
        if (data.count('\n') != text.count(QLatin1Char('\n')))
            text = QString::fromUtf8(bytes);
    }
    return text;
}

QString KZ_STRING::gb2312Text(const char *text)
{
    if (!text)
        return QString();
    QTextCodec *codec = QTextCodec::codecForName("GB2312");
    // Without a GB2312 codec, the locale's 8-bit decoding is used instead.
    if (!codec)
        return QString::fromLocal8Bit(text);
    return codec->toUnicode(text);
}

QString KZ_STRING::printableText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        uint code = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(code) && i + 1 < text.size()
            && text.at(i + 1).isLowSurrogate();
        if (pair)
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
        const bool shows = QChar::isPrint(code) && QChar::category(code) != QChar::Separator_Line
            && QChar::category(code) != QChar::Separator_Paragraph;
        if (code == '\\') {
            // Doubled: a name holding the text \x1b must not print as ESC does.
            out.append(QLatin1String("\\\\"));
        } else if (shows) {
            // The original one or two UTF-16 units are copied, so a pair is not re-encoded.
            out.append(text.midRef(i, pair ? 2 : 1));
        } else if (code < 0x100) {
            out.append(QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0')));
        } else if (code < 0x10000) {
            out.append(QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0')));
        } else {
            out.append(QStringLiteral("\\U%1").arg(code, 8, 16, QLatin1Char('0')));
        }
        if (pair)
            ++i;
    }
    return out;
}

QString KZ_STRING::printableBytes(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<uchar>(c);
        // Each byte is judged alone, so a UTF-8 sequence shows as its bytes: é (C3 A9) becomes
        // "\xc3\xa9".
        if (byte == '\\')
            out.append(QLatin1String("\\\\"));
        else if (byte >= 0x20 && byte < 0x7F)
            out.append(QLatin1Char(c));
        else
            out.append(QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0')));
    }
    return out;
}
