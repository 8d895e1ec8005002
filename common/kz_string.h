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
};

#endif // KZ_STRING_H
