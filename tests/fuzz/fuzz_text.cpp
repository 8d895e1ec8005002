// Text decoding of a file's bytes: the first byte picks the codec name.
#include "kz_fuzz_input.h"
#include "kz_string.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Five names, the last one empty. The first byte modulo 5 picks one: 0x07 gives index 2
    // (ANSI), and 0x04 gives the empty name.
    static const QStringList codecs = {QStringLiteral("UTF8"), QStringLiteral("UTF-8"),
                                       QStringLiteral("ANSI"), QStringLiteral("GBK"), QString()};
    const QString codec = codecs.at(data[0] % codecs.size());
    const QByteArray text = kz_fuzz_input::bytes(data + 1, size - 1);
    const QString decoded = KZ_STRING::decodeText(text, codec);
    // A decoding may never yield more characters than there are bytes after the selector byte.
    kz_fuzz_input::require(decoded.size() <= text.size(), "more characters than bytes");
    return 0;
}
