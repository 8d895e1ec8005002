/*
 * Runs kz_format_flash_filesystem::verify over images built by kz_fixture_writer and
 * kz_hostile_inputs, then checks what it reports: key, chip code, VID and PID, boot files, the
 * root and resource directory trees, reserved areas, tone directories and dual-backup info.
 * Hostile images must fail with the expected code without changing the caller's array, and
 * getErrorCode must equal verify's result. Other tests bound the work the reader does: nesting
 * past 16 levels, a directory that holds itself, levels whose children share one range, and many
 * files on one range are all refused rather than walked.
 */
#include <QtTest>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_flash_filesystem.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"
#include "kz_util.h"

using W = kz_fixture_writer;

namespace {

// The chip key that checksLayout expects from the fsLayout fixture, and the key given to the root
// entries built here.
const quint16 KEY = 0x4321;

// A resource directory whose only child's range is the directory itself.
// The child's data CRC x covers its own head, so x must be the CRC of the
// directory built with x. Every CRC here is affine in x over GF(2), so the
// fixed point is the solution of (A + I) x = f(0), A's columns being
// f(1 << i) + f(0).
QByteArray selfNested()
{
    // Tries each filler value until the child's data gives a system with a solution. Returns an
    // empty array if none of the 256 values does.
    for (int filler = 0; filler < 256; ++filler) {
        QByteArray dir
            = W::fsEntry("loop", 0x03, {W::fsChild("self", 0x03, QByteArray(10, char(filler)))}, 1);
        // The child head is the second 32 bytes. Setting its offset to 0 and its length to the
        // directory size makes the child's range the directory itself.
        QByteArray child = dir.mid(32, 32);
        W::putU32(child, 4, 0);
        W::putU32(child, 8, quint32(dir.size()));
        dir.replace(32, 32, child);
        // Writes x as the child's data CRC, then recomputes in turn the child head CRC, the
        // directory's data CRC and its head CRC. Each of these covers the field written just
        // before it, so the order cannot change. Returns f(x), the CRC of the whole directory.
        auto build = [&](quint16 x) {
            W::putU16(dir, 34, x); // child data CRC
            W::putU16(dir, 32, kz_util::crc16(dir.constData() + 34, 30)); // child head CRC
            W::putU16(dir, 2, kz_util::crc16(dir.constData() + 32, dir.size() - 32)); // own data
            W::putU16(dir, 0, kz_util::crc16(dir.constData() + 2, 30)); // own head CRC
            return kz_util::crc16(dir);
        };
        // f(0), the constant part of the affine map, which is also the right-hand side.
        const quint16 c = build(0);
        quint32 rows[16]; // row r: bits 0..15 coefficients of (A + I), bit 16 right-hand side
        // Bit r of f(0) goes into bit 16 of row r, the right-hand-side slot.
        for (int r = 0; r < 16; ++r)
            rows[r] = ((c >> r) & 1u) << 16;
        for (int i = 0; i < 16; ++i) {
            // f(1 << i) xor f(0) is column i of A, and xor with 1 << i adds the identity.
            const quint16 column = quint16(build(quint16(1u << i)) ^ c ^ (1u << i));
            for (int r = 0; r < 16; ++r)
                rows[r] |= ((column >> r) & 1u) << i;
        }
        // Reduce; free variables stay 0, an inconsistent system tries the next filler.
        int rank = 0;
        int pivotColumn[16];
        // Gauss-Jordan elimination: for each column, find a row at or below rank with that bit
        // set, move it up, and clear the bit from every other row.
        for (int col = 0; col < 16 && rank < 16; ++col) {
            int pivot = rank;
            while (pivot < 16 && !((rows[pivot] >> col) & 1u))
                ++pivot;
            if (pivot == 16)
                continue;
            qSwap(rows[rank], rows[pivot]);
            for (int r = 0; r < 16; ++r)
                if (r != rank && ((rows[r] >> col) & 1u))
                    rows[r] ^= rows[rank];
            pivotColumn[rank++] = col;
        }
        // Each pivot row now reads x[pivotColumn] = its right-hand side, and free columns stay 0.
        quint16 x = 0;
        for (int r = 0; r < rank; ++r)
            x |= quint16(((rows[r] >> 16) & 1u) << pivotColumn[r]);
        // The check confirms the fixed point. It also rejects an inconsistent system, whose zero
        // row with a right-hand side of 1 the loop above ignores.
        if (build(x) == x)
            return dir;
    }
    return QByteArray();
}

} // namespace

class tst_formats_flash_filesystem : public QObject
{
    Q_OBJECT
private slots:
    void checksLayout();
    void dualBackup();
    void versionCheck_data();
    void versionCheck();
    void hostileImages_data();
    void hostileImages();
    void deepNestingIsBounded();
    void sharedRanges_data();
    void sharedRanges();
    void vidOfMultiByteText();
};

void tst_formats_flash_filesystem::checksLayout()
{
    const QByteArray image = kz_hostile_inputs::fsLayout(false);
    const QByteArray copy = image;
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(image, false), int(kz_result::Success));
    QCOMPARE(image, copy);
    QCOMPARE(fs.getErrorCode(), int(kz_result::Success));
    QVERIFY(!fs.hasDualBackup());
    // Without a dual backup the address reads 0xFFFFFFFF.
    QCOMPARE(fs.getDualBackupAddress(), 0xFFFFFFFFu);
    QCOMPARE(fs.getChipKey(), KEY);
    QCOMPARE(fs.getChipCode(), quint8(16));
    QCOMPARE(fs.getVid(), QStringLiteral("ABCD"));
    QCOMPARE(fs.getPid(), QStringLiteral("PID-0001"));
    QCOMPARE(fs.getBootFiles().size(), 1);
    QCOMPARE(fs.getBootFiles()[0].data, W::chainPlain({"fs-uboot", QByteArray(20, 'u')}));

    const QList<FlashFileNode> root = fs.getRootDirectory();
    QCOMPARE(root.size(), 2);
    QCOMPARE(root[0].name, QStringLiteral("main.bin"));
    QCOMPARE(root[1].kind, FlashFileNode::KIND_DIRECTORY);
    QCOMPARE(root[1].children.size(), 1);
    QCOMPARE(root[1].children[0].data, QByteArray("inside"));

    const QList<ReservedAreaItem> reserved = fs.getRootReservedAreas();
    QCOMPARE(reserved.size(), 2);
    QCOMPARE(reserved[0].addressText, QStringLiteral("AUTO"));
    QCOMPARE(reserved[0].lengthText, QStringLiteral("0x10000"));
    QCOMPARE(reserved[1].addressText, QStringLiteral("BEGIN_END"));
    const QList<ReservedAreaItem> ext = fs.getExtReservedAreas();
    QCOMPARE(ext.size(), 1);
    QCOMPARE(ext[0].lengthText, QStringLiteral("CODE_LEN"));
    // The address text is 0x90000 - 4096 in lowercase hex without padding, as arg with base 16
    // prints it.
    QCOMPARE(ext[0].addressText, QStringLiteral("0x%1").arg(0x90000 - 4096, 0, 16));

    QCOMPARE(fs.getToneDirectories().size(), 1);
    QCOMPARE(fs.getToneDirectories()[0].flag, 1);
    // A tone directory after the first resource directory counts as a resource directory.
    QCOMPARE(fs.getResourceDirectories().size(), 2);
    QCOMPARE(fs.getResourceDirectories()[1].name, QStringLiteral("tone_late"));
}

void tst_formats_flash_filesystem::dualBackup()
{
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(kz_hostile_inputs::fsLayout(true), false), int(kz_result::Success));
    QVERIFY(fs.hasDualBackup());
    QCOMPARE(fs.getDualBackupAddress(), 0x80000u);
    QCOMPARE(fs.getDualBackupWord(), quint16(0xBEEF));

    // The second flag gives dual-backup data that fails its CRC. verify fails with DataCrcWrong,
    // yet hasDualBackup stays true.
    QCOMPARE(fs.verify(kz_hostile_inputs::fsLayout(true, true), false),
             int(kz_result::DataCrcWrong));
    QVERIFY(fs.hasDualBackup());
    QCOMPARE(fs.getErrorMessage(), QStringLiteral("ERROR: Failed to verify DUALBACKUP info data."));
}

void tst_formats_flash_filesystem::versionCheck_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("check");
    QTest::addColumn<int>("expected");
    // When the version is checked, only 0x80 passes and the values on either side are
    // FutureVersion. Unchecked, even 0x01 passes.
    QTest::newRow("0x80 checked") << 0x80 << true << int(kz_result::Success);
    QTest::newRow("0x7F checked") << 0x7F << true << int(kz_result::FutureVersion);
    QTest::newRow("0x81 checked") << 0x81 << true << int(kz_result::FutureVersion);
    QTest::newRow("0x01 unchecked") << 0x01 << false << int(kz_result::Success);
}

void tst_formats_flash_filesystem::versionCheck()
{
    QFETCH(int, version);
    QFETCH(bool, check);
    QFETCH(int, expected);
    W::FsOptions o;
    o.version = quint8(version);
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(W::flashFilesystem(o), check), expected);
}

void tst_formats_flash_filesystem::hostileImages_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("expected");
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::flashFilesystem())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
}

void tst_formats_flash_filesystem::hostileImages()
{
    QFETCH(QByteArray, image);
    QFETCH(int, expected);
    const QByteArray copy = image;
    kz_format_flash_filesystem fs;
    const int ret = fs.verify(image, false);
    QCOMPARE(image, copy);
    // An expected value of 0 marks cases where any failure code is accepted.
    if (expected == 0)
        QVERIFY(ret != kz_result::Success);
    else
        QCOMPARE(ret, expected);
    // getErrorCode mirrors verify's result on every path, success or failure.
    QCOMPARE(fs.getErrorCode(), ret);
}

void tst_formats_flash_filesystem::deepNestingIsBounded()
{
    // 16 levels read; 17 are refused.
    auto nested = [](int levels) {
        // The innermost directory holds one leaf file, and each further level wraps the one before
        // it. The root entry with a file and the key comes first.
        QByteArray dir = W::fsEntry("d", 0x03, {W::fsChild("leaf", 0x02, "leaf")}, 1);
        for (int i = 1; i < levels; ++i)
            dir = W::fsEntry("d", 0x03, {W::fsChild("d", 0x03, dir)}, 1);
        W::FsOptions o;
        o.entries = {W::fsEntry("root", 0x01, {W::fsChild("f", 0x02, "f")}, 0, 0, &KEY), dir};
        return W::flashFilesystem(o);
    };
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(nested(16), false), int(kz_result::Success));
    // Nesting past the bound is reported as HeadCrcWrong. Its message is kept for comparison with
    // the loop case.
    QCOMPARE(fs.verify(nested(17), false), int(kz_result::HeadCrcWrong));
    const QString depthMessage = fs.getErrorMessage();

    // A directory that holds itself again ends at the same bound.
    const QByteArray loop = selfNested();
    // An empty result means no filler value gave a fixed point.
    QVERIFY(!loop.isEmpty());
    W::FsOptions o;
    o.entries = {W::fsEntry("root", 0x01, {W::fsChild("f", 0x02, "f")}, 0, 0, &KEY), loop};
    // The self-holding directory would nest without end, so it stops at the same depth bound with
    // the same message.
    QCOMPARE(fs.verify(W::flashFilesystem(o), false), int(kz_result::HeadCrcWrong));
    QCOMPARE(fs.getErrorMessage(), depthMessage);

    // Within the depth bound, directories whose children all share one range:
    // a small image that would take 4^12 walks.
    QByteArray shared = W::fsEntry("d", 0x03, {W::fsChild("leaf", 0x02, "leaf")}, 1);
    // Each level gets four children. Children 1 to 3 take child 0's data CRC, offset and length
    // (head bytes 2 to 11), so all four point at the single copy of the level below.
    for (int level = 1; level < 12; ++level) {
        QVector<W::FsChild> children(4, W::fsChild("d", 0x03, QByteArray()));
        children[0].data = shared;
        QByteArray dir = W::fsEntry("d", 0x03, children, 1);
        // The directory head plus four child heads (32 * 5), then only child 0's data. The data of
        // the other children is dropped.
        dir.truncate(32 * 5 + shared.size());
        for (int i = 1; i < 4; ++i) {
            QByteArray h = dir.mid(32 * (i + 1), 32);
            h.replace(2, 10, dir.mid(32 + 2, 10)); // data CRC, offset and length of child 0
            dir.replace(32 * (i + 1), 32, W::seal(h, false));
        }
        // After truncating, the length field, then the data CRC, then the head CRC are written
        // again, in that order, because each depends on the one before.
        W::putU32(dir, 8, static_cast<quint32>(dir.size()));
        W::putU16(dir, 2, W::crc16(dir.mid(32)));
        dir.replace(0, 32, W::seal(dir.left(32), false));
        shared = dir;
    }
    o.entries = {W::fsEntry("root", 0x01, {W::fsChild("f", 0x02, "f")}, 0, 0, &KEY), shared};
    QCOMPARE(fs.verify(W::flashFilesystem(o), false), int(kz_result::HeadCrcWrong));
    // Twelve levels are within the depth bound, so some check other than depth refuses this image.
    QVERIFY(fs.getErrorMessage() != depthMessage);
}

void tst_formats_flash_filesystem::sharedRanges_data()
{
    using H = kz_hostile_inputs;
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("fewFiles");
    // In each row, 2000 files on one 65536-byte range against 4 files on 4096 bytes.
    QTest::newRow("table entries")
        << H::fsTableSharedRange(2000, 65536) << H::fsTableSharedRange(4, 4096);
    QTest::newRow("root files") << H::fsRootSharedRange(2000, 65536)
                                << H::fsRootSharedRange(4, 4096);
    QTest::newRow("directory files")
        << H::fsDirectorySharedRange(2000, 65536) << H::fsDirectorySharedRange(4, 4096);
}

void tst_formats_flash_filesystem::sharedRanges()
{
    // Many files on one range are refused by the bound, in both modes; a few
    // pass it (the table alone has no app area behind it).
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, fewFiles);
    const QString bound = QStringLiteral("ERROR: The flash filesystem files hold more data than "
                                         "the image.");
    // The bound applies whether or not the version is checked.
    for (bool checkVersion : {false, true}) {
        kz_format_flash_filesystem many;
        QVERIFY(many.verify(image, checkVersion) < 0);
        QCOMPARE(many.getErrorMessage(), bound);
        kz_format_flash_filesystem few;
        // The few-file image may still fail for other reasons. Only the bound's message is ruled
        // out.
        few.verify(fewFiles, checkVersion);
        QVERIFY(few.getErrorMessage() != bound);
    }
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(kz_hostile_inputs::fsRootSharedRange(4, 4096), false),
             int(kz_result::Success));
    QCOMPARE(fs.getRootDirectory().size(), 5);
    QCOMPARE(fs.verify(kz_hostile_inputs::fsDirectorySharedRange(4, 4096), false),
             int(kz_result::Success));
    QCOMPARE(fs.getResourceDirectories()[0].children.size(), 4);
}

void tst_formats_flash_filesystem::vidOfMultiByteText()
{
    W::FsOptions o;
    // Four 0x80 bytes are not valid UTF-8. verify still succeeds and reports an empty VID.
    o.vid = QByteArray(4, '\x80');
    kz_format_flash_filesystem fs;
    QCOMPARE(fs.verify(W::flashFilesystem(o), false), int(kz_result::Success));
    QVERIFY(fs.getVid().isEmpty());
    // A 17-character PID is refused; a 4-character VID is accepted.
    QCOMPARE(fs.setPid(QString(17, 'p')), int(kz_result::InvalidArgument));
    QCOMPARE(fs.setVid("ABCD"), int(kz_result::Success));
}

QTEST_GUILESS_MAIN(tst_formats_flash_filesystem)
#include "tst_formats_flash_filesystem.moc"
