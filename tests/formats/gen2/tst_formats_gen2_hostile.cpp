/*
 * Feeds the gen2 flash readers truncated files, a set of hostile files and a head table with no
 * end, and checks that every one is refused. Small well-formed images from the same builders must
 * still read. readWith picks the dual-backup reader or the plain one and returns its unpackage
 * result, so each input can be run through both layouts with one call. initTestCase first shows
 * that the untouched images read, so the later refusals come from the damage and not from a broken
 * builder.
 */
#include <QLoggingCategory>
#include <QtTest>

#include "gen2_fixtures.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"

using namespace gen2;

namespace {

// Both the single and the dual-backup image come from the shared hostile-input helpers, so these
// tests start from the same bytes those helpers damage.
W::Image smallImage(bool dualBackup)
{
    return kz_hostile_inputs::gen2Image(dualBackup);
}

int readWith(bool dualBackup, const QByteArray &file)
{
    // The dual-backup object is held through its kz_format_flash_fs22 base, and QScopedPointer
    // deletes it when readWith returns.
    QScopedPointer<kz_format_flash_fs22> f(dualBackup ? new kz_format_flash_tq98_tws_db
                                                      : new kz_format_flash_fs22);
    return f->unpackage(file);
}

} // namespace

class tst_formats_gen2_hostile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void truncatedAtEveryBoundary();
    void hostileFiles_data();
    void hostileFiles();
    void headTableWithoutLastEntry();
    void sharedRangesWithinTheBound();
};

void tst_formats_gen2_hostile::initTestCase()
{
    // The error texts of the hostile files are expected; keep the log short.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // Both layouts must read their own untouched image before any damaged copy is tried.
    for (bool dualBackup : {false, true})
        QCOMPARE(readWith(dualBackup, W::build(smallImage(dualBackup))), int(kz_result::Success));
}

void tst_formats_gen2_hostile::truncatedAtEveryBoundary()
{
    for (bool dualBackup : {false, true}) {
        const QByteArray file = W::build(smallImage(dualBackup));
        // Cuts at 0, 32, 64 and so on in 32-byte steps, and every such prefix must return -1; the
        // cut at 0 tries an empty file.
        for (int cut = 0; cut < file.size(); cut += 32) {
            if (readWith(dualBackup, file.left(cut)) != -1)
                QFAIL(qPrintable(
                    QStringLiteral("cut at %1 read (dual backup %2)").arg(cut).arg(dualBackup)));
        }
        // The prefix one byte short of the whole file is checked on its own, since the 32-byte
        // steps need not reach it, and it must give InvalidArgument.
        QCOMPARE(readWith(dualBackup, file.left(file.size() - 1)), int(kz_result::InvalidArgument));
    }
}

void tst_formats_gen2_hostile::hostileFiles_data()
{
    QTest::addColumn<QByteArray>("file");
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::secondGeneration())
        QTest::newRow(qPrintable(c.name)) << c.bytes;
}

void tst_formats_gen2_hostile::hostileFiles()
{
    QFETCH(QByteArray, file);
    // createFormat gets the file itself, so the reader here is chosen from the bytes and not from
    // a dual-backup flag.
    QCOMPARE(kz_format_flash_fs::createFormat(file)->unpackage(file),
             int(kz_result::InvalidArgument));
}

void tst_formats_gen2_hostile::headTableWithoutLastEntry()
{
    // A huge entry count: head after head, none with the last-entry flag.
    W::Image img = smallImage(false);
    // Keeps the first 32 bytes of a valid image and appends 20000 copies of one scrambled head, so
    // the table runs on to the end of the file.
    QByteArray file = W::build(img).left(32);
    QByteArray h = W::head(QStringLiteral("key_mac"), 0x12, 0, 0, 0, 0);
    W::scrambleHead(h);
    for (int i = 0; i < 20000; ++i)
        file += h;
    QCOMPARE(readWith(false, file), int(kz_result::InvalidArgument));
    QCOMPARE(readWith(true, file), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_hostile::sharedRangesWithinTheBound()
{
    // The hostile tables' builders with a few files make images that read.
    for (bool dualBackup : {false, true}) {
        QCOMPARE(readWith(dualBackup, kz_hostile_inputs::gen2AppSharedRange(dualBackup, 4, 4096)),
                 int(kz_result::Success));
        QCOMPARE(
            readWith(dualBackup, kz_hostile_inputs::gen2SubDirSharedRange(dualBackup, 4, 4096)),
            int(kz_result::Success));
    }
}

QTEST_GUILESS_MAIN(tst_formats_gen2_hostile)
#include "tst_formats_gen2_hostile.moc"
