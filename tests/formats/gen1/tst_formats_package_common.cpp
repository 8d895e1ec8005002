/*
 * Tests the shared package-format base KZ_PACKAGE_FORMAT_COMMON on its own: the search for and the
 * creation of the 64-byte tail record, the rules by which setFileItem replaces equal items, and
 * the two ways encrypt and decrypt walk data. The expected scrambled bytes come from the fixture
 * writer's scrambleBlocks, chainStored and chainPlain, so the class is checked against the
 * fixture's own encoding. hasTailInfo leaves the chip key and name it finds on the object, and
 * tailSearch reads them back.
 */
#include <QtTest>

#include <memory>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_package_format_common.h"

using W = kz_fixture_writer;

class tst_formats_package_common : public QObject
{
    Q_OBJECT
private slots:
    void tailSearch_data();
    void tailSearch();
    void tailRoundTrip();
    void setFileItemReplacement();
    void addressMode();
    void chainMode();
};

void tst_formats_package_common::tailSearch_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("name");
    const QByteArray tail = W::tailInfo(0x1234, "ko48");

    // The tail record is 64 bytes, so this row is 511 bytes long: shorter than 512, and refused
    // even though the record ends the data.
    QTest::newRow("511 bytes") << QByteArray(447, '\0') + tail << false << QString();
    QTest::newRow("512 bytes, record at 0") << tail + QByteArray(448, '\0') << true << "ko48";
    // Candidates sit at size - 64 - 16k, counted from the end: for 1000 bytes that is 936, 920 and
    // so on, so a record at 928 is never tried.
    QTest::newRow("record off the 16-byte grid")
        << QByteArray(1000 - 64 - 8, '\0') + tail + QByteArray(8, '\0') << false << QString();
    // At 920, one 16-byte step back, the record is found.
    QTest::newRow("record 16 bytes before the end")
        << QByteArray(1000 - 64 - 16, '\0') + tail + QByteArray(16, '\0') << true << "ko48";
    // The record lies 4095 steps back and is found; one step further, as in the next row, is
    // beyond the search.
    QTest::newRow("4095 steps back") << tail + QByteArray(16 * 4095, '\0') << true << "ko48";
    QTest::newRow("4096 steps back") << tail + QByteArray(16 * 4096, '\0') << false << QString();
    QByteArray bad = W::tailInfo(0x1234, "ko48");
    bad[3] = char(bad[3] ^ 1);
    // Zero-filled candidates do not end the search, as the step rows show, but a record with a
    // wrong CRC does, so the good record at 0 behind it is not reported.
    QTest::newRow("wrong CRC stops the search")
        << tail + QByteArray(448, '\0') + bad << false << QString();
    QTest::newRow("six-character name")
        << W::tailInfo(0x1234, "KZ_ZIP") + QByteArray(448, '\0') << true << "KZ_ZIP";
    QByteArray nul = W::tailInfo(0x1234, QByteArray("\0abc", 4));
    // The record is found, but a name that begins with NUL reads as empty.
    QTest::newRow("name beginning with NUL") << nul + QByteArray(448, '\0') << true << QString();
}

void tst_formats_package_common::tailSearch()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, found);
    QFETCH(QString, name);
    KZ_PACKAGE_FORMAT_COMMON f;
    QCOMPARE(f.hasTailInfo(data), found);
    if (found) {
        QCOMPARE(f.getChipKey(), quint16(0x1234));
        QCOMPARE(f.getChipName(), name);
    } else {
        // A failed search leaves the chip key at its default of 0xFFFF.
        QCOMPARE(f.getChipKey(), quint16(0xFFFF));
    }
}

void tst_formats_package_common::tailRoundTrip()
{
    // A new object's tail record is cleared, not left as the heap gave it.
    const std::unique_ptr<KZ_PACKAGE_FORMAT_COMMON> fresh(new KZ_PACKAGE_FORMAT_COMMON);
    QCOMPARE(fresh->getTailInfo(), QByteArray(64, '\0'));

    KZ_PACKAGE_FORMAT_COMMON f;
    f.setChipKey(0xBEEF);
    // makeTailInfo returns 0 and builds a record holding chip key 0xBEEF; no chip name was set, so
    // the name read back is empty.
    QCOMPARE(f.makeTailInfo(77), 0);
    KZ_PACKAGE_FORMAT_COMMON g;
    // 600 filler bytes put the record at 600 = 664 - 64, the first candidate counted from the end.
    QVERIFY(g.hasTailInfo(QByteArray(600, '\x11') + f.getTailInfo()));
    QCOMPARE(g.getChipKey(), quint16(0xBEEF));
    QVERIFY(g.getChipName().isEmpty());
}

void tst_formats_package_common::setFileItemReplacement()
{
    KZ_PACKAGE_FORMAT_COMMON f;
    f.setFileItem(1, "a", "first", 0, false);
    f.setFileItem(2, "b", "other", 0, false);
    f.setFileItem(1, "a", "dup", 0, false);
    // An equal item is removed, the new one appended or prepended.
    QVector<FileItem> items = f.getFileItems();
    QCOMPARE(items.size(), 2);
    // The type-1 "a" was removed and the new item appended behind "b".
    QCOMPARE(items[1].data, QByteArray("dup"));
    // With the last argument true the replacement goes to the front, and the value 5 is stored
    // with it.
    f.setFileItem(1, "a", "new", 5, true);
    // Same name but type 3: not equal to the type-1 item, so it is simply appended; equality
    // covers both type and name.
    f.setFileItem(3, "a", "other type", 0, false);
    items = f.getFileItems();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0].data, QByteArray("new"));
    QCOMPARE(items[0].value, 5);
    QCOMPARE(items[1].name, QStringLiteral("b"));

    // "tail.bin" of a type other than 0xFF is replaced in place.
    f.setFileItem(0xFE, "tail.bin", "t1", 0, false);
    f.setFileItem(2, "c", "c", 0, false);
    f.setFileItem(0xFE, "tail.bin", "t2", 0, true);
    items = f.getFileItems();
    // t2 replaces t1 at index 3, behind "a", "b" and the type-3 "a", and the count stays 5 even
    // though prepending was requested.
    QCOMPARE(items.size(), 5);
    QCOMPARE(items[3].data, QByteArray("t2"));
    // Of type 0xFF it is removed and added anew.
    f.setFileItem(0xFF, "tail.bin", "f1", 0, false);
    f.setFileItem(0xFF, "tail.bin", "f2", 0, true);
    items = f.getFileItems();
    // f2 takes the front and the count stays 6: the 0xFF "tail.bin" added just before was removed,
    // and the 0xFE one is a separate item.
    QCOMPARE(items.size(), 6);
    QCOMPARE(items[0].data, QByteArray("f2"));
}

void tst_formats_package_common::addressMode()
{
    KZ_PACKAGE_FORMAT_COMMON f;
    QByteArray plain(100, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char(i * 7);
    // restartAtZero ignores the address; blocks of 32 at running addresses.
    QByteArray a = plain, b = plain;
    // With the fifth argument true the address 4096 has no effect: the output equals that of
    // address 0 with the argument false.
    f.encrypt(0x1234, reinterpret_cast<quint8 *>(a.data()), 100, 4096, true, false);
    f.encrypt(0x1234, reinterpret_cast<quint8 *>(b.data()), 100, 0, false, false);
    QCOMPARE(a, b);
    QCOMPARE(a, W::scrambleBlocks(0x1234, plain, 0));
    QByteArray c = plain;
    f.encrypt(0x1234, reinterpret_cast<quint8 *>(c.data()), 100, 64, false, false);
    // 100 bytes at address 64 form three full 32-byte blocks at 64, 96 and 128 and a 4-byte final
    // block at 160.
    QCOMPARE(c, W::scrambleBlocks(0x1234, plain, 64));
    f.decrypt(0x1234, reinterpret_cast<quint8 *>(c.data()), 100, 64, false, false);
    // decrypt with the same key and address restores the plain bytes.
    QCOMPARE(c, plain);
    f.decrypt(0x1234, reinterpret_cast<quint8 *>(c.data()), 0, 64, false, false);
    // A length of 0 leaves the data untouched.
    QCOMPARE(c, plain);
}

void tst_formats_package_common::chainMode()
{
    KZ_PACKAGE_FORMAT_COMMON f;
    const QVector<QByteArray> payloads = {"one", QByteArray(50, 'q')};
    const QByteArray tailPlain(40, 'T');
    // Two chain records, each a 16-byte head followed by its payload, then 40 bytes scrambled in
    // block form.
    const QByteArray stored = W::chainStored(payloads, kz_const::HEAD_KEY)
        + W::scrambleBlocks(kz_const::HEAD_KEY, tailPlain);

    QByteArray d = stored;
    f.decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    // decrypt walks the chain records and then descrambles what follows in block form; the encrypt
    // below undoes both steps exactly.
    QCOMPARE(d, W::chainPlain(payloads) + tailPlain);
    f.encrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    QCOMPARE(d, stored);

    // chainOnly leaves the rest as stored.
    d = stored;
    f.decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              true);
    // With the last argument true only the chain records are descrambled; the 40 trailing bytes
    // stay as stored.
    QCOMPARE(d.left(d.size() - 40), W::chainPlain(payloads));
    QCOMPARE(d.right(40), stored.right(40));

    // A record that fails its data check is descrambled once, as the rest.
    QByteArray broken = W::chainStored(payloads, kz_const::HEAD_KEY);
    // Byte 40 lies in the second record's payload: 16 head bytes and "one" put the second head at
    // 19, its payload starts at 35, and 35 + 5 = 40.
    broken[16 + 3 + 16 + 5] = char(broken[16 + 3 + 16 + 5] ^ 0x40);
    d = broken;
    f.decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    QCOMPARE(d.left(19), W::chainPlain({payloads[0]}));
    // The first record comes out plain; from byte 19 on, the broken record and everything after it
    // equal scrambleBlocks applied once to the stored bytes.
    QCOMPARE(d.mid(19), W::scrambleBlocks(kz_const::HEAD_KEY, broken.mid(19)));

    // A record claiming more data than there is stops the walk without a read past the end.
    QByteArray sub(16, 0);
    W::putU16(sub, 2, 0xFFFF);
    // The head has a valid CRC but fields of 0xFFFF and 0xFFFFFFF0, far past the 24 bytes given;
    // the walk stops and the whole 24 bytes go through the block form.
    W::putU32(sub, 8, 0xFFFFFFF0);
    W::putU16(sub, 14, W::crc16(sub.left(14)));
    QByteArray longer = W::scrambleBlocks(kz_const::HEAD_KEY, sub) + QByteArray(8, 'z');
    d = longer;
    f.decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    QCOMPARE(d, W::scrambleBlocks(kz_const::HEAD_KEY, longer));

    // A record whose offset plus length is 0 does not advance: it ends the
    // walk, in both directions, and the rest goes through the block form.
    QByteArray still(16, 0);
    // An all-zero head with only its CRC filled in.
    W::putU16(still, 14, W::crc16(still.left(14)));
    const QByteArray plain = still + QByteArray(8, 'z');
    const QByteArray stalled = W::scrambleBlocks(kz_const::HEAD_KEY, plain);
    d = stalled;
    f.decrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    QCOMPARE(d, plain);
    f.encrypt(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(d.data()), quint32(d.size()), -1, true,
              false);
    // encrypt stops at the same head, so the round trip gives back the stored bytes.
    QCOMPARE(d, stalled);
}

// QTEST_GUILESS_MAIN supplies a main built on QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_formats_package_common)
#include "tst_formats_package_common.moc"
