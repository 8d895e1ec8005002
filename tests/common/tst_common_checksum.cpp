/*
 * Qt Test cases for the shared checksum, pseudo-random and executable-header helpers in kz_util
 * and kz_trust. Each slot feeds fixed inputs and compares the results with literal expected
 * values. The cases cover CRC check values and edge cases, the seeded generator and its per-thread
 * state, a rand-driven XOR stream, an all-0xFF scan, dotted version comparison driven by a data
 * table, and finding a signature table's offset and size in images built by kz_fixture_writer. The
 * generator slots reseed with kz_util::srand before relying on values, because the state carries
 * over between calls in one thread.
 */
#include "kz_constants.h"
#include "kz_fixture_writer.h"
#include "kz_result.h"
#include "kz_trust.h"
#include "kz_util.h"

#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <cstdlib>

namespace {

// Shared input for crcReferenceValues, so the QByteArray overloads and the pointer-plus-length
// overloads can be checked on the same bytes.
const QByteArray kCheck("123456789");

} // namespace

class tst_common_checksum : public QObject
{
    Q_OBJECT

private slots:
    void crcReferenceValues();
    void crcEdgeCases();
    void crcSplitInput();
    void crcRandomSequence();
    void crcRandIsPerThread();
    void xorRandStream();
    void isAllFF();
    void compareVersion_data();
    void compareVersion();
    void exeSignAddress_data();
    void exeSignAddress();
    void exeSignAddressOutputs();
};

void tst_common_checksum::crcReferenceValues()
{
    // Catalogue check values over "123456789".
    QCOMPARE(kz_util::crc16(kCheck), quint16(0x31C3));
    // The pointer overload must give the same result as the QByteArray overload on the same bytes.
    QCOMPARE(kz_util::crc16(kCheck.constData(), kCheck.size()), quint16(0x31C3));
    QCOMPARE(kz_util::crc8(kCheck, 0), quint8(0xA1));
    // crc32 returns the raw register with no final inversion: 0x340BC6D9 is the bitwise NOT of
    // 0xCBF43926, which the next line gets by inverting the result itself.
    QCOMPARE(kz_util::crc32(kCheck, 0xFFFFFFFFu), quint32(0x340BC6D9));
    QCOMPARE(~kz_util::crc32(kCheck.constData(), kCheck.size(), 0xFFFFFFFFu), quint32(0xCBF43926));
}

void tst_common_checksum::crcEdgeCases()
{
    // The argument order differs by width: crc16 takes the start register first, while crc8 and
    // crc32 take it after the data. A zero-length pointer input returns the start register
    // unchanged.
    QCOMPARE(kz_util::crc16(quint16(0x1234), "", 0), quint16(0x1234));
    // The QByteArray form of crc16 has no start argument and starts from 0, so an empty array
    // gives 0.
    QCOMPARE(kz_util::crc16(QByteArray()), quint16(0));
    QCOMPARE(kz_util::crc32(QByteArray(), 0xDEADBEEFu), quint32(0xDEADBEEFu));
    // The two crc8 forms differ on empty input. The array form gives 0 whatever the start value,
    // while the pointer form with length 0 returns the start value, 0x5A here.
    QCOMPARE(kz_util::crc8(QByteArray(), 0x5A), quint8(0));
    QCOMPARE(kz_util::crc8("", 0, 0x5A), quint8(0x5A));
}

void tst_common_checksum::crcSplitInput()
{
    // The register value carries over: two halves equal one pass.
    QByteArray data(1000, '\0');
    // A non-repeating pattern, so a wrong carry-over between the halves changes the result.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) ^ (i >> 3));
    // An odd split point, so the second half starts at an odd offset into the buffer.
    const int half = 377;
    const quint16 crc16 = kz_util::crc16(kz_util::crc16(0, data.constData(), half),
                                         data.constData() + half, data.size() - half);
    QCOMPARE(crc16, kz_util::crc16(data));
    const quint32 crc32 = kz_util::crc32(data.constData() + half, data.size() - half,
                                         kz_util::crc32(data.constData(), half, 0x12345678u));
    QCOMPARE(crc32, kz_util::crc32(data, 0x12345678u));
    const quint8 crc8 = kz_util::crc8(data.constData() + half, data.size() - half,
                                      kz_util::crc8(data.constData(), half, 0));
    QCOMPARE(crc8, kz_util::crc8(data, 0));
}

void tst_common_checksum::crcRandomSequence()
{
    // The known C run-time sequence for seed 1 (and the default state).
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    kz_util::srand(1);
    for (int value : expected)
        QCOMPARE(kz_util::rand(), value);
    // Not the C library's generator.
    ::srand(1);
    kz_util::srand(1);
    bool differs = false;
    for (int i = 0; i < 5; ++i)
        differs |= (::rand() != kz_util::rand());
    QVERIFY(differs);
    // The largest 32-bit seed must still yield values within 0..RAND_MAX_VALUE over 1000 draws.
    kz_util::srand(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i) {
        const int v = kz_util::rand();
        QVERIFY(v >= 0 && v <= kz_util::RAND_MAX_VALUE);
    }
}

void tst_common_checksum::crcRandIsPerThread()
{
    // Reseed this thread so its next values are known: 41, then 18467.
    kz_util::srand(1);
    QCOMPARE(kz_util::rand(), 41);
    int first = -1;
    // first is captured by reference and read only after wait() returns, so the thread's write has
    // finished by then.
    QThread *thread = QThread::create([&first] {
        // A fresh thread starts at seed 1 and does not disturb this one.
        first = kz_util::rand();
        kz_util::srand(99);
        kz_util::rand();
    });
    thread->start();
    // wait gives up after 5000 ms, and a timeout fails the test before the delete.
    QVERIFY(thread->wait(5000));
    delete thread;
    QCOMPARE(first, 41);
    // 18467 is the second value for seed 1, so the thread's srand(99) and rand() left this
    // thread's state alone.
    QCOMPARE(kz_util::rand(), 18467);
}

void tst_common_checksum::xorRandStream()
{
    uint8_t data[5] = {0, 0, 0, 0xFF, 0x10};
    // Seed 1 gives 41, 18467, 6334 and 26500, and each byte is XORed with the low byte of one
    // value. 41 is 0x29, 18467 is 0x4823 and 6334 is 0x18BE, so the zero bytes become 0x29, 0x23
    // and 0xBE.
    kz_util::xorRandStream(1, data, 5);
    QCOMPARE(int(data[0]), 0x29);
    QCOMPARE(int(data[1]), 0x23);
    QCOMPARE(int(data[2]), 0xBE);
    QCOMPARE(int(data[3]), 0xFF ^ (26500 & 0xFF));
    // XOR with the same seeded stream undoes itself, so a second pass with seed 1 restores the
    // input.
    kz_util::xorRandStream(1, data, 5);
    const uint8_t original[5] = {0, 0, 0, 0xFF, 0x10};
    QVERIFY(memcmp(data, original, 5) == 0);
    // A null buffer with length 0 must return without touching memory.
    kz_util::xorRandStream(1, nullptr, 0);
}

void tst_common_checksum::isAllFF()
{
    // Empty input counts as not all 0xFF, in both overloads.
    QVERIFY(!kz_util::isAllFF(QByteArray()));
    QVERIFY(!kz_util::isAllFF(nullptr, 0));
    QVERIFY(kz_util::isAllFF(QByteArray(4096, char(0xFF))));
    QByteArray almost(4096, char(0xFF));
    almost[4095] = char(0xFE);
    QVERIFY(!kz_util::isAllFF(almost));
    // The first 4095 bytes are all 0xFF and only the excluded last byte differs, so the length
    // bound is honoured.
    QVERIFY(kz_util::isAllFF(reinterpret_cast<const uint8_t *>(almost.constData()), 4095));
}

void tst_common_checksum::compareVersion_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("result");
    // Going by these rows, Success means a is equal to or newer than b and Failed means older. A
    // missing trailing part counts as 0, so 1.2 equals 1.2.0.
    QTest::newRow("missing part is 0") << "1.2"
                                       << "1.2.0" << int(kz_result::Success);
    // Parts compare as numbers, not text: 2 < 10, so 1.2 is older than 1.10.
    QTest::newRow("numeric by value") << "1.2"
                                      << "1.10" << int(kz_result::Failed);
    QTest::newRow("wider major") << "2.0"
                                 << "10.0" << int(kz_result::Failed);
    QTest::newRow("newer") << "1.10"
                           << "1.9" << int(kz_result::Success);
    QTest::newRow("letters") << "1.a"
                             << "1.b" << int(kz_result::Failed);
    QTest::newRow("equal") << "1.5"
                           << "1.5" << int(kz_result::Success);
    QTest::newRow("empty part") << "1..2"
                                << "1.0.3" << int(kz_result::Failed);
    // Length alone does not decide: the third part, 0 < 1, settles it before the fourth part is
    // reached.
    QTest::newRow("longer older") << "1.2.0.1"
                                  << "1.2.1" << int(kz_result::Failed);
}

void tst_common_checksum::compareVersion()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, result);
    QCOMPARE(kz_util::compareVersion(a, b), result);
}

void tst_common_checksum::exeSignAddress_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("result");
    // The last two peImage arguments are the table offset and size, as exeSignAddressOutputs
    // shows. Here 1000 + 24 = 1024 ends exactly at the image end and passes, while 1000 + 25 runs
    // one byte past.
    QTest::newRow("table ends at image end")
        << kz_fixture_writer::peImage(1024, 128, 1000, 24) << int(kz_result::Success);
    QTest::newRow("one byte short")
        << kz_fixture_writer::peImage(1024, 128, 1000, 25) << int(kz_result::InvalidArgument);
    QTest::newRow("zero size") << kz_fixture_writer::peImage(1024, 128, 1000, 0)
                               << int(kz_result::InvalidArgument);
    QTest::newRow("zero offset") << kz_fixture_writer::peImage(1024, 128, 0, 16)
                                 << int(kz_result::InvalidArgument);
    QTest::newRow("no MZ") << [] {
        QByteArray i = kz_fixture_writer::peImage(1024, 128, 1000, 24);
        i[0] = 'X';
        return i;
    }() << int(kz_result::InvalidArgument);
    // Only the MZ signature padded with zeros to 64 bytes, with no room for further headers.
    QTest::newRow("too small") << QByteArray("MZ").leftJustified(64, '\0')
                               << int(kz_result::InvalidArgument);
    QTest::newRow("lfanew 64") << kz_fixture_writer::peImage(1024, 64, 1000, 24)
                               << int(kz_result::InvalidArgument);
    // Headers need e_lfanew + 248 < size.
    QTest::newRow("headers just fit")
        << kz_fixture_writer::peImage(128 + 249, 128, 300, 77) << int(kz_result::Success);
    QTest::newRow("headers do not fit")
        << kz_fixture_writer::peImage(128 + 248, 128, 300, 76) << int(kz_result::InvalidArgument);
    // Crafted values that wrap in 32 bits must not pass a test.
    QTest::newRow("lfanew wraps") << kz_fixture_writer::peImage(1024, 0xFFFFFF80u, 1000, 24)
                                  << int(kz_result::InvalidArgument);
    // 0xFFFFFF00 + 0x200 wraps to 0x100, which is below the image size.
    QTest::newRow("offset+size wraps") << kz_fixture_writer::peImage(1024, 128, 0xFFFFFF00u, 0x200u)
                                       << int(kz_result::InvalidArgument);
    // 16 + 0xFFFFFFF8 wraps to 8.
    QTest::newRow("size wraps") << kz_fixture_writer::peImage(1024, 128, 16, 0xFFFFFFF8u)
                                << int(kz_result::InvalidArgument);
}

void tst_common_checksum::exeSignAddress()
{
    QFETCH(QByteArray, image);
    QFETCH(int, result);
    // Sentinel values show whether a failing call wrote the outputs.
    quint32 offset = 0xAAAAAAAA;
    quint32 size = 0xBBBBBBBB;
    QCOMPARE(kz_trust::getExeSignAddress(image, &offset, &size), result);
    // On any non-zero result, both outputs must keep their sentinels.
    if (result != 0) {
        QCOMPARE(offset, 0xAAAAAAAAu);
        QCOMPARE(size, 0xBBBBBBBBu);
    }
}

void tst_common_checksum::exeSignAddressOutputs()
{
    const QByteArray image = kz_fixture_writer::peImage(2048, 200, 1500, 300);
    quint32 offset = 0;
    quint32 size = 0;
    QCOMPARE(kz_trust::getExeSignAddress(image, &offset, &size), int(kz_result::Success));
    QCOMPARE(offset, 1500u);
    QCOMPARE(size, 300u);
    // Either output pointer may be null; the call still succeeds.
    QCOMPARE(kz_trust::getExeSignAddress(image, nullptr, &size), int(kz_result::Success));
    QCOMPARE(kz_trust::getExeSignAddress(image, nullptr, nullptr), int(kz_result::Success));
}

QTEST_GUILESS_MAIN(tst_common_checksum)
#include "tst_common_checksum.moc"
