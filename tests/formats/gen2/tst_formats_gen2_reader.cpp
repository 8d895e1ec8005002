/*
 * Runs Qt Test cases against the second-generation flash image readers. Each case starts from
 * richImage(), changes one field or patches bytes of the built file, and checks what
 * kz_format_flash_fs22 or its dual-backup subclass kz_format_flash_tq98_tws_db reports after
 * unpackage. The cases cover the factory's choice of class, the decoded directory trees, reserved
 * areas, alignment bytes, the boot loader address, head and CRC failures, and the defaults of
 * unread objects. Each case makes its own reader objects, so the only shared state is the logging
 * filter rule set in initTestCase.
 */
#include <QtTest>

#include "gen2_build.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"
#include "kz_result.h"

using namespace gen2;

namespace {

// Returns the names in the order the items come, so a flat item list can be compared with one
// QStringList. An empty vector gives an empty list.
QStringList itemNames(const QVector<FileItem> &items)
{
    QStringList out;
    for (const FileItem &i : items)
        out << i.name;
    return out;
}

// Makes a 40-byte zero-filled payload with at16 at its start and v at offset 6. at16 should be no
// longer than 6 bytes, or v overwrites its tail. The pattern row passes exactly 6 bytes.
QByteArray ubootPayload(const QByteArray &at16, quint32 v)
{
    // Data bytes 16.. of the boot loader are payload bytes 0.. (after the sub-head).
    QByteArray p(40, '\0');
    // The size stays 40 while at16 fits. An empty at16 leaves the buffer all zeros, so only v is
    // set.
    p.replace(0, at16.size(), at16);
    W::putU32(p, 6, v);
    return p;
}

} // namespace

class tst_formats_gen2_reader : public QObject
{
    Q_OBJECT
private slots:
    // The format texts these tests read are debug lines, off by default.
    void initTestCase()
    {
        // Without this rule the debug lines are never sent, and every QTest::ignoreMessage
        // expectation in the error cases would fail as an unmet message.
        QLoggingCategory::setFilterRules(QStringLiteral("kz.formats.debug=true"));
    }
    void factoryPicksReader_data();
    void factoryPicksReader();
    void readsSecondGenerationImage();
    void readsDualBackupImage_data();
    void readsDualBackupImage();
    void dualBackupBootInfoChecks();
    void damagedFileDoesNotSpoilNextRead_data();
    void damagedFileDoesNotSpoilNextRead();
    void fileNameIsPrintedEscaped();
    void alignmentBytesFromFile_data();
    void alignmentBytesFromFile();
    void areaAlignZeroCountsAsAligned_data();
    void areaAlignZeroCountsAsAligned();
    void reservedFlagOtherThanZeroEndsList();
    void topReserveShiftsVm_data();
    void topReserveShiftsVm();
    void ubootAddress_data();
    void ubootAddress();
    void headChecks();
    void vidFromSysCfgWhenHeadHasNone();
    void withoutKeyMac();
    void flashSizeAndTopArea();
    void optionRecordsItem();
    void freshObjects();
};

// There are three rows. The plain image must go to kz_format_flash_fs22. Both the dual-backup
// image and the one that also sets special option 1 must go to the dual-backup reader.
void tst_formats_gen2_reader::factoryPicksReader_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("className");

    W::Image gen2 = richImage();
    QTest::newRow("code 16") << W::build(gen2) << "kz_format_flash_fs22";
    W::Image byName = richImage();
    byName.dualBackup = true; // "app_dir_head2" in the table, byte 15 = 0
    QTest::newRow("app_dir_head2") << W::build(byName) << "kz_format_flash_tq98_tws_db";
    W::Image byOpt = richImage();
    byOpt.dualBackup = true;
    byOpt.specialOpt = 1;
    QTest::newRow("special option 1") << W::build(byOpt) << "kz_format_flash_tq98_tws_db";
}

void tst_formats_gen2_reader::factoryPicksReader()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, className);
    // createFormat chooses the class from the raw bytes alone. The checks after it confirm that
    // the chosen object can also read that same file.
    QSharedPointer<kz_format_flash_fs> format = kz_format_flash_fs::createFormat(file);
    QVERIFY(format);
    QCOMPARE(QString::fromLatin1(format->metaObject()->className()), className);
    // Both classes report generation 1, and freshObjects shows the same value before any read.
    QCOMPARE(format->getFormatGeneration(), 1);
    // Called through the interface, as the file intake does.
    QCOMPARE(format->unpackage(file), int(kz_result::Success));
    QCOMPARE(format->getChipKey(), quint16(0x1234));
    // getFlashHeadInfo is static and fills the 3-byte buffer from the head without a reader
    // object. Its byte 0 must match chip code 16, which readsSecondGenerationImage gets from
    // getChipCode.
    quint8 info[3] = {};
    QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(file, info, sizeof info),
             int(kz_result::Success));
    QCOMPARE(int(info[0]), 16);
}

void tst_formats_gen2_reader::readsSecondGenerationImage()
{
    W::Image img = richImage();
    const QByteArray file = W::build(img);
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(file), int(kz_result::Success));

    QCOMPARE(f.getChipCode(), 16);
    QCOMPARE(f.getChipKey(), quint16(0x1234));
    QCOMPARE(f.getVid(), QStringLiteral("KZV1")); // the head wins over the blob's "VID"
    QCOMPARE(f.getPid(), QStringLiteral("KZPID-0001"));
    QCOMPARE(f.getVersion(), quint8(2));
    QCOMPARE(f.getAreaAlign(), 4096);
    QVERIFY(f.isNeedReservedArea());
    QVERIFY(f.isReadBack());

    // App list: a file and a directory nested three levels deep.
    const QVector<DirEntry> app = f.getAppFiles();
    // The app tree keeps its nesting: lvl1 holds a.txt and lvl2, and lvl2's first child is lvl3.
    // value(0) returns a default DirEntry instead of asserting if lvl2 were empty.
    QCOMPARE(names(app), QStringList({"app.bin", "lvl1"}));
    QCOMPARE(int(app[0].kind), int(DirEntry::KIND_FILE));
    QCOMPARE(app[0].data, bytes(100, 1));
    QCOMPARE(int(app[1].kind), int(DirEntry::KIND_DIRECTORY));
    QCOMPARE(names(app[1].children), QStringList({"a.txt", "lvl2"}));
    const DirEntry &lvl3 = app[1].children[1].children.value(0);
    QCOMPARE(lvl3.name, QStringLiteral("lvl3"));
    QCOMPARE(names(lvl3.children), QStringList({"deep.bin"}));
    QCOMPARE(lvl3.children[0].data, bytes(33, 3));

    QCOMPARE(names(f.getToneFiles()), QStringList({"ring"}));
    const QVector<DirEntry> res = f.getResFiles();
    QCOMPARE(names(res), QStringList({"res", "tone"}));
    QCOMPARE(names(res[0].children), QStringList({"r1.bin", "r2.bin"}));
    QCOMPARE(res[0].children[1].data, bytes(21, 6));
    QCOMPARE(names(f.getExApiFiles()), QStringList({"ex_api_bin"}));
    QCOMPARE(f.getExApiFiles()[0].data, img.exApi);
    QCOMPARE(names(f.getUnpackedUbootFiles()), QStringList({"uboot.bin"}));
    QCOMPARE(f.getUnpackedUbootFiles()[0].data, W::recordChain(img.uboot));

    // getFileItems flattens the app, tone and resource files depth first and leaves out
    // directories. Because lvl1, lvl2, lvl3 and res are missing, deep.bin ends up at index 2.
    // Ex-API and boot loader files do not appear.
    QCOMPARE(itemNames(f.getFileItems()),
             QStringList({"app.bin", "a.txt", "deep.bin", "ring", "r1.bin", "r2.bin", "tone"}));
    QCOMPARE(f.getFileItems()[2].data, bytes(33, 3));

    // Reserved values of the app table and the EXT_RESERVED area.
    QCOMPARE(
        reservedText(f.getReservedItems()),
        QStringList({"VM_ADR=0", "VM_LEN=32768", "VM_OPT=0", "BTIF_ADR=2031616", "BTIF_LEN=4096",
                     "BTIF_OPT=0", "EXT1_ADR=AUTO", "EXT1_LEN=4096", "EXT1_OPT=1"}));
    QCOMPARE(f.getReservedNames(), QVector<QString>({"VM", "BTIF", "EXT1"}));
    QCOMPARE(f.getReservedExpandNames(), QStringList({"EXT1"}));
    QCOMPARE(f.getReservedOptionMap().value("EXT1"), true);
    QCOMPARE(f.getReservedOptionMap().value("BTIF"), false);
    // The VM getters report 0x100000 and 0x10000, while the VM_ADR and VM_LEN text above shows
    // other values. The two are therefore checked separately.
    QCOMPARE(f.getVmAddress(), 0x100000);
    QCOMPARE(f.getVmLength(), 0x10000);
    QVERIFY(f.isVmSeen());
    QCOMPARE(f.getBtifAddress(), 0x1F0000);
    QCOMPARE(f.getBtifLength(), 0x1000);
    // Two reserved records after two ordinary entries in the table.
    QCOMPARE(f.getReservedSlotCount(), 2);
    // Table records are 32 bytes each. The first sits at 32, right after the 32-byte flash head.
    // Four records (two entries plus two reserved slots) put the first data at 32 + 4 * 32 = 160.
    QCOMPARE(f.getEntry(), 32);
    QCOMPARE(f.getFirstDataOffset(), 32 + 4 * 32);
    QCOMPARE(f.getAmongFileAlign(), 12);

    // Decoded image: as long as the file, app area plain at its place.
    const QByteArray decoded = f.getDecodedImage();
    QCOMPARE(decoded.size(), file.size());
    const W::Layout layout = W::lastLayout();
    QCOMPARE(decoded.mid(layout.appArea, layout.appAreaSize), W::appArea(img));
    // The 32-bit field at byte 4 of the record at offset 160 is read from the decoded image. The
    // ex-API bytes must start exactly at that offset.
    QCOMPARE(decoded.indexOf(img.exApi), int(W::u32(decoded, 32 * 5 + 4)));
}

void tst_formats_gen2_reader::readsDualBackupImage_data()
{
    QTest::addColumn<bool>("scramble");
    QTest::newRow("scrambled") << true;
    QTest::newRow("plain") << false;
}

void tst_formats_gen2_reader::readsDualBackupImage()
{
    QFETCH(bool, scramble);
    W::Image img = richImage();
    img.dualBackup = true;
    img.specialOpt = 1;
    img.twsVersion = 0x0102;
    img.scramble = scramble;
    const QByteArray file = W::build(img);
    const W::Layout layout = W::lastLayout();

    kz_format_flash_tq98_tws_db f;
    // The scramble setting is given before unpackage so that it matches img.scramble for both
    // rows.
    f.setScrambleEnabled(scramble);
    QCOMPARE(f.unpackage(file), int(kz_result::Success));
    QCOMPARE(f.getTwsVersion(), quint16(0x0102));
    QCOMPARE(f.getSpecialOpt(), quint8(1));
    QCOMPARE(f.getChipKey(), quint16(0x1234));
    QCOMPARE(names(f.getAppFiles()), QStringList({"app.bin", "lvl1"}));
    // The dual-backup reader yields the same nine reserved items as the plain reader does in
    // readsSecondGenerationImage.
    QCOMPARE(reservedText(f.getReservedItems()).size(), 9);

    // 0xFF up to the BOOT_INFO block, the plain block, then the plain app area.
    const QByteArray decoded = f.getDecodedImage();
    QCOMPARE(decoded.size(), file.size());
    // The expected block is copied from the file. For the scrambled row it is passed through
    // scrambleHead, since the decoded image must hold it in plain form.
    QByteArray block = file.mid(layout.bootInfo, 32);
    if (scramble)
        W::scrambleHead(block);
    QCOMPARE(decoded.mid(layout.bootInfo, 32), block);
    QCOMPARE(decoded.mid(layout.appArea, layout.appAreaSize), W::appArea(img));
}

void tst_formats_gen2_reader::dualBackupBootInfoChecks()
{
    W::Image img = richImage();
    img.dualBackup = true;
    img.twsVersion = 7;
    const QByteArray good = W::build(img);
    const W::Layout layout = W::lastLayout();

    // The backup entry pointing at bytes that are no BOOT_INFO block is never read.
    QByteArray backupDamaged = good;
    // This writes 40 at byte 8 of table record 3. The read still succeeds, and TWS version 7 comes
    // from the primary block.
    patchTableHead(backupDamaged, 3, [](QByteArray &h) { W::putU32(h, 8, 40); });
    kz_format_flash_tq98_tws_db a;
    QCOMPARE(a.unpackage(backupDamaged), int(kz_result::Success));
    QCOMPARE(a.getTwsVersion(), quint16(7));

    QByteArray primaryDamaged = good;
    // Flipping bit 0 of byte 6 in the primary BOOT_INFO block breaks its CRC. Unlike the backup
    // case, this fails the whole read with InvalidArgument.
    primaryDamaged[layout.bootInfo + 6]
        = static_cast<char>(primaryDamaged[layout.bootInfo + 6] ^ 0x01);
    kz_format_flash_tq98_tws_db b;
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong BOOT_INFO CRC.");
    QCOMPARE(b.unpackage(primaryDamaged), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_reader::damagedFileDoesNotSpoilNextRead_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::newRow("fs22") << false;
    QTest::newRow("dual backup") << true;
}

void tst_formats_gen2_reader::damagedFileDoesNotSpoilNextRead()
{
    QFETCH(bool, dualBackup);
    W::Image img = richImage();
    img.dualBackup = dualBackup;
    const QByteArray good = W::build(img);
    // A wrong data CRC of the table's first entry fails inside the nested walk.
    img.patchAppArea = [](QByteArray &area) {
        // The field at byte 4 of the record at 32 is the first entry's data offset. One data byte
        // there is XORed with 0x55, then resealAppTable(area, 32) runs so that the reported error
        // is the data CRC of app.bin.
        const int pos = static_cast<int>(W::u32(area, 32 + 4));
        area[pos] = static_cast<char>(area[pos] ^ 0x55);
        resealAppTable(area, 32);
    };
    const QByteArray damaged = W::build(img);

    // Each call returns a new object of the class under test. The failed read and the good read
    // use separate instances, and the good one must still see the full app tree.
    auto make = [dualBackup]() -> kz_format_flash_fs22 * {
        return dualBackup ? new kz_format_flash_tq98_tws_db : new kz_format_flash_fs22;
    };
    QScopedPointer<kz_format_flash_fs22> first(make());
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong file(app.bin) data CRC.");
    QCOMPARE(first->unpackage(damaged), int(kz_result::InvalidArgument));
    QScopedPointer<kz_format_flash_fs22> second(make());
    QCOMPARE(second->unpackage(good), int(kz_result::Success));
    QCOMPARE(names(second->getAppFiles()), QStringList({"app.bin", "lvl1"}));
    // The other class is not affected either.
    QScopedPointer<kz_format_flash_fs22> other(dualBackup ? new kz_format_flash_fs22
                                                          : new kz_format_flash_tq98_tws_db);
    // The patch is removed and dualBackup is flipped, so the other class reads an undamaged image
    // of its own kind.
    img.patchAppArea = nullptr;
    img.dualBackup = !dualBackup;
    QCOMPARE(other->unpackage(W::build(img)), int(kz_result::Success));
}

void tst_formats_gen2_reader::fileNameIsPrintedEscaped()
{
    // A file whose name holds a terminal escape, BEL and DEL, with a wrong
    // data CRC.
    W::Image img = richImage();
    img.app[0].name = QStringLiteral("\x1b]0;x\x07\x7f.bin");
    img.patchAppArea = [](QByteArray &area) {
        const int pos = static_cast<int>(W::u32(area, 32 + 4));
        area[pos] = static_cast<char>(area[pos] ^ 0x55);
        resealAppTable(area, 32);
    };
    // ESC, BEL and DEL must appear as \x escapes in the message, so the debug line carries no raw
    // control bytes from the file name.
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong file(\\x1b]0;x\\x07\\x7f.bin) data CRC.");
    kz_format_flash_fs22 fs;
    QCOMPARE(fs.unpackage(W::build(img)), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_reader::alignmentBytesFromFile_data()
{
    QTest::addColumn<int>("amongByte");
    QTest::addColumn<int>("internalByte");
    QTest::addColumn<int>("among");
    QTest::addColumn<int>("internal");
    // The first two columns are the raw head bytes and the last two the values the reader must
    // report. 12, 5, 13 and 30 pass through unchanged, while 0xFF, 31, 40 and 200 all give 0.
    QTest::newRow("12 and 5") << 12 << 5 << 12 << 5;
    QTest::newRow("0xFF read as 0") << 0xFF << 0xFF << 0 << 0;
    QTest::newRow("31 taken as 0") << 31 << 31 << 0 << 0;
    QTest::newRow("40 taken as 0") << 40 << 200 << 0 << 0;
    QTest::newRow("13 and 30 kept") << 13 << 30 << 13 << 30;
}

void tst_formats_gen2_reader::alignmentBytesFromFile()
{
    QFETCH(int, amongByte);
    QFETCH(int, internalByte);
    QFETCH(int, among);
    QFETCH(int, internal);
    // The same bytes are read by both classes. The resource tree and the decoded size are checked
    // too, so an unusual alignment byte must not shift later data.
    for (bool dualBackup : {false, true}) {
        W::Image img = richImage();
        img.dualBackup = dualBackup;
        img.amongFileAlign = static_cast<quint8>(amongByte);
        img.internalDirAlign = static_cast<quint8>(internalByte);
        const QByteArray file = W::build(img);
        QScopedPointer<kz_format_flash_fs22> f(dualBackup ? new kz_format_flash_tq98_tws_db
                                                          : new kz_format_flash_fs22);
        QCOMPARE(f->unpackage(file), int(kz_result::Success));
        QCOMPARE(f->getAmongFileAlign(), among);
        QCOMPARE(f->getInternalDirAlign(), internal);
        QCOMPARE(names(f->getResFiles()), QStringList({"res", "tone"}));
        QCOMPARE(f->getDecodedImage().size(), file.size());
    }
}

void tst_formats_gen2_reader::areaAlignZeroCountsAsAligned_data()
{
    QTest::addColumn<int>("areaByte");
    QTest::addColumn<int>("areaAlign");
    QTest::addColumn<bool>("compact");
    // In these rows the area byte counts units of 256 bytes: 0x10 gives 4096 and 0x08 gives 2048,
    // while 0 gives 0. Only 4096 is reported as compact.
    QTest::newRow("byte 13 = 0") << 0 << 0 << false;
    QTest::newRow("byte 13 = 0x10") << 0x10 << 4096 << true;
    QTest::newRow("byte 13 = 0x08") << 0x08 << 2048 << false;
}

void tst_formats_gen2_reader::areaAlignZeroCountsAsAligned()
{
    QFETCH(int, areaByte);
    QFETCH(int, areaAlign);
    QFETCH(bool, compact);
    W::Image img = richImage();
    img.areaAlignByte = static_cast<quint8>(areaByte);
    // Not on a 4 KiB boundary, placed automatically.
    img.appReserved = {reserved(QStringLiteral("BTIF"), 0x1800, 0x800, "AUTO")};
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(f.getAreaAlign(), areaAlign);
    QCOMPARE(f.isCompactSetting(), compact);
    // Flash size is 0x200000 minus the area alignment. Byte 0x10 gives 0x200000 - 4096 = 0x1FF000,
    // and byte 0 leaves the full 0x200000.
    QCOMPARE(f.getFlashSize(), 0x200000 - areaAlign);
    // BTIF keeps its stored 0x1800 whatever the alignment, even though it is not on a 4 KiB
    // boundary.
    QCOMPARE(f.getBtifAddress(), 0x1800);
}

void tst_formats_gen2_reader::reservedFlagOtherThanZeroEndsList()
{
    for (bool dualBackup : {false, true}) {
        W::Image img = richImage();
        img.dualBackup = dualBackup;
        W::Reserved r1 = reserved(QStringLiteral("R1"), 0x100000, 0x1000);
        // R1's lastFlag 0xFFFF ends the app reserved list, so R2 is never read. In the same way,
        // E1's lastFlag 2 hides E2.
        r1.lastFlag = 0xFFFF;
        W::Reserved r2 = reserved(QStringLiteral("R2"), 0x101000, 0x1000);
        img.appReserved = {r1, r2};
        W::Reserved e1 = reserved(QStringLiteral("E1"), 0x102000, 0x1000);
        e1.lastFlag = 2;
        img.extReserved = {e1, reserved(QStringLiteral("E2"), 0x103000, 0x1000)};
        QScopedPointer<kz_format_flash_fs22> f(dualBackup ? new kz_format_flash_tq98_tws_db
                                                          : new kz_format_flash_fs22);
        QCOMPARE(f->unpackage(W::build(img)), int(kz_result::Success));
        QCOMPARE(f->getReservedNames(), QVector<QString>({"R1", "E1"}));
        QCOMPARE(f->getReservedExpandNames(), QStringList({"E1"}));
        // The tone list is still read after a reserved list ends early, so the walk resumes at the
        // right place.
        QCOMPARE(names(f->getToneFiles()), QStringList({"ring"}));
    }
}

void tst_formats_gen2_reader::topReserveShiftsVm_data()
{
    QTest::addColumn<int>("byte64K");
    QTest::addColumn<int>("byte4K");
    QTest::addColumn<int>("shift");
    QTest::addColumn<int>("reserve64K");
    QTest::addColumn<int>("reserve4K");
    // 0xFF means no reserve, and a count byte n gives n + 1 units. The 4K byte 1 gives 0x2000, the
    // 64K byte 0 gives 0x10000, and the 4K byte 2 gives 0x3000. With both set, the VM shift is
    // 0x3000, not their sum.
    QTest::newRow("none") << 0xFF << 0xFF << 0 << 0 << 0;
    QTest::newRow("4K count 2") << 0xFF << 0x01 << 0x2000 << 0 << 0x2000;
    QTest::newRow("64K count 1") << 0x00 << 0xFF << 0x10000 << 0x10000 << 0;
    QTest::newRow("4K wins") << 0x00 << 0x02 << 0x3000 << 0x10000 << 0x3000;
}

void tst_formats_gen2_reader::topReserveShiftsVm()
{
    QFETCH(int, byte64K);
    QFETCH(int, byte4K);
    QFETCH(int, shift);
    QFETCH(int, reserve64K);
    QFETCH(int, reserve4K);
    W::Image img = richImage();
    img.reserve64KByte = static_cast<quint8>(byte64K);
    img.reserve4KByte = static_cast<quint8>(byte4K);
    img.appReserved = {reserved(QStringLiteral("PRCT"), 0x080000, 0x1000),
                       reserved(QStringLiteral("VM"), 0x100000, 0x10000),
                       reserved(QStringLiteral("BTIF"), 0x1F0000, 0x1000)};
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(f.getTopReserve64K(), reserve64K);
    QCOMPARE(f.getTopReserve4K(), reserve4K);
    // Only the VM address moves down by the shift. BTIF and the reserved item text keep their
    // stored addresses.
    QCOMPARE(f.getVmAddress(), 0x100000 - shift);
    QCOMPARE(f.getBtifAddress(), 0x1F0000);
    // The reserved items keep the addresses as stored.
    QVERIFY(reservedText(f.getReservedItems()).contains("PRCT_ADR=524288"));
}

void tst_formats_gen2_reader::ubootAddress_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("chipName");
    QTest::addColumn<int>("fs22");
    QTest::addColumn<int>("dualBackup");
    const QByteArray pattern("\xD8\xE8\x07\x00\xC0\xFF", 6);
    // Each row gives the expected address for the plain reader and then for the dual-backup
    // reader. With the pattern, both read v. The value 128 without the pattern is found only by
    // the dual-backup reader, and 0x60070000 only by the plain one.
    QTest::newRow("pattern") << ubootPayload(pattern, 0x12345678) << QString() << 0x12345678
                             << 0x12345678;
    QTest::newRow("128, no pattern") << ubootPayload(QByteArray(), 128) << QString() << 0 << 128;
    QTest::newRow("above threshold")
        << ubootPayload(QByteArray(), 0x60070000) << QString() << 0x60070000 << 0;
    // This row lays fixed bytes at offsets 4 and 10 and names chip pu20. Both readers must report
    // 0x12345678.
    QByteArray pu(40, '\0');
    pu.replace(4, 6, QByteArray("\x80\xEA\x34\x12\x00\xEA", 6));
    pu.replace(10, 2, QByteArray("\x78\x56", 2));
    QTest::newRow("pu20 branch") << pu << "pu20" << 0x12345678 << 0x12345678;
    // A 4-byte boot loader is too short to hold an address, so both readers report 0.
    QTest::newRow("short data") << QByteArray(4, '\x01') << QString() << 0 << 0;
}

void tst_formats_gen2_reader::ubootAddress()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, chipName);
    QFETCH(int, fs22);
    QFETCH(int, dualBackup);
    W::Image img = richImage();
    img.uboot = payload;
    kz_format_flash_fs22 a;
    // The chip name is set before unpackage. It is empty in every row except pu20.
    a.setUbootChipName(chipName);
    QCOMPARE(a.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(a.getUbootAddress(), fs22);
    // The same payload is read again, this time inside a dual-backup image by the other class.
    img.dualBackup = true;
    kz_format_flash_tq98_tws_db b;
    b.setUbootChipName(chipName);
    QCOMPARE(b.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(b.getUbootAddress(), dualBackup);
}

void tst_formats_gen2_reader::headChecks()
{
    W::Image img = richImage();
    QByteArray badFlash = W::build(img);
    // Byte 2 lies inside the 32-byte flash head, so flipping its bit 0 breaks the head CRC and the
    // read stops with InvalidArgument.
    badFlash[2] = static_cast<char>(badFlash[2] ^ 0x01);
    kz_format_flash_fs22 flash;
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong FLASH head CRC.");
    QCOMPARE(flash.unpackage(badFlash), int(kz_result::InvalidArgument));

    // Version 3 is above the version the reader accepts. Setting it back to 2 on the next step
    // restores a readable image.
    img.version = 3;
    kz_format_flash_fs22 newer;
    QTest::ignoreMessage(QtDebugMsg, "ERROR: The FW version is newer than the supported version.");
    QCOMPARE(newer.unpackage(W::build(img)), int(kz_result::InvalidArgument));

    // A wrong entry head CRC in the table is reported and tolerated.
    img.version = 2;
    QByteArray file = W::build(img);
    // The record at 32 * 4 is the key_mac entry. Its head CRC error is only logged, and unpackage
    // still returns Success.
    QByteArray keyMac = file.mid(32 * 4, 32);
    keyMac[0] = static_cast<char>(keyMac[0] ^ 0x01);
    file.replace(32 * 4, 32, keyMac);
    kz_format_flash_fs22 tolerant;
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong file key_mac head CRC.");
    QCOMPARE(tolerant.unpackage(file), int(kz_result::Success));

    // The key block CRC is checked before the entry's data CRC.
    QByteArray badKey = W::build(img);
    // The record at offset 64 is stored scrambled. A copy is passed through scrambleHead to read
    // its field at byte 4, which is the key block offset. The byte 32 past that offset is then
    // flipped so the efuse data CRC fails first.
    QByteArray ykpHead = badKey.mid(64, 32);
    W::scrambleHead(ykpHead);
    const int ykpOffset = static_cast<int>(W::u32(ykpHead, 4));
    badKey[ykpOffset + 32] = static_cast<char>(badKey[ykpOffset + 32] ^ 0x01);
    kz_format_flash_fs22 efuse;
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong efuse data CRC.");
    QCOMPARE(efuse.unpackage(badKey), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_reader::vidFromSysCfgWhenHeadHasNone()
{
    W::Image img = richImage();
    // With no VID in the head, getVid falls back to the VID item of sysCfg. PID still comes from
    // the head, so the sysCfg PID value is ignored.
    img.vid.clear();
    img.sysCfg = W::sysCfgItem("PID", "IGNORED") + W::sysCfgItem("VID", "ABCD");
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(f.getVid(), QStringLiteral("ABCD"));
    QCOMPARE(f.getPid(), QStringLiteral("KZPID-0001"));
    QHash<QString, QByteArray> items;
    // The call returns 1 for the one requested key it found and fills items with its raw value.
    QCOMPARE(f.getYkpConfigItems({"VID"}, items), 1);
    QCOMPARE(items.value("VID"), QByteArray("ABCD"));
}

void tst_formats_gen2_reader::withoutKeyMac()
{
    // Each entry keeps its own data whatever entries come before it.
    W::Image img = richImage();
    img.keyMac = false;
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(W::build(img)), int(kz_result::Success));
    // Without the key_mac entry isNeedReservedArea is false, whereas richImage with it gives true.
    QVERIFY(!f.isNeedReservedArea());
    QCOMPARE(f.getExApiFiles().value(0).data, img.exApi);
}

void tst_formats_gen2_reader::flashSizeAndTopArea()
{
    W::Image img = richImage();
    // A flash size 4 KiB below 2 MiB marks the top area as reserved, and the size is reported
    // unchanged.
    img.flashSize = 0x200000 - 0x1000;
    kz_format_flash_fs22 topReserved;
    QCOMPARE(topReserved.unpackage(W::build(img)), int(kz_result::Success));
    QVERIFY(topReserved.isTopAreaReserved());
    QCOMPARE(topReserved.getFlashSize(), 0x200000 - 4096);

    // A VM record aligned by flash forces 4 KiB below a 64 KiB multiple.
    img.flashSize = 0x200000;
    img.areaAlignByte = 0x80; // 32 KiB
    W::Reserved vm = reserved(QStringLiteral("VM"), 0x100000, 0x10000);
    vm.alignOption = 1;
    img.appReserved = {vm};
    kz_format_flash_fs22 forced;
    QCOMPARE(forced.unpackage(W::build(img)), int(kz_result::Success));
    QVERIFY(!forced.isTopAreaReserved());
    // The plain reader forces VM alignment and takes 4096 off the size. The dual-backup reader
    // does not force it and takes off the 32 KiB area alignment instead: 0x200000 - 0x8000 =
    // 0x1F8000.
    QVERIFY(forced.isForceVmAlign());
    QCOMPARE(forced.getFlashSize(), 0x200000 - 4096);
    img.dualBackup = true;
    kz_format_flash_tq98_tws_db dual;
    QCOMPARE(dual.unpackage(W::build(img)), int(kz_result::Success));
    QVERIFY(!dual.isForceVmAlign());
    QCOMPARE(dual.getFlashSize(), 0x200000 - 0x8000);
}

void tst_formats_gen2_reader::optionRecordsItem()
{
    // A file whose data holds a packed option record sets the packed form.
    QByteArray packed(9, '\0'); // u32 length, then one packed record
    // The data is length 5 at offset 0, then a record word at 4 holding 1 from bit 20 up and the
    // low byte of crc16 over the value byte, then value 0x01 at offset 8.
    W::putU32(packed, 0, 5);
    packed[8] = 0x01;
    W::putU32(packed, 4, (1u << 20) | (W::crc16(packed.mid(8, 1)) & 0xFF));
    W::Image img = richImage();
    img.app = {W::Node::file(QStringLiteral("cfg_tool.bin"), packed)};
    img.appReserved
        = {reserved(QStringLiteral("VM"), 0x100000, 0x10000),
           reserved(QStringLiteral("BTIF"), 0x1F0000, 0x1000, QByteArray(4, '\xFF'), 0x81),
           reserved(QStringLiteral("AUIF"), 0x1E0000, 0x1000)};
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(W::build(img)), int(kz_result::Success));
    QCOMPARE(f.getOptRecordForm(), quint8(0)); // reset once the image has been read

    // One item from the table walk (it ends on a reserved record): BTIF 1, AUIF 0.
    QVector<FileItem> options;
    for (const FileItem &i : f.getFileItems())
        if (i.name == QLatin1String("reserved_opt"))
            options << i;
    QCOMPARE(options.size(), 1);
    QCOMPARE(int(options[0].type), 0x10);
    QByteArray expected(4, '\0');
    // The expected data is a total length of 10 (two 5-byte records), then the BTIF record with
    // value 1 and the AUIF record with value 0. Each record carries its index in bits 8 to 15.
    W::putU32(expected, 0, 10);
    // Byte 1 of each record is its index in the option names (BTIF, AUIF).
    quint32 index = 0;
    for (char v : {char(1), char(0)}) {
        QByteArray r(5, '\0');
        r[4] = v;
        W::putU32(r, 0, (1u << 20) | (index++ << 8) | (W::crc16(r.mid(4, 1)) & 0xFF));
        expected += r;
    }
    QCOMPARE(options[0].data, expected);
}

void tst_formats_gen2_reader::freshObjects()
{
    kz_format_flash_fs22 a;
    // An unread object reports flash size -4096 and chip code 1. setVid and setPid leave both
    // values empty.
    QCOMPARE(a.getFlashSize(), -4096);
    QCOMPARE(a.getFormatGeneration(), 1);
    QCOMPARE(a.getChipCode(), 1);
    a.setVid("1234");
    a.setPid("5678");
    QVERIFY(a.getVid().isEmpty() && a.getPid().isEmpty());
    // An explicit flash size is returned as given and marks isFlashSizeGiven.
    a.setFlashSize(0x1FF000);
    QVERIFY(a.isFlashSizeGiven());
    QCOMPARE(a.getFlashSize(), 0x1FF000);
    a.setAreaAlign(0x10000);
    QCOMPARE(a.getAreaAlign(), 0x10000);
    // The setters take plain counts: 2 × 64 KiB = 0x20000 and 3 × 4 KiB = 0x3000. This differs
    // from the head bytes in topReserveShiftsVm, which are read as n + 1.
    a.setTopReserve64K(2);
    a.setTopReserve4K(3);
    QCOMPARE(a.getTopReserve64K(), 0x20000);
    QCOMPARE(a.getTopReserve4K(), 0x3000);
    kz_format_flash_tq98_tws_db b;
    // An unread dual-backup reader defaults to special option 1 and TWS version 0xFFFF.
    QCOMPARE(b.getSpecialOpt(), quint8(1));
    QCOMPARE(b.getTwsVersion(), quint16(0xFFFF));
    QCOMPARE(b.getFormatGeneration(), 1);
}

// The test runs without a GUI application. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_formats_gen2_reader)
#include "tst_formats_gen2_reader.moc"
