/*
 * Tests how the second-generation flash format and its dual-backup subclass read configuration
 * text, both from a file through parseConfigFile and item by item through setConfigItem. The parse
 * helper writes the text to c.ini and calls parseConfigFile. It returns the result code and hands
 * back the blob, which tests compare against the W::sysCfgNumber and W::sysCfgItem encodings.
 * Every test that parses a file first creates a WorkDir. Each expected warning is registered with
 * QTest::ignoreMessage before the call that logs it, and a registered message that never arrives
 * fails the test. The two small subclasses only make the alignment and flash-size members public
 * so the tests can read them directly.
 */
#include <QtTest>

#include "gen2_build.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"

using namespace gen2;

namespace {

// Exposes the configuration members the slots do not show.
class Config : public kz_format_flash_tq98_tws_db
{
public:
    using kz_format_flash_fs22::m_bConfigAlignByFlash;
    using kz_format_flash_fs22::m_bForceVmAlign;
    using kz_format_flash_fs22::m_i32FlashSize;
};

// Same exposure on the base class, so one test can set the base and the dual-backup class side by
// side and compare how each ends up with the same members.
class Fs22Config : public kz_format_flash_fs22
{
public:
    using kz_format_flash_fs22::m_bConfigAlignByFlash;
    using kz_format_flash_fs22::m_bForceVmAlign;
    using kz_format_flash_fs22::m_i32FlashSize;
};

// Returns parseConfigFile's code unchanged. When blob is given it receives the output buffer even
// if the parse failed, so callers can check what a failing parse left behind.
int parse(kz_format_flash_fs22 &f, const QByteArray &text, QByteArray *blob = nullptr)
{
    writeFile(QStringLiteral("c.ini"), text);
    // The buffer starts as "untouched" so a test can tell whether the parser replaced it or never
    // handed a blob over.
    QByteArray out("untouched");
    const int rc = f.parseConfigFile(QStringLiteral("c.ini"), out);
    if (blob)
        *blob = out;
    return rc;
}

} // namespace

class tst_formats_gen2_config : public QObject
{
    Q_OBJECT
private slots:
    // No rules: the builders' errors these tests read are warnings, shown by
    // default.
    void initTestCase() { QLoggingCategory::setFilterRules(QString()); }
    void numbersWithUnits_data();
    void numbersWithUnits();
    void lineRules();
    void lowerCaseKeysAndSections();
    void alignOptionsInEitherOrder_data();
    void alignOptionsInEitherOrder();
    void alignmentLimits_data();
    void alignmentLimits();
    void areaAlignTheHeadCanCarry_data();
    void areaAlignTheHeadCanCarry();
    void burnerAndReservedSections();
    void chipNameDefault_data();
    void chipNameDefault();
    void dualBackupMandatoryValues();
    void itemSetterDifferences();
    void overflowingProductFails();
    void longSysCfgTextFails();
    void missingFile();
    void hostileConfigText_data();
    void hostileConfigText();
};

// Upper-case M and K are binary units and MHz and KHz decimal ones. A leading 0 reads as octal, so
// 010 gives 8. A lower-case unit or a value without digits is not a number: it returns 0 and
// leaves the multiplier at 1.
void tst_formats_gen2_config::numbersWithUnits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("multiplier");
    QTest::addColumn<bool>("ok");
    QTest::newRow("2M") << "2M" << 2 << 1048576 << true;
    QTest::newRow("0x200000") << "0x200000" << 0x200000 << 1 << true;
    QTest::newRow("10MHz") << "10MHz" << 10 << 1000000 << true;
    QTest::newRow("4K") << "4K" << 4 << 1024 << true;
    QTest::newRow("2KHz") << "2KHz" << 2 << 1000 << true;
    QTest::newRow("octal 010") << "010" << 8 << 1 << true;
    QTest::newRow("lower-case unit") << "4k" << 0 << 1 << false;
    QTest::newRow("no digits") << "AUTO" << 0 << 1 << false;
}

void tst_formats_gen2_config::numbersWithUnits()
{
    QFETCH(QString, text);
    QFETCH(int, number);
    QFETCH(int, multiplier);
    QFETCH(bool, ok);
    qint32 m = 1;
    // isNumber starts opposite to the expected flag, so a call that never writes it fails the
    // comparison below.
    bool isNumber = !ok;
    QCOMPARE(kz_format_flash_fs22::parseNumberWithUnit(text, &m, &isNumber), number);
    QCOMPARE(m, multiplier);
    QCOMPARE(isNumber, ok);

    // In SYS_CFG_PARAM the product is stored as a 4-byte number.
    WorkDir dir;
    kz_format_flash_fs22 f;
    QByteArray blob;
    // For 2M the blob holds 2 * 1048576 = 2097152. A non-number is stored as upper-cased text
    // instead, so 4k lands as 4K.
    QCOMPARE(parse(f, "[SYS_CFG_PARAM]\nFLASH_SIZE=" + text.toLatin1() + ";\n", &blob),
             int(kz_result::Success));
    if (ok)
        QCOMPARE(blob, W::sysCfgNumber("FLASH_SIZE", static_cast<quint32>(number * multiplier)));
    else
        QCOMPARE(blob, W::sysCfgItem("FLASH_SIZE", text.toUpper().toLatin1()));
}

void tst_formats_gen2_config::lineRules()
{
    WorkDir dir;
    Fs22Config f;
    // The section header is still recognised with spaces around it and a CRLF line ending.
    QByteArray blob;
    // A line without ";" is ignored; "#" starts a comment; after ";" nothing
    // counts; the value ends at a second "="; an item without "=" is its key.
    QCOMPARE(parse(f,
                   "  [SYS_CFG_PARAM]  \r\n"
                   "FLASH_SIZE=2M\n"
                   "# VID=NOPE;\n"
                   "PID=ab=cd; ignored=1;\n"
                   "ENTRY=64;#comment\n"
                   "APP_ENC;\n"
                   ";\n",
                   &blob),
             int(kz_result::Success));
    // FLASH_SIZE=2M has no ";", so the line is skipped and the size stays unset at 0.
    QVERIFY(!f.isFlashSizeGiven());
    QCOMPARE(f.m_i32FlashSize, 0);
    // PID keeps only ab, the part before the second "="; ignored=1 comes after the first ";" and
    // is dropped.
    QCOMPARE(f.getPid(), QStringLiteral("ab"));
    QVERIFY(f.getVid().isEmpty());
    // The comment after ";" leaves ENTRY at 64.
    QCOMPARE(f.getEntry(), 64);
    // Text values reach the blob upper-cased and numbers as numbers. APP_ENC is stored with an
    // empty value, the "#" line adds nothing and neither does the lone ";".
    QCOMPARE(blob,
             W::sysCfgItem("PID", "AB") + W::sysCfgNumber("ENTRY", 64)
                 + W::sysCfgItem("APP_ENC", QByteArray()));
}

void tst_formats_gen2_config::lowerCaseKeysAndSections()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    QByteArray blob;
    // Section names and keys match in any case. vid is kept lower-case by the getter but
    // upper-cased in the blob. pid in [other] sets the PID yet stays out of the blob, which holds
    // only SYS_CFG_PARAM items.
    QCOMPARE(parse(f, "[sys_cfg_param]\nvid=abcd;\n[other]\npid=x1;\n", &blob),
             int(kz_result::Success));
    QCOMPARE(f.getVid(), QStringLiteral("abcd"));
    QCOMPARE(f.getPid(), QStringLiteral("x1")); // keys act in every section
    QCOMPARE(blob, W::sysCfgItem("VID", "ABCD"));
}

void tst_formats_gen2_config::alignOptionsInEitherOrder_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("FORCE_VM_ALIGN first")
        << QByteArray("FORCE_VM_ALIGN=YES;\nCONFIG_ALIGN_BY_FLASH=YES;\n");
    QTest::newRow("CONFIG_ALIGN_BY_FLASH first")
        << QByteArray("CONFIG_ALIGN_BY_FLASH=yes;\nFORCE_VM_ALIGN=yes;\n");
}

void tst_formats_gen2_config::alignOptionsInEitherOrder()
{
    QFETCH(QByteArray, text);
    WorkDir dir;
    Fs22Config fs22;
    QCOMPARE(parse(fs22, text), int(kz_result::Success));
    // The base class ends with FORCE_VM_ALIGN set and CONFIG_ALIGN_BY_FLASH cleared whichever line
    // comes last, and "yes" counts as well as "YES".
    QVERIFY(fs22.m_bForceVmAlign);
    QVERIFY(!fs22.m_bConfigAlignByFlash);
    Config dual;
    // The dual-backup class needs FLASH_SIZE and TQ98_TWS_VERSION to succeed, and ends with the
    // opposite pair of flags for the same text.
    QCOMPARE(parse(dual, text + "FLASH_SIZE=1M;\nTQ98_TWS_VERSION=1;\n"), int(kz_result::Success));
    QVERIFY(!dual.m_bForceVmAlign);
    QVERIFY(dual.m_bConfigAlignByFlash);
}

void tst_formats_gen2_config::alignmentLimits_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("limit");
    QTest::newRow("FLASH_HEAD_ALIGN") << QByteArray("FLASH_HEAD_ALIGN") << 7;
    QTest::newRow("UBOOT_HEAD_ALIGN") << QByteArray("UBOOT_HEAD_ALIGN") << 14;
    QTest::newRow("AMONG_FILE_ALIGN") << QByteArray("AMONG_FILE_ALIGN") << 254;
    QTest::newRow("INTERNAL_DIR_ALIGN") << QByteArray("INTERNAL_DIR_ALIGN") << 254;
}

void tst_formats_gen2_config::alignmentLimits()
{
    QFETCH(QByteArray, key);
    QFETCH(int, limit);
    WorkDir dir;
    kz_format_flash_fs22 ok;
    // A value equal to the limit is accepted, such as 7 for FLASH_HEAD_ALIGN or 254 for
    // AMONG_FILE_ALIGN.
    QCOMPARE(parse(ok, key + "=" + QByteArray::number(limit) + ";\n"), int(kz_result::Success));

    // The failing line stops the parse: earlier items count, the blob is not handed over.
    kz_format_flash_fs22 over;
    QByteArray blob;
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(
            QStringLiteral("ERROR: config %1 value out of %2").arg(QString(key)).arg(limit)));
    // One above the limit, such as 8 for FLASH_HEAD_ALIGN, returns InvalidArgument. VID before
    // that line is kept, while PID after it is never read.
    QCOMPARE(parse(over, "VID=AB;\n" + key + "=" + QByteArray::number(limit + 1) + ";\nPID=CD;\n",
                   &blob),
             int(kz_result::InvalidArgument));
    QCOMPARE(over.getVid(), QStringLiteral("AB"));
    QVERIFY(over.getPid().isEmpty());
    QCOMPARE(blob, QByteArray("untouched"));
    // A failed parse also leaves the default chip name unfilled.
    QVERIFY(over.getConfigChipName().isEmpty());

    // Compared as unsigned: a negative value is out of range too.
    kz_format_flash_fs22 negative;
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(
            QStringLiteral("ERROR: config %1 value out of %2").arg(QString(key)).arg(limit)));
    QCOMPARE(parse(negative, key + "=-1;\n"), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_config::areaAlignTheHeadCanCarry_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("align"); // -1: refused
    QTest::newRow("16") << QByteArray("16") << 4096;
    QTest::newRow("254") << QByteArray("254") << 254 * 256;
    QTest::newRow("255 marks the first generation") << QByteArray("255") << -1;
    QTest::newRow("256 is 64 KiB") << QByteArray("256") << 65536;
    QTest::newRow("257 wraps") << QByteArray("257") << -1;
    QTest::newRow("0 leaves the default") << QByteArray("0") << 4096;
}

void tst_formats_gen2_config::areaAlignTheHeadCanCarry()
{
    QFETCH(QByteArray, value);
    QFETCH(int, align);
    WorkDir dir;
    kz_format_flash_fs22 f;
    if (align < 0)
        QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid AREA_ALIGN config.");
    // Accepted values return 0 and refused ones -1, compared here as plain numbers.
    QCOMPARE(parse(f, "AREA_ALIGN=" + value + ";\n"), align < 0 ? -1 : 0);
    if (align >= 0)
        QCOMPARE(f.getAreaAlign(), align);
}

void tst_formats_gen2_config::burnerAndReservedSections()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    QCOMPARE(parse(f,
                   "[BURNER_CONFIG]\nSIZE=0x40;\n"
                   "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=8K;\nVM_OPT=0;\n"
                   "[RESERVED_EXPAND_CONFIG]\nEXT1_ADR=0x1000;\nEXT1_LEN=x;\nEXT2_OPT=1;\n"
                   "EXT1_OPT=0;\n"),
             int(kz_result::Success));
    // SIZE=0x40 gives 64.
    QCOMPARE(f.getBurnerConfigSize(), 64);
    // Reserved items keep file order. Values with units or a hex prefix are expanded, so 8K
    // becomes 8192 and 0x1000 becomes 4096. Non-numbers such as AUTO and x stay as text.
    QCOMPARE(reservedText(f.getReservedItems()),
             QStringList({"VM_ADR=AUTO", "VM_LEN=8192", "VM_OPT=0", "EXT1_ADR=4096", "EXT1_LEN=x",
                          "EXT2_OPT=1", "EXT1_OPT=0"}));
    // Expand names come from the EXT prefixes in first-seen order, once each, so EXT1_OPT after
    // EXT2_OPT adds no second EXT1.
    QCOMPARE(f.getReservedExpandNames(), QStringList({"EXT1", "EXT2"}));

    // The file parser takes any key of BURNER_CONFIG.
    kz_format_flash_fs22 any;
    QCOMPARE(parse(any, "[burner_config]\nWHATEVER=2K;\n"), int(kz_result::Success));
    // A lower-case section name also counts, and 2K gives 2048.
    QCOMPARE(any.getBurnerConfigSize(), 2048);
}

void tst_formats_gen2_config::chipNameDefault_data()
{
    QTest::addColumn<int>("chipCode");
    QTest::addColumn<QString>("name");
    QTest::newRow("code 1 (fresh)") << 1 << "VU422H";
    QTest::newRow("code 0") << 0 << "VA915H";
    QTest::newRow("code 16") << 16 << "UNKNOW";
}

void tst_formats_gen2_config::chipNameDefault()
{
    QFETCH(int, chipCode);
    QFETCH(QString, name);
    WorkDir dir;
    kz_format_flash_fs22 f;
    // The chip code set before the parse picks the name used when the file gives no CHIP_NAME. A
    // code outside the known ones gives UNKNOW.
    f.setChipCode(chipCode);
    QCOMPARE(parse(f, "VID=AB;\n"), int(kz_result::Success));
    QCOMPARE(f.getConfigChipName(), name);
    kz_format_flash_fs22 named;
    // A given CHIP_NAME is kept exactly as written, lower case included.
    QCOMPARE(parse(named, "CHIP_NAME=ko25;\n"), int(kz_result::Success));
    QCOMPARE(named.getConfigChipName(), QStringLiteral("ko25"));
}

void tst_formats_gen2_config::dualBackupMandatoryValues()
{
    WorkDir dir;
    Config tooHigh;
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid TWS_VERSION config.");
    // 65536 does not fit the 16-bit version and is refused.
    QCOMPARE(parse(tooHigh, "FLASH_SIZE=1M;\nTQ98_TWS_VERSION=65536;\n"),
             int(kz_result::InvalidArgument));
    Config highest; // 65535 is the value "not set"
    QCOMPARE(parse(highest, "FLASH_SIZE=1M;\nTQ98_TWS_VERSION=65534;\n"), int(kz_result::Success));
    // The largest accepted version reads back as 0xFFFE.
    QCOMPARE(highest.getTwsVersion(), quint16(0xFFFE));

    // Checked after the whole file: its items have taken effect.
    Config noFlash;
    QByteArray blob;
    QTest::ignoreMessage(QtWarningMsg,
                         "ERROR: Please config EXTRA_CFG_PARAM/FLASH_SIZE in c.ini to set flash "
                         "size.");
    // The missing flash size is reported after the version and VID are stored and the blob is
    // handed over, yet the default chip name stays unset.
    QCOMPARE(parse(noFlash, "[SYS_CFG_PARAM]\nTQ98_TWS_VERSION=3;\nVID=AB;\n", &blob),
             int(kz_result::InvalidArgument));
    QCOMPARE(noFlash.getTwsVersion(), quint16(3));
    QCOMPARE(noFlash.getVid(), QStringLiteral("AB"));
    QCOMPARE(blob, W::sysCfgNumber("TQ98_TWS_VERSION", 3) + W::sysCfgItem("VID", "AB"));
    QVERIFY(noFlash.getConfigChipName().isEmpty());

    Config noVersion;
    QTest::ignoreMessage(QtWarningMsg,
                         "ERROR: Please config EXTRA_CFG_PARAM/TQ98_TWS_VERSION in c.ini to set "
                         "version.");
    // With the flash size given, a missing version fails the same way.
    QCOMPARE(parse(noVersion, "FLASH_SIZE=1M;\n"), int(kz_result::InvalidArgument));

    // The second-generation class has no TWS version key.
    kz_format_flash_fs22 fs22;
    QCOMPARE(parse(fs22, "TQ98_TWS_VERSION=65536;\n"), int(kz_result::Success));
}

void tst_formats_gen2_config::itemSetterDifferences()
{
    QByteArray blob;
    Fs22Config f;
    // Values exactly as given; number keys only with numbers.
    QCOMPARE(f.setConfigItem("SYS_CFG_PARAM/VID", "1K", blob), int(kz_result::Success));
    QCOMPARE(f.getVid(), QStringLiteral("1K"));
    // VID keeps the text 1K, but the blob receives its number 1024.
    QCOMPARE(blob, W::sysCfgNumber("VID", 1024));
    // AREA_ALIGN and FLASH_SIZE with a non-number both succeed and leave the default 4096 and an
    // unset flash size. The X section does not stop either key from applying.
    QCOMPARE(f.setConfigItem("X/AREA_ALIGN", "big", blob), int(kz_result::Success));
    QCOMPARE(f.getAreaAlign(), 4096);
    QCOMPARE(f.setConfigItem("X/FLASH_SIZE", "big", blob), int(kz_result::Success));
    QVERIFY(!f.isFlashSizeGiven());
    // Unlike the file parser, the base setter takes only the SIZE key of BURNER_CONFIG, in any
    // case.
    QCOMPARE(f.setConfigItem("BURNER_CONFIG/OTHER", "0x40", blob), int(kz_result::Success));
    QCOMPARE(f.getBurnerConfigSize(), 0);
    QCOMPARE(f.setConfigItem("BURNER_CONFIG/size", "0x40", blob), int(kz_result::Success));
    QCOMPARE(f.getBurnerConfigSize(), 64);
    QCOMPARE(f.setConfigItem("RESERVED_OPT", "0", blob),
             int(kz_result::Success)); // no section: a key all the same
    QCOMPARE(f.getReservedSlotCount(), 6);
    // None of the later calls wrote to the blob, so it still holds the VID number alone.
    QCOMPARE(blob, W::sysCfgNumber("VID", 1024));

    // The file parser reads the same VID with its unit dropped.
    WorkDir dir;
    kz_format_flash_fs22 file;
    QCOMPARE(parse(file, "VID=1K;\n"), int(kz_result::Success));
    QCOMPARE(file.getVid(), QStringLiteral("1"));

    Config dual;
    // The dual-backup class refuses a non-number FLASH_SIZE and a non-number TQ98_TWS_VERSION,
    // logging each.
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid FLASH_SIZE config.");
    QCOMPARE(dual.setConfigItem("EXTRA_CFG_PARAM/FLASH_SIZE", "big", blob),
             int(kz_result::InvalidArgument));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid TQ98_TWS_VERSION config.");
    QCOMPARE(dual.setConfigItem("EXTRA_CFG_PARAM/TQ98_TWS_VERSION", "v1", blob),
             int(kz_result::InvalidArgument));
    // 0x10 gives version 16.
    QCOMPARE(dual.setConfigItem("EXTRA_CFG_PARAM/TQ98_TWS_VERSION", "0x10", blob),
             int(kz_result::Success));
    QCOMPARE(dual.getTwsVersion(), quint16(16));
    // This class's setter takes any BURNER_CONFIG key, unlike the base class.
    QCOMPARE(dual.setConfigItem("BURNER_CONFIG/OTHER", "0x40", blob), int(kz_result::Success));
    QCOMPARE(dual.getBurnerConfigSize(), 64);
    QCOMPARE(dual.setConfigItem("X/FLASH_SIZE", "1M", blob), int(kz_result::Success));
    // 1M gives 0x100000 whatever section is named before the key.
    QCOMPARE(dual.m_i32FlashSize, 0x100000);
}

void tst_formats_gen2_config::overflowingProductFails()
{
    WorkDir dir;
    Fs22Config f;
    QCOMPARE(parse(f, "FLASH_SIZE=2047M;\n"), int(kz_result::Success));
    // 2047 * 1048576 = 2146435072 still fits in a signed 32-bit int.
    QCOMPARE(f.m_i32FlashSize, 2047 * 1048576);
    Fs22Config over;
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid FLASH_SIZE config value");
    // 2048 * 1048576 = 2147483648 is one past the signed 32-bit maximum, so the parse fails and
    // the size stays 0.
    QCOMPARE(parse(over, "FLASH_SIZE=2048M;\n"), int(kz_result::InvalidArgument));
    QCOMPARE(over.m_i32FlashSize, 0);
    QByteArray blob;
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Invalid FREQ config value");
    // -3000 * 1000000 = -3000000000 is below the signed 32-bit minimum, so the call fails and
    // nothing is appended to the blob.
    QCOMPARE(over.setConfigItem("SYS_CFG_PARAM/FREQ", "-3000MHz", blob),
             int(kz_result::InvalidArgument));
    QVERIFY(blob.isEmpty());
}

void tst_formats_gen2_config::longSysCfgTextFails()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    QByteArray blob;
    // 255 bytes is the longest text value SYS_CFG_PARAM accepts.
    const QByteArray text(255, 'a');
    QCOMPARE(parse(f, "[SYS_CFG_PARAM]\nNAME=" + text + ";\n", &blob), int(kz_result::Success));
    QCOMPARE(blob, W::sysCfgItem("NAME", text.toUpper()));
    // Counted in UTF-8 bytes: 128 two-byte characters are 256 bytes.
    kz_format_flash_fs22 g;
    QTest::ignoreMessage(QtWarningMsg, "ERROR: config NAME value length out of 255 bytes");
    QCOMPARE(parse(g, "[SYS_CFG_PARAM]\nNAME=" + QString(128, QChar(0xE9)).toUtf8() + ";\n"),
             int(kz_result::InvalidArgument));
    // Outside SYS_CFG_PARAM the text is not stored and not limited.
    kz_format_flash_fs22 h;
    QCOMPARE(parse(h, "PID=" + QByteArray(300, 'p') + ";\n"), int(kz_result::Success));
}

void tst_formats_gen2_config::missingFile()
{
    WorkDir dir;
    kz_format_flash_fs22 f;
    QByteArray blob;
    // A missing path and a directory both return InvalidArgument, each with its own message.
    QTest::ignoreMessage(QtWarningMsg, "ERROR: The config file nope.ini does not exist.");
    QCOMPARE(f.parseConfigFile(QStringLiteral("nope.ini"), blob), int(kz_result::InvalidArgument));
    // adir exists on disk but cannot be opened as a file.
    QDir().mkdir(QStringLiteral("adir"));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Failed to open file adir.");
    QCOMPARE(f.parseConfigFile(QStringLiteral("adir"), blob), int(kz_result::InvalidArgument));
}

void tst_formats_gen2_config::hostileConfigText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    // Each hostile case carries its own name and expected result code, used as the row name and
    // the build's expected return.
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::gen2ConfigText())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
}

// A build of a small image on the text by either class; a refused one
// leaves no image, a built one reads back.
void tst_formats_gen2_config::hostileConfigText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    // Every case runs against both classes with the same expected code.
    for (bool dualBackup : {false, true}) {
        WorkDir dir;
        BuildInput in;
        in.config = text;
        // makeFormat's object is owned and deleted by the QScopedPointer at the end of each pass.
        QScopedPointer<kz_format_flash_fs22> f(makeFormat(dualBackup));
        QCOMPARE(build(*f, in), result);
        const QByteArray image = f->getBinaryData();
        // A result of 0 means the image must unpack through the format picked from its own bytes.
        // Any other result must leave the image empty.
        if (result == 0)
            QCOMPARE(kz_format_flash_fs::createFormat(image)->unpackage(image),
                     int(kz_result::Success));
        else
            QVERIFY(image.isEmpty());
    }
}

// Runs the tests without a GUI application object. The moc include supplies the Q_OBJECT code for
// the class defined in this .cpp.
QTEST_GUILESS_MAIN(tst_formats_gen2_config)
#include "tst_formats_gen2_config.moc"
