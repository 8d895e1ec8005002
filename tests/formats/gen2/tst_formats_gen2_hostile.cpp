#include <QLoggingCategory>
#include <QtTest>

#include <functional>

#include "gen2_fixtures.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"
#include "kz_hostile_inputs.h"
#include "kz_util.h"

using namespace gen2;

namespace {

typedef std::function<void(W::Image &)> ImageChange;
typedef std::function<void(QByteArray &)> FileChange;

W::Image smallImage(bool dualBackup)
{
    W::Image img = richImage();
    img.amongFileAlign = 0xFF; // no padding between areas: small files
    img.dualBackup = dualBackup;
    return img;
}

int readWith(bool dualBackup, const QByteArray &file)
{
    QScopedPointer<kz_format_flash_fs22> f(dualBackup ? new kz_format_flash_tq98_tws_db
                                                      : new kz_format_flash_fs22);
    return f->unpackage(file);
}

// Sets the type of the table entry at pos of the plain app area.
void setTableType(QByteArray &area, int pos, quint8 type)
{
    area[pos + 12] = static_cast<char>(type);
    resealAppTable(area, pos);
}

// A sub-directory block holding a record that points at the block itself.
QByteArray findSelfReferencingBlob()
{
    QByteArray blob = W::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 64, 0, 0)
        + W::head(QStringLiteral("loop"), 0x03, 0, 64, 0, 1);
    const char *bytes = blob.constData();
    for (int salt = 0; salt < 256; ++salt) {
        blob[63] = static_cast<char>(salt);
        for (quint32 crc = 0; crc <= 0xFFFF; ++crc) {
            W::putU16(blob, 32 + 2, static_cast<quint16>(crc));
            W::putU16(blob, 32, kz_util::crc16(bytes + 34, 30));
            if (kz_util::crc16(bytes, 64) == crc)
                return blob;
        }
    }
    return QByteArray();
}

QByteArray selfReferencingBlob()
{
    static const QByteArray blob = findSelfReferencingBlob();
    return blob;
}

// Sub-directory blocks levels deep whose records, fanOut at each level, all
// point at the same inner block: small on disk, fanOut^levels to walk.
QByteArray sharedFanOutBlob(int levels, int fanOut)
{
    const QByteArray leafData("leaf");
    QByteArray leaf = W::head(QStringLiteral("leaf"), 0x02, 64, 4, W::crc16(leafData), 1);
    W::setHeadCrc(leaf);
    QByteArray block = W::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 64, 0, 0) + leaf + leafData;
    for (int level = 1; level < levels; ++level) {
        const quint32 innerOffset = static_cast<quint32>(32 * (fanOut + 1));
        QByteArray outer = W::head(QStringLiteral("SUBDIRHEAD"), 0x03, 32, 0, 0, 0);
        for (int i = 0; i < fanOut; ++i) {
            QByteArray r = W::head(QStringLiteral("d%1").arg(i), 0x03, innerOffset,
                                   static_cast<quint32>(block.size()), W::crc16(block),
                                   i == fanOut - 1 ? 1 : 0);
            W::setHeadCrc(r);
            outer += r;
        }
        block = outer + block;
    }
    return block;
}

} // namespace

Q_DECLARE_METATYPE(ImageChange)
Q_DECLARE_METATYPE(FileChange)

class tst_formats_gen2_hostile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void truncatedAtEveryBoundary();
    void hostileFiles_data();
    void hostileFiles();
    void headTableWithoutLastEntry();
    void sharedRanges_data();
    void sharedRanges();
    void sharedRangesWithinTheBound();
};

void tst_formats_gen2_hostile::initTestCase()
{
    // The error texts of the hostile files are expected; keep the log short.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    for (bool dualBackup : {false, true})
        QCOMPARE(readWith(dualBackup, W::build(smallImage(dualBackup))), 0);
}

void tst_formats_gen2_hostile::truncatedAtEveryBoundary()
{
    for (bool dualBackup : {false, true}) {
        const QByteArray file = W::build(smallImage(dualBackup));
        for (int cut = 0; cut < file.size(); cut += 32) {
            if (readWith(dualBackup, file.left(cut)) != -1)
                QFAIL(qPrintable(
                    QStringLiteral("cut at %1 read (dual backup %2)").arg(cut).arg(dualBackup)));
        }
        QCOMPARE(readWith(dualBackup, file.left(file.size() - 1)), -1);
    }
}

void tst_formats_gen2_hostile::hostileFiles_data()
{
    QTest::addColumn<ImageChange>("imageChange");
    QTest::addColumn<FileChange>("fileChange");
    const ImageChange noImageChange = [](W::Image &) {};
    const FileChange noFileChange = [](QByteArray &) {};
    auto tableField = [](int index, int pos, quint32 value) -> FileChange {
        return [=](QByteArray &file) {
            patchTableHead(file, index, [=](QByteArray &h) { W::putU32(h, pos, value); });
        };
    };
    auto areaPatch = [](std::function<void(QByteArray &)> patch) -> ImageChange {
        return [=](W::Image &img) { img.patchAppArea = patch; };
    };

    QTest::newRow("uboot offset near 2^31") << noImageChange << tableField(0, 4, 0x7FFFFFF0u);
    QTest::newRow("uboot offset near 2^32") << noImageChange << tableField(0, 4, 0xFFFFFFF0u);
    QTest::newRow("uboot length near 2^32") << noImageChange << tableField(0, 8, 0xFFFFFFFFu);
    QTest::newRow("ykp offset near 2^32") << noImageChange << tableField(1, 4, 0xFFFFFFE0u);
    QTest::newRow("ykp of 20 bytes") << noImageChange << tableField(1, 8, 20);
    QTest::newRow("app area offset past the end") << noImageChange << tableField(2, 4, 0xFFFFFF00u);
    QTest::newRow("ex_api length near 2^31") << noImageChange << tableField(4, 8, 0x7FFFFFFFu);
    QTest::newRow("zero-length sub-area") << areaPatch([](QByteArray &area) {
        W::putU32(area, 8, 0);
        W::setHeadCrc(area);
    }) << noFileChange;
    QTest::newRow("sub-area length past the end") << areaPatch([](QByteArray &area) {
        W::putU32(area, 8, 0xFFFFFFF0u);
        W::setHeadCrc(area);
    }) << noFileChange;
    QTest::newRow("app area without last area") << areaPatch([](QByteArray &area) {
        // Clear the flag of the last area ("tone" of the resource list).
        const int pos = area.lastIndexOf(QByteArray("tone"));
        area[pos - 16 + 14] = 0;
        QByteArray h = area.mid(pos - 16, 32);
        W::setHeadCrc(h);
        area.replace(pos - 16, 32, h);
    }) << noFileChange;
    QTest::newRow("table record offset near 2^32") << areaPatch([](QByteArray &area) {
        W::putU32(area, 32 + 4, 0xFFFFFFE0u);
        resealAppTable(area, 32);
    }) << noFileChange;
    QTest::newRow("table record length near 2^31") << areaPatch([](QByteArray &area) {
        W::putU32(area, 32 + 8, 0x7FFFFFFFu);
        resealAppTable(area, 32);
    }) << noFileChange;
    QTest::newRow("app directory length below its offset") << areaPatch([](QByteArray &area) {
        W::putU32(area, 4, 0xFFFFFFF0u);
        W::setHeadCrc(area);
    }) << noFileChange;
    QTest::newRow("reserved area without last record") << ImageChange([](W::Image &img) {
        W::Reserved r = reserved(QStringLiteral("E1"), 0, 0x1000, "AUTO");
        r.lastFlag = 0;
        img.extReserved = {r};
    }) << noFileChange;
    QTest::newRow("reserved record with wrong CRC") << areaPatch([](QByteArray &area) {
        const int pos = area.indexOf(QByteArray("BTIF")) - 16;
        area[pos + 5] = static_cast<char>(area[pos + 5] ^ 0x10);
        refreshAppAreaHead(area);
    }) << noFileChange;
    QTest::newRow("directory nested past the limit") << ImageChange([](W::Image &img) {
        W::Node node = W::Node::file(QStringLiteral("leaf"), QByteArray("x"));
        for (int i = 0; i < kz_format_flash_fs22::MAX_SUBDIR_DEPTH + 2; ++i)
            node = W::Node::dir(QStringLiteral("d%1").arg(i), {node});
        img.app = {node};
    }) << noFileChange;
    QTest::newRow("sub-directory holding itself") << ImageChange([](W::Image &img) {
        const QByteArray blob = selfReferencingBlob();
        img.app = {W::Node::file(QStringLiteral("loopdir"), blob)};
        img.patchAppArea = [](QByteArray &area) { setTableType(area, 32, 0x83); };
    }) << noFileChange;
    QTest::newRow("sub-directories sharing one range") << ImageChange([](W::Image &img) {
        img.app = {W::Node::file(QStringLiteral("fandir"), sharedFanOutBlob(12, 4))};
        img.patchAppArea = [](QByteArray &area) { setTableType(area, 32, 0x83); };
    }) << noFileChange;
}

void tst_formats_gen2_hostile::hostileFiles()
{
    QFETCH(ImageChange, imageChange);
    QFETCH(FileChange, fileChange);
    for (bool dualBackup : {false, true}) {
        W::Image img = smallImage(dualBackup);
        imageChange(img);
        QByteArray file = W::build(img);
        // Table index 4 is "ex_api_bin" only without "app_dir_head2".
        if (dualBackup && QByteArray(QTest::currentDataTag()).startsWith("ex_api"))
            patchTableHead(file, 5, [](QByteArray &h) { W::putU32(h, 8, 0x7FFFFFFFu); });
        else
            fileChange(file);
        QCOMPARE(readWith(dualBackup, file), -1);
    }
}

void tst_formats_gen2_hostile::headTableWithoutLastEntry()
{
    // A huge entry count: head after head, none with the last-entry flag.
    W::Image img = smallImage(false);
    QByteArray file = W::build(img).left(32);
    QByteArray h = W::head(QStringLiteral("key_mac"), 0x12, 0, 0, 0, 0);
    W::scrambleHead(h);
    for (int i = 0; i < 20000; ++i)
        file += h;
    QCOMPARE(readWith(false, file), -1);
    QCOMPARE(readWith(true, file), -1);
}

void tst_formats_gen2_hostile::sharedRanges_data()
{
    QTest::addColumn<QByteArray>("file");
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::secondGeneration())
        QTest::newRow(qPrintable(c.name)) << c.bytes;
}

void tst_formats_gen2_hostile::sharedRanges()
{
    QFETCH(QByteArray, file);
    QCOMPARE(kz_format_flash_fs::createFormat(file)->unpackage(file), -1);
}

void tst_formats_gen2_hostile::sharedRangesWithinTheBound()
{
    // The hostile tables' builders with a few files make images that read.
    for (bool dualBackup : {false, true}) {
        QCOMPARE(readWith(dualBackup, kz_hostile_inputs::gen2AppSharedRange(dualBackup, 4, 4096)),
                 0);
        QCOMPARE(
            readWith(dualBackup, kz_hostile_inputs::gen2SubDirSharedRange(dualBackup, 4, 4096)), 0);
    }
}

QTEST_GUILESS_MAIN(tst_formats_gen2_hostile)
#include "tst_formats_gen2_hostile.moc"
