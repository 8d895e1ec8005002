/*
 * Tests kz_format_loader, the reader of loader containers built by the fixture writer.
 * readsContainer reads one full container and one with no entries and checks the getters. results
 * runs each hostile loader case and one shared-range container through unpackage and compares the
 * result with the one each row carries.
 */
#include <QtTest>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_loader.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"

using W = kz_fixture_writer;

using H = kz_hostile_inputs;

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
    QCOMPARE(loader.unpackage(W::loaderContainer(H::loaderEntries(), 3)), int(kz_result::Success));
    QCOMPARE(loader.getLoader(), QByteArray("LOADER-IMAGE") + QByteArray(100, 'L'));
    QVERIFY(loader.getLoaderFlag());
    QCOMPARE(loader.getVersionText(), QStringLiteral("v1.2.3"));
    // The reader adds a fixed 1451606400 to the stored build time.
    QCOMPARE(loader.getBuildTime(), qint64(H::LOADER_BUILD_TIME) + 1451606400);
    QCOMPARE(loader.getNamedData().value("cfg"), QByteArray("second"));
    QCOMPARE(loader.getNamedData().size(), 1);
    QCOMPARE(loader.getFormatVersion(), quint8(3));

    kz_format_loader empty;
    // No entries, format version 0 and four zero bytes give a 32-byte container, which still reads
    // and leaves the loader empty.
    const QByteArray bare = W::loaderContainer({}, 0, QByteArray(4, '\0'));
    QCOMPARE(bare.size(), 32);
    QCOMPARE(empty.unpackage(bare), int(kz_result::Success));
    QVERIFY(empty.getLoader().isEmpty());
}

void tst_formats_loader::results_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");
    // Each hostile loader case brings its own expected result, so some cases may read while others
    // are refused.
    for (const H::Case &c : H::loaderContainer())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
    QTest::newRow("a few entries naming one range")
        << H::loaderSharedRange(4, 4096) << int(kz_result::Success);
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
