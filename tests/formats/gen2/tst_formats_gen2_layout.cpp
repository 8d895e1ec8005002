/*
 * Builds unscrambled gen2 flash images from small configuration texts and checks where reserved
 * areas, the VM and the flash top land, or which error text a configuration is refused with. Plain
 * holds one format object and its BuildInput: run builds, and image and error then read that
 * object. reservedHeads walks the built application area and collects the reserved heads by name,
 * and addressOf and lengthOf read the words at 4 and 8 of those 32-byte heads. Several tests then
 * unpackage the image with a fresh reader, with scrambling off, to check that the layout reads
 * back. Each test opens a WorkDir before building.
 */
#include <QtTest>

#include "gen2_build.h"
#include "kz_result.h"

using namespace gen2;

namespace {

// Reserved heads of a plain image by name: those of the application table
// and those of the EXT_RESERVED area.
QHash<QString, QByteArray> reservedHeads(const QByteArray &image)
{
    QHash<QString, QByteArray> out;
    const QByteArray area = plainAppArea(image);
    // From the application table at offset 32, only heads whose byte 12 has bit 0x10 set are kept.
    for (const QByteArray &h : tableAt(area, 32))
        if (h[12] & 0x10)
            out.insert(nameOf(h), h);
    // Steps from offset 0 by each head's length at offset 8; a head named EXT_RESERVED adds every
    // head of the table right after it.
    for (int c = 0; c + 32 <= area.size();) {
        const QByteArray head = area.mid(c, 32);
        if (nameOf(head) == QLatin1String("EXT_RESERVED"))
            for (const QByteArray &h : tableAt(area, c + 32))
                out.insert(nameOf(h), h);
        // The walk stops on a nonzero word at 14 or a length under 32; the length check also keeps
        // c from standing still on a zero length.
        if (u16(head, 14) != 0 || W::u32(head, 8) < 32)
            break;
        c += static_cast<int>(W::u32(head, 8));
    }
    return out;
}

quint32 addressOf(const QHash<QString, QByteArray> &heads, const QString &name)
{
    // A missing name reads from 32 bytes of 0xFF, so addressOf gives 0xFFFFFFFF instead of a real
    // address and the comparison fails in the test.
    return W::u32(heads.value(name, QByteArray(32, '\xFF')), 4);
}

quint32 lengthOf(const QHash<QString, QByteArray> &heads, const QString &name)
{
    return W::u32(heads.value(name, QByteArray(32, '\xFF')), 8);
}

quint32 topOf(const QByteArray &plainImage)
{
    // The word at offset 8 of the plain image is the flash top these tests compare, e.g. 0x1FF000
    // for FLASH_SIZE=2M.
    return W::u32(plainImage, 8);
}

QByteArray area(const char *name, const char *adr, const char *len, const char *opt = "0")
{
    // E.g. area("VM", "AUTO", "32K") gives the three lines VM_ADR=AUTO;, VM_LEN=32K; and
    // VM_OPT=0;.
    return QByteArray(name) + "_ADR=" + adr + ";\n" + name + "_LEN=" + len + ";\n" + name
        + "_OPT=" + opt + ";\n";
}

// A plain build of the given configuration body (after the VID and PID).
struct Plain
{
    // The flag picks kz_format_flash_tq98_tws_db over kz_format_flash_fs22; every config gets the
    // same VID and PID lines ahead of the body, and scrambling is off so reservedHeads can read
    // the image as plain bytes.
    explicit Plain(const QByteArray &body, bool dualBackup = false)
        : object(dualBackup ? new kz_format_flash_tq98_tws_db : new kz_format_flash_fs22)
    {
        input.config = "VID=KZV1;\nPID=P1;\n" + body;
        input.scramble = false;
    }
    // image and error read the object only after run has built; before that they hold nothing from
    // this input.
    int run() { return build(*object, input); }
    QByteArray image() { return object->getBinaryData(); }
    QString error() { return object->getErrorText(); }

    BuildInput input;
    QScopedPointer<kz_format_flash_fs22> object;
};

const QByteArray kVm = area("VM", "AUTO", "32K");
const QByteArray kBtif = area("BTIF", "AUTO", "4K");
// The dual-backup builds put these lines ahead of their reserved sections; without
// TQ98_TWS_VERSION those builds are not tried here.
const QByteArray kDual = "FLASH_SIZE=1M;\nTQ98_TWS_VERSION=1;\n";

} // namespace

class tst_formats_gen2_layout : public QObject
{
    Q_OBJECT
private slots:
    void automaticAreasBelowTop();
    void compactSetting();
    void automaticAreaBeforeFixed();
    void beginEndPlacedLast();
    void givenFlashSizeRounded_data();
    void givenFlashSizeRounded();
    void flashSizeFromSizes();
    void vmLengthZero();
    void reservedNameLength_data();
    void reservedNameLength();
    void reservedSlotsOfReservedOpt();
    void givenFlashSizeIsCeiling();
    void flashOfTwoGiB();
    void negativeFlashSizeFails();
    void availableVmSizeShown();
    void prctMustBePlaced();
    void extReservedBeforeToneAreas();
    void onlyExpandAreas();
    void expandNameRepeated();
    void dualBackupLineBelowFirmware();
    void dualBackupFlashTooSmall();
    void vmAtEndChecksFirmwareEnd();
    void alignExponentRefused();
    void reservedAreaFiles();
    void reservedConfigChecks_data();
    void reservedConfigChecks();
};

void tst_formats_gen2_layout::automaticAreasBelowTop()
{
    WorkDir dir;
    // FLASH_SIZE=2M gives the top 0x1FF000; BTIF (4K) and AUIF (8K) fill the 0x3000 below it and
    // the VM fills what lies between the firmware and BTIF.
    Plain p("FLASH_SIZE=2M;\n[RESERVED_CONFIG]\n" + kVm + kBtif + area("AUIF", "AUTO", "8K"));
    QCOMPARE(p.run(), int(kz_result::Success));
    const QByteArray image = p.image();
    const auto heads = reservedHeads(image);
    QCOMPARE(topOf(image), 0x1FF000u);
    // In configuration order from Y − span up.
    QCOMPARE(addressOf(heads, "BTIF"), 0x1FF000u - 0x3000u);
    QCOMPARE(addressOf(heads, "AUIF"), 0x1FF000u - 0x2000u);
    // The VM follows the firmware, which the image holds up to its end.
    QCOMPARE(addressOf(heads, "VM"), quint32(image.size()));
    QCOMPARE(lengthOf(heads, "VM"), 0x1FC000u - image.size());
    // BTIF at 0x1FF000 - 0x3000 = 0x1FC000, which is also where the VM length ends.
    QCOMPARE(p.object->getBtifAddress(), 0x1FC000);
    QCOMPARE(p.object->getAreaTable()[4], 0x1FD000u); // AUIF address and rounded length
    QCOMPARE(p.object->getAreaTable()[6], 0x2000u);
    // The table keeps the configured 32K, while the VM head gets all the room up to BTIF.
    QCOMPARE(p.object->getAreaTable()[0], 0x8000u); // VM LEN
    // "key_mac" points at the top area.
    const QByteArray keyMac = tableHead(image, 3, false);
    QCOMPARE(W::u32(keyMac, 4), 0x1FF000u);
    QCOMPARE(W::u32(keyMac, 8), 4096u);
}

void tst_formats_gen2_layout::compactSetting()
{
    WorkDir dir;
    const QByteArray body = "[RESERVED_CONFIG]\n" + kVm + area("BTIF", "0x80000", "0x1000");
    // BTIF covers 0x80000 to 0x81000, so AUIF at 0x80800 overlaps it; with COMPACT_SETTING this is
    // reported as a conflict.
    Plain conflict("COMPACT_SETTING=YES;\n" + body + area("AUIF", "0x80800", "0x1000"));
    QCOMPARE(conflict.run(), int(kz_result::InvalidArgument));
    QCOMPARE(conflict.error(),
             QStringLiteral("ERROR: AUIF Address setting conflict, please re-set it."));
    // Without COMPACT_SETTING the same address is refused earlier, for not being 4K-aligned.
    Plain unaligned(body + area("AUIF", "0x80800", "0x1000"));
    QCOMPARE(unaligned.run(), int(kz_result::InvalidArgument));
    QCOMPARE(unaligned.error(), QStringLiteral("ERROR: AUIF address is not aligned with 4K."));
    // 0x81000 starts right where BTIF ends, so the two areas touch without overlap.
    Plain fine("COMPACT_SETTING=YES;\n" + body + area("AUIF", "0x81000", "0x1000"));
    QCOMPARE(fine.run(), int(kz_result::Success));
    const auto heads = reservedHeads(fine.image());
    QCOMPARE(addressOf(heads, "AUIF"), 0x81000u);
    // With fixed areas the VM runs from the firmware up to the first of them.
    QCOMPARE(addressOf(heads, "VM") + lengthOf(heads, "VM"), 0x80000u);
}

void tst_formats_gen2_layout::automaticAreaBeforeFixed()
{
    WorkDir dir;
    // AUIF (8K, AUTO) comes before the fixed BTIF and is placed to end right at 0x100000, at
    // 0xFE000; R3, listed after BTIF, follows it at 0x101000.
    Plain p("[RESERVED_CONFIG]\n" + kVm + area("AUIF", "AUTO", "8K")
            + area("BTIF", "0x100000", "4K") + area("R3", "AUTO", "4K"));
    QCOMPARE(p.run(), int(kz_result::Success));
    const auto heads = reservedHeads(p.image());
    QCOMPARE(addressOf(heads, "AUIF"), 0x100000u - 0x2000u);
    QCOMPARE(addressOf(heads, "BTIF"), 0x100000u);
    QCOMPARE(addressOf(heads, "R3"), 0x101000u);
    // The reader gives back the automatic placement.
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    const auto items = reader.getReservedItems();
    // AUIF reads back as AUTO, while the fixed BTIF address comes back in decimal: 1048576 is
    // 0x100000.
    QVERIFY(items.contains(kz_format_flash_fs22::ReservedItem {{"AUIF_ADR", "AUTO"}}));
    QVERIFY(items.contains(kz_format_flash_fs22::ReservedItem {{"BTIF_ADR", "1048576"}}));
}

void tst_formats_gen2_layout::beginEndPlacedLast()
{
    WorkDir dir;
    const QByteArray body = "[RESERVED_CONFIG]\n" + kVm + area("TAIL", "BEGIN_END", "8K")
        + area("BTIF", "0x100000", "4K");
    Plain p(body);
    QCOMPARE(p.run(), int(kz_result::Success));
    const QByteArray table = plainAppArea(p.image());
    const QVector<QByteArray> records = tableAt(table, 64, 3); // after app.bin
    // TAIL is listed before BTIF but ends up as the last record, right after BTIF at 0x101000,
    // with 1 in the word at 14 and FEND in its last four bytes.
    QCOMPARE(nameOf(records.last()), QStringLiteral("TAIL"));
    QCOMPARE(W::u32(records.last(), 4), 0x101000u);
    QCOMPARE(u16(records.last(), 14), quint16(1));
    QCOMPARE(records.last().mid(28, 4), QByteArray("FEND"));

    // Only one BEGIN_END area is allowed; a second one fails the whole build.
    Plain twice(body + area("TAIL2", "BEGIN_END", "4K"));
    QCOMPARE(twice.run(), int(kz_result::InvalidArgument));
    QCOMPARE(twice.error(), QStringLiteral("ERROR: Duplicate BEGIN_END config"));
}

void tst_formats_gen2_layout::givenFlashSizeRounded_data()
{
    QTest::addColumn<QByteArray>("flashSize");
    QTest::addColumn<quint32>("top");
    // The top is the given size rounded up to 64 KiB, less 0x1000: 0x1F0001 and 0x1FF000 both
    // round to 0x200000 and give 0x1FF000, while 0x1F0000 is already a multiple and gives
    // 0x1EF000.
    QTest::newRow("0x1FF000 rounded up") << QByteArray("0x1FF000") << 0x1FF000u;
    QTest::newRow("0x1F0001 rounded up") << QByteArray("0x1F0001") << 0x1FF000u;
    QTest::newRow("0x1F0000 a multiple of 64 KiB") << QByteArray("0x1F0000") << 0x1EF000u;
}

void tst_formats_gen2_layout::givenFlashSizeRounded()
{
    QFETCH(QByteArray, flashSize);
    QFETCH(quint32, top);
    WorkDir dir;
    Plain p("FLASH_SIZE=" + flashSize + ";\n[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(p.run(), int(kz_result::Success));
    QCOMPARE(topOf(p.image()), top);
    // getFlashSize gives the same top, not the rounded size.
    QCOMPARE(p.object->getFlashSize(), qint32(top));
}

void tst_formats_gen2_layout::flashSizeFromSizes()
{
    WorkDir dir;
    // Firmware up to 0x2000, 4 KiB of areas and a VM of 0x4D000: T = 0x50000.
    Plain p("[RESERVED_CONFIG]\n" + area("VM", "AUTO", "0x4D000") + kBtif);
    QCOMPARE(p.run(), int(kz_result::Success));
    const QByteArray image = p.image();
    QCOMPARE(image.size(), 0x2000);
    // With no FLASH_SIZE the top lands 0x1000 below 0x80000; BTIF takes the 4 KiB under it, and
    // the VM runs from 0x2000 up to BTIF, 0x7C000, more than its configured 0x4D000.
    QCOMPARE(topOf(image), 0x7F000u);
    const auto heads = reservedHeads(image);
    QCOMPARE(addressOf(heads, "BTIF"), 0x7E000u);
    QCOMPARE(addressOf(heads, "VM"), 0x2000u);
    QCOMPARE(lengthOf(heads, "VM"), 0x7C000u);
    // Bytes 28 to 31 of the VM head keep the configured 0x4D000, lowest byte first.
    QCOMPARE(heads.value("VM").mid(28, 4), QByteArray("\x00\xD0\x04\x00", 4)); // the LEN
}

void tst_formats_gen2_layout::vmLengthZero()
{
    WorkDir dir;
    // The VM area is dropped and takes no slot: the image has no VM area.
    Plain p("[RESERVED_CONFIG]\n" + area("VM", "AUTO", "0") + kBtif);
    QCOMPARE(p.run(), int(kz_result::Success));
    const auto heads = reservedHeads(p.image());
    QCOMPARE(heads.keys(), QStringList({"BTIF"}));
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    QVERIFY(!reader.isVmSeen());
    QCOMPARE(reader.getReservedNames(), QVector<QString>({"BTIF"}));

    // The dual-backup build does not drop a zero VM length; it refuses it.
    Plain dual(kDual + "[RESERVED_CONFIG]\n" + area("VM", "AUTO", "0") + kBtif, true);
    QCOMPARE(dual.run(), int(kz_result::InvalidArgument));
    QCOMPARE(dual.error(), QStringLiteral("ERROR: VM length can not be 0."));
}

void tst_formats_gen2_layout::reservedNameLength_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::newRow("11 characters") << "ABCDEFGHIJK" << true;
    QTest::newRow("12 characters") << "ABCDEFGHIJKL" << false;
    // U+00C4 takes two UTF-8 bytes, so six of them make 12 bytes: the 11-byte limit counts bytes,
    // not characters.
    QTest::newRow("6 characters, 12 bytes") << QString(6, QChar(0xC4)) << false;
}

void tst_formats_gen2_layout::reservedNameLength()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    WorkDir dir;
    const QByteArray n = name.toUtf8();
    // The name goes into the configuration as its UTF-8 bytes, the same bytes the limit measures.
    Plain p("[RESERVED_CONFIG]\n" + kVm + kBtif + area(n.constData(), "AUTO", "4K"));
    QCOMPARE(p.run(), ok ? 0 : -1);
    if (ok)
        QVERIFY(reservedHeads(p.image()).contains(name));
    else
        QCOMPARE(p.error(),
                 QStringLiteral("ERROR: Reserved config name %1 out of 11 bytes.").arg(name));
}

void tst_formats_gen2_layout::reservedSlotsOfReservedOpt()
{
    WorkDir dir;
    // RESERVED_OPT=0 with four reserved areas: VM, BTIF, R3 and R4.
    QByteArray four = "RESERVED_OPT=0;\n[RESERVED_CONFIG]\n" + kVm + kBtif;
    for (const char *name : {"R3", "R4"})
        four += area(name, "AUTO", "4K");
    Plain p(four);
    QCOMPARE(p.run(), int(kz_result::Success));
    // app.bin, four reserved heads, two 0xFF slots, then the data at 32 * 8.
    const QByteArray appArea = plainAppArea(p.image());
    // The app.bin head at 32 points at its data at 256 and has 0 at 14.
    QCOMPARE(W::u32(appArea.mid(32, 32), 4), 256u);
    QCOMPARE(u16(appArea.mid(32, 32), 14), quint16(0));
    // R4, the fourth reserved head, sits at 64 + 96 = 160 and is the one with 1 at 14.
    QCOMPARE(nameOf(appArea.mid(64 + 96, 32)), QStringLiteral("R4"));
    QCOMPARE(u16(appArea.mid(64 + 96, 32), 14), quint16(1));
    // The two unused slots of the six are all 0xFF, from 192 up to the data at 256.
    QCOMPARE(appArea.mid(192, 64), QByteArray(64, '\xFF'));
    QCOMPARE(appArea.mid(256, 100), bytes(100, 1));
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    // The reader counts all six slots, the two empty ones included.
    QCOMPARE(reader.getReservedSlotCount(), 6);

    // Seven reserved areas, one more than the six slots, make the build fail with a hint to use
    // [RESERVED_EXPAND_CONFIG].
    QByteArray seven = four;
    for (const char *name : {"R5", "R6", "R7"})
        seven += area(name, "AUTO", "4K");
    Plain over(seven);
    QCOMPARE(over.run(), int(kz_result::InvalidArgument));
    QCOMPARE(over.error(),
             QStringLiteral("ERROR: Reserved config count out of the limit 6, please "
                            "set others to [RESERVED_EXPAND_CONFIG]"));
}

void tst_formats_gen2_layout::givenFlashSizeIsCeiling()
{
    WorkDir dir;
    const QString message = QStringLiteral(
        "ERROR: The mininum required flash size(%2) out of the config flash size(%1)");
    // The message shows the given size rounded up to 64 KiB.
    Plain small("FLASH_SIZE=0xF001;\n[RESERVED_CONFIG]\n" + area("VM", "AUTO", "256K") + kBtif);
    QCOMPARE(small.run(), int(kz_result::InvalidArgument));
    // 0xF001 is shown rounded up to 0x10000, while 256K of VM needs a flash of 0x80000.
    QCOMPARE(small.error(), message.arg("0x10000", "0x80000"));

    // The top address below the areas would double the flash.
    const QByteArray fixed = "[RESERVED_CONFIG]\n" + kVm + area("BTIF", "0x1F0000", "0x10000");
    // BTIF at 0x1F0000 with 64 KiB ends at 0x200000, so it does not fit below a top in 2M; left
    // free, the flash grows to 4M with the top at 0x3FF000.
    Plain ceiling("FLASH_SIZE=2M;\n" + fixed);
    QCOMPARE(ceiling.run(), int(kz_result::InvalidArgument));
    QCOMPARE(ceiling.error(), message.arg("0x200000", "0x400000"));
    Plain grows(fixed);
    QCOMPARE(grows.run(), int(kz_result::Success));
    QCOMPARE(topOf(grows.image()), 0x3FF000u);

    // A VM below its LEN would double the flash (doubleFlashSize).
    const QByteArray vm = "[RESERVED_CONFIG]\n" + area("VM", "AUTO", "0x1D000") + kBtif;
    // 0x1D000 of VM and 4K of BTIF do not fit 0x20000; left free, the flash doubles to 0x40000,
    // the top is 0x3F000 and the VM takes 0x3C000 up to BTIF at 0x3E000.
    Plain vmCeiling("FLASH_SIZE=0x20000;\n" + vm);
    QCOMPARE(vmCeiling.run(), int(kz_result::InvalidArgument));
    QCOMPARE(vmCeiling.error(), message.arg("0x20000", "0x40000"));
    Plain vmGrows(vm);
    QCOMPARE(vmGrows.run(), int(kz_result::Success));
    QCOMPARE(topOf(vmGrows.image()), 0x3F000u);
    QCOMPARE(lengthOf(reservedHeads(vmGrows.image()), "VM"), 0x3C000u);
}

void tst_formats_gen2_layout::flashOfTwoGiB()
{
    WorkDir dir;
    const QString message = QStringLiteral(
        "ERROR: The mininum required flash size(%2) out of the config flash size(%1)");
    Plain given("FLASH_SIZE=0x7FFFFFFF;\n[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(given.run(), int(kz_result::InvalidArgument));
    // The message shows the configured size as given, 0x7fffffff, and 0x10000 as the minimum.
    QCOMPARE(given.error(), message.arg("0x7fffffff", "0x10000"));
    // An area reaching 2 GiB needs a flash of 4 GiB.
    Plain area2G("[RESERVED_CONFIG]\n" + kVm + area("BTIF", "0x7FFFF000", "0x2000"));
    QCOMPARE(area2G.run(), int(kz_result::InvalidArgument));
    // Both cases print the configured size as 0x0 and the needed size as 0x100000000, a value
    // wider than 32 bits.
    QCOMPARE(area2G.error(), message.arg("0x0", "0x100000000"));
    Plain vm2G("[RESERVED_CONFIG]\n" + area("VM", "AUTO", "0x7FFFF000") + kBtif);
    QCOMPARE(vm2G.run(), int(kz_result::InvalidArgument));
    QCOMPARE(vm2G.error(), message.arg("0x0", "0x100000000"));
    const QByteArray before = vm2G.image();
    // A failed build leaves no binary data behind.
    QVERIFY(before.isEmpty());
}

// docs/safeguards.md#formats-fs22-layout-arithmetic
void tst_formats_gen2_layout::negativeFlashSizeFails()
{
    WorkDir dir;
    // A negative FLASH_SIZE is no flash of 4 GiB less a little: the image
    // gets no layout, single or dual-backup.
    Plain single("FLASH_SIZE=-0x10000;\n[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(single.run(), int(kz_result::InvalidArgument));
    // The message prints the negative size as the unsigned 32-bit value 0xffff0000.
    QCOMPARE(single.error(),
             QStringLiteral("ERROR: The mininum required flash size(0x10000) out of the config "
                            "flash size(0xffff0000)"));
    QVERIFY(single.image().isEmpty());
    Plain dual("FLASH_SIZE=-1M;\nTQ98_TWS_VERSION=1;\n[RESERVED_CONFIG]\n" + kVm + kBtif, true);
    QCOMPARE(dual.run(), int(kz_result::InvalidArgument));
    // The dual-backup build gives only the general reserved-config error here.
    QCOMPARE(dual.error(), QStringLiteral("ERROR: Invalid reserved config, please check it."));
    QVERIFY(dual.image().isEmpty());
}

void tst_formats_gen2_layout::availableVmSizeShown()
{
    WorkDir dir;
    const QString message
        = QStringLiteral("ERROR: The config VM size(%1) out of the available VM size(%2).");
    // Firmware up to 0x2000, VM 0x8000, BTIF 0x1000: a flash of 0x10000. A
    // top reserve of 255 * 64 KiB does not fit the doubled flash either:
    // 0x1F000 - (0x2000 + 0x1000 + 0xFF0000) is short by 0xFD4000.
    Plain reserve("[RESERVED_CONFIG]\n" + kVm + kBtif);
    reserve.object->setTopReserve64K(255);
    QCOMPARE(reserve.run(), int(kz_result::InvalidArgument));
    // The available VM size is printed as a negative hex value when the areas and reserve exceed
    // the flash.
    QCOMPARE(reserve.error(), message.arg("0x8000", "-0xfd4000"));

    // A unit of 64 KiB without rounding of the lengths: an app of 64 KiB
    // puts the VM start at 0x30000, and 0x2000 of VM and BTIF need a flash
    // of 0x40000, whose top at 0x30000 lies 0x1000 below the VM start and
    // the BTIF area.
    Plain compact("AREA_ALIGN=256;\nCOMPACT_SETTING=YES;\n[RESERVED_CONFIG]\n"
                  + area("VM", "AUTO", "4K") + kBtif);
    // app.bin is exactly 0x10000 bytes, one 64 KiB unit.
    compact.input.app = {fileEntry(QStringLiteral("app.bin"), bytes(0x10000, 1))};
    QCOMPARE(compact.run(), int(kz_result::InvalidArgument));
    QCOMPARE(compact.error(), message.arg("0x1000", "-0x1000"));
}

void tst_formats_gen2_layout::prctMustBePlaced()
{
    WorkDir dir;
    // A PRCT area with length CODE_LEN needs a numeric address; AUTO and BEGIN_END are both
    // refused with the same text.
    for (const char *adr : {"AUTO", "BEGIN_END"}) {
        Plain p("[RESERVED_CONFIG]\n" + kVm + kBtif + area("PRCT", adr, "CODE_LEN"));
        QCOMPARE(p.run(), int(kz_result::InvalidArgument));
        QCOMPARE(p.error(), QStringLiteral("ERROR: Invalid PRCT config value"));
    }
    Plain fine("[RESERVED_CONFIG]\n" + kVm + kBtif + area("PRCT", "0", "CODE_LEN"));
    QCOMPARE(fine.run(), int(kz_result::Success));
    // As long as the firmware.
    const auto heads = reservedHeads(fine.image());
    // CODE_LEN gives PRCT the length of the whole firmware image, while the head keeps the text
    // CODE in its last four bytes.
    QCOMPARE(lengthOf(heads, "PRCT"), quint32(fine.image().size()));
    QCOMPARE(heads.value("PRCT").mid(28, 4), QByteArray("CODE"));
}

void tst_formats_gen2_layout::extReservedBeforeToneAreas()
{
    WorkDir dir;
    Plain p("[RESERVED_CONFIG]\n" + kVm + kBtif + "[RESERVED_EXPAND_CONFIG]\n"
            + area("EXT1", "AUTO", "4K"));
    // One tone area of 50 bytes of value 4 goes in next to the EXT1 expand area.
    p.input.tone = {areaEntry(QStringLiteral("ring"), 0x03, bytes(50, 4))};
    QCOMPARE(p.run(), int(kz_result::Success));
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    QCOMPARE(reader.getToneFiles().size(), 1);
    // The tone file's data begins with its own 32-byte head, so the payload is compared from
    // offset 32.
    QCOMPARE(reader.getToneFiles()[0].data.mid(32), bytes(50, 4));
    QCOMPARE(reader.getReservedExpandNames(), QStringList({"EXT1"}));
}

void tst_formats_gen2_layout::onlyExpandAreas()
{
    WorkDir dir;
    // No heads for the application table: its directory ends at its last
    // entry, not in the data behind it (which here starts with a valid head).
    Plain p("[RESERVED_EXPAND_CONFIG]\n" + kVm + kBtif);
    // f.bin begins with a valid head named inner, so a reader that went past the directory's last
    // entry would take that content as one more entry.
    const QByteArray data = W::head(QStringLiteral("inner"), 0x02, 0, 0, 0, 0) + bytes(40, 3);
    p.input.app = {dirEntry(QStringLiteral("d"), {fileEntry(QStringLiteral("f.bin"), data)})};
    QCOMPARE(p.run(), int(kz_result::Success));
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    QCOMPARE(reader.getAppFiles().value(0).children.value(0).data, data);
    // VM and BTIF, configured only under the expand section, come back as expand names in
    // configuration order.
    QCOMPARE(reader.getReservedExpandNames(), QStringList({"VM", "BTIF"}));
}

void tst_formats_gen2_layout::expandNameRepeated()
{
    WorkDir dir;
    // Three expand heads, two slots.
    Plain p("[RESERVED_CONFIG]\n" + kVm + kBtif + "[RESERVED_EXPAND_CONFIG]\n"
            + area("E1", "AUTO", "4K") + area("E2", "AUTO", "4K") + area("E1", "AUTO", "4K"));
    QCOMPARE(p.run(), int(kz_result::InvalidArgument));
    QCOMPARE(p.error(), QStringLiteral("ERROR: Invalid reserved config, please check it."));
    QVERIFY(p.image().isEmpty());
}

void tst_formats_gen2_layout::dualBackupLineBelowFirmware()
{
    WorkDir dir;
    // The data region ends at 0x3000; a VM address below it would wrap.
    const QByteArray body = kDual + "[RESERVED_CONFIG]\n" + kBtif;
    const QVector<DirEntry> uboot
        = {fileEntry(QStringLiteral("uboot.bin"), W::recordChain(bytes(0x2000, 9)))};
    // VM at 0x2000 lies below the 0x3000 end of the data region, and the build refuses it with the
    // CODE0 size message.
    Plain low(body + area("VM", "0x2000", "32K"), true);
    low.input.uboot = uboot;
    QCOMPARE(low.run(), int(kz_result::InvalidArgument));
    QCOMPARE(low.error(),
             QStringLiteral("ERROR: CODE0 size(16384) out of line(8192), please "
                            "change the CODE/RESOURCE/VM size."));
    // 6K of VM at 0x80000 gets an area of 0x2000.
    Plain fine(body + area("VM", "0x80000", "6K"), true);
    fine.input.uboot = uboot;
    QCOMPARE(fine.run(), int(kz_result::Success));
    // The VM LEN is rounded up to AREA_ALIGN; the head keeps the LEN as configured.
    const auto heads = reservedHeads(fine.image());
    QCOMPARE(lengthOf(heads, "VM"), 0x2000u);
    QCOMPARE(heads.value("VM").mid(28, 4), QByteArray("\x00\x18\x00\x00", 4));
    // Half-way from the end of the data region to the VM: 0x3000 + 0x7D000 / 2.
    QCOMPARE(fine.object->getAreaTable()[2], 0x41000u);
    // The head read with tableHead carries the same value in its length word at 8.
    QCOMPARE(W::u32(tableHead(fine.image(), 3, false), 8), 0x41000u);
}

void tst_formats_gen2_layout::dualBackupFlashTooSmall()
{
    WorkDir dir;
    const QString invalid = QStringLiteral("ERROR: Invalid reserved config, please check it.");
    // The VM and the areas do not fit the given flash, with and without fixed areas.
    for (const QByteArray &btif : {area("BTIF", "0x40000", "4K"), kBtif}) {
        Plain p("FLASH_SIZE=0x20000;\nTQ98_TWS_VERSION=1;\n[RESERVED_CONFIG]\n"
                    + area("VM", "AUTO", "0x20000") + btif,
                true);
        QCOMPARE(p.run(), int(kz_result::InvalidArgument));
        QCOMPARE(p.error(), invalid);
    }
}

void tst_formats_gen2_layout::vmAtEndChecksFirmwareEnd()
{
    WorkDir dir;
    // The probe build only gives the firmware end, the image size, which is then written as a
    // decimal VM address.
    Plain probe("[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(probe.run(), int(kz_result::Success));
    const QByteArray end = QByteArray::number(probe.image().size());
    // The VM configured right at the firmware end: read back, VM-at-end is set.
    Plain p("[RESERVED_CONFIG]\n" + area("VM", end.constData(), "32K") + kBtif);
    QCOMPARE(p.run(), int(kz_result::Success));
    kz_format_flash_fs22 reader;
    reader.setScrambleEnabled(false);
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    QVERIFY(reader.isVmAtEnd());
    // Packaging what was read back gives the same bytes as the original build.
    QCOMPARE(reader.package(), int(kz_result::Success));
    QCOMPARE(reader.getBinaryData(), p.image());

    // A larger app no longer fits below the configured VM address.
    QCOMPARE(reader.unpackage(p.image()), int(kz_result::Success));
    const FileItem app = reader.getFileItems().value(0);
    QCOMPARE(app.name, QStringLiteral("app.bin"));
    // A 5000-byte app.bin moves the firmware end past the VM address that was fixed at the old
    // end.
    reader.setFileItem(app.type, app.name, bytes(5000, 1), 0, false);
    QCOMPARE(reader.package(), int(kz_result::InvalidArgument));
    QCOMPARE(
        reader.getErrorText(),
        QStringLiteral("ERROR: The configured VM address(%1) conflicts with the firmware area.")
            .arg(QString(end)));
    // The failed package leaves the earlier binary data unchanged.
    QCOMPARE(reader.getBinaryData(), p.image());
}

void tst_formats_gen2_layout::alignExponentRefused()
{
    WorkDir dir;
    // Both alignment exponents are capped at 30; 31 and 200 give the same form of message.
    Plain p("AMONG_FILE_ALIGN=31;\n[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(p.run(), int(kz_result::InvalidArgument));
    QCOMPARE(p.error(), QStringLiteral("ERROR: config AMONG_FILE_ALIGN value out of 30"));
    Plain q("INTERNAL_DIR_ALIGN=200;\n[RESERVED_CONFIG]\n" + kVm + kBtif);
    QCOMPARE(q.run(), int(kz_result::InvalidArgument));
    QCOMPARE(q.error(), QStringLiteral("ERROR: config INTERNAL_DIR_ALIGN value out of 30"));
}

void tst_formats_gen2_layout::reservedAreaFiles()
{
    WorkDir dir;
    const QByteArray body = "[RESERVED_CONFIG]\n" + kVm + kBtif + "BTIF_FILE=btif.bin;\n";
    // BTIF_FILE names a file in the working directory, and none is there yet.
    Plain missing(body);
    QCOMPARE(missing.run(), int(kz_result::InvalidArgument));
    QCOMPARE(missing.error(),
             QStringLiteral("ERROR: Reserved config file btif.bin does not exist."));

    // 4097 bytes is one more than the 4K BTIF area; 4096 then fits exactly.
    writeFile(QStringLiteral("btif.bin"), bytes(4097, 2));
    Plain large(body);
    QCOMPARE(large.run(), int(kz_result::InvalidArgument));
    QCOMPARE(large.error(),
             QStringLiteral("ERROR: The reserved config(BTIF) file size out of the "
                            "reserved config size."));

    writeFile(QStringLiteral("btif.bin"), bytes(4096, 2));
    Plain fits(body);
    QCOMPARE(fits.run(), int(kz_result::Success));
    // The file contents are kept by area name, and the single reserved-area head's offset is the
    // BTIF address in the image.
    QCOMPARE(fits.object->getReservedAreaMap().value("BTIF"), bytes(4096, 2));
    QCOMPARE(fits.object->getReservedAreaHeads().size(), 1);
    QCOMPARE(fits.object->getReservedAreaHeads()[0].offset(),
             addressOf(reservedHeads(fits.image()), "BTIF"));
    // Heads with option value 0 (byte 13 = 0x80) are listed.
    QCOMPARE(fits.object->getHeadList().size(), 2);
}

void tst_formats_gen2_layout::reservedConfigChecks_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    // Each row is a body that must fail with exactly this text and leave no image.
    QTest::newRow("missing LEN") << QByteArray("[RESERVED_CONFIG]\nBTIF_ADR=AUTO;\nBTIF_OPT=0;\n"
                                               + kVm)
                                 << "ERROR: No config item BTIF_LEN, please config it.";
    QTest::newRow("last without OPT")
        << QByteArray("[RESERVED_CONFIG]\n" + kVm + "BTIF_ADR=AUTO;\nBTIF_LEN=4K;\n")
        << "ERROR: No config item BTIF_OPT, please config it.";
    QTest::newRow("no BTIF") << QByteArray("[RESERVED_CONFIG]\n" + kVm)
                             << "ERROR: No BTIF reserved config, please config it.";
    QTest::newRow("no VM") << QByteArray("[RESERVED_CONFIG]\n" + kBtif)
                           << "ERROR: No VM reserved config, please config it.";
    QTest::newRow("none") << QByteArray() << "ERROR: No reserved config, please set it.";
    QTest::newRow("VM address text")
        << QByteArray("[RESERVED_CONFIG]\n" + area("VM", "low", "4K") + kBtif)
        << "ERROR: Invalid VM config address, please check it.";
    // A non-numeric length is reported as a zero length.
    QTest::newRow("length text") << QByteArray("[RESERVED_CONFIG]\n" + kVm
                                               + area("BTIF", "AUTO", "x"))
                                 << "ERROR: BTIF length can not be 0.";
    QTest::newRow("PRCT length text")
        << QByteArray("[RESERVED_CONFIG]\n" + kVm + kBtif + area("PRCT", "0", "x"))
        << "ERROR: Invalid PRCT config value";
    QTest::newRow("two VM") << QByteArray("[RESERVED_CONFIG]\n" + kVm + kBtif + kVm)
                            << "ERROR: Duplicate VM config";
    // BTIF fixed at 0x1000 is refused as too low an address.
    QTest::newRow("offset too small")
        << QByteArray("[RESERVED_CONFIG]\n" + kVm + area("BTIF", "0x1000", "4K"))
        << "ERROR: The address offset of BTIF is too small, please re-set.";
    // In 1M of flash, PRCT at 0xFF000 with the firmware's length runs past the highest allowed
    // address.
    QTest::newRow("out of the flash")
        << QByteArray("FLASH_SIZE=1M;\n[RESERVED_CONFIG]\n" + kVm + area("BTIF", "0x80000", "4K")
                      + area("PRCT", "0xFF000", "CODE_LEN"))
        << "ERROR: Reserved area PRCT out of the maximum value, please reset it.";
}

void tst_formats_gen2_layout::reservedConfigChecks()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    WorkDir dir;
    Plain p(body);
    // Every row must fail with InvalidArgument and then also leave the binary data empty.
    QCOMPARE(p.run(), int(kz_result::InvalidArgument));
    QCOMPARE(p.error(), error);
    QVERIFY(p.image().isEmpty());
}

QTEST_GUILESS_MAIN(tst_formats_gen2_layout)
#include "tst_formats_gen2_layout.moc"
