/*
 * Round-trip tests for the gen2 flash image formats. Each test builds an image from a BuildInput
 * with build(), then reads it back, rebuilds it, or compares it byte for byte with an image made
 * by W::build() from matching fields. makeFormat(dualBackup) picks the class, so most tests run
 * once for kz_format_flash_fs22 and once for the dual-backup class. The checks use three paths:
 * the reader's getters after unpackage(), a separate kz_format_flash_filesystem check, and
 * package() on an object that has only unpacked an image. Every test first opens a WorkDir and
 * keeps it alive until the test ends.
 */
#include <QtTest>

#include "gen2_build.h"
#include "kz_format_flash_filesystem.h"
#include "kz_result.h"

using namespace gen2;

namespace {

// Everything an image can hold: reserved areas in the table and in
// EXT_RESERVED, a tone area, resource areas with the "tone" area, ex_api.
BuildInput richInput(bool dualBackup)
{
    // The config covers every section the reader reports back: ids, flash size, TWS version, four
    // table slots (VM, PRCT, BTIF, AUIF) and one expand slot, EXT1. The slots use automatic,
    // fixed, zero, CODE_LEN and BEGIN_END values. Sizes are given in K and M units, and
    // readsBuiltImage expects them back in bytes, so 64K becomes 65536.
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
    // The application tree nests two directory levels, so the reader's recursion is checked all
    // the way down to deep.bin. Each file has its own length and second bytes() argument, so a
    // mix-up between files fails a comparison.
    in.app = {fileEntry(QStringLiteral("app.bin"), bytes(100, 1)),
              dirEntry(QStringLiteral("lvl1"),
                       {fileEntry(QStringLiteral("a.txt"), bytes(10, 2)),
                        dirEntry(QStringLiteral("lvl2"),
                                 {fileEntry(QStringLiteral("deep.bin"), bytes(33, 3))})})};
    // Area entries take a type byte. This one is 0x83, and the resource area is 0x82. The
    // APP_ENC=NO row of rebuildFromReadImage uses 0x03 and 0x02 instead, which differ from these
    // only in the top bit.
    in.tone = {areaEntry(QStringLiteral("tone_ring"), 0x83, bytes(50, 4))};
    in.res = {dirEntry(QStringLiteral("res"),
                       {fileEntry(QStringLiteral("r1.bin"), bytes(20, 5)),
                        fileEntry(QStringLiteral("r2.bin"), bytes(21, 6))}),
              areaEntry(QStringLiteral("tone"), 0x82, bytes(12, 7), 0xFF)};
    // The ex_api payload holds zero bytes. The explicit length of 12 stops QByteArray from cutting
    // the literal at the first zero, so the round trip must carry those zeros through.
    in.exApi = {fileEntry(QStringLiteral("ex_api_bin"), QByteArray("EX\0API\0\0data", 12))};
    // Read back through getChipKey() in readsBuiltImage and through the filesystem check in
    // flashFilesystemAcceptsDualBackup.
    in.chipKey = 0x4321;
    Q_UNUSED(dualBackup)
    return in;
}

// The chip code is set to 16 before build(), so the build can write it. readsBuiltImage and
// flashFilesystemAcceptsDualBackup both expect 16 back.
int buildRich(kz_format_flash_fs22 &f, const BuildInput &in)
{
    f.setChipCode(16);
    return build(f, in);
}

// Returns every byte from `from` to the end. secondReference requires all of them to be 0xFF.
QByteArray ffTail(const QByteArray &image, int from)
{
    return image.mid(from);
}

// Offset of the first byte where a and b differ, -1 when one starts the other.
int firstDifference(const QByteArray &a, const QByteArray &b)
{
    // Only the common length is scanned. A shorter array that matches as far as it goes therefore
    // also gives -1, so callers pair this with a size or prefix comparison.
    for (int i = 0; i < qMin(a.size(), b.size()); ++i)
        if (a.at(i) != b.at(i))
            return i;
    return -1;
}

} // namespace

class tst_formats_gen2_roundtrip : public QObject
{
    Q_OBJECT
private slots:
    void readsBuiltImage_data();
    void readsBuiltImage();
    void flashFilesystemAcceptsDualBackup();
    void secondReference_data();
    void secondReference();
    void rebuildFromReadImage_data();
    void rebuildFromReadImage();
    void entryReadsBackOrIsRefused_data();
    void entryReadsBackOrIsRefused();
};

// Four rows: both format classes, each with a scrambled and a plain image.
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
    // The dual-backup check at the end of this test casts the reader to
    // kz_format_flash_tq98_tws_db. That cast relies on makeFormat(true) returning that class.
    QScopedPointer<kz_format_flash_fs22> builder(makeFormat(dualBackup));
    QCOMPARE(buildRich(*builder, in), int(kz_result::Success));
    const QByteArray image = builder->getBinaryData();

    // Scrambled images go through the factory, as the file intake reads them.
    QSharedPointer<kz_format_flash_fs> format;
    if (scramble) {
        // createFormat must recognise the class from the image bytes alone. To prove it, the class
        // name of the object it returns is compared with the builder's.
        format = kz_format_flash_fs::createFormat(image);
        QCOMPARE(QString::fromLatin1(format->metaObject()->className()),
                 QString::fromLatin1(builder->metaObject()->className()));
    } else {
        // A plain image is read by a fresh object of the known class. Scrambling is switched off
        // on it, so the read does not expect scrambled data.
        format.reset(makeFormat(dualBackup));
        format->setScrambleEnabled(false);
    }
    QCOMPARE(format->unpackage(image), int(kz_result::Success));
    auto *reader = qobject_cast<kz_format_flash_fs22 *>(format.data());
    QVERIFY(reader);
    // getFlashHeadInfo fills up to sizeof info bytes from the image head. Only the first byte is
    // compared: it must be the chip code 16 that buildRich set, and the check runs only for
    // scrambled images.
    quint8 info[3] = {};
    QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(image, info, sizeof info),
             int(kz_result::Success));
    if (scramble)
        QCOMPARE(int(info[0]), 16);
    QCOMPARE(reader->getChipCode(), 16);
    QCOMPARE(reader->getChipKey(), quint16(0x4321));
    QCOMPARE(reader->getVid(), QStringLiteral("KZV2"));
    QCOMPARE(reader->getPid(), QStringLiteral("KZPID-0002"));
    // The special option reads back as 1 for the dual-backup class and 0 for fs22.
    QCOMPARE(reader->getSpecialOpt(), quint8(dualBackup ? 1 : 0));

    // Trees; the resource list's "tone" area comes back first.
    const QVector<DirEntry> app = reader->getAppFiles();
    QCOMPARE(names(app), QStringList({"app.bin", "lvl1"}));
    QCOMPARE(app[0].data, bytes(100, 1));
    QCOMPARE(names(app[1].children), QStringList({"a.txt", "lvl2"}));
    // value(0) returns an empty entry when lvl2 has no child. A missing deep.bin then fails the
    // comparison instead of indexing out of range.
    QCOMPARE(app[1].children[1].children.value(0).data, bytes(33, 3));
    QCOMPARE(names(reader->getResFiles()), QStringList({"tone", "res"}));
    // The first 32 bytes of an area's data are skipped. The payload handed to areaEntry is
    // expected right after them.
    QCOMPARE(reader->getResFiles()[0].data.mid(32), bytes(12, 7));
    QCOMPARE(reader->getResFiles()[1].children.value(1).data, bytes(21, 6));
    QCOMPARE(names(reader->getToneFiles()), QStringList({"tone_ring"}));
    QCOMPARE(reader->getToneFiles()[0].data.mid(32), bytes(50, 4));
    // The ex_api bytes come back exactly as given, embedded zeros included.
    QCOMPARE(reader->getExApiFiles().value(0).data, in.exApi[0].data);
    QCOMPARE(reader->getUnpackedUbootFiles().value(0).data, in.uboot[0].data);
    // getFileItems lists files only. The order is depth first through the app tree, then the tone
    // list, then the resource list with its "tone" area ahead of res. Directories and the ex_api
    // file do not appear.
    QStringList items;
    for (const FileItem &item : reader->getFileItems())
        items << item.name;
    QCOMPARE(
        items,
        QStringList({"app.bin", "a.txt", "deep.bin", "tone_ring", "tone", "r1.bin", "r2.bin"}));

    // Reserved values as configured; placed addresses of automatic areas
    // come back as AUTO.
    QCOMPARE(reservedText(reader->getReservedItems()),
             QStringList({"VM_ADR=0", "VM_LEN=65536", "VM_OPT=0", "PRCT_ADR=0", "PRCT_LEN=CODE_LEN",
                          "PRCT_OPT=1", "BTIF_ADR=2031616", "BTIF_LEN=4096", "BTIF_OPT=0",
                          "AUIF_ADR=AUTO", "AUIF_LEN=8192", "AUIF_OPT=1", "EXT1_ADR=BEGIN_END",
                          "EXT1_LEN=4096", "EXT1_OPT=2"}));
    // Only names from RESERVED_EXPAND_CONFIG are listed here.
    QCOMPARE(reader->getReservedExpandNames(), QStringList({"EXT1"}));
    // The option map turns each slot's OPT value into a bool: PRCT_OPT=1 gives true and BTIF_OPT=0
    // gives false.
    QCOMPARE(reader->getReservedOptionMap().value("PRCT"), true);
    QCOMPARE(reader->getReservedOptionMap().value("BTIF"), false);
    QCOMPARE(reader->getBtifAddress(), 0x1F0000);
    // The config leaves VM's place to the builder. The reader is therefore compared with the
    // address and length the builder worked out, not with fixed numbers.
    QCOMPARE(reader->getVmAddress(), builder->getVmAddress());
    QCOMPARE(reader->getVmLength(), builder->getVmLength());
    // Four slots, VM, PRCT, BTIF and AUIF, all from RESERVED_CONFIG. The expand slot EXT1 is not
    // counted.
    QCOMPARE(reader->getReservedSlotCount(), 4);
    QVERIFY(reader->isFlashSizeGiven());
    QVERIFY(reader->isTopAreaReserved());
    // TQ98_TWS_VERSION=0x0102 is read back only for the dual-backup class.
    if (dualBackup)
        QCOMPARE(static_cast<kz_format_flash_tq98_tws_db *>(reader)->getTwsVersion(),
                 quint16(0x0102));
}

// Verifies the dual-backup image with kz_format_flash_filesystem, a reader separate from the
// format that built it, and checks where the backup line was placed.
void tst_formats_gen2_roundtrip::flashFilesystemAcceptsDualBackup()
{
    WorkDir dir;
    kz_format_flash_tq98_tws_db f;
    QCOMPARE(buildRich(f, richInput(true)), int(kz_result::Success));
    const QByteArray image = f.getBinaryData();
    kz_format_flash_filesystem check;
    QCOMPARE(check.verify(image, false), int(kz_result::Success));
    QVERIFY(check.hasDualBackup());
    // VM at (0x1F0000 - 64K) rounded down, 0x1E0000; the data region ends at
    // 0x1000: the line is half-way, rounded down to 4 KiB.
    QCOMPARE(f.getVmAddress(), 0x1E0000);
    // Worked through: (0x1E0000 + 0x1000) / 2 is 0xF0800, and rounding down to 4 KiB gives
    // 0xF0000. The builder's area table holds the same value at index 2.
    QCOMPARE(check.getDualBackupAddress(), 0xF0000u);
    QCOMPARE(f.getAreaTable()[2], 0xF0000u);
    // The dual-backup word equals the configured TQ98_TWS_VERSION, 0x0102.
    QCOMPARE(check.getDualBackupWord(), quint16(0x0102));
    QCOMPARE(check.getChipCode(), quint8(16));
    QCOMPARE(check.getChipKey(), quint16(0x4321));
    // EXT1 keeps its BEGIN_END address text, and the single tone area in richInput gives exactly
    // one tone directory.
    QCOMPARE(check.getExtReservedAreas().value(0).addressText, QStringLiteral("BEGIN_END"));
    QCOMPARE(check.getToneDirectories().size(), 1);
}

void tst_formats_gen2_roundtrip::secondReference_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::newRow("fs22") << false;
    QTest::newRow("dual backup") << true;
}

void tst_formats_gen2_roundtrip::secondReference()
{
    // Each row builds the same content twice: once through the format from a config, once through
    // W::build(img) from explicit fields. It then requires the format's image to start with
    // exactly those reference bytes.
    QFETCH(bool, dualBackup);
    WorkDir dir;
    // The format gets the uboot payload wrapped by W::recordChain, while img.uboot takes the bare
    // payload.
    const QByteArray payload(40, '\x5A');
    BuildInput in;
    in.uboot = {fileEntry(QStringLiteral("uboot.bin"), W::recordChain(payload))};
    in.app = {fileEntry(QStringLiteral("app.bin"), bytes(100, 1)),
              dirEntry(QStringLiteral("lvl1"), {fileEntry(QStringLiteral("a.txt"), bytes(10, 2))})};
    in.chipKey = 0x1234;

    // The same values, written by the fixture writer from the format.
    W::Image img;
    img.nameFill = 0xFF;
    img.ubootAttributes = 0x00;
    img.ykpAttributes = 0x80; // FLASH_SIZE given
    img.entry = 0;
    img.uboot = payload;
    img.app = {W::Node::file(QStringLiteral("app.bin"), bytes(100, 1)),
               W::Node::dir(QStringLiteral("lvl1"),
                            {W::Node::file(QStringLiteral("a.txt"), bytes(10, 2))})};
    // Each branch below fills in VM's address, length and tag.
    W::Reserved vm = reserved(QStringLiteral("VM"), 0, 0, QByteArray());
    vm.type = 0x12;

    if (!dualBackup) {
        in.config = "[SYS_CFG_PARAM]\nVID=KZV1;\nPID=KZPID-0001;\n"
                    "[EXTRA_CFG_PARAM]\nFLASH_SIZE=2M;\n"
                    "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\nVM_OPT=0;\n"
                    "BTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n";
        img.sysCfg = W::sysCfgItem("VID", "KZV1") + W::sysCfgItem("PID", "KZPID-0001");
        // 2M flash: flashSize and the 4 KiB key area both sit at 0x200000 - 0x1000 = 0x1FF000.
        img.flashSize = 0x1FF000;
        img.keyMacOffset = 0x1FF000;
        img.keyMacLength = 4096;
        img.keyMacLastFlag = 0xFFFF;
        vm.tag = QByteArray("\x00\x80\x00\x00", 4);
        W::Reserved btif = reserved(QStringLiteral("BTIF"), 0x1F0000, 0x1000);
        btif.type = 0x92;
        img.appReserved = {vm, btif};
        // The VM runs from the firmware end F up to BTIF.
        W::build(img);
        const W::Layout probe = W::lastLayout();
        const quint32 end
            = static_cast<quint32>((probe.appArea + probe.appAreaSize + 4095) / 4096 * 4096);
        img.appReserved[0].address = end;
        img.appReserved[0].length = 0x1F0000 - end;
    } else {
        // A 1M flash with NEED_RESERVED_AREA=NO, two table slots and one expand slot, all of them
        // AUTO.
        in.config = "[SYS_CFG_PARAM]\nVID=KZV1;\nPID=KZPID-0001;\n"
                    "[EXTRA_CFG_PARAM]\nFLASH_SIZE=1M;\nTQ98_TWS_VERSION=5;\n"
                    "NEED_RESERVED_AREA=NO;\n"
                    "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=64K;\nVM_OPT=0;\n"
                    "R1_ADR=AUTO;\nR1_LEN=4K;\nR1_OPT=1;\n"
                    "[RESERVED_EXPAND_CONFIG]\nE1_ADR=AUTO;\nE1_LEN=4K;\nE1_OPT=0;\n";
        const QByteArray toneData = bytes(50, 4);
        // The builder gets the tone file as W::head(...) followed by toneData; the head takes 32,
        // 32 + 50 = 82 and the CRC-16 of toneData. img.tone gets toneData alone.
        in.tone = {fileEntry(
            QStringLiteral("ring"),
            W::head(QStringLiteral("ring"), 0x03, 32, 32 + 50, W::crc16(toneData), 1, 0xFF, 0xFF)
                + toneData)};
        in.res = {
            dirEntry(QStringLiteral("res"), {fileEntry(QStringLiteral("r1.bin"), bytes(20, 5))})};
        in.exApi = {fileEntry(QStringLiteral("ex_api_bin"), bytes(12, 8))};
        img.sysCfg = W::sysCfgItem("VID", "KZV1") + W::sysCfgItem("PID", "KZPID-0001");
        img.dualBackup = true;
        img.specialOpt = 1;
        img.twsVersion = 5;
        img.keyMac = false;
        // 1M minus 4K: 0x100000 - 0x1000 = 0xFF000.
        img.flashSize = 0xFF000;
        img.exApi = bytes(12, 8);
        img.tone = {W::Node::file(QStringLiteral("ring"), toneData)};
        img.res = {W::Node::dir(QStringLiteral("res"),
                                {W::Node::file(QStringLiteral("r1.bin"), bytes(20, 5))})};
        // VM below the areas at the top: 1M - (64K + 8K) - 4K; the line half-way
        // from the end of the data region (0x1000) to it.
        img.backupLine = 0x77000;
        img.backupAttributes = 0xFF;
        vm.address = 0xED000;
        vm.length = 0x10000;
        vm.tag = QByteArray("\x00\x00\x01\x00", 4);
        // R1 and E1 sit above VM, at 0xFD000 and 0xFE000, 4K each. Both keep their AUTO address
        // text.
        W::Reserved r1 = reserved(QStringLiteral("R1"), 0xFD000, 0x1000, "AUTO", 0x81);
        r1.type = 0x92;
        img.appReserved = {vm, r1};
        W::Reserved e1 = reserved(QStringLiteral("E1"), 0xFE000, 0x1000, "AUTO");
        e1.type = 0x92;
        img.extReserved = {e1};
    }
    img.appReserved[0].type = 0x12;
    const QByteArray reference = W::build(img);

    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    QCOMPARE(buildRich(*f, in), int(kz_result::Success));
    const QByteArray image = f->getBinaryData();
    // firstDifference alone also passes when image is shorter than reference, so the prefix
    // comparison follows. Together they report the first differing offset on failure and need a
    // full prefix on success.
    QCOMPARE(firstDifference(image, reference), -1);
    QCOMPARE(image.left(reference.size()), reference);
    // Up to the firmware end, rounded to AREA_ALIGN, 0xFF.
    QCOMPARE(image.size(), (reference.size() + 4095) / 4096 * 4096);
    QCOMPARE(ffTail(image, reference.size()), QByteArray(image.size() - reference.size(), '\xFF'));
}

void tst_formats_gen2_roundtrip::rebuildFromReadImage_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<QByteArray>("extra");
    // The alignments text sets several alignment keys, ENTRY, RESERVED_OPT, CONFIG_ALIGN_BY_FLASH
    // and a BURNER_CONFIG size. The fs22 row also adds UBOOT_HEAD_ALIGN. Each row's extra text is
    // appended after richInput's config.
    const QByteArray alignments = "[X]\nFLASH_HEAD_ALIGN=2;\nAMONG_FILE_ALIGN=12;\n"
                                  "INTERNAL_DIR_ALIGN=5;\nENTRY=32;\nRESERVED_OPT=0;\n"
                                  "CONFIG_ALIGN_BY_FLASH=YES;\n"
                                  "[BURNER_CONFIG]\nSIZE=0x40;\n";
    QTest::newRow("fs22") << false << QByteArray();
    QTest::newRow("fs22, alignments") << false << alignments + "UBOOT_HEAD_ALIGN=9;\n";
    QTest::newRow("fs22, SPECIAL_OPT 0") << false << QByteArray("[X]\nSPECIAL_OPT=0;\n");
    QTest::newRow("fs22, APP_ENC NO") << false << QByteArray("[X]\nAPP_ENC=NO;\n");
    QTest::newRow("dual backup") << true << QByteArray();
    QTest::newRow("dual backup, alignments") << true << alignments;
}

void tst_formats_gen2_roundtrip::rebuildFromReadImage()
{
    QFETCH(bool, dualBackup);
    QFETCH(QByteArray, extra);
    WorkDir dir;
    BuildInput in = richInput(dualBackup);
    // Option values 0 and 1 only: a value 2 is read back as 1.
    in.config.replace("EXT1_OPT=2", "EXT1_OPT=1");
    in.config += extra;
    // The reader takes APP_ENC from the type of the tone areas.
    if (extra.contains("APP_ENC=NO")) {
        // The areas use types 0x03 and 0x02 in place of 0x83 and 0x82, so the image read back
        // gives APP_ENC=NO and the rebuild matches. in.res[1] is richInput's "tone" area.
        in.tone = {areaEntry(QStringLiteral("tone_ring"), 0x03, bytes(50, 4))};
        in.res[1] = areaEntry(QStringLiteral("tone"), 0x02, bytes(12, 7), 0xFF);
    }
    QScopedPointer<kz_format_flash_fs22> first(makeFormat(dualBackup));
    QCOMPARE(buildRich(*first, in), int(kz_result::Success));
    const QByteArray image = first->getBinaryData();

    // A fresh object learns everything from the image alone. The size is compared before the
    // bytes, so a length mismatch shows plainly.
    QScopedPointer<kz_format_flash_fs22> again(makeFormat(dualBackup));
    QCOMPARE(again->unpackage(image), int(kz_result::Success));
    QCOMPARE(again->package(), int(kz_result::Success));
    QCOMPARE(again->getBinaryData().size(), image.size());
    QCOMPARE(again->getBinaryData(), image);
    // Once more on the same object.
    QCOMPARE(again->package(), int(kz_result::Success));
    QCOMPARE(again->getBinaryData(), image);
}

QTEST_GUILESS_MAIN(tst_formats_gen2_roundtrip)
#include "tst_formats_gen2_roundtrip.moc"

void tst_formats_gen2_roundtrip::entryReadsBackOrIsRefused_data()
{
    // Per class, 0 and 32 are accepted while 33, 64 and -1 are refused. The ofLength rows add the
    // application directory's length, which is checked to exceed 64, so both 0 + length and 1 +
    // length are refused as well.
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<int>("entry");
    QTest::addColumn<bool>("ofLength"); // entry is added to the directory's length
    for (const bool dualBackup : {false, true}) {
        const char *cls = dualBackup ? "dual backup" : "fs22";
        QTest::addRow("%s, 0", cls) << dualBackup << 0 << false;
        QTest::addRow("%s, 32", cls) << dualBackup << 32 << false;
        QTest::addRow("%s, 33", cls) << dualBackup << 33 << false;
        QTest::addRow("%s, 64", cls) << dualBackup << 64 << false;
        QTest::addRow("%s, the directory's length", cls) << dualBackup << 0 << true;
        QTest::addRow("%s, beyond the directory", cls) << dualBackup << 1 << true;
        QTest::addRow("%s, negative", cls) << dualBackup << -1 << false;
    }
}

// The reader takes the application directory's data as (length - ENTRY)
// bytes from 32, the builder seals (length - 32) of them: what the builder
// accepts reads back, the rest is refused.
void tst_formats_gen2_roundtrip::entryReadsBackOrIsRefused()
{
    QFETCH(bool, dualBackup);
    QFETCH(int, entry);
    QFETCH(bool, ofLength);
    WorkDir dir;
    // The length is read at offset 8 of the application area of an unscrambled probe image built
    // from the same input. It must exceed 64 so that every sum lands beyond 32.
    if (ofLength) {
        BuildInput plain = richInput(dualBackup);
        plain.scramble = false;
        QScopedPointer<kz_format_flash_fs22> probe(makeFormat(dualBackup));
        QCOMPARE(buildRich(*probe, plain), int(kz_result::Success));
        const quint32 length = W::u32(plainAppArea(probe->getBinaryData()), 8);
        QVERIFY(length > 64);
        entry += static_cast<int>(length);
    }
    BuildInput in = richInput(dualBackup);
    // ENTRY is placed ahead of the first section header of the config.
    in.config = "ENTRY=" + QByteArray::number(entry) + ";\n" + in.config;
    QScopedPointer<kz_format_flash_fs22> builder(makeFormat(dualBackup));
    const int built = buildRich(*builder, in);
    // getEntry reports the configured value even when the build is refused.
    QCOMPARE(builder->getEntry(), entry);
    // Only 0 to 32 build. For example, 33 returns InvalidArgument with the error text and leaves
    // no image.
    if (entry < 0 || entry > 32) {
        QCOMPARE(built, int(kz_result::InvalidArgument));
        QCOMPARE(builder->getErrorText(), QStringLiteral("ERROR: config ENTRY value out of 32"));
        QVERIFY(builder->getBinaryData().isEmpty());
        return;
    }
    QCOMPARE(built, int(kz_result::Success));
    const QByteArray image = builder->getBinaryData();
    // The accepted image is read through the factory, and the ENTRY value read back must equal the
    // one written.
    QSharedPointer<kz_format_flash_fs> format = kz_format_flash_fs::createFormat(image);
    QCOMPARE(format->unpackage(image), int(kz_result::Success));
    auto *reader = qobject_cast<kz_format_flash_fs22 *>(format.data());
    QVERIFY(reader);
    QCOMPARE(reader->getEntry(), entry);
    QCOMPARE(names(reader->getAppFiles()), QStringList({"app.bin", "lvl1"}));
    // deep.bin, two levels down, shows the whole tree still reads correctly with this ENTRY.
    QCOMPARE(reader->getAppFiles()[1].children[1].children.value(0).data, bytes(33, 3));
}
