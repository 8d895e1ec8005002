/*
 * Tests the KZ_STRING text helpers and the kz_math alignment helpers with table-driven slots. The
 * hex, decode, GB2312 and printable cases feed fixed byte or string inputs and compare against the
 * exact expected QString. The decode tests replace the process-wide locale codec, so the codec in
 * use when the object is built is kept in a member and restored by cleanup() after each test
 * function. The alignment table checks alignDown, alignUp, modulo and paddingTo together on each
 * row, including unit 0 and values above 32 bits.
 */
#include "kz_math.h"
#include "kz_string.h"

#include <QTextCodec>
#include <QtTest>

class tst_common_text : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void hexText_data();
    void hexText();
    void decodeText_data();
    void decodeText();
    void decodeTextLocaleCodec();
    void decodeTextNewlineFallback();
    void gb2312Text();
    void printableText_data();
    void printableText();
    void printableBytes_data();
    void printableBytes();
    void alignment_data();
    void alignment();

private:
    // Captured when the test object is constructed, before any slot has changed the locale codec.
    QTextCodec *m_savedLocale = QTextCodec::codecForLocale();
};

// QtTest calls cleanup after every test function, so a codec set in one test never leaks into the
// next.
void tst_common_text::cleanup()
{
    QTextCodec::setCodecForLocale(m_savedLocale);
}

void tst_common_text::hexText_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    // Empty input gives an empty string with no separator.
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("one") << QByteArray("\x0f") << QStringLiteral("0F");
    // Upper-case hex digits, one space between bytes and none at the end.
    QTest::newRow("two") << QByteArray("\x12\xab") << QStringLiteral("12 AB");
    // The explicit length 3 keeps the leading NUL, which the char-pointer constructor alone would
    // treat as the end.
    QTest::newRow("three") << QByteArray("\x00\xff\x5a", 3) << QStringLiteral("00 FF 5A");
}

void tst_common_text::hexText()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QCOMPARE(KZ_STRING::hexText(data), text);
}

void tst_common_text::decodeText_data()
{
    // The locale codec is set to UTF-8's opposite number, Latin-1, so that
    // the 8-bit path is told apart from the UTF-8 path.
    QTest::addColumn<QByteArray>("data");
    // Codec names tried: empty, "ANSI", "UTF8", "UTF-8" and "utf-8".
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << "UTF-8" << QString();
    // The FF FE byte-order mark selects little-endian UTF-16 even with no codec name.
    QTest::newRow("utf16le bom") << QByteArray("\xff\xfe"
                                               "A\x00",
                                               4)
                                 << ""
                                 << "A";
    // The big-endian mark FE FF wins over the name "ANSI".
    QTest::newRow("utf16be bom") << QByteArray("\xfe\xff\x00"
                                               "A\x4e\x2d",
                                               6)
                                 << "ANSI" << QString::fromUtf8("A\xe4\xb8\xad");
    // A trailing byte that does not complete a 16-bit unit is dropped.
    QTest::newRow("utf16 odd byte dropped") << QByteArray("\xff\xfe"
                                                          "B\x00"
                                                          "C",
                                                          5)
                                            << ""
                                            << "B";
    // The UTF-16 path keeps a NUL unit in the result, unlike the UTF-8 and local paths below,
    // which stop there.
    QTest::newRow("utf16 keeps nul") << QByteArray("\xff\xfe"
                                                   "A\x00\x00\x00",
                                                   6)
                                     << "" << QString(QLatin1String("A\0", 2));
    // The three-byte UTF-8 mark is stripped and overrides "ANSI".
    QTest::newRow("utf8 bom") << QByteArray("\xef\xbb\xbf\xc3\xa9") << "ANSI"
                              << QString::fromUtf8("\xc3\xa9");
    // Both "UTF8" and "UTF-8" select UTF-8.
    QTest::newRow("utf8 by name") << QByteArray("\xc3\xa9") << "UTF8"
                                  << QString::fromUtf8("\xc3\xa9");
    QTest::newRow("utf8 by name dash")
        << QByteArray("\xc3\xa9") << "UTF-8" << QString::fromUtf8("\xc3\xa9");
    // The name match is case-sensitive: "utf-8" falls back to the locale codec, Latin-1 here, so
    // each byte becomes its own character.
    QTest::newRow("lower-case name is local")
        << QByteArray("\xc3\xa9") << "utf-8" << QString::fromLatin1("\xc3\xa9");
    // Only the full three-byte mark counts; its first two bytes alone go through the locale codec.
    QTest::newRow("two-byte ef bb is local")
        << QByteArray("\xef\xbb") << "" << QString::fromLatin1("\xef\xbb");
    // Decoding ends at the first NUL, so "A\0B" yields "A".
    QTest::newRow("utf8 stops at nul") << QByteArray("A\0B", 3) << "UTF-8"
                                       << "A";
    QTest::newRow("local stops at nul") << QByteArray("A\0B", 3) << ""
                                        << "A";
}

void tst_common_text::decodeText()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, codec);
    QFETCH(QString, text);
    // Set inside each row because cleanup restores the saved codec between runs.
    QTextCodec *latin1 = QTextCodec::codecForName("ISO-8859-1");
    QVERIFY(latin1);
    QTextCodec::setCodecForLocale(latin1);
    QCOMPARE(KZ_STRING::decodeText(data, codec), text);
}

void tst_common_text::decodeTextLocaleCodec()
{
    // Both the empty name and "ANSI" decode through the locale codec.
    QTextCodec *gb18030 = QTextCodec::codecForName("GB18030");
    QVERIFY(gb18030);
    QTextCodec::setCodecForLocale(gb18030);
    // "ni hao" in GB18030: the local code page decodes it, not UTF-8.
    const QByteArray bytes("\xc4\xe3\xba\xc3\n");
    QCOMPARE(KZ_STRING::decodeText(bytes, QString()),
             QString::fromUtf8("\xe4\xbd\xa0\xe5\xa5\xbd\n"));
    QCOMPARE(KZ_STRING::decodeText(bytes, QStringLiteral("ANSI")),
             QString::fromUtf8("\xe4\xbd\xa0\xe5\xa5\xbd\n"));
}

void tst_common_text::decodeTextNewlineFallback()
{
    // HZ swallows "~\n" (a line continuation), changing the newline count:
    // the text is then taken as UTF-8, except with the codec name "ANSI".
    QTextCodec *hz = QTextCodec::codecForName("HZ-GB-2312");
    // QVERIFY2 fails rather than skips when the codec is missing.
    QVERIFY2(hz, "HZ-GB-2312 codec not available");
    QTextCodec::setCodecForLocale(hz);
    const QByteArray bytes = QByteArray("A~\nB\xc3\xa9\n");
    // With no name, the changed newline count makes the text fall back to UTF-8, so "~\n" survives
    // and the last two bytes decode as UTF-8.
    QCOMPARE(KZ_STRING::decodeText(bytes, QString()), QString::fromUtf8("A~\nB\xc3\xa9\n"));
    const QString ansi = KZ_STRING::decodeText(bytes, QStringLiteral("ANSI"));
    // "ANSI" keeps the locale codec's result even though it has one newline where the input has
    // two.
    QCOMPARE(ansi, hz->toUnicode(bytes));
    QCOMPARE(ansi.count(QLatin1Char('\n')), 1);
}

void tst_common_text::gb2312Text()
{
    QCOMPARE(KZ_STRING::gb2312Text("\xc4\xe3\xba\xc3"),
             QString::fromUtf8("\xe4\xbd\xa0\xe5\xa5\xbd"));
    // Plain ASCII passes through unchanged, and an empty input gives an empty string.
    QCOMPARE(KZ_STRING::gb2312Text("USB"), QStringLiteral("USB"));
    QCOMPARE(KZ_STRING::gb2312Text(""), QString());
}

void tst_common_text::printableText_data()
{
    // Names as the readers decode them: file heads as Latin-1, chip names as
    // UTF-8.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printed");
    // The explicit size keeps embedded NULs, which the "c0 controls and nul" row needs.
    const auto latin1 = [](const QByteArray &bytes) {
        return QString::fromLatin1(bytes.constData(), bytes.size());
    };
    const auto utf8 = [](const QByteArray &bytes) { return QString::fromUtf8(bytes); };

    QTest::newRow("printable ascii") << latin1(" app.bin ~!\"%") << " app.bin ~!\"%";
    // A backslash is doubled: the four characters \x1b and ESC print apart.
    QTest::newRow("backslash") << latin1("a\\x1b\\") << "a\\\\x1b\\\\";
    // The backslash becomes two and ESC becomes \x1b, so the result is three backslashes followed
    // by x1b.
    QTest::newRow("backslash before an escape") << latin1("\\\x1b") << "\\\\\\x1b";
    QTest::newRow("chinese") << utf8("\xe4\xb8\xad\xe6\x96\x87.bin")
                             << utf8("\xe4\xb8\xad\xe6\x96\x87.bin");
    // Each control escapes as \x with two lower-case hex digits.
    QTest::newRow("terminal escape") << latin1("\x1b]0;x\x07\x1b[2J") << "\\x1b]0;x\\x07\\x1b[2J";
    // Tab, newline and carriage return are escaped too, not kept as layout.
    QTest::newRow("c0 controls and nul")
        << latin1(QByteArray("\x01\t\n\r\x1f\0z", 7)) << "\\x01\\x09\\x0a\\x0d\\x1f\\x00z";
    QTest::newRow("del") << latin1("a\x7f") << "a\\x7f";
    // Latin-1 C1 controls 0x80..0x9f escape the same way, so a 0x9b cannot open a terminal
    // sequence.
    QTest::newRow("latin-1 c1 controls") << latin1("\x80\x9b"
                                                   "31m\x9f")
                                         << "\\x80\\x9b31m\\x9f";
    // Printable Latin-1 letters and signs above 0x7f stay as themselves.
    QTest::newRow("latin-1 printable high bytes")
        << latin1("F:T\xa9r\xe5\xcb\xb6") << QStringLiteral("F:T©råË¶");
    // The soft hyphen 0xad is escaped even though it lies above the C1 range.
    QTest::newRow("latin-1 soft hyphen") << latin1("a\xad"
                                                   "b")
                                         << "a\\xadb";
    // A C1 control that came from UTF-8 escapes the same as its Latin-1 twin.
    QTest::newRow("utf-8 c1 control") << utf8("\xc2\x9b"
                                              "1m")
                                      << "\\x9b1m";
    QTest::newRow("invalid utf-8")
        << utf8("a\xff\xc0\x9b") << utf8("a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    QTest::newRow("direction override") << utf8("\xe2\x80\xae"
                                                "nib.exe")
                                        << "\\u202enib.exe";
    QTest::newRow("line separator") << utf8("a\xe2\x80\xa8"
                                            "b")
                                    << "a\\u2028b";
    // A printable character outside the basic plane is kept whole as its surrogate pair.
    QTest::newRow("printable beyond the basic plane")
        << utf8("\xf0\x9f\x98\x80") << utf8("\xf0\x9f\x98\x80");
    // An unprintable character outside the basic plane escapes as \U with eight hex digits.
    QTest::newRow("tag character") << utf8("\xf3\xa0\x80\x81") << "\\U000e0001";
    // Lone surrogates are escaped one by one rather than paired up or dropped.
    QTest::newRow("unpaired surrogates")
        << (QString(QChar(0xD800)) + QLatin1Char('a') + QChar(0xDC00)) << "\\ud800a\\udc00";
    QTest::newRow("empty") << QString() << QString();
}

void tst_common_text::printableText()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QCOMPARE(KZ_STRING::printableText(text), printed);
}

void tst_common_text::printableBytes_data()
{
    // Bytes have no encoding: only printable ASCII shows as itself.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("printed");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("printable ascii") << QByteArray(" app.bin ~!\"%") << " app.bin ~!\"%";
    // The four characters \x1b and the byte ESC print apart.
    QTest::newRow("backslash") << QByteArray("a\\x1b\\") << "a\\\\x1b\\\\";
    QTest::newRow("terminal escape")
        << QByteArray("\x1b]0;x\x07\x1b[2J") << "\\x1b]0;x\\x07\\x1b[2J";
    QTest::newRow("c0 controls and nul")
        << QByteArray("\x01\t\n\r\x1f\0z", 7) << "\\x01\\x09\\x0a\\x0d\\x1f\\x00z";
    // DEL and bytes from 0x80 up are escaped, exactly as controls are.
    QTest::newRow("del and c1") << QByteArray("\x7f\x80\x9b") << "\\x7f\\x80\\x9b";
    // High bytes are not guessed at: no Latin-1 letters, no decoded text.
    QTest::newRow("latin-1 high bytes") << QByteArray("T\xa9r\xe5\xff") << "T\\xa9r\\xe5\\xff";
    // Each byte of a multi-byte UTF-8 sequence is escaped separately.
    QTest::newRow("utf-8 chinese") << QByteArray("\xe4\xb8\xad.bin") << "\\xe4\\xb8\\xad.bin";
    QTest::newRow("gb2312 chinese") << QByteArray("\xd6\xd0") << "\\xd6\\xd0";
}

void tst_common_text::printableBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, printed);
    QCOMPARE(KZ_STRING::printableBytes(bytes), printed);
}

void tst_common_text::alignment_data()
{
    QTest::addColumn<quint64>("value");
    QTest::addColumn<quint32>("unit");
    QTest::addColumn<quint64>("down");
    QTest::addColumn<quint64>("up");
    QTest::addColumn<quint32>("mod");
    QTest::addColumn<quint32>("pad");
    // Columns are alignDown, alignUp, modulo and paddingTo; here 0x10001 on 0x10000 gives 0x10000,
    // 0x20000, remainder 1 and padding 0xFFFF up to the next boundary.
    QTest::newRow("up to next") << quint64(0x10001) << 0x10000u << quint64(0x10000)
                                << quint64(0x20000) << 1u << 0xFFFFu;
    // An aligned value needs padding 0, not a whole unit.
    QTest::newRow("aligned") << quint64(0x20000) << 0x10000u << quint64(0x20000) << quint64(0x20000)
                             << 0u << 0u;
    QTest::newRow("down") << quint64(0x1FFFF) << 0x1000u << quint64(0x1F000) << quint64(0x20000)
                          << 0xFFFu << 1u;
    QTest::newRow("padding") << quint64(0x1F001) << 0x1000u << quint64(0x1F000) << quint64(0x20000)
                             << 1u << 0xFFFu;
    // Unit 0 leaves the value unchanged and gives 0 for both the remainder and the padding instead
    // of dividing by zero.
    QTest::newRow("unit 0") << quint64(5) << 0u << quint64(5) << quint64(5) << 0u << 0u;
    // 64-bit arithmetic: 0x123456789 mod 0x1000 is 0x789, and the padding is 0x1000 - 0x789 =
    // 0x877.
    QTest::newRow("above 4 GiB") << quint64(0x123456789ULL) << 0x1000u << quint64(0x123456000ULL)
                                 << quint64(0x123457000ULL) << 0x789u << 0x877u;
    // Rounding up crosses 32 bits to 0x100000000, which a 32-bit result would lose.
    QTest::newRow("carry into upper word")
        << quint64(0xFFFFFFFFULL) << 0x10000u << quint64(0xFFFF0000ULL) << quint64(0x100000000ULL)
        << 0xFFFFu << 1u;
    // A unit that is not a power of two: 10 on 3 gives 9, 12, remainder 1 and padding 2, so the
    // helpers cannot rely on bit masks.
    QTest::newRow("odd unit") << quint64(10) << 3u << quint64(9) << quint64(12) << 1u << 2u;
}

void tst_common_text::alignment()
{
    QFETCH(quint64, value);
    QFETCH(quint32, unit);
    QFETCH(quint64, down);
    QFETCH(quint64, up);
    QFETCH(quint32, mod);
    QFETCH(quint32, pad);
    // The casts give QCOMPARE matching types whatever the helpers return.
    QCOMPARE(quint64(kz_math::alignDown(value, unit)), down);
    QCOMPARE(quint64(kz_math::alignUp(value, unit)), up);
    QCOMPARE(quint32(kz_math::modulo(value, unit)), mod);
    QCOMPARE(quint32(kz_math::paddingTo(value, unit)), pad);
}

QTEST_GUILESS_MAIN(tst_common_text)
#include "tst_common_text.moc"
