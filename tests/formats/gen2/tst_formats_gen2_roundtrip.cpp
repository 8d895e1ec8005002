#include <QtTest>

#include "gen2_build.h"
#include "kz_format_flash_filesystem.h"

using namespace gen2;

namespace {

QStringList names(const QVector<DirEntry> &list)
{
    QStringList out;
    for (const DirEntry &e : list)
        out << e.name;
    return out;
}

QStringList reservedText(const QVector<kz_format_flash_fs22::ReservedItem> &items)
{
    QStringList out;
    for (const auto &item : items)
        for (auto it = item.constBegin(); it != item.constEnd(); ++it)
            out << it.key() + QLatin1Char('=') + it.value();
    return out;
}

kz_format_flash_fs22 *make(bool dualBackup)
{
    return dualBackup ? new kz_format_flash_tq98_tws_db : new kz_format_flash_fs22;
}

// Everything an image can hold: reserved areas in the table and in
// EXT_RESERVED, a tone area, resource areas with the "tone" area, ex_api.
BuildInput richInput(bool dualBackup)
{
    BuildInput in;
    in.config = "[SYS_CFG_PARAM]\n"
                "VID=KZV2;\n"
                "PID=KZPID-0002;\n"
                "CHIP_NAME=ko25;\n"
                "[EXTRA_CFG_PARAM]\n"
                "FLASH_SIZE=2M;\n"
                "TQ98_TWS_VERSION=0x0102;\n"
                "AREA_ALIGN=16;\n"
                "[RESERVED_CONFIG]\n"
                "VM_ADR=AUTO;\nVM_LEN=64K;\nVM_OPT=0;\n"
                "PRCT_ADR=0;\nPRCT_LEN=CODE_LEN;\nPRCT_OPT=1;\n"
                "BTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n"
                "AUIF_ADR=AUTO;\nAUIF_LEN=8K;\nAUIF_OPT=1;\n"
                "[RESERVED_EXPAND_CONFIG]\n"
                "EXT1_ADR=BEGIN_END;\nEXT1_LEN=4K;\nEXT1_OPT=2;\n";
    in.app = {fileEntry(QStringLiteral("app.bin"), bytes(100, 1)),
              dirEntry(QStringLiteral("lvl1"),
                       {fileEntry(QStringLiteral("a.txt"), bytes(10, 2)),
                        dirEntry(QStringLiteral("lvl2"),
                                 {fileEntry(QStringLiteral("deep.bin"), bytes(33, 3))})})};
    in.tone = {areaEntry(QStringLiteral("tone_ring"), 0x83, bytes(50, 4))};
    in.res = {dirEntry(QStringLiteral("res"),
                       {fileEntry(QStringLiteral("r1.bin"), bytes(20, 5)),
                        fileEntry(QStringLiteral("r2.bin"), bytes(21, 6))}),
              areaEntry(QStringLiteral("tone"), 0x82, bytes(12, 7), 0xFF)};
    in.exApi = {fileEntry(QStringLiteral("ex_api_bin"), QByteArray("EX\0API\0\0data", 12))};
    in.chipKey = 0x4321;
    Q_UNUSED(dualBackup)
    return in;
}

} // namespace

class tst_formats_gen2_roundtrip : public QObject
{
    Q_OBJECT
private slots:
    void readsBuiltImage_data();
    void readsBuiltImage();
};

void tst_formats_gen2_roundtrip::readsBuiltImage_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<bool>("scramble");
    QTest::newRow("fs22 scrambled") << false << true;
    QTest::newRow("fs22 plain") << false << false;
    QTest::newRow("dual backup scrambled") << true << true;
    QTest::newRow("dual backup plain") << true << false;
}

void tst_formats_gen2_roundtrip::readsBuiltImage()
{
    QFETCH(bool, dualBackup);
    QFETCH(bool, scramble);
    WorkDir dir;
    BuildInput in = richInput(dualBackup);
    in.scramble = scramble;
    QScopedPointer<kz_format_flash_fs22> builder(make(dualBackup));
    QCOMPARE(build(*builder, in), 0);
    const QByteArray image = builder->getBinaryData();

    QScopedPointer<kz_format_flash_fs22> reader(make(dualBackup));
    reader->setScrambleEnabled(scramble);
    QCOMPARE(reader->unpackage(image), 0);
    QCOMPARE(reader->getChipKey(), quint16(0x4321));
    QCOMPARE(reader->getVid(), QStringLiteral("KZV2"));
    QCOMPARE(reader->getPid(), QStringLiteral("KZPID-0002"));
    QCOMPARE(names(reader->getAppFiles()), QStringList({"app.bin", "lvl1"}));
    QCOMPARE(names(reader->getResFiles()), QStringList({"tone", "res"}));
    QCOMPARE(names(reader->getToneFiles()), QStringList({"tone_ring"}));
    QCOMPARE(reader->getExApiFiles().value(0).data, in.exApi[0].data);
    qDebug() << reservedText(reader->getReservedItems());
}

QTEST_GUILESS_MAIN(tst_formats_gen2_roundtrip)
#include "tst_formats_gen2_roundtrip.moc"
