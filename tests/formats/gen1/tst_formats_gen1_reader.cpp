/*
 * Tests the first-generation flash image reader kz_format_flash_fs by building images with the
 * fixture writer and checking what unpackage returns and what the getters expose afterwards. Most
 * tests start from minimalOptions, change one option, build the image with W::gen1Image and read
 * it in a new reader object. The good-variant table pairs each change with its expected result and
 * a follow-up check, and every hostile byte set is expected to be refused. Truncated copies of a
 * good image are refused or read depending on where the cut falls. Further tests cover the static
 * helpers getFlashHeadInfo and detectOptRecordType, the defaults of a new object, the ykp config
 * accessors and uboot loader-container unwrapping.
 */
#include <QtTest>

#include <functional>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_flash_fs.h"
#include "kz_format_loader.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"
#include "kz_util.h"

using W = kz_fixture_writer;

// Registers FileItem with Qt's meta-type system so that QVector<FileItem> can serve as a data
// column in detectOptRecordType_data and be read back by QFETCH.
Q_DECLARE_METATYPE(FileItem)

namespace {

// Built once when the test binary starts; readsMinimalImage and the variants compare the reader's
// app and res records byte for byte with these payloads, so they must match what the fixture
// options write.
const QByteArray APP_PAYLOAD = kz_hostile_inputs::gen1AppPayload();
const QByteArray RES_PAYLOAD = kz_hostile_inputs::gen1ResPayload();

// Returns the options by value, so each test can change its copy without touching any other test.
W::Gen1Options minimalOptions()
{
    return kz_hostile_inputs::gen1Options();
}

// Reads the offset stored in the 32-byte head at tablePos: a copy of those bytes goes through
// kz_crypto::nw26_crc_encode with HEAD_KEY, is parsed as a FileHead, and its offset is returned.
// The tests pass 96, the app head's slot, and the caller's image is not changed because mid
// returns a new array.
quint32 appOffset(const QByteArray &image, int tablePos)
{
    QByteArray head = image.mid(tablePos, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return FileHead(head).offset();
}

} // namespace

// Each private slot is one QTest function; a slot with a _data twin runs once for each row that
// twin adds, and QFETCH reads that row's values.
class tst_formats_gen1_reader : public QObject
{
    Q_OBJECT
private slots:
    // The format texts these tests read are debug lines, off by default.
    void initTestCase()
    {
        // ignoreMessage in headNameIsPrintedEscaped only matches a message that actually reaches
        // the handler, and QTest fails a test when an expected ignored message never arrives.
        QLoggingCategory::setFilterRules(QStringLiteral("kz.formats.debug=true"));
    }
    void readsMinimalImage();
    void goodVariants_data();
    void goodVariants();
    void hostileFiles_data();
    void hostileFiles();
    void headNameIsPrintedEscaped();
    void sharedRangesWithinTheBound();
    void truncatedAtEvery32ByteBoundary();
    void flashHeadInfo();
    void detectOptRecordType_data();
    void detectOptRecordType();
    void interfaceDefaults();
    void ykpConfigAccessors();
    void ubootFilesUnwrapLoaderContainers();
};

void tst_formats_gen1_reader::readsMinimalImage()
{
    // The minimal image is the baseline that every other test changes; the values checked below
    // come from its options, such as chip key 0x1234 and a 0x200000 flash.
    const QByteArray image = W::gen1Image(minimalOptions());
    kz_format_flash_fs fs;
    QCOMPARE(fs.unpackage(image), int(kz_result::Success));
    QCOMPARE(fs.getChipKey(), quint16(0x1234));
    // getBinaryData returns the input bytes unchanged; the decoded form comes from getDecodedImage
    // further down.
    QCOMPARE(fs.getBinaryData(), image);
    QCOMPARE(fs.getFlashSize(), 0x200000);
    // With a flash size of exactly 0x200000 the top area is not reserved; the "flash size with low
    // bits" variant shows the opposite, and a new object reports true.
    QVERIFY(!fs.isTopAreaReserved());
    QCOMPARE(fs.getConfigChipName(), QStringLiteral("VA915H"));

    const QVector<DirEntry> app = fs.getAppFiles();
    QCOMPARE(app.size(), 1);
    QCOMPARE(app[0].kind, DirEntry::KIND_FILE);
    QCOMPARE(app[0].name, QStringLiteral("app"));
    QCOMPARE(app[0].data, APP_PAYLOAD);

    const QVector<DirEntry> res = fs.getResFiles();
    QCOMPARE(res.size(), 1);
    QCOMPARE(res[0].name, QStringLiteral("res.bin"));
    QCOMPARE(res[0].data, RES_PAYLOAD);
    // Only the res record becomes a FileItem, carrying its record type 0x82; the app record is not
    // among the items.
    const QVector<FileItem> items = fs.getFileItems();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].name, QStringLiteral("res.bin"));
    QCOMPARE(items[0].type, quint8(0x82));
    QCOMPARE(items[0].data, RES_PAYLOAD);

    const QVector<DirEntry> uboot = fs.getUnpackedUbootFiles();
    QCOMPARE(uboot.size(), 1);
    QCOMPARE(uboot[0].name, QStringLiteral("uboot.boot"));
    // The reader holds uboot data in plain form: the expected bytes are the fixture's chain of
    // uboot payloads with no scrambling.
    QCOMPARE(uboot[0].data, W::chainPlain(minimalOptions().ubootPayloads));

    // Pairs are compared by position, so their order is part of what is checked.
    const QList<kz_format_flash_fs::ConfigPair> pairs = fs.getConfigPairs();
    QCOMPARE(pairs.size(), 2);
    QCOMPARE(pairs[0], kz_format_flash_fs::ConfigPair("BURNER_CONFIG_SIZE", "4096"));
    QCOMPARE(pairs[1], kz_format_flash_fs::ConfigPair("VM_CONFIG_SIZE", "AUTO"));

    // The decoded image holds the plain heads and the descrambled app area.
    const QByteArray decoded = fs.getDecodedImage();
    // Offset 96 holds the app head; in the decoded image the app record keeps its place, with its
    // 32-byte head at app0 and its payload starting at app0 + 32.
    const quint32 app0 = appOffset(image, 96);
    // Checking the size first reports a short decoded image here, rather than as an unexplained
    // mismatch from a mid that returned fewer bytes.
    QVERIFY(decoded.size() >= int(app0) + 64);
    QCOMPARE(decoded.mid(int(app0) + 32, APP_PAYLOAD.size()), APP_PAYLOAD);
    // In the decoded image the head at offset 32 parses as a FileHead whose head CRC checks out.
    QVERIFY(FileHead(decoded.mid(32, 32)).isHeadCrcValid());
}

namespace {

// One image variant: how it departs from the minimal image, the result of
// reading it and what a successful reading shows.
struct GoodVariant
{
    // Row name for QTest, which also describes the variant.
    const char *name;
    // Changes the minimal options in place before the image is built.
    std::function<void(W::Gen1Options &)> setUp;
    // The result unpackage must return; the "erased record" row writes a bare 0 here.
    int expected;
    // Further checks on the reader, run only when expected equals kz_result::Success.
    std::function<void(kz_format_flash_fs &)> check;
};

// A function-local static, built on first use and shared by goodVariants_data and goodVariants;
// the data function passes only each row's index, which keeps the std::function members out of
// QTest's data columns.
const QVector<GoodVariant> &goodVariantTable()
{
    static const QVector<GoodVariant> table = {
        {"version 0x80 accepted", [](W::Gen1Options &o) { o.version = 0x80; },
         int(kz_result::Success), [](kz_format_flash_fs &) {}},
        {"version 0x01 refused", [](W::Gen1Options &o) { o.version = 0x01; },
         int(kz_result::InvalidArgument), [](kz_format_flash_fs &) {}},
        {"vid/pid records win over packed values",
         [](W::Gen1Options &o) {
             // Option values for VID and PID take precedence over the packed VID record of 9999
             // added below.
             o.vid = "1111";
             o.pid = "2222";
             o.packedConfig += W::packedRecord("VID", "9999");
         },
         int(kz_result::Success),
         [](kz_format_flash_fs &fs) {
             QCOMPARE(fs.getVid(), QStringLiteral("1111"));
             QCOMPARE(fs.getPid(), QStringLiteral("2222"));
         }},
        {"packed VID and APP_ENC no",
         [](W::Gen1Options &o) {
             // The test expects the lowercase key "vid" to set the VID, and APP_ENC "no" to clear
             // the app encryption flag that a new object has set.
             o.packedConfig += W::packedRecord("vid", "1234") + W::packedRecord("APP_ENC", "no");
         },
         int(kz_result::Success),
         [](kz_format_flash_fs &fs) {
             QCOMPARE(fs.getVid(), QStringLiteral("1234"));
             QVERIFY(!fs.isAppEncrypt());
         }},
        {"tone ends the walk",
         [](W::Gen1Options &o) {
             // Records after the tone directory are never reached, so later.bin appears neither as
             // a res file nor as a file item; the tone directory counts once as a tone file and
             // once as a file item.
             o.appArea = W::appArea(
                 {W::appRecord("app", 0x01, APP_PAYLOAD),
                  W::directoryRecord("tone", {{"t1.mp3", "tone-one"}, {"t2.mp3", "tone-2"}}),
                  W::appRecord("later.bin", 0x82, RES_PAYLOAD)});
         },
         int(kz_result::Success),
         [](kz_format_flash_fs &fs) {
             QCOMPARE(fs.getToneFiles().size(), 1);
             QCOMPARE(fs.getToneFiles()[0].name, QStringLiteral("tone"));
             QVERIFY(fs.getResFiles().isEmpty()); // the record after "tone" is not read
             QCOMPARE(fs.getFileItems().size(), 1);
             QCOMPARE(fs.getFileItems()[0].name, QStringLiteral("tone"));
         }},
        {"erased record ends the walk",
         [](W::Gen1Options &o) {
             // A 64-byte run of 0xFF lies between the records; the walk ends there without an
             // error and later.bin is not read.
             o.appArea = W::appArea({W::appRecord("app", 0x01, APP_PAYLOAD), QByteArray(64, '\xFF'),
                                     W::appRecord("later.bin", 0x82, RES_PAYLOAD)});
         },
         0, [](kz_format_flash_fs &fs) { QVERIFY(fs.getResFiles().isEmpty()); }},
        {"res directory and reserved config",
         [](W::Gen1Options &o) {
             // The res directory has type 0x82 and two children, the second 33 bytes long so its
             // data does not end on a 32-byte boundary; the reserved config record then supplies
             // the BTIF and VMIF address and length pairs.
             o.appArea = W::appArea(
                 {W::appRecord("app", 0x01, APP_PAYLOAD),
                  W::directoryRecord("fonts", {{"a.fnt", "AAAA"}, {"b.fnt", QByteArray(33, 'b')}},
                                     0x82),
                  W::reservedConfigRecord(
                      {{"BTIF", {0x1F0000, 0x1000}}, {"VMIF", {0x1E0000, 0x8000}}})});
         },
         int(kz_result::Success),
         [](kz_format_flash_fs &fs) {
             const QVector<DirEntry> res = fs.getResFiles();
             QCOMPARE(res.size(), 1);
             QCOMPARE(res[0].kind, DirEntry::KIND_DIRECTORY);
             QCOMPARE(res[0].name, QStringLiteral("fonts"));
             QCOMPARE(res[0].children.size(), 2);
             QCOMPARE(res[0].children[1].data, QByteArray(33, 'b'));
             QCOMPARE(fs.getFileItems().size(), 2);
             QCOMPARE(fs.getBtifAddress(), 0x1F0000);
             QCOMPARE(fs.getBtifLength(), 0x1000);
             QCOMPARE(fs.getVmAddress(), 0x1E0000);
             QCOMPARE(fs.getVmConfigSize(), 0x8000);
         }},
        {"no ykp entry: key 0xFFFF", [](W::Gen1Options &o) { o.includeYkp = false; },
         int(kz_result::Success),
         [](kz_format_flash_fs &fs) { QCOMPARE(fs.getChipKey(), quint16(0xFFFF)); }},
        {"flash size with low bits: top area reserved",
         [](W::Gen1Options &o) { o.flashSize = 0x200000 - 0x1000; }, int(kz_result::Success),
         [](kz_format_flash_fs &fs) { QVERIFY(fs.isTopAreaReserved()); }},
    };
    return table;
}

} // namespace

void tst_formats_gen1_reader::goodVariants_data()
{
    QTest::addColumn<int>("variant");
    // Each row is named after its table entry and carries only its index into goodVariantTable.
    for (int i = 0; i < goodVariantTable().size(); ++i)
        QTest::newRow(goodVariantTable().at(i).name) << i;
}

void tst_formats_gen1_reader::goodVariants()
{
    QFETCH(int, variant);
    const GoodVariant &row = goodVariantTable().at(variant);
    // Every row starts from a fresh copy of the minimal options, so no change carries over between
    // rows.
    W::Gen1Options o = minimalOptions();
    row.setUp(o);
    const QByteArray image = W::gen1Image(o);
    kz_format_flash_fs fs;
    QCOMPARE(fs.unpackage(image), row.expected);
    // A refused image leaves nothing further to check.
    if (row.expected != kz_result::Success)
        return;
    // Every table row keeps the "app" record at the front of the app area, so each image that
    // reads has exactly one app file.
    QCOMPARE(fs.getAppFiles().size(), 1);
    row.check(fs);
}

void tst_formats_gen1_reader::hostileFiles_data()
{
    QTest::addColumn<QByteArray>("image");
    // One row per case from the first-generation hostile set, named after the case.
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::firstGeneration())
        QTest::newRow(qPrintable(c.name)) << c.bytes;
}

void tst_formats_gen1_reader::hostileFiles()
{
    QFETCH(QByteArray, image);
    kz_format_flash_fs fs;
    // These cases carry no expected result of their own, unlike the loader's hostile cases: each
    // one must give InvalidArgument.
    QCOMPARE(fs.unpackage(image), int(kz_result::InvalidArgument));
}

void tst_formats_gen1_reader::headNameIsPrintedEscaped()
{
    // The app head's name holds a terminal escape, BEL and a C1 control; its
    // data CRC field is flipped after scrambling, which leaves the name as
    // it is but breaks the head CRC.
    W::Gen1Options options = minimalOptions();
    // The literal is split so that \x9b ends there; joined with "app", the hex escape would
    // swallow the following 'a' as one more hex digit.
    options.appName = QString::fromLatin1("\x1b[2J\x07\x9b"
                                          "app");
    QByteArray image = W::gen1Image(options);
    image[96 + 2] = static_cast<char>(image[96 + 2] ^ 0x01);
    // The expected text shows the escaping: ESC, BEL and 0x9b appear as \x escapes with two hex
    // digits, while the printable "[2J" and "app" pass through as they are.
    QTest::ignoreMessage(QtDebugMsg, "ERROR: Wrong file \\x1b[2J\\x07\\x9bapp head CRC.");
    kz_format_flash_fs fs;
    QCOMPARE(fs.unpackage(image), int(kz_result::InvalidArgument));
}

void tst_formats_gen1_reader::sharedRangesWithinTheBound()
{
    // The hostile tables' builders with a few files make images that read.
    kz_format_flash_fs dir;
    QCOMPARE(dir.unpackage(kz_hostile_inputs::gen1RecordSharedRange("fonts", 4, 4096)),
             int(kz_result::Success));
    QCOMPARE(dir.getResFiles().size(), 1);
    QCOMPARE(dir.getResFiles()[0].children.size(), 4);
    QCOMPARE(dir.getResFiles()[0].children[3].data, QByteArray(4096, 'g'));
    // The same builder with the name "tone" yields one tone file instead of a res directory.
    kz_format_flash_fs tone;
    QCOMPARE(tone.unpackage(kz_hostile_inputs::gen1RecordSharedRange("tone", 4, 4096)),
             int(kz_result::Success));
    QCOMPARE(tone.getToneFiles().size(), 1);
}

void tst_formats_gen1_reader::truncatedAtEvery32ByteBoundary()
{
    W::Gen1Options o = minimalOptions();
    const QByteArray good = W::gen1Image(o);
    // The app area's start, read from the app head at 96.
    const int app0 = int(appOffset(good, 96));
    const int appRecordEnd = app0 + 32 + APP_PAYLOAD.size();
    // The test takes the res record to start 4096 bytes into the app area.
    const int resStart = app0 + 4096;
    const int resEnd = resStart + 32 + RES_PAYLOAD.size();
    // Cuts are tried at every multiple of 32 below the image size; the full image itself is not
    // among them.
    for (int n = 0; n < good.size(); n += 32) {
        kz_format_flash_fs fs;
        // Cut inside a record: refused; cut in the padding between records: reads.
        // An image cut right at its app area has an empty area, which reads.
        const int expected
            = (n < app0 || (n > app0 && n < appRecordEnd) || (n > resStart && n < resEnd)) ? -1 : 0;
        // The failure message names the cut length, so a failure shows which n broke.
        QVERIFY2(fs.unpackage(good.left(n)) == expected, qPrintable(QString::number(n)));
    }
}

void tst_formats_gen1_reader::flashHeadInfo()
{
    const QByteArray image = W::gen1Image(minimalOptions());
    quint8 out[3] = {0, 0, 0};
    QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(image, out, 3), int(kz_result::Success));
    QCOMPARE(out[0], quint8(14));
    QCOMPARE(out[1], quint8(0xFF));
    QCOMPARE(out[2], quint8(0xFF));

    // A two-byte buffer is refused and not written: its first byte keeps the 7 it started with.
    quint8 small[2] = {7, 7};
    QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(image, small, 2),
             int(kz_result::InvalidArgument));
    QCOMPARE(small[0], quint8(7));

    // A short file: only its own bytes are read.
    QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(image.left(10), out, 3), int(kz_result::Success));
}

void tst_formats_gen1_reader::detectOptRecordType_data()
{
    QTest::addColumn<QVector<FileItem>>("items");
    QTest::addColumn<int>("expected");

    // Builds a FileItem with only type and data set; its other fields keep FileItem's defaults.
    auto item = [](quint8 type, const QByteArray &data) {
        FileItem i;
        i.type = type;
        i.data = data;
        return i;
    };
    // Form 1: u16 CRC at 4 over bytes 6 .. 9 + L, L = u16 at 8.
    QByteArray form1 = QByteArray(4, 0) + QByteArray(2, 0) + QByteArray(2, 0) + W::le16(3) + "abc";
    // 3 + 4 is the byte count from offset 6 to 12: two zero bytes at 6, the length 3 at 8 and
    // "abc" at 10; the CRC goes into bytes 4 and 5.
    W::putU16(form1, 4, kz_util::crc16(form1.constData() + 6, 3 + 4));
    // Form 2: w = u32 at 4, L = w >> 20, low byte of the CRC over bytes 8 .. 7 + L.
    const QByteArray body = "packed!";
    QByteArray form2 = QByteArray(4, 0)
        + W::le32((quint32(body.size()) << 20) | (kz_util::crc16(body) & 0xFF)) + body;
    QByteArray form2Bad = form2;
    // Flipping bit 0 of byte 4, the word's low byte, breaks the stored CRC byte, so form2Bad fails
    // the packed check.
    form2Bad[4] = char(form2Bad[4] ^ 0x01);

    // A valid form 1 under type 0x10 still yields 0, so items of that type are not examined.
    QTest::newRow("only type 0x10") << QVector<FileItem> {item(0x10, form1)} << 0;
    QTest::newRow("16-bit records") << QVector<FileItem> {item(0x02, form1)} << 1;
    QTest::newRow("packed records") << QVector<FileItem> {item(0x02, form2)} << 2;
    // form2Bad matches neither form and the 5-byte item is too short for either; both are skipped,
    // and the third item's form 1 decides the result.
    QTest::newRow("first matching item decides")
        << QVector<FileItem> {item(0x02, form2Bad), item(0x02, QByteArray(5, 0)), item(0x02, form1)}
        << 1;
    // Eleven bytes keep the length field of 3 but only the first byte of "abc", so the length runs
    // past the data and the result is 0.
    QTest::newRow("length past the data") << QVector<FileItem> {item(0x02, form1.left(11))} << 0;
    QTest::newRow("empty") << QVector<FileItem> {} << 0;
}

void tst_formats_gen1_reader::detectOptRecordType()
{
    QFETCH(QVector<FileItem>, items);
    QFETCH(int, expected);
    // 0 means no form was recognised, 1 the 16-bit records of form 1 and 2 the packed records of
    // form 2, as the row names show.
    QCOMPARE(kz_format_flash_fs::detectOptRecordType(items), expected);
}

void tst_formats_gen1_reader::interfaceDefaults()
{
    kz_format_flash_fs fs;
    QVERIFY(fs.isAppEncrypt());
    QVERIFY(fs.isTopAreaReserved());
    QVERIFY(fs.isScrambleEnabled());
    QVERIFY(!fs.isWritePartFiles());
    QCOMPARE(fs.getFlashSize(), 0);
    QVERIFY(fs.getDecodedImage().isEmpty());
    QCOMPARE(fs.getFormatGeneration(), 0);
    QCOMPARE(fs.getChipKey(), quint16(0xFFFF));
    // The value 3 is not kept on a new object: the getter still reports 0.
    fs.setTopReserve64K(3);
    QCOMPARE(fs.getTopReserve64K(), 0);
    // Indexing entry 31 relies on the area table holding at least 32 entries.
    QCOMPARE(fs.getAreaTable()[31], 0u);

    // The base class answers "not supported".
    KZ_PACKAGE_FORMAT_COMMON base;
    QCOMPARE(base.getBinaryData(), QByteArray("ERR_NOTSUPPORT"));
    QCOMPARE(base.package(), int(kz_result::NotSupported));
    QCOMPARE(base.unpackage(QByteArray("x")), int(kz_result::NotSupported));
    // Through the base, the image class's own reader runs.
    KZ_PACKAGE_FORMAT_COMMON *asBase = &fs;
    // unpackage dispatches virtually: through a base pointer the image reader runs and returns
    // Success instead of the base's NotSupported.
    QCOMPARE(asBase->unpackage(W::gen1Image(minimalOptions())), int(kz_result::Success));
}

void tst_formats_gen1_reader::ykpConfigAccessors()
{
    kz_format_flash_fs fs;
    // A new object: key block for 0xFFFF, its CRC and 14 bytes of 0xFF.
    const QByteArray empty = fs.getYkpConfigFileData();
    QCOMPARE(empty.size(), 48);
    // The 34 bytes compared come from the fixture writer's own encoding, so the key block layout
    // is checked against that encoding rather than fixed bytes.
    QCOMPARE(empty.left(34), W::ykpConfigData(0xFFFF, QByteArray()).left(34));
    QCOMPARE(empty.mid(34), QByteArray(14, '\xFF'));

    QHash<QString, QByteArray> out;
    // With no config data set, nothing is found and the count is 0.
    QCOMPARE(fs.getYkpConfigItems({"A"}, out), 0);

    // Key A appears twice, first with "1" and later with "333".
    const QByteArray packed
        = W::packedRecord("A", "1") + W::packedRecord("B", "22") + W::packedRecord("A", "333");
    fs.setYkpConfigData(packed);
    fs.setChipKey(0x1234);
    out.insert("keep", "me");
    // The count is the size of out after the call, not the number of new finds: "keep" was already
    // there, A is added and C is absent, which gives 2.
    QCOMPARE(fs.getYkpConfigItems({"A", "C"}, out), 2);
    // The later record for A overrides the earlier one.
    QCOMPARE(out.value("A"), QByteArray("333"));
    // Nothing matches "none" and out is not cleared, so it keeps both entries and the count stays
    // 2.
    QCOMPARE(fs.getYkpConfigItems({"none"}, out), 2);
    // The file data now holds the key block for 0x1234 followed by the packed records, as the
    // fixture writer encodes them.
    QCOMPARE(fs.getYkpConfigFileData(), W::ykpConfigData(0x1234, packed));

    // A record whose value or whose name runs past the end ends the walk.
    // Value length 5 with 2 bytes left; a name without its NUL.
    for (const QByteArray &cut : {QByteArray::fromHex("0542003132"), QByteArray::fromHex("0142")}) {
        fs.setYkpConfigData(W::packedRecord("A", "1") + cut);
        QHash<QString, QByteArray> items;
        // Only the intact record before the cut is counted; nothing from the cut record reaches
        // items.
        QCOMPARE(fs.getYkpConfigItems({"A", "B"}, items), 1);
        QCOMPARE(items.value("A"), QByteArray("1"));
    }
}

void tst_formats_gen1_reader::ubootFilesUnwrapLoaderContainers()
{
    const QByteArray loader = "loader image bytes";
    DirEntry wrapped;
    wrapped.name = "boot1";
    wrapped.kind = DirEntry::KIND_FILE;
    // One entry of the fixture's loader container carries the loader bytes.
    wrapped.data = W::loaderContainer({{1, 0, {}, loader}});
    wrapped.length = wrapped.data.size();
    DirEntry plain;
    plain.name = "boot2";
    plain.kind = DirEntry::KIND_FILE;
    plain.data = "not a container";
    plain.length = plain.data.size();

    kz_format_flash_fs fs;
    // setUbootFiles returns 0 for this input and keeps each entry's data as given; unwrapping
    // happens only in getUnpackedUbootFiles.
    QCOMPARE(fs.setUbootFiles({wrapped, plain}), 0);
    QCOMPARE(fs.getUbootFiles().size(), 2);
    QCOMPARE(fs.getUbootFiles()[0].data, wrapped.data);
    const QVector<DirEntry> unpacked = fs.getUnpackedUbootFiles();
    // The wrapped entry comes back as the bare loader bytes with its length set to match, while
    // data that is not a container passes through unchanged.
    QCOMPARE(unpacked[0].data, loader);
    QCOMPARE(unpacked[0].length, loader.size());
    QCOMPARE(unpacked[1].data, plain.data);
}

// QTEST_GUILESS_MAIN supplies a main built on QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_formats_gen1_reader)
#include "tst_formats_gen1_reader.moc"
