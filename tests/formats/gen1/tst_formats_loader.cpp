#include <QtTest>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_loader.h"
#include "kz_hostile_inputs.h"

using W = kz_fixture_writer;

namespace {

const quint32 GOOD_TIME = 190453859;

QVector<W::LoaderEntry> fullEntries()
{
    return {{0, 0, {}, W::loaderInfo(GOOD_TIME, "v1.2.3")},
            {1, 1, {}, QByteArray("LOADER-IMAGE") + QByteArray(100, 'L')},
            {2, 0, "cfg", "first"},
            {2, 0, "cfg", "second"},
            {7, 0, "other", "skipped"}};
}

// Re-seals the head after f changed its plain bytes.
QByteArray patchHead(QByteArray c, const std::function<void(QByteArray &)> &f)
{
    QByteArray h = c.left(32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
    f(h);
    W::putU16(h, 4, W::crc16(h.mid(6)));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, h, 0);
    c.replace(0, 32, h);
    return c;
}

} // namespace

class tst_formats_loader : public QObject
{
    Q_OBJECT
private slots:
    void readsContainer();
    void results_data();
    void results();
};

void tst_formats_loader::readsContainer()
{
    kz_format_loader loader;
    QCOMPARE(loader.unpackage(W::loaderContainer(fullEntries(), 3)), 0);
    QCOMPARE(loader.getLoader(), QByteArray("LOADER-IMAGE") + QByteArray(100, 'L'));
    QVERIFY(loader.getLoaderFlag());
    QCOMPARE(loader.getVersionText(), QStringLiteral("v1.2.3"));
    QCOMPARE(loader.getBuildTime(), qint64(GOOD_TIME) + 1451606400);
    QCOMPARE(loader.getNamedData().value("cfg"), QByteArray("second"));
    QCOMPARE(loader.getNamedData().size(), 1);
    QCOMPARE(loader.getFormatVersion(), quint8(3));

    kz_format_loader empty;
    const QByteArray bare = W::loaderContainer({}, 0, QByteArray(4, '\0'));
    QCOMPARE(bare.size(), 32);
    QCOMPARE(empty.unpackage(bare), 0);
    QVERIFY(empty.getLoader().isEmpty());
}

void tst_formats_loader::results_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");
    const QByteArray good = W::loaderContainer(fullEntries());

    QTest::newRow("31 bytes") << good.left(31) << -1;
    QTest::newRow("newer version") << W::loaderContainer(fullEntries(), 4) << -50;
    QTest::newRow("newer version, wrong size")
        << W::loaderContainer(fullEntries(), 4).left(200) << -50;
    QTest::newRow("bad magic") << W::loaderContainer(fullEntries(), 1, "ABCD") << -1;
    QTest::newRow("head CRC") << [&] {
        QByteArray b = good;
        b[10] = char(b[10] ^ 1);
        return b;
    }() << -1;
    QTest::newRow("truncated") << good.left(good.size() - 1) << -1;
    QTest::newRow("huge entry count")
        << patchHead(good, [](QByteArray &h) { W::putU32(h, 12, 0x7FFFFFFF); }) << -1;
    QTest::newRow("entry count near 2^32")
        << patchHead(good, [](QByteArray &h) { W::putU32(h, 12, 0xFFFFFFFF); }) << -1;
    QTest::newRow("table CRC") << [&] {
        QByteArray b = good;
        b[40] = char(b[40] ^ 1);
        return b;
    }() << -1;
    QTest::newRow("data CRC of a skipped type") << [&] {
        QByteArray b = good;
        b[b.size() - 1] = char(b[b.size() - 1] ^ 1);
        return b;
    }() << -1;
    QTest::newRow("info of 15 bytes")
        << W::loaderContainer({{0, 0, {}, W::loaderInfo(GOOD_TIME, "").left(15)}}) << -1;
    QTest::newRow("info time too early")
        << W::loaderContainer({{0, 0, {}, W::loaderInfo(190453858, "x")}}) << -1;

    // An entry whose data range lies outside the container.
    QVector<W::LoaderEntry> one = {{1, 0, {}, "abc"}};
    QByteArray far = W::loaderContainer(one);
    QByteArray e = far.mid(32, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    W::putU32(e, 4, 0xFFFFFFF0);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, e, 0);
    far.replace(32, 32, e);
    far = patchHead(far, [&](QByteArray &h) { W::putU16(h, 6, W::crc16(far.mid(32, 32))); });
    QTest::newRow("entry offset near 2^32") << far << -1;

    // Entries naming one range over and over: refused once the work passes
    // the bound; a few of them read.
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::loaderContainer())
        QTest::newRow(qPrintable(c.name)) << c.bytes << -1;
    QTest::newRow("a few entries naming one range")
        << kz_hostile_inputs::loaderSharedRange(4, 4096) << 0;
}

void tst_formats_loader::results()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);
    kz_format_loader loader;
    QCOMPARE(loader.unpackage(data), expected);
}

QTEST_GUILESS_MAIN(tst_formats_loader)
#include "tst_formats_loader.moc"
