/*
 * Tests the second-generation flash image builder kz_format_flash_fs22 and its dual-backup
 * subclass. Areas covered are head-table layout, area alignment and fill, sub-directory blocks,
 * tone and resource order, reserved options, name and text limits, side files and failure
 * handling. Most cases build with head scrambling off through buildPlain so heads can be read as
 * they stand, then read the image back with a fresh object. Tests that build open a WorkDir first,
 * because configure writes build.ini and the builder writes its side files in the current
 * directory. Probe exposes protected builders and fields so table entries can be checked without a
 * full build.
 */
#include <QtTest>

#include "gen2_build.h"
#include "kz_file_size_limit.h"
#include "kz_result.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace gen2;

namespace {

// Calls the entry builders directly.
class Probe : public kz_format_flash_fs22
{
public:
    using kz_format_flash_fs22::applyReservedOptions16;
    using kz_format_flash_fs22::applyReservedOptionsPacked;
    using kz_format_flash_fs22::buildAreaEntries;
    using kz_format_flash_fs22::m_i32SlotOffset;
    using kz_format_flash_fs22::m_reservedOptionMap;
};

const QByteArray kFF(32, '\xFF');

// Configuration text with no section header. Dual-backup builds also get FLASH_SIZE and
// TQ98_TWS_VERSION lines.
QByteArray config(const QByteArray &extra, bool dualBackup = false)
{
    return "VID=KZV1;\nPID=P1;\n" + extra
        + (dualBackup ? "FLASH_SIZE=1M;\nTQ98_TWS_VERSION=7;\n" : "") + reservedBasics();
}

// Builds plain (head scrambling off) with extra configuration lines.
int buildPlain(kz_format_flash_fs22 &f, BuildInput in, const QByteArray &extra = QByteArray())
{
    // inherits() picks the dual-backup configuration when f is the subclass, so one helper serves
    // both kinds of object.
    in.config = config(extra, f.inherits("kz_format_flash_tq98_tws_db"));
    in.scramble = false;
    return build(f, in);
}

int readPlain(kz_format_flash_fs22 &f, const QByteArray &image)
{
    // The reader must be told heads are plain, matching a build made with scrambling off.
    f.setScrambleEnabled(false);
    return f.unpackage(image);
}

// Starts of the sub-areas of a plain app area.
QVector<int> areaStarts(const QByteArray &area, int among)
{
    QVector<int> starts;
    for (int c = 0; c + 32 <= area.size();) {
        starts.append(c);
        const QByteArray head = area.mid(c, 32);
        if (u16(head, 14) != 0)
            break;
        const int unit = among ? 1 << among : 1;
        // Each head's length at 8 is rounded up to 1 << among bytes. With among 12, a 100-byte
        // area takes 4096 bytes, so the next one starts 4096 later; among 0 gives unit 1 and no
        // rounding. The walk stops at the head whose flag at 14 is nonzero.
        c += (static_cast<int>(W::u32(head, 8)) + unit - 1) / unit * unit;
    }
    return starts;
}

QByteArray head(const QString &name, quint8 type, quint32 offset, quint32 length,
                const QByteArray &data, quint16 last)
{
    // A head whose CRC covers data and whose two trailing fields are 0xFF.
    return W::head(name, type, offset, length, W::crc16(data), last, 0xFF, 0xFF);
}

} // namespace

class tst_formats_gen2_builder : public QObject
{
    Q_OBJECT
private slots:
    // No rules: the builders' errors these tests read are warnings, shown by
    // default.
    void initTestCase() { QLoggingCategory::setFilterRules(QString()); }
    void dataStart_data();
    void dataStart();
    void lastEntryFlags_data();
    void lastEntryFlags();
    void keyMacWithoutTopArea();
    void paddingUpToAreaAlign();
    void oneFileAppArea();
    void spareSlots();
    void subDirectory_data();
    void subDirectory();
    void emptyDirectories();
    void ubootChecks_data();
    void ubootChecks();
    void toneAreas();
    void toneAreasOfOneName();
    void typeFlagsKeepFileData();
    void amongFileAlign();
    void scramblingOff();
    void topReserveBytes();
    void headTextLimits_data();
    void headTextLimits();
    void areaAlignTheHeadCanCarry();
    void sideFiles_data();
    void sideFiles();
    void updateDataWriteFailure_data();
    void updateDataWriteFailure();
    void sideFilesReplaceLinks_data();
    void sideFilesReplaceLinks();
    void failedBuildKeepsImage();
    void itemsReplaceEntries();
    void nameLimitOfItems();
    void optionRecordsSelectTheirName();
};

void tst_formats_gen2_builder::dataStart_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<bool>("exApi");
    QTest::addColumn<int>("start");
    // The flash head plus four 32-byte table heads (uboot first, key_mac fourth) gives 32 + 4 x 32
    // = 160. Without key_mac it is 128. An ex_api head or the dual-backup second app head each add
    // 32, and both together give 224.
    QTest::newRow("key_mac") << false << QByteArray() << false << 160;
    QTest::newRow("FLASH_HEAD_ALIGN 3")
        << false << QByteArray("FLASH_HEAD_ALIGN=3;\n") << false << 256;
    QTest::newRow("without key_mac")
        << false << QByteArray("NEED_RESERVED_AREA=NO;\n") << false << 128;
    QTest::newRow("key_mac and ex_api") << false << QByteArray() << true << 192;
    QTest::newRow("dual backup") << true << QByteArray() << false << 192;
    QTest::newRow("dual backup, ex_api") << true << QByteArray() << true << 224;
}

void tst_formats_gen2_builder::dataStart()
{
    QFETCH(bool, dualBackup);
    QFETCH(QByteArray, extra);
    QFETCH(bool, exApi);
    QFETCH(int, start);
    WorkDir dir;
    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    BuildInput in;
    if (exApi)
        in.exApi = {fileEntry(QStringLiteral("ex_api_bin"), bytes(20, 3))};
    QCOMPARE(buildPlain(*f, in, extra), int(kz_result::Success));
    const QByteArray image = f->getBinaryData();
    const QByteArray uboot = tableHead(image, 0, false);
    QCOMPARE(W::u32(uboot, 4), quint32(start));
    // The uboot data starts exactly at that offset: a 16-byte record header and its 40 bytes.
    QCOMPARE(image.mid(start, 16 + 40), W::recordChain(bytes(40, 9)));
    // Bytes 12..15 of the uboot head stay zero.
    QCOMPARE(uboot.mid(12, 4), QByteArray(4, '\0'));
}

void tst_formats_gen2_builder::lastEntryFlags_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<bool>("keyMac");
    QTest::addColumn<int>("exApiEntries");
    QTest::addColumn<QString>("lastName");
    QTest::addColumn<int>("lastFlag");
    // Only the final head carries a nonzero flag at 14: 0xFFFF when key_mac ends the table, 1
    // otherwise.
    QTest::newRow("app_dir_head") << false << false << 0 << "app_dir_head" << 1;
    QTest::newRow("key_mac") << false << true << 0 << "key_mac" << 0xFFFF;
    QTest::newRow("ex_api_bin of one") << false << true << 1 << "ex_api_bin" << 1;
    QTest::newRow("ex_api_bin of two") << false << false << 2 << "ex_api_bin" << 1;
    QTest::newRow("app_dir_head2") << true << false << 0 << "app_dir_head2" << 1;
    QTest::newRow("dual backup key_mac") << true << true << 0 << "key_mac" << 0xFFFF;
}

void tst_formats_gen2_builder::lastEntryFlags()
{
    QFETCH(bool, dualBackup);
    QFETCH(bool, keyMac);
    QFETCH(int, exApiEntries);
    QFETCH(QString, lastName);
    QFETCH(int, lastFlag);
    WorkDir dir;
    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    BuildInput in;
    for (int i = 0; i < exApiEntries; ++i)
        in.exApi.append(fileEntry(QStringLiteral("ex_api_bin"), bytes(20 + i, 3)));
    QCOMPARE(buildPlain(*f, in, keyMac ? QByteArray() : "NEED_RESERVED_AREA=NO;\n"),
             int(kz_result::Success));
    const QByteArray image = f->getBinaryData();
    QStringList names;
    // The loop ends at the flagged head; a failing QCOMPARE inside it returns from the test.
    for (int i = 0;; ++i) {
        const QByteArray h = tableHead(image, i, false);
        names << nameOf(h);
        const bool last = u16(h, 14) != 0;
        QCOMPARE(last, nameOf(h) == lastName);
        if (last) {
            QCOMPARE(int(u16(h, 14)), lastFlag);
            break;
        }
    }
    QCOMPARE(names.last(), lastName);
    QScopedPointer<kz_format_flash_fs22> reader(makeFormat(dualBackup));
    QCOMPARE(readPlain(*reader, image), int(kz_result::Success));
    // Only the first ex_api entry is part of the image.
    if (exApiEntries)
        QCOMPARE(reader->getExApiFiles().value(0).data, bytes(20, 3));
}

void tst_formats_gen2_builder::keyMacWithoutTopArea()
{
    WorkDir dir;
    kz_format_flash_fs22 top;
    QCOMPARE(buildPlain(top, BuildInput()), int(kz_result::Success));
    const QByteArray keyMac = tableHead(top.getBinaryData(), 3, false);
    QCOMPARE(nameOf(keyMac), QStringLiteral("key_mac"));
    // The key_mac head reads 0x12, 0x01 at bytes 12 and 13. Its offset equals the u32 at 8 of the
    // flash head, and it spans 4096 bytes.
    QCOMPARE(keyMac.mid(12, 2), QByteArray("\x12\x01", 2));
    QCOMPARE(W::u32(keyMac, 4), W::u32(top.getBinaryData(), 8));
    QCOMPARE(W::u32(keyMac, 8), 4096u);

    // A top address that is a multiple of 64 KiB: no top area.
    kz_format_flash_fs22 none;
    none.setTopAreaReserved(false);
    QCOMPARE(buildPlain(none, BuildInput()), int(kz_result::Success));
    const QByteArray image = none.getBinaryData();
    QCOMPARE(W::u32(image, 8) & 0xFFFF, 0u);
    const QByteArray bare = tableHead(image, 3, false);
    // With no top area, every field of key_mac except its name is 0xFF.
    QCOMPARE(bare,
             W::head(QStringLiteral("key_mac"), 0xFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFF,
                     0xFF));
}

void tst_formats_gen2_builder::paddingUpToAreaAlign()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    BuildInput in;
    // S = 160; boot loader and configuration data (34 bytes, no sys-cfg) of 0x3100.
    in.config = reservedBasics();
    // The record chain is 16 + (0x3100 - 50) bytes, so with the 34 configuration bytes uboot and
    // its data end at 160 + 0x3100 = 0x31A0.
    in.uboot = {fileEntry(QStringLiteral("uboot.bin"), W::recordChain(bytes(0x3100 - 34 - 16, 4)))};
    in.scramble = false;
    QCOMPARE(build(f, in), int(kz_result::Success));
    const QByteArray image = f.getBinaryData();
    // The app area starts at the next aligned address, 0x4000.
    QCOMPARE(W::u32(tableHead(image, 2, false), 4), 0x4000u);
    // 0x4000 - 0x31A0 = 0xE60 bytes of 0xFF fill.
    QCOMPARE(image.mid(160 + 0x3100, 0xE60), QByteArray(0xE60, '\xFF'));
    // The two bytes before the fill are not both 0xFF, so the content really runs up to 0x31A0.
    QVERIFY(image.at(160 + 0x3100 - 1) != '\xFF' || image.at(160 + 0x3100 - 2) != '\xFF');
}

void tst_formats_gen2_builder::oneFileAppArea()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    // Every reserved area in EXT_RESERVED: the table holds the file alone.
    BuildInput in;
    // mid(18) drops "[RESERVED_CONFIG]\n", placing the reserved lines under the expand section.
    // APP_ENC=NO keeps the type bytes free of 0x80.
    in.config = "APP_ENC=NO;\n[RESERVED_EXPAND_CONFIG]\n" + reservedBasics().mid(18);
    in.scramble = false;
    QCOMPARE(build(f, in), int(kz_result::Success));
    const QByteArray data = bytes(100, 1);
    // app.bin's head points at offset 64, past the area head and its own head, and carries last
    // flag 1.
    const QByteArray file = head(QStringLiteral("app.bin"), 0x02, 64, 100, data, 1);
    const QByteArray content = file + data;
    // ENTRY 0, EXT_RESERVED follows.
    const QByteArray expected
        = head(QStringLiteral("app_area_head"), 0x03, 0, 32 + 32 + 100, content, 0) + content;
    // The area head spans 32 + 32 + 100 = 164 bytes from offset 0, with its CRC over the content.
    const QByteArray area = plainAppArea(f.getBinaryData());
    QCOMPARE(area.left(164), expected);
    QCOMPARE(nameOf(area.mid(164, 32)), QStringLiteral("EXT_RESERVED"));
    QCOMPARE(tableHead(f.getBinaryData(), 2, false).at(12), char(0x01));
}

void tst_formats_gen2_builder::spareSlots()
{
    Probe p;
    QVector<FileHead> heads;
    QVector<QByteArray> blocks;
    const QByteArray data = bytes(100, 1);
    // The last argument 2 asks for two spare 32-byte head slots after the file head.
    p.buildAreaEntries(
        {dirEntry(QStringLiteral("app_area_head"), {fileEntry(QStringLiteral("app.bin"), data)})},
        heads, blocks, 0, 0, 0, 2);
    QCOMPARE(heads.size(), 1);
    // 32 area head + 32 file head + 64 of slots + 100 data = 228.
    QCOMPARE(heads[0].length(), 32u + 32u + 64u + 100u);
    const QByteArray block = blocks.value(0);
    // The data offset moves from 64 to 128 past the slots, and the last flag is 0 here.
    QCOMPARE(block.left(32), head(QStringLiteral("app.bin"), 0x02, 64 + 64, 100, data, 0));
    QCOMPARE(block.mid(32, 64), QByteArray(64, '\xFF'));
    QCOMPARE(block.mid(96), data);
    // The slots begin 64 bytes into the block.
    QCOMPARE(p.m_i32SlotOffset, 64);
}

void tst_formats_gen2_builder::subDirectory_data()
{
    QTest::addColumn<int>("internalAlign");
    QTest::addColumn<int>("padding");
    QTest::newRow("no alignment") << 0 << 0;
    // Alignment 4 pads the 10 data bytes to 16, so 6 bytes of 0xFF follow.
    QTest::newRow("INTERNAL_DIR_ALIGN 4") << 4 << 6;
}

void tst_formats_gen2_builder::subDirectory()
{
    QFETCH(int, internalAlign);
    QFETCH(int, padding);
    Probe p;
    QVector<FileHead> heads;
    QVector<QByteArray> blocks;
    const QByteArray data = bytes(10, 2);
    // Type flag 0x80 turns file heads into 0x82 and directory heads into 0x83.
    p.buildAreaEntries(
        {dirEntry(QStringLiteral("app_area_head"),
                  {dirEntry(QStringLiteral("sub"), {fileEntry(QStringLiteral("f.txt"), data)})})},
        heads, blocks, 0x80, 0, internalAlign, 0);
    const QByteArray block = blocks.value(0);
    // The blob holds SUBDIRHEAD, f.txt's head, the data and the fill: 74 bytes, or 80 when
    // aligned.
    const quint32 blobSize = 32 + 32 + 10 + padding;
    const QByteArray fileHead = head(QStringLiteral("f.txt"), 0x82, 64, 10, data, 1);
    const QByteArray inner = fileHead + data + QByteArray(padding, '\xFF');
    const QByteArray subHead = head(QStringLiteral("SUBDIRHEAD"), 0x83, 32, blobSize, inner, 0);
    QCOMPARE(block.mid(32), subHead + inner);
    // The sub head inside the area points at offset 64, where its blob begins.
    QCOMPARE(block.left(32), head(QStringLiteral("sub"), 0x83, 64, blobSize, subHead + inner, 1));
}

void tst_formats_gen2_builder::emptyDirectories()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    BuildInput in;
    in.app = {dirEntry(QStringLiteral("e2"), {}),
              dirEntry(QStringLiteral("d"), {dirEntry(QStringLiteral("e3"), {})})};
    in.res = {dirEntry(QStringLiteral("e"), {})};
    // Reserved areas in EXT_RESERVED: no slots in the application table.
    in.config = "APP_ENC=NO;\n[RESERVED_EXPAND_CONFIG]\n" + reservedBasics().mid(18);
    in.scramble = false;
    QCOMPARE(build(f, in), int(kz_result::Success));
    const QByteArray area = plainAppArea(f.getBinaryData());
    // Directly inside the application directory: offset 32, length 0.
    QCOMPARE(area.mid(32, 32), head(QStringLiteral("e2"), 0x03, 32, 0, QByteArray(), 0));
    // One level deeper: a 32-byte "SUBDIRHEAD" block of length 32.
    const QByteArray d = area.mid(64, 32);
    const QByteArray dBlob
        = area.mid(static_cast<int>(W::u32(d, 4)), static_cast<int>(W::u32(d, 8)));
    // e3 sits right after the SUBDIRHEAD of d's blob.
    const QByteArray e3 = dBlob.mid(32, 32);
    QCOMPARE(nameOf(e3), QStringLiteral("e3"));
    // An empty subdirectory still spans 32 bytes, its own SUBDIRHEAD.
    QCOMPARE(W::u32(e3, 8), 32u);
    QCOMPARE(dBlob.mid(static_cast<int>(W::u32(e3, 4)), 32),
             head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 32, QByteArray(), 0));
    // A top-level resource directory: its head alone, data CRC 0.
    const QVector<int> starts = areaStarts(area, 0);
    // The resources follow the app content, so the last area start is the resource directory.
    const QByteArray res = area.mid(starts.last(), 32);
    QCOMPARE(res, head(QStringLiteral("e"), 0x03, 32, 32, QByteArray(), 1));

    kz_format_flash_fs22 reader;
    QCOMPARE(readPlain(reader, f.getBinaryData()), int(kz_result::Success));
    // Both app directories are read back, the empty ones included.
    QCOMPARE(reader.getAppFiles().size(), 2);
    QCOMPARE(reader.getAppFiles()[1].children.value(0).name, QStringLiteral("e3"));
    QCOMPARE(reader.getResFiles().value(0).name, QStringLiteral("e"));
}

void tst_formats_gen2_builder::ubootChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    // The limit counts UTF-8 bytes, at most 15: eight characters of two bytes each make 16.
    QTest::newRow("15 characters") << QString(15, 'u') << QString();
    QTest::newRow("16 characters")
        << QString(16, 'u')
        << "ERROR: file name(" + QString(16, 'u') + ") length(16) out of the limit(15byte)";
    QTest::newRow("8 characters, 16 bytes")
        << QString(8, QChar(0xE9))
        << "ERROR: file name(" + QString(8, QChar(0xE9)) + ") length(16) out of the limit(15byte)";
    QTest::newRow("none") << QString() << "ERROR: uboot file does not exist.";
}

void tst_formats_gen2_builder::ubootChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    WorkDir dir;
    kz_format_flash_fs22 f;
    BuildInput in;
    // An empty name stands for a build with no uboot file at all.
    if (name.isEmpty())
        in.uboot.clear();
    else
        in.uboot[0].name = name;
    // An error gives -1 along with the error text; success gives 0 and an empty text.
    QCOMPARE(buildPlain(f, in), error.isEmpty() ? 0 : -1);
    QCOMPARE(f.getErrorText(), error);
    if (error.isEmpty())
        QCOMPARE(nameOf(tableHead(f.getBinaryData(), 0, false)), name);
}

void tst_formats_gen2_builder::toneAreas()
{
    WorkDir dir;
    // A resource area named "tone" whose head attribute is 0xFF.
    const DirEntry resTone = areaEntry(QStringLiteral("tone"), 0x82, bytes(12, 7), 0xFF);
    BuildInput in;
    in.tone = {areaEntry(QStringLiteral("TONE"), 0x03, bytes(30, 4))};
    in.res = {dirEntry(QStringLiteral("res"), {fileEntry(QStringLiteral("r.bin"), bytes(5, 5))}),
              resTone};
    kz_format_flash_fs22 duplicate;
    // A tone area named TONE next to the resource area "tone" is reported as a duplicate through a
    // warning, which ignoreMessage expects. The error text stays empty.
    QTest::ignoreMessage(QtWarningMsg,
                         "ERROR: Duplicate tone config file, please check the command "
                         "line parameters.");
    QCOMPARE(buildPlain(duplicate, in), int(kz_result::InvalidArgument));
    QVERIFY(duplicate.getErrorText().isEmpty());
    QVERIFY(duplicate.getBinaryData().isEmpty());

    // The resource list's "tone" area goes with the tone areas, before the resources.
    in.tone = {areaEntry(QStringLiteral("ring"), 0x03, bytes(30, 4))};
    kz_format_flash_fs22 f;
    QCOMPARE(buildPlain(f, in), int(kz_result::Success));
    const QByteArray area = plainAppArea(f.getBinaryData());
    QStringList order;
    for (int start : areaStarts(area, 0))
        order << nameOf(area.mid(start, 32));
    // Tone areas come first, then the resource list's "tone", then the remaining resources.
    QCOMPARE(order, QStringList({"app_area_head", "ring", "tone", "res"}));
    kz_format_flash_fs22 reader;
    QCOMPARE(readPlain(reader, f.getBinaryData()), int(kz_result::Success));
    // The reader returns the area with its 32-byte head, so the data starts at 32.
    QCOMPARE(reader.getResFiles().value(0).data.mid(32), bytes(12, 7));
    QCOMPARE(reader.getResFiles().value(1).children.value(0).data, bytes(5, 5));
}

void tst_formats_gen2_builder::toneAreasOfOneName()
{
    WorkDir dir;
    BuildInput in;
    // Two tone areas may share a name: both are written and read back in order.
    in.tone = {areaEntry(QStringLiteral("ring"), 0x03, bytes(30, 4)),
               areaEntry(QStringLiteral("ring"), 0x03, bytes(31, 5))};
    kz_format_flash_fs22 f;
    QCOMPARE(buildPlain(f, in), int(kz_result::Success));
    kz_format_flash_fs22 reader;
    QCOMPARE(readPlain(reader, f.getBinaryData()), int(kz_result::Success));
    const QVector<DirEntry> tones = reader.getToneFiles();
    QCOMPARE(tones.size(), 2);
    QCOMPARE(tones[0].data.mid(32), bytes(30, 4));
    QCOMPARE(tones[1].data.mid(32), bytes(31, 5));
}

void tst_formats_gen2_builder::typeFlagsKeepFileData()
{
    WorkDir dir;
    // A tone area whose head table has no last entry; its file data starts
    // with bytes that read as a valid head.
    const QByteArray fileData = W::head(QStringLiteral("looks"), 0x02, 0, 0, 0, 0) + bytes(32, 6);
    // t.bin's head points at offset 64 and spans 64 bytes: the 32 that look like a head, then 32
    // bytes of data.
    const QByteArray table = W::head(QStringLiteral("t.bin"), 0x02, 64, 64, W::crc16(fileData), 0);
    DirEntry tone = areaEntry(QStringLiteral("ring"), 0x03, table + fileData);
    BuildInput in;
    in.tone = {tone};
    kz_format_flash_fs22 f;
    QCOMPARE(buildPlain(f, in),
             int(kz_result::Success)); // the app area is encrypted: type flags 0x80
    kz_format_flash_fs22 reader;
    QCOMPARE(readPlain(reader, f.getBinaryData()), int(kz_result::Success));
    const QByteArray area = reader.getToneFiles().value(0).data;
    // The builder adds 0x80 to the area head type (0x03 to 0x83) and to the file head type (0x02
    // to 0x82).
    QCOMPARE(quint8(area.at(12)), quint8(0x83));
    QCOMPARE(quint8(area.at(32 + 12)), quint8(0x82));
    // The file data stays as given, although its first 32 bytes parse as a head.
    QCOMPARE(area.mid(64), fileData);
    // The area CRC at 2 is recomputed over everything after the area head.
    QCOMPARE(u16(area, 2), W::crc16(area.mid(32)));
}

void tst_formats_gen2_builder::amongFileAlign()
{
    WorkDir dir;
    BuildInput in;
    in.tone = {areaEntry(QStringLiteral("ring"), 0x03, bytes(30, 4))};
    in.res = {dirEntry(QStringLiteral("res"), {fileEntry(QStringLiteral("r.bin"), bytes(5, 5))}),
              fileEntry(QStringLiteral("plain.bin"), bytes(7, 5))};
    // AMONG_FILE_ALIGN=12 together with an EXT1 expand area, so EXT_RESERVED comes right after the
    // area head.
    in.config = config("AMONG_FILE_ALIGN=12;\n") + "[RESERVED_EXPAND_CONFIG]\n"
        + "EXT1_ADR=AUTO;\nEXT1_LEN=4K;\nEXT1_OPT=0;\n";
    in.scramble = false;
    kz_format_flash_fs22 f;
    QCOMPARE(build(f, in), int(kz_result::Success));
    const QByteArray image = f.getBinaryData();
    // Byte 13 of the app table head carries the value 12.
    QCOMPARE(quint8(tableHead(image, 2, false).at(13)), quint8(12));
    const QByteArray area = plainAppArea(image);
    QStringList order;
    // Areas start on 4096-byte boundaries, 1 << 12.
    for (int start : areaStarts(area, 12))
        order << nameOf(area.mid(start, 32));
    QCOMPARE(order, QStringList({"app_area_head", "EXT_RESERVED", "ring", "res", "plain.bin"}));
    kz_format_flash_fs22 reader;
    QCOMPARE(readPlain(reader, image), int(kz_result::Success));
    QCOMPARE(reader.getAmongFileAlign(), 12);
    QCOMPARE(reader.getResFiles().value(1).data, bytes(7, 5));
}

void tst_formats_gen2_builder::scramblingOff()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    QCOMPARE(buildPlain(f, BuildInput()), int(kz_result::Success));
    const QByteArray image = f.getBinaryData();
    // Written once: plain, with a valid CRC as it stands.
    QCOMPARE(u16(image, 0), W::crc16(image.mid(2, 30)));
    QCOMPARE(image.mid(4, 4), QByteArray("KZV1"));
    // Byte 13 of the flash head reads 0x10 in this build.
    QCOMPARE(quint8(image.at(13)), quint8(0x10));
    for (int i = 0; i < 4; ++i) {
        const QByteArray h = tableHead(image, i, false);
        QCOMPARE(u16(h, 0), W::crc16(h.mid(2, 30)));
    }
    kz_format_flash_fs22 scrambled;
    QCOMPARE(build(scrambled, BuildInput()), int(kz_result::Success));
    // A scrambled build leaves the VID at 4..7 readable.
    QByteArray flash = scrambled.getBinaryData().left(32);
    QCOMPARE(flash.mid(4, 4), QByteArray("KZV1"));
    W::scrambleHead(flash);
    QCOMPARE(u16(flash, 0), W::crc16(flash.mid(2, 30)));
    // After descrambling, the flash head has a valid CRC and bytes 8..13 equal the plain build's.
    QCOMPARE(flash.mid(8, 6), image.mid(8, 6));
}

void tst_formats_gen2_builder::topReserveBytes()
{
    WorkDir dir;
    struct Row
    {
        bool dualBackup;
        quint8 count64K;
        quint8 count4K;
        const char *bytes23;
    };
    // Bytes 2 and 3 of the app table head hold the 64K and 4K reserve counts minus one, or 0xFF
    // for none: 2 gives 0x01 and 3 gives 0x02. The dual-backup row with both counts keeps only the
    // 4K byte.
    for (const Row &row : {Row {false, 0, 0, "\xFF\xFF"}, Row {false, 2, 0, "\x01\xFF"},
                           Row {false, 2, 3, "\x01\x02"}, Row {true, 2, 0, "\x01\xFF"},
                           Row {true, 2, 3, "\xFF\x02"}}) {
        QScopedPointer<kz_format_flash_fs22> f(makeFormat(row.dualBackup));
        f->setTopReserve64K(row.count64K);
        f->setTopReserve4K(row.count4K);
        BuildInput in;
        in.config = config(QByteArray(), row.dualBackup)
                        .replace("VM_LEN=32K", "VM_LEN=256K")
                        .replace("FLASH_SIZE=1M", "FLASH_SIZE=2M");
        in.scramble = false;
        QCOMPARE(build(*f, in), int(kz_result::Success));
        const QByteArray image = f->getBinaryData();
        QCOMPARE(tableHead(image, 2, false).mid(2, 2), QByteArray(row.bytes23, 2));
        // In dual-backup images the second app head at index 3 carries the same bytes.
        if (row.dualBackup)
            QCOMPARE(tableHead(image, 3, false).mid(2, 2), QByteArray(row.bytes23, 2));
        QScopedPointer<kz_format_flash_fs22> reader(makeFormat(row.dualBackup));
        QCOMPARE(readPlain(*reader, image), int(kz_result::Success));
        // The VM area moves up by the reserve; the reader takes it off again.
        QCOMPARE(reader->getVmAddress(), f->getVmAddress());
    }
}

void tst_formats_gen2_builder::headTextLimits_data()
{
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("exName");
    QTest::addColumn<QString>("error");
    // Two two-byte characters make 4 bytes, within the limit; 5 ASCII letters or 6 bytes of three
    // characters are over it.
    QTest::newRow("VID of 4 bytes")
        << QByteArray("VID=\xC3\xA9\xC3\xA9;\n") << QString() << QString();
    QTest::newRow("VID of 5 bytes")
        << QByteArray("VID=ABCDE;\n") << QString() << "ERROR: The VID length out of 4 bytes.";
    QTest::newRow("VID of 3 characters, 6 bytes")
        << QByteArray("VID=\xC3\xA9\xC3\xA9\xC3\xA9;\n") << QString()
        << "ERROR: The VID length out of 4 bytes.";
    QTest::newRow("PID of 16 bytes")
        << QByteArray("PID=0123456789ABCDEF;\n") << QString() << QString();
    QTest::newRow("PID of 17 bytes") << QByteArray("PID=0123456789ABCDEFG;\n") << QString()
                                     << "ERROR: The PID length out of 16 bytes";
    QTest::newRow("ex_api name of 16 bytes")
        << QByteArray() << "ex_api_bin_12345"
        << "ERROR: file name(ex_api_bin_12345) length(16) out of the limit(15byte)";
}

void tst_formats_gen2_builder::headTextLimits()
{
    QFETCH(QByteArray, extra);
    QFETCH(QString, exName);
    QFETCH(QString, error);
    WorkDir dir;
    kz_format_flash_fs22 f;
    BuildInput in;
    // "[X]\n" opens a section after the reserved configuration, so the extra lines fall under it.
    in.config = reservedBasics() + "[X]\n" + extra;
    if (!exName.isEmpty())
        in.exApi = {fileEntry(exName, bytes(8, 1))};
    QCOMPARE(build(f, in), error.isEmpty() ? 0 : -1);
    QCOMPARE(f.getErrorText(), error);
    if (error.isEmpty()) {
        const QByteArray image = f.getBinaryData();
        // The VID is stored at 4 and the PID at 16 of the flash head.
        QCOMPARE(image.mid(4, f.getVid().toUtf8().size()), f.getVid().toUtf8());
        QCOMPARE(image.mid(16, f.getPid().toUtf8().size()), f.getPid().toUtf8());
        kz_format_flash_fs22 reader;
        // This build keeps scrambling on, and a default reader reads it.
        QCOMPARE(reader.unpackage(image), int(kz_result::Success));
    } else {
        QVERIFY(f.getBinaryData().isEmpty());
    }
}

void tst_formats_gen2_builder::areaAlignTheHeadCanCarry()
{
    WorkDir dir;
    // 65280 and 65792 lie 256 below and above 65536, 1000 is not a multiple of 256, and -4096 is
    // negative; each is refused with the same message.
    for (int align : {255 * 256, 257 * 256, 1000, -4096}) {
        kz_format_flash_fs22 f;
        BuildInput in;
        QCOMPARE(configure(f, in.config), int(kz_result::Success));
        f.setAreaAlign(align);
        f.setUbootFiles(in.uboot);
        f.setAppFiles(in.app);
        QCOMPARE(f.package(), int(kz_result::InvalidArgument));
        QCOMPARE(f.getErrorText(), QStringLiteral("ERROR: Invalid AREA_ALIGN config."));
    }
    // 64 KiB is carried as 0.
    kz_format_flash_fs22 f;
    // AREA_ALIGN=256 gives 64 KiB here, so byte 13 is 0 and the app area offset is a multiple of
    // 0x10000.
    QCOMPARE(buildPlain(f, BuildInput(), "AREA_ALIGN=256;\n"), int(kz_result::Success));
    QCOMPARE(quint8(f.getBinaryData().at(13)), quint8(0));
    QCOMPARE(W::u32(tableHead(f.getBinaryData(), 2, false), 4) % 0x10000, 0u);
}

void tst_formats_gen2_builder::sideFiles_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::newRow("fs22") << false;
    QTest::newRow("dual backup") << true;
}

void tst_formats_gen2_builder::sideFiles()
{
    QFETCH(bool, dualBackup);
    WorkDir dir;
    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    // Asks the builder to write the head, data and update side files next to the image.
    f->setWritePartFiles(true);
    BuildInput in;
    in.res = {fileEntry(QStringLiteral("r.bin"), bytes(9, 2))};
    in.exApi = {fileEntry(QStringLiteral("ex_api_bin"), bytes(8, 1))};
    in.config = config("DB_UPDATE_DATA=YES;\n", dualBackup);
    QCOMPARE(build(*f, in), int(kz_result::Success));
    const QByteArray image = f->getBinaryData();
    for (const char *name :
         {"uboot_head.part", "sys_cfg_head.part", "app_head.part", "ex_api_bin_head.part"})
        QCOMPARE(readFile(name).size(), 32);
    QCOMPARE(readFile("uboot_data.part"), in.uboot[0].data);
    QCOMPARE(readFile("ex_api_bin_data.part"), bytes(8, 1));
    // The sys-cfg data file is a 34-byte prefix plus the blob, the same bytes as
    // getYkpConfigFileData.
    QCOMPARE(readFile("sys_cfg_data.part").mid(34), f->getYkpConfigData());
    QCOMPARE(readFile("sys_cfg_data.part"), f->getYkpConfigFileData());
    QCOMPARE(nameOf(readFile("app_data.part")), QStringLiteral("app_area_head"));
    QCOMPARE(nameOf(readFile("res.part")), QStringLiteral("r.bin"));
    // The app area as stored.
    const int offset = static_cast<int>(W::u32(tableHead(image, 2), 4));
    const QByteArray update = readFile(dualBackup ? "db_update_data.bin" : "update_data.bin");
    // The update data holds more than the app data part, and it equals the image's bytes from the
    // app area offset.
    QVERIFY(update.size() > readFile("app_data.part").size());
    QCOMPARE(image.mid(offset, update.size()), update);
    // Each format writes only its own update file name.
    QVERIFY(!QFile::exists(dualBackup ? "update_data.bin" : "db_update_data.bin"));
}

void tst_formats_gen2_builder::updateDataWriteFailure_data()
{
    QTest::addColumn<bool>("dualBackup");
    QTest::addColumn<QString>("kind");
    for (const bool dualBackup : {false, true}) {
        const char *name = dualBackup ? "dual backup" : "fs22";
        QTest::addRow("%s, full disk", name) << dualBackup << "full";
        QTest::addRow("%s, cannot open", name) << dualBackup << "folder";
    }
}

// The update data is the build's output: when it does not reach its file
// the build fails, names the file and leaves the image unbuilt.
void tst_formats_gen2_builder::updateDataWriteFailure()
{
    QFETCH(bool, dualBackup);
    QFETCH(QString, kind);
    WorkDir dir;
    const QString name
        = dualBackup ? QStringLiteral("db_update_data.bin") : QStringLiteral("update_data.bin");
    // A full disk (the file-size limit makes writes fail), or a name that
    // cannot be opened for writing.
    if (kind == "folder")
        QVERIFY(QDir().mkdir(name));
    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    BuildInput in;
    in.config = config("DB_UPDATE_DATA=YES;\n", dualBackup);
    int result = 0;
    if (kind == "full") {
        // The configuration is written before the disk fills.
        QCOMPARE(configure(*f, in.config), int(kz_result::Success));
        // While full exists, writes fail because the file size limit is 0. It ends with the
        // branch, so the second build below is unaffected.
        const KZ_FileSizeLimit full(0);
        result = buildConfigured(*f, in);
    } else {
        result = build(*f, in);
    }
    // The build is refused, the message names the file, and no image is kept.
    QCOMPARE(result, int(kz_result::InvalidArgument));
    const QString text = f->getErrorText();
    QVERIFY2(text.startsWith(QStringLiteral("ERROR: Failed to write %1: ").arg(name)),
             qPrintable(text));
    QVERIFY(f->getBinaryData().isEmpty());

    // The same build succeeds once the file can be written.
    if (kind == "folder")
        QVERIFY(QDir().rmdir(name));
    QScopedPointer<kz_format_flash_fs22> g(makeFormat(dualBackup));
    // With the limit gone and the directory removed, a fresh object builds and writes the file.
    QCOMPARE(build(*g, in), int(kz_result::Success));
    QVERIFY(!g->getBinaryData().isEmpty());
    QVERIFY(QFileInfo(name).size() > 0);
}

void tst_formats_gen2_builder::sideFilesReplaceLinks_data()
{
    sideFiles_data();
}

// Names planted in a shared build folder: a link to someone's file, a
// dangling link, a hard link and a link to a device. Each output is a file
// of its own with the built bytes; nothing is written through the links.
void tst_formats_gen2_builder::sideFilesReplaceLinks()
{
    QFETCH(bool, dualBackup);
    WorkDir dir;
    const QString update
        = dualBackup ? QStringLiteral("db_update_data.bin") : QStringLiteral("update_data.bin");
    QVERIFY(QDir().mkdir("other"));
    writeFile("other/victim", "victim's file");
    writeFile("other/hard", "hard-linked file");
    // The update file name is a symbolic link to a file in other.
    QVERIFY(QFile::link("other/victim", update));
    // uboot_data.part dangles toward a file that does not exist.
    QVERIFY(QFile::link("other/created", "uboot_data.part"));
    // app_data.part is a hard link to other/hard.
    QCOMPARE(::link("other/hard", "app_data.part"), 0);
    // uboot_head.part points at a device.
    QVERIFY(QFile::link("/dev/full", "uboot_head.part"));

    QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
    f->setWritePartFiles(true);
    BuildInput in;
    in.config = config("DB_UPDATE_DATA=YES;\n", dualBackup);
    QCOMPARE(build(*f, in), int(kz_result::Success));

    // The link targets keep their contents.
    QCOMPARE(readFile("other/victim"), QByteArray("victim's file"));
    QCOMPARE(readFile("other/hard"), QByteArray("hard-linked file"));
    // The dangling link's target is not created.
    QVERIFY(!QFileInfo::exists("other/created"));
    for (const QString &name :
         {update, QStringLiteral("uboot_data.part"), QStringLiteral("app_data.part"),
          QStringLiteral("uboot_head.part")}) {
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &st), 0);
        // lstat looks at each name itself: it must be a regular file with one link, not a link or
        // a shared inode.
        QVERIFY2(S_ISREG(st.st_mode) && st.st_nlink == 1, qPrintable(name));
    }
    const QByteArray image = f->getBinaryData();
    const int offset = static_cast<int>(W::u32(tableHead(image, 2), 4));
    const QByteArray stored = readFile(update);
    QVERIFY(stored.size() > 0);
    // The update file still holds the image's bytes from the app area offset.
    QCOMPARE(image.mid(offset, stored.size()), stored);
    QCOMPARE(readFile("uboot_data.part"), in.uboot[0].data);
    QCOMPARE(readFile("uboot_head.part").size(), 32);
    QCOMPARE(nameOf(readFile("app_data.part")), QStringLiteral("app_area_head"));
}

void tst_formats_gen2_builder::failedBuildKeepsImage()
{
    // The body of "ykp_config.ini": key block, CRC-16, sys-cfg blob, no padding.
    kz_format_flash_fs22 fresh;
    // A fresh object that has never been built.
    fresh.setYkpConfigData(W::sysCfgItem("VID", "AB"));
    // With no build, the key block reads 0xFFFF.
    QCOMPARE(fresh.getYkpConfigFileData(), W::ykpData(0xFFFF, W::sysCfgItem("VID", "AB")));

    WorkDir dir;
    kz_format_flash_fs22 f;
    QCOMPARE(build(f, BuildInput()), int(kz_result::Success));
    const QByteArray image = f.getBinaryData();
    f.setAppFiles({});
    // An empty app list is refused.
    QCOMPARE(f.package(), int(kz_result::InvalidArgument));
    QCOMPARE(f.getErrorText(), QStringLiteral("ERROR: No app.bin, please set it."));
    // A failed package() keeps the image of the last successful build.
    QCOMPARE(f.getBinaryData(), image);
    // A second build of the same values gives the same image.
    f.setAppFiles(BuildInput().app);
    QCOMPARE(f.package(), int(kz_result::Success));
    // Building the same values again gives identical bytes.
    QCOMPARE(f.getBinaryData(), image);
}

void tst_formats_gen2_builder::itemsReplaceEntries()
{
    WorkDir dir;
    kz_format_flash_fs22 built;
    BuildInput in;
    in.app.append(
        dirEntry(QStringLiteral("d"), {fileEntry(QStringLiteral("a.txt"), bytes(10, 2))}));
    in.res = {fileEntry(QStringLiteral("r.bin"), bytes(9, 2))};
    QCOMPARE(build(built, in), int(kz_result::Success));

    // On a read object, items replaced through setFileItem reach the tree.
    kz_format_flash_fs22 f;
    QCOMPARE(f.unpackage(built.getBinaryData()), int(kz_result::Success));
    quint8 type = 0;
    for (const FileItem &item : f.getFileItems())
        if (item.name == QLatin1String("a.txt"))
            type = item.type;
    // a.txt reads back with type 0x82, its file type plus the encrypted flag.
    QCOMPARE(type, quint8(0x82));
    // An item matching both the name and the type of a tree entry replaces that entry's data.
    f.setFileItem(type, QStringLiteral("a.txt"), bytes(12, 7), 0, false);
    f.setFileItem(0x02, QStringLiteral("a.txt"), bytes(13, 8), 0, false); // the second: unused
    f.setFileItem(type, QStringLiteral("R.BIN"), bytes(3, 3), 0, false); // other case: unused
    QCOMPARE(f.package(), int(kz_result::Success));
    kz_format_flash_fs22 reader;
    QCOMPARE(reader.unpackage(f.getBinaryData()), int(kz_result::Success));
    QCOMPARE(reader.getAppFiles().value(1).children.value(0).data, bytes(12, 7));
    // app.bin and r.bin keep their data: no item matched them.
    QCOMPARE(reader.getAppFiles().value(0).data, bytes(100, 1));
    QCOMPARE(reader.getResFiles().value(0).data, bytes(9, 2));

    // An item used by the app list is gone for the resource list.
    kz_format_flash_fs22 g;
    in.res = {fileEntry(QStringLiteral("app.bin"), bytes(9, 2))};
    // The item for app.bin is consumed by the app list.
    g.setFileItem(0x02, QStringLiteral("app.bin"), bytes(11, 4), 0, false);
    QCOMPARE(build(g, in), int(kz_result::Success));
    kz_format_flash_fs22 again;
    QCOMPARE(again.unpackage(g.getBinaryData()), int(kz_result::Success));
    QCOMPARE(again.getAppFiles().value(0).data, bytes(11, 4));
    // The resource file of the same name keeps its own 9 bytes.
    QCOMPARE(again.getResFiles().value(0).data, bytes(9, 2));
}

void tst_formats_gen2_builder::nameLimitOfItems()
{
    WorkDir dir;
    struct Row
    {
        QVector<DirEntry> app;
        QString error;
    };
    const QString n15(15, 'n');
    const QString n16(16, 'n');
    // Inside a directory, the checked name is the path: "dir/" plus 16 characters makes 20 bytes.
    const Row rows[] = {
        {{fileEntry(n15, bytes(4, 1))}, QString()},
        {{fileEntry(n16, bytes(4, 1))},
         "ERROR: file name(" + n16 + ") length(16) out of the limit(15byte)"},
        {{dirEntry(QStringLiteral("dir"), {fileEntry(n16, bytes(4, 1))})},
         "ERROR: file name(dir/" + n16 + ") length(20) out of the limit(15byte)"},
    };
    for (const Row &row : rows) {
        kz_format_flash_fs22 f;
        BuildInput in;
        in.app = row.app;
        QCOMPARE(build(f, in), row.error.isEmpty() ? 0 : -1);
        QCOMPARE(f.getErrorText(), row.error);
        // The image is empty exactly when the build reports an error.
        QCOMPARE(f.getBinaryData().isEmpty(), !row.error.isEmpty());
    }
    // The resource and tone lists are checked too.
    kz_format_flash_fs22 res;
    BuildInput in;
    in.res = {fileEntry(n16, bytes(4, 1))};
    QCOMPARE(build(res, in), int(kz_result::InvalidArgument));
    kz_format_flash_fs22 tone;
    in.res.clear();
    in.tone = {areaEntry(QStringLiteral("ring"), 0x03, bytes(4, 1))};
    // The tone area's name is set past the limit after the area is built.
    in.tone[0].name = n16;
    QCOMPARE(build(tone, in), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_builder::optionRecordsSelectTheirName()
{
    const QVector<QString> names = {"A", "B", "C"};
    QByteArray packed(4, '\0');
    // The leading word 15 matches the three 5-byte records that follow.
    W::putU32(packed, 0, 15);
    for (int index : {0, 1, 2}) {
        QByteArray r(5, '\0');
        // Byte 1 picks the name by index, and byte 4 is the value; C gets 0 and the others 1.
        r[1] = static_cast<char>(index);
        r[4] = static_cast<char>(index == 2 ? 0 : 1);
        packed += r;
    }
    Probe p;
    p.m_reservedOptionMap = {{"A", false}, {"B", false}, {"C", true}};
    // Each record overwrites its named option: A and B become true and C becomes false.
    p.applyReservedOptionsPacked(packed, names);
    QCOMPARE(p.m_reservedOptionMap,
             (QHash<QString, bool> {{"A", true}, {"B", true}, {"C", false}}));

    QByteArray words(4, '\0');
    // 14 matches two 7-byte records.
    W::putU32(words, 0, 14);
    for (int index : {2, 0}) {
        QByteArray r(7, '\0');
        // The u16 at 2 is index x 64, so 128 selects C and 0 selects A; byte 6 sets the value 1.
        W::putU16(r, 2, static_cast<quint16>(index * 64));
        r[6] = 1;
        words += r;
    }
    Probe q;
    q.m_reservedOptionMap = {{"A", false}, {"C", false}};
    q.applyReservedOptions16(words, names);
    // Only the two named options change; B, not in the map, is not added.
    QCOMPARE(q.m_reservedOptionMap, (QHash<QString, bool> {{"A", true}, {"C", true}}));
}

QTEST_GUILESS_MAIN(tst_formats_gen2_builder)
#include "tst_formats_gen2_builder.moc"
