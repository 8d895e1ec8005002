/*
 * Checks which class kz_format_flash_fs::createFormat returns for a file, read from the Qt
 * meta-object's class name. Byte 13 of the sealed flash head, then byte 15, then a walk over the
 * file-head table looking for "app_dir_head2" choose among three classes. kz_format_flash_fs22 is
 * the result whenever none of these checks selects another class, including files that are too
 * short or empty.
 */
#include <QtTest>

#include "kz_fixture_writer.h"
#include "kz_format_flash_fs.h"

using W = kz_fixture_writer;

namespace {

// A second-generation flash head with two bytes set before W::seal, so the sealed head includes
// them.
QByteArray secondGenHead(quint8 byte13, quint8 byte15)
{
    QByteArray h = W::flashHead(2, 0x200000, 16);
    h[13] = char(byte13);
    h[15] = char(byte15);
    return W::seal(h);
}

// A sealed file head named name. last is passed as the last-entry flag, which ends the table walk.
QByteArray entry(const QString &name, quint16 last)
{
    return W::seal(W::fileHead(name, 1, 0, 0, 0, last));
}

} // namespace

class tst_formats_factory : public QObject
{
    Q_OBJECT
private slots:
    void picksClassByHeads_data();
    void picksClassByHeads();
};

void tst_formats_factory::picksClassByHeads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("expected");
    const QString gen1 = "kz_format_flash_fs", gen2 = "kz_format_flash_fs22",
                  db = "kz_format_flash_tq98_tws_db";

    QByteArray badEntry = entry("uboot", 0);
    // Flipping one bit after sealing breaks that entry's CRC, so the walk cannot use it.
    badEntry[3] = char(badEntry[3] ^ 0x10);

    QTest::newRow("byte 13 0xFF: first generation")
        << secondGenHead(0xFF, 0) + entry("x", 1) << gen1;
    QTest::newRow("byte 15 1 is tested first") << secondGenHead(0xFF, 1) << db;
    QTest::newRow("app_dir_head2 in the table")
        << secondGenHead(0x10, 0) + entry("uboot", 0) + entry("app_dir_head2", 1) << db;
    QTest::newRow("last entry stops the walk")
        << secondGenHead(0x10, 0) + entry("uboot", 1) + entry("app_dir_head2", 1) << gen2;
    QTest::newRow("wrong entry CRC")
        << secondGenHead(0x10, 0) + badEntry + entry("app_dir_head2", 1) << gen2;
    // One byte short of the flash head plus one 32-byte entry, so the table entry cannot be read.
    QTest::newRow("63 bytes") << (secondGenHead(0x10, 0) + entry("app_dir_head2", 1)).left(63)
                              << gen2;
    QTest::newRow("shorter than 16 bytes") << secondGenHead(0xFF, 1).left(15) << gen2;
    QTest::newRow("empty") << QByteArray() << gen2;
}

void tst_formats_factory::picksClassByHeads()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    const QSharedPointer<kz_format_flash_fs> format = kz_format_flash_fs::createFormat(file);
    QVERIFY(format);
    QCOMPARE(QString::fromLatin1(format->metaObject()->className()), expected);
}

QTEST_GUILESS_MAIN(tst_formats_factory)
#include "tst_formats_factory.moc"
