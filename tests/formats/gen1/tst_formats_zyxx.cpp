/*
 * Tests kz_format_flash_zyxx, the reader of an older flash image format. Its 32-byte top entries
 * are scrambled with a head key, and a tail zone ends in a 64-byte record with the chip name and
 * key. fullFile builds an image through the fixture writer W with a top table and a nested table.
 * unpackage must return the nested zones with scrambled data restored, including the children of a
 * resource zone. Malformed images from kz_hostile_inputs must be refused, while files that repeat
 * ranges within the bound must still read.
 */
#include <QtTest>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_flash_zyxx.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"

using W = kz_fixture_writer;
using H = kz_hostile_inputs;

namespace {

const quint16 KEY = 0x5A5A;

// A 512-byte zone of 0xFF whose last 64 bytes hold the tail record for KEY and the given chip
// name.
QByteArray tailZone(const QByteArray &chipName)
{
    QByteArray z(512, '\xFF');
    z.replace(512 - 64, 64, W::tailInfo(KEY, chipName));
    return z;
}

// Top entries "boot.boot", "cmd_zone", "main.app", "top.apc", "res.res";
// nested "__zone2.zon", "main.app" (again), "data.res".
QByteArray fullFile()
{
    const QByteArray appPlain = QByteArray("APP") + QByteArray(40000, 'a');
    // A 32-byte resource head, with the child count 2 at offset 12, followed by two 32-byte child
    // entries.
    QByteArray resPlain(32 + 2 * 32, '\0');
    W::putU32(resPlain, 12, 2);
    // Each child entry holds its offset at 4, its length at 8 and its name at 16, and is scrambled
    // as a block of its own.
    auto child = [](const QByteArray &name, quint32 off, quint32 len) {
        QByteArray e(32, 0);
        W::putU32(e, 4, off);
        W::putU32(e, 8, len);
        e.replace(16, name.size(), name);
        return W::scrambleBlocks(KEY, e); // one 32-byte block at address 0
    };
    QByteArray res = W::scrambleBlocks(KEY, resPlain.left(32));
    // x.apc starts at 96 (32-byte head plus two 32-byte entries) and spans 64 bytes, so y.bin
    // starts at 96 + 64 = 160.
    res += child("x.apc", 96, 64) + child("y.bin", 160, 16);
    // x.apc is stored scrambled and y.bin plain, so the test can tell which children are
    // descrambled.
    res += W::zoneStored(KEY, QByteArray(64, 'c')) + QByteArray(16, 'y');
    const QByteArray apc(64, 'p');
    QVector<W::OldZone> top = {{"boot.boot", 0x100, QByteArray(), 0x40},
                               {"cmd_zone", 0x400, QByteArray(), 0x400},
                               {"main.app", 0x1000, W::zoneStored(KEY, appPlain), 0},
                               {"top.apc", 0xC00, apc, 0},
                               {"data.res", 0xD00, res, 0}};
    QVector<W::OldZone> nested = {{"__zone2.zon", 0xA00, tailZone("ko48"), 0},
                                  {"main.app", 0x1000, QByteArray(), quint32(appPlain.size())},
                                  {"main.app", 0x1000, QByteArray(), 16},
                                  {"top.apc", 0xC00, QByteArray(), 64},
                                  {"data.res", 0xD00, QByteArray(), quint32(res.size())}};
    return W::olderFormat(top, nested, 0x1000 + appPlain.size());
}

} // namespace

class tst_formats_zyxx : public QObject
{
    Q_OBJECT
private slots:
    void findsTailRecord();
    void unpackagesZones();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void repeatedRangesWithinTheBound();
};

void tst_formats_zyxx::findsTailRecord()
{
    const QByteArray file = W::olderFormatFile("ko48", 0x1234, 0x2000);
    const QByteArray copy = file;
    kz_format_flash_zyxx zyxx;
    QVERIFY(zyxx.findTailInfo(file));
    QCOMPARE(zyxx.getChipName(), QStringLiteral("ko48"));
    QCOMPARE(zyxx.getChipKey(), quint16(0x1234));
    // findTailInfo leaves the input bytes unchanged.
    QCOMPARE(file, copy);

    // The upgrade address stands in the third top entry.
    QByteArray third = file.mid(96, 32);
    // Descrambles the 32-byte entry in place with the head key, at address 0.
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, third, 0);
    QCOMPARE(qFromLittleEndian<quint32>(third.constData() + 4), 0x2000u);
}

void tst_formats_zyxx::unpackagesZones()
{
    const QByteArray file = fullFile();
    kz_format_flash_zyxx zyxx;
    QCOMPARE(zyxx.unpackage(file), int(kz_result::Success));
    QCOMPARE(zyxx.getZoneKey(), KEY);
    const QList<kz_format_flash_zyxx::Zone> zones = zyxx.getZones();
    QStringList names;
    for (const auto &z : zones)
        names << z.name;
    // Only zones from the nested table are listed, in its order; main.app appears once although
    // the nested table names it twice.
    QCOMPARE(names, QStringList({"__zone2.zon", "main.app", "top.apc", "data.res"}));
    // main.app is descrambled from its stored form back to the 40003 plain bytes.
    QCOMPARE(zones[1].data, QByteArray("APP") + QByteArray(40000, 'a'));
    QCOMPARE(zones[2].data, QByteArray(64, 'p')); // a top-level .apc stays as stored
    QCOMPARE(zones[3].children.size(), 2);
    QCOMPARE(zones[3].children[0].name, QStringLiteral("x.apc"));
    QCOMPARE(zones[3].children[0].data, QByteArray(64, 'c')); // an .apc child is descrambled
    QCOMPARE(zones[3].children[1].data, QByteArray(16, 'y'));
}

void tst_formats_zyxx::refusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("tailFound");
    // An expected value of 1 means findTailInfo should succeed; unpackage must fail on every row.
    for (const H::Case &c : H::olderFormat())
        QTest::newRow(qPrintable(c.name)) << c.bytes << (c.expected == 1);
}

void tst_formats_zyxx::refusesBadFiles()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, tailFound);
    kz_format_flash_zyxx zyxx;
    QCOMPARE(zyxx.findTailInfo(file), tailFound);
    QCOMPARE(zyxx.unpackage(file), int(kz_result::InvalidArgument));
}

void tst_formats_zyxx::repeatedRangesWithinTheBound()
{
    // The hostile tables' builders with a few repeats make files that read.
    kz_format_flash_zyxx zyxx;
    // Three repeats of a 4096-byte zone give four zones in all.
    QCOMPARE(zyxx.unpackage(H::olderRepeatedZone(3, 4096)), int(kz_result::Success));
    QCOMPARE(zyxx.getZones().size(), 4);
    // Each entry descrambles the shared zone again; the first copy is plain.
    QCOMPARE(zyxx.getZones()[1].data, QByteArray(4096, 'z'));
    QCOMPARE(zyxx.getZones()[2].data, W::zoneStored(H::OLDER_KEY, QByteArray(4096, 'z')));

    QCOMPARE(zyxx.unpackage(H::olderResChildren(3, 4096)), int(kz_result::Success));
    QCOMPARE(zyxx.getZones()[1].children.size(), 3);
    QCOMPARE(zyxx.getZones()[1].children[0].data, QByteArray(4096, 'c'));

    QCOMPARE(zyxx.unpackage(H::olderBootSubHeads(2)), int(kz_result::Success));
    QCOMPARE(zyxx.getZones()[1].name, QStringLiteral("b.boot"));

    // Tens of thousands of distinct empty zones: no work per byte, all kept.
    QCOMPARE(zyxx.unpackage(H::olderRepeatedZone(30000, 0)), int(kz_result::Success));
    // 30000 empty repeats give 30001 zones, one more than the repeats, as with 3 and 4 above.
    QCOMPARE(zyxx.getZones().size(), 30001);
}

QTEST_GUILESS_MAIN(tst_formats_zyxx)
#include "tst_formats_zyxx.moc"
