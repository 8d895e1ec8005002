// The file intake's decision, without widgets: which format a file is, the
// chip row, chip key and upgrade address it gives and which controllers get
// it. Fixtures are written by the fixture writers.

#include "kz_app_fixtures.h"
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_file_intake.h"
#include "kz_fixture_writer.h"
#include "kz_fixture_writer_gen2.h"
#include "kz_format_flash_fs.h"
#include "kz_result.h"

#include <QtEndian>
#include <QtTest>

#include <climits>

namespace {

using W = kz_fixture_writer;
using W2 = kz_fixture_writer_gen2;

// Chip key of the older-format and first-generation fixtures; rows that expect it show that the
// older-format reader, or the first-generation image reader, supplied the key.
const quint16 kOlderKey = 0x1234;
// A distinct key for every second-generation fixture, so a row's chipKey tells which reader
// produced the result.
const quint16 kGen2Key = 0x2B2B;

// Builds a second-generation image with one 600-byte app file; the rows map chip code 16 to ko25
// and 27 to ko78, and expect 15 to be refused as UnknownChip.
QByteArray gen2Image(quint8 chipCode)
{
    W2::Image image;
    image.chipCode = chipCode;
    image.chipKey = kGen2Key;
    image.app = {W2::Node::file(QStringLiteral("app.bin"), QByteArray(600, '\x11'))};
    return W2::build(image);
}

// An older-format ko48 file with 14 top entries: read as a flash head, its
// first head carries the ko48 chip code 14, but it is no flash image.
QByteArray olderFileWithChipCode14()
{
    // A 512-byte tail zone of 0xFF bytes whose last 64 bytes, from offset 448, hold the tail info
    // record with the key and the name KO48.
    QByteArray tailZone(512, '\xFF');
    tailZone.replace(512 - 64, 64, W::tailInfo(kOlderKey, "KO48"));
    // Only main.app carries stored data; the first two entries are empty.
    QVector<W::OldZone> top = {
        {QStringLiteral("uboot.boot"), 0x100, QByteArray(), 0x100},
        {QStringLiteral("cmd_zone"), 0x400, QByteArray(), 0x400},
        {QStringLiteral("main.app"), 0x1000, W::zoneStored(kOlderKey, QByteArray(256, 'A')), 0},
    };
    // Pads the three real entries with zone3 to zone13, so that the top list has exactly 14
    // entries.
    for (int i = top.size(); i < 14; ++i)
        top.append({QStringLiteral("zone%1").arg(i), 0x1100, QByteArray(), 0x10});
    return W::olderFormat(top, {{QStringLiteral("__zone2.zon"), 0xA00, tailZone, 0}}, 0x1100);
}

// Records every message of the toolkit while it lives, with its type.
class MessageRecorder
{
public:
    // Clears the shared list before installing the handler, so each recorder sees only the
    // messages logged while it lives.
    MessageRecorder()
    {
        s_messages.clear();
        m_previous = qInstallMessageHandler(&MessageRecorder::handle);
    }
    // Puts back the handler that was active before, so toolkit output prints normally again once
    // the recorder is gone.
    ~MessageRecorder() { qInstallMessageHandler(m_previous); }
    QList<QPair<QtMsgType, QString>> messages() const { return s_messages; }

private:
    // The context is ignored and nothing is passed to the previous handler, so recorded messages
    // are not printed.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        s_messages.append({type, text});
    }
    // Static because a QtMessageHandler is a plain function pointer with no object to hold state;
    // only one recorder should be alive at a time.
    static QList<QPair<QtMsgType, QString>> s_messages;
    QtMessageHandler m_previous;
};
QList<QPair<QtMsgType, QString>> MessageRecorder::s_messages;

} // namespace

class tst_app_file_intake : public QObject
{
    Q_OBJECT

private slots:
    void examine_data()
    {
        QTest::addColumn<QByteArray>("file");
        // INT_MIN is a marker for rows where only the kind of failure matters, not its exact code.
        QTest::addColumn<int>("code"); // INT_MIN: any code but 0 and 221
        QTest::addColumn<QString>("message"); // empty: none
        QTest::addColumn<QString>("chipType"); // empty: no chip selected
        QTest::addColumn<int>("chipKey");
        QTest::addColumn<bool>("usbFile");
        QTest::addColumn<bool>("serialFile");
        QTest::addColumn<quint32>("upgradeAddress"); // with serialFile

        // The intake's message for a file no reader accepts; the message after it is for an
        // older-format file of another chip.
        const QString invalid = QStringLiteral("错误:无效的烧写程序");
        const QString notFirmware
            = QStringLiteral("错误:选择的文件不是有效的固件程序，请重新选择。");
        QTest::newRow("first generation, code 14")
            << kz_app_fixtures::ko48Image(kOlderKey) << int(kz_result::Success) << QString()
            << "ko48" << int(kOlderKey) << true << false << 0u;
        QTest::newRow("second generation, code 16")
            << gen2Image(16) << int(kz_result::Success) << QString() << "ko25" << int(kGen2Key)
            << true << false << 0u;
        QTest::newRow("second generation, code 27")
            << gen2Image(27) << int(kz_result::Success) << QString() << "ko78" << int(kGen2Key)
            << true << false << 0u;
        // An older-format file named vu04x is still given the zy66 chip, with USB and serial
        // controllers and the upgrade address taken from the file.
        QTest::newRow("older format vu04")
            << W::olderFormatFile("vu04x", kOlderKey, 0x1000) << int(kz_result::Success)
            << QString() << "zy66" << int(kOlderKey) << true << true << 0x1000u;
        QTest::newRow("older format zy66")
            << W::olderFormatFile("ZY66", kOlderKey, 0x2000) << int(kz_result::Success) << QString()
            << "zy66" << int(kOlderKey) << true << true << 0x2000u;
        // Upper-case names map to the lower-case chip names (ZY66 to zy66, KO48 to ko48); this row
        // also shows the key comes from the file, not a constant.
        QTest::newRow("older format KO48")
            << W::olderFormatFile("KO48", 0x4455, 0x1000) << int(kz_result::Success) << QString()
            << "ko48" << 0x4455 << true << true << 0x1000u;
        // The tricky case: the flash-image step must fail so that the intake falls back to the
        // older-format reader, which yields ko48 with address 0x1000.
        QTest::newRow("code 14, not an image, older format KO48")
            << olderFileWithChipCode14() << int(kz_result::Success) << QString() << "ko48"
            << int(kOlderKey) << true << true << 0x1000u;
        // A readable older-format file of an unknown chip gets OtherChipName, the not-firmware
        // message, no chip and neither controller.
        QTest::newRow("older format, other chip")
            << W::olderFormatFile("ab12", kOlderKey, 0x1000) << int(kz_result::OtherChipName)
            << notFirmware << "" << 0 << false << false << 0u;
        QTest::newRow("neither format")
            << QByteArray(3000, '\x42') << INT_MIN << invalid << "" << 0 << false << false << 0u;
        QTest::newRow("second generation, unknown chip code")
            << gen2Image(15) << int(kz_result::UnknownChip) << invalid << "" << 0 << false << false
            << 0u;
    }

    void examine()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, chipType);
        QFETCH(int, chipKey);
        QFETCH(bool, usbFile);
        QFETCH(bool, serialFile);
        QFETCH(quint32, upgradeAddress);

        // For rows tagged "code 14", first proves the fixture really is the tricky case: its flash
        // head reads with chip code 14, yet unpacking it as a flash image fails.
        if (QByteArray(QTest::currentDataTag()).startsWith("code 14")) {
            quint8 info[3] = {0, 0, 0};
            QCOMPARE(kz_format_flash_fs::getFlashHeadInfo(file, info, 3), int(kz_result::Success));
            QCOMPARE(int(info[0]), 14);
            QVERIFY(kz_format_flash_fs::createFormat(file)->unpackage(file) != kz_result::Success);
        }

        const kz_file_intake::Result r = kz_file_intake::examine(file);
        // For INT_MIN rows any failure passes except OtherChipName, which belongs only to the
        // other-chip row.
        if (code == INT_MIN)
            QVERIFY2(r.code != kz_result::Success && r.code != kz_result::OtherChipName,
                     qPrintable(QString::number(r.code)));
        else
            QCOMPARE(r.code, code);
        QCOMPARE(r.message, message);
        // A missing chip is compared as an empty name, matching the rows' empty chipType.
        QCOMPARE(r.chip ? r.chip->name : QString(), chipType);
        // The key is checked only when a chip was selected; the rows give 0 for the others.
        if (r.chip)
            QCOMPARE(int(r.chipKey), chipKey);
        QCOMPARE(r.usbFile, usbFile);
        QCOMPARE(r.serialFile, serialFile);
        // The upgrade address is checked only for files that go to the serial controller.
        if (serialFile)
            QCOMPARE(r.upgradeAddress, upgradeAddress);
    }

    void emptyFileIsRefused()
    {
        // An empty file is refused like an unknown chip, with the invalid-file message and no
        // controller.
        const kz_file_intake::Result r = kz_file_intake::examine(QByteArray());
        QCOMPARE(r.code, int(kz_result::UnknownChip));
        QCOMPARE(r.message, QStringLiteral("错误:无效的烧写程序"));
        QVERIFY(!r.chip);
        QVERIFY(!r.usbFile);
        QVERIFY(!r.serialFile);
    }

    void stepsKeepTheImageCode()
    {
        // A refused image without a tail record keeps the image step's code.
        const kz_file_intake::Result older
            = kz_file_intake::readOlderFormat(QByteArray(3000, '\x42'), -68);
        QCOMPARE(older.code, int(kz_result::HeadCrcWrong));
        QVERIFY(!older.chip);
        // The flash-image step alone gives no older-format file.
        const kz_file_intake::Result image
            = kz_file_intake::readFlashImage(W::olderFormatFile("KO48", kOlderKey, 0x1000));
        QVERIFY(image.code != kz_result::Success);
        QVERIFY(!image.chip);
        QVERIFY(image.message.isEmpty());
    }

    // Trying each reader on a file of another format prints nothing by
    // default; the readers' findings are debug lines a rule brings.
    void probingIsQuiet()
    {
        QByteArray brokenEntry = gen2Image(16);
        // Flips the lowest bit of byte 40, so the second-generation image has a broken entry.
        brokenEntry[40] = char(brokenEntry[40] ^ 0x01);
        const QList<QByteArray> files
            = {olderFileWithChipCode14(), W::olderFormatFile("KO48", kOlderKey, 0x1000),
               brokenEntry, QByteArray(3000, '\x42')};
        // Two passes: with no filter rules, then with the kz.formats debug category switched on.
        for (const bool debug : {false, true}) {
            QLoggingCategory::setFilterRules(debug ? QStringLiteral("kz.formats.debug=true")
                                                   : QString());
            QList<QPair<QtMsgType, QString>> messages;
            {
                // Scoped so the handler is restored before the checks below, whose own output must
                // not be recorded.
                MessageRecorder recorder;
                for (const QByteArray &file : files)
                    kz_file_intake::examine(file);
                messages = recorder.messages();
            }
            // Clears the rules so that later tests run with default logging.
            QLoggingCategory::setFilterRules(QString());
            if (!debug) {
                QVERIFY2(messages.isEmpty(), qPrintable(messages.value(0).second));
                continue;
            }
            QVERIFY(!messages.isEmpty());
            for (const auto &m : messages)
                QVERIFY2(m.first == QtDebugMsg, qPrintable(m.second));
        }
    }

    void upgradeAddress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<quint32>("address");
        // The block lies at bytes 96 to 127: 200 and 128 bytes hold it whole, while 127 cuts its
        // last byte and must give 0xFFFFFFFF.
        QTest::newRow("200 bytes") << 200 << quint32(0x00012340);
        QTest::newRow("exactly the block") << 128 << quint32(0x1000);
        QTest::newRow("no complete block") << 127 << quint32(0xFFFFFFFF);
    }

    void upgradeAddress()
    {
        QFETCH(int, size);
        QFETCH(quint32, address);
        // Plain block: the address at byte 4, then stored scrambled at 96.
        QByteArray block(32, '\x77');
        // The address goes little-endian at byte 4 of a 32-byte block filled with 0x77.
        qToLittleEndian<quint32>(address, reinterpret_cast<uchar *>(block.data()) + 4);
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, block, 0);
        // Made at least 128 bytes so that the block fits at 96, then truncated to the row's size.
        QByteArray file(qMax(size, 128), '\x55');
        file.replace(96, 32, block);
        file.truncate(size);
        QCOMPARE(kz_file_intake::upgradeAddressOf(file), address);
    }
};

QTEST_GUILESS_MAIN(tst_app_file_intake)
#include "tst_app_file_intake.moc"
