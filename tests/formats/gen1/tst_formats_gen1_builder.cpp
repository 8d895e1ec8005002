/*
 * Builds first-generation images with kz_format_flash_fs::package from inputs set on the builder
 * and a ykp_config.ini text in a fresh working directory. Each image is checked byte by byte
 * against kz_fixture_writer records, or by reading it back with unpackage on a second object. The
 * config-text step (readConfigText) and the layout step (layoutConfig) are also driven directly
 * through ConfigProbe. Build errors are read as captured Qt messages, so the tests compare both
 * the return code and the exact message list. Inputs come from Input through setInput, and
 * minimalInput leaves out the resource tree.
 */
#include <QtTest>

#include <functional>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_format_flash_fs.h"
#include "kz_hostile_inputs.h"
#include "kz_result.h"
#include "kz_tree_entries.h"
#include "kz_util.h"
#include "kz_work_dir.h"

using W = kz_fixture_writer;

namespace {

const QByteArray APP_PAYLOAD = QByteArray("application code ") + QByteArray(300, 'x');
const QByteArray RES_PAYLOAD = QByteArray("resource data ") + QByteArray(50, 'r');
const QByteArray BT_CFG = QByteArray("bt configuration") + QByteArray(16, 'c');
const QByteArray FONT_A = QByteArray(16, 'a');
const QByteArray FONT_B = QByteArray("font b ") + QByteArray(41, 'b');
// Two payloads that W::chainPlain chains into the single uboot file.
const QVector<QByteArray> UBOOT_PAYLOADS = {QByteArray("boot loader one"), QByteArray(40, 'u')};
// The files of the tone directory record that the tone input carries as ready data.
const QVector<W::NamedData> TONE_FILES = {{"t1.mp3", "tone-one"}, {"t2.mp3", "tone-2"}};
// Set on every builder here; the reader reports it back only when scrambling is on.
const quint16 CHIP_KEY = 0x2468;

// Collects the debug output while it lives.
class MessageCapture
{
public:
    // Clears the shared list so each capture starts empty, then installs the handler and keeps the
    // previous one.
    MessageCapture()
    {
        s_messages.clear();
        m_previous = qInstallMessageHandler(handler);
    }
    // Restores whatever handler was installed before this capture.
    ~MessageCapture() { qInstallMessageHandler(m_previous); }
    QStringList messages() const { return s_messages; }

private:
    // qInstallMessageHandler takes a plain function, so the handler and its list are static and
    // shared by every capture. Messages of every type are recorded.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        s_messages.append(text);
    }
    static QStringList s_messages;
    QtMessageHandler m_previous;
};
QStringList MessageCapture::s_messages;

// A temporary working directory of its own, with the configuration file.
class WorkDir : public kz_work_dir
{
public:
    // Writes or truncates ykp_config.ini by a relative name, in whatever the current directory is.
    // On failure, QVERIFY returns only from this helper, not from the calling test.
    void writeConfig(const QByteArray &text)
    {
        QFile file(QStringLiteral("ykp_config.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
};

using kz_tree_entries::dirEntry;
using kz_tree_entries::fileEntry;

// The first difference between two trees (kind, name, data, children), or empty.
QString treeDiff(const QVector<DirEntry> &actual, const QVector<DirEntry> &expected,
                 const QString &path = QString())
{
    // The sizes are compared first, so a missing or extra entry is reported at that path before
    // any entry is compared.
    if (actual.size() != expected.size())
        return QStringLiteral("%1: %2 entries, expected %3")
            .arg(path)
            .arg(actual.size())
            .arg(expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        const DirEntry &a = actual[i];
        const DirEntry &e = expected[i];
        const QString where = path + QLatin1Char('/') + e.name;
        if (a.kind != e.kind || a.name != e.name)
            return QStringLiteral("%1: got %2 (kind %3)").arg(where, a.name).arg(a.kind);
        // A file must match both in data and in its length field; a directory is compared through
        // its children only.
        if (a.kind == DirEntry::KIND_FILE && (a.data != e.data || a.length != e.data.size()))
            return QStringLiteral("%1: data differs").arg(where);
        // Child lists are compared for every entry, files included.
        const QString inner = treeDiff(a.children, e.children, where);
        if (!inner.isEmpty())
            return inner;
    }
    return QString();
}

// The defaults describe a full build: scrambling and app encryption on, top area reserved, VID
// "1234", no PID, a packed BURNER_CONFIG_SIZE record of 4096, the resource tree, and one app file.
struct Input
{
    bool scramble = true;
    bool encrypt = true;
    bool tone = false;
    bool topReserved = true;
    QString chipName;
    QString vid = QStringLiteral("1234");
    QString pid;
    // W::le32 gives the value as four little-endian bytes. roundTrip reads this pair back as
    // "4096".
    QByteArray packed = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(4096));
    bool res = true;
    QVector<DirEntry> app = {fileEntry(QStringLiteral("app"), APP_PAYLOAD)};
};

// expectedResTree is the tree the reader should return once the file items have supplied the data.
QVector<DirEntry> resTree()
{
    // "res.bin" and "a.fnt" take their data from the file items.
    return {fileEntry(QStringLiteral("res.bin"), QByteArray()),
            fileEntry(QStringLiteral("bt_cfg.cfg"), BT_CFG),
            dirEntry(QStringLiteral("fonts"),
                     {fileEntry(QStringLiteral("a.fnt"), "placeholder"),
                      fileEntry(QStringLiteral("b.fnt"), FONT_B)})};
}

// The same tree with the file items' data for res.bin and a.fnt in place of the empty and
// placeholder data.
QVector<DirEntry> expectedResTree()
{
    return {fileEntry(QStringLiteral("res.bin"), RES_PAYLOAD),
            fileEntry(QStringLiteral("bt_cfg.cfg"), BT_CFG),
            dirEntry(QStringLiteral("fonts"),
                     {fileEntry(QStringLiteral("a.fnt"), FONT_A),
                      fileEntry(QStringLiteral("b.fnt"), FONT_B)})};
}

// Sets every input on the builder. The resource tree and its two file items go together, the tone
// tree is set only when asked, and the chip key is always CHIP_KEY.
void setInput(kz_format_flash_fs &fs, const Input &in)
{
    fs.setScrambleEnabled(in.scramble);
    fs.setAppEncrypt(in.encrypt);
    fs.setTopAreaReserved(in.topReserved);
    fs.setChipKey(CHIP_KEY);
    fs.setConfigChipName(in.chipName);
    fs.setVid(in.vid);
    fs.setPid(in.pid);
    fs.setYkpConfigData(in.packed);
    fs.setUbootFiles({fileEntry(QStringLiteral("uboot.boot"), W::chainPlain(UBOOT_PAYLOADS))});
    fs.setAppFiles(in.app);
    if (in.res) {
        fs.setResFiles(resTree());
        // Type 0x82 items named as in the tree. The reader returns their data in place of the
        // tree's.
        fs.setFileItem(0x82, QStringLiteral("res.bin"), RES_PAYLOAD, 0, false);
        fs.setFileItem(0x82, QStringLiteral("a.fnt"), FONT_A, 0, false);
    }
    if (in.tone)
        fs.setToneFiles(
            {fileEntry(QStringLiteral("tone"), W::directoryRecord("tone", TONE_FILES))});
}

// Builds in the current directory; the messages go to messages when given.
int build(kz_format_flash_fs &fs, QStringList *messages = nullptr)
{
    // The capture lives only around package(), so messages from outside the build are not
    // collected.
    MessageCapture capture;
    const int result = fs.package();
    if (messages)
        *messages = capture.messages();
    return result;
}

// Builds in a working directory of its own that holds the configuration text.
int buildIn(const QByteArray &config, kz_format_flash_fs &fs, QStringList *messages = nullptr)
{
    // The working directory and its config file exist only for this call, while the build runs.
    WorkDir dir;
    dir.writeConfig(config);
    return build(fs, messages);
}

// Uboot file, app record and reserved records only.
Input minimalInput()
{
    Input in;
    in.res = false;
    return in;
}

// Turns the 32 stored bytes at pos into a FileHead by running nw26_crc_encode with HEAD_KEY over
// them. The tests use it to read the flash head and the table heads.
FileHead plainHead(const QByteArray &image, int pos)
{
    QByteArray head = image.mid(pos, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return FileHead(head);
}

// The heads of the reader's file-head list, by name (the last of each name).
QHash<QString, FileHead> headsByName(kz_format_flash_fs &reader)
{
    // QHash::insert replaces an earlier value, so the last head of each name wins.
    QHash<QString, FileHead> heads;
    for (const FileHead &h : reader.getFileHeads())
        heads.insert(h.name(), h);
    return heads;
}

// Configuration text of the minimal build: only the given reserved lines.
QByteArray reservedText(const QByteArray &lines)
{
    // A RESERVED_CONFIG section holding only the given lines, with the final newline the parser
    // needs.
    return "[RESERVED_CONFIG]\n" + lines + "\n";
}

// Image content of a minimal build (uboot, app record, reserved records):
// table and records at 0, data block from 256 to 4096, the app record at
// 4096 and the reserved records at 8192.
constexpr qint64 MINIMAL_VM_ADDRESS = 12288;

// Exposes the configuration-text step and the layout that uses it.
class ConfigProbe : public kz_format_flash_fs
{
public:
    using kz_format_flash_fs::Gen1Layout;
    using kz_format_flash_fs::layoutConfig;
    using kz_format_flash_fs::readConfigText;
};

} // namespace

class tst_formats_gen1_builder : public QObject
{
    Q_OBJECT
private slots:
    // No rules: the builders' errors these tests read are warnings, shown by
    // default.
    void initTestCase() { QLoggingCategory::setFilterRules(QString()); }
    void configText_data();
    void configText();
    void hostileConfigText_data();
    void hostileConfigText();
    void flashSize_data();
    void flashSize();
    void reservedRecords_data();
    void reservedRecords();
    void roundTrip_data();
    void roundTrip();
    void appAreaMatchesFixtureRecords();
    void refusedInputs_data();
    void refusedInputs();
    void tonePaddedToBurnerSize();
    void configPairsSupplySizes();
    void partFilesOnlyWhenAsked();
    void partFilesReplaceLinks();
    void failedBuildLeavesNothingBehind();
};

void tst_formats_gen1_builder::configText_data()
{
    QTest::addColumn<QByteArray>("text"); // "<none>": no file, "<dir>": a directory
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("burner");
    QTest::addColumn<qint64>("vm");
    QTest::addColumn<QString>("pairs"); // key=value, joined by ";"
    QTest::addColumn<QString>("message");

    const QString none;
    // Only the first SIZE in a section counts; 4K is 4096.
    QTest::newRow("SIZE=4K, a second line ignored")
        << QByteArray("[BURNER_CONFIG]\nSIZE=4K;\nSIZE=0x10;\n") << int(kz_result::Success) << 4096
        << qint64(0) << none << none;
    QTest::newRow("SIZE=0x10") << QByteArray("[BURNER_CONFIG]\nSIZE=0x10;\n")
                               << int(kz_result::Success) << 16 << qint64(0) << none << none;
    // Section names match in any case, CRLF endings are accepted, and a leading 0 makes the number
    // octal: 010 is 8.
    QTest::newRow("octal, section in another case")
        << QByteArray("[vm_config]\r\nSIZE=010;\r\n") << int(kz_result::Success) << 0 << qint64(8)
        << none << none;
    // Unit suffixes: K is 1024, M is 1048576, KHz is 1000 and MHz is 1000000. AUTO stays as text.
    QTest::newRow("units")
        << QByteArray("[Reserved_Config]\nA_LEN=24MHz;\nB_LEN=2KHz;\nC_LEN=1M;\nD_ADR=AUTO;\n"
                      "E_LEN=3K;\n")
        << int(kz_result::Success) << 0 << qint64(0)
        << QStringLiteral("A_LEN=24000000;B_LEN=2000;C_LEN=1048576;D_ADR=AUTO;E_LEN=3072") << none;
    // '#' starts a comment anywhere on a line, text before the first section is ignored, and a
    // line without ';' gives no pair.
    QTest::newRow("comments") << QByteArray(
        "# SIZE=9;\n[BURNER_CONFIG]\n  # note\nSIZE=2; # note\n[RESERVED_CONFIG]\n"
        "A=1; # note\nno semicolon\n")
                              << int(kz_result::Success) << 2 << qint64(0) << QStringLiteral("A=1")
                              << none;
    // Sections other than the three known ones are skipped, and the VM section also keeps only its
    // first SIZE.
    QTest::newRow("other sections ignored")
        << QByteArray("[OTHER]\nSIZE=5;\n[VM_CONFIG]\nSIZE=32K;\nSIZE=64K;\n")
        << int(kz_result::Success) << 0 << qint64(32768) << none << none;
    // "A=" plus 62 digits makes an item of 64 characters, the longest accepted. One more character
    // gives the length message.
    const QByteArray item64 = "A=" + QByteArray(62, '1');
    QTest::newRow("item of 64 characters")
        << QByteArray("[RESERVED_CONFIG]\n" + item64 + ";\n") << int(kz_result::Success) << 0
        << qint64(0) << QString::fromLatin1(item64) << none;
    QTest::newRow("item of 65 characters")
        << QByteArray("[RESERVED_CONFIG]\n" + item64 + "1;\n") << int(kz_result::InvalidArgument)
        << 0 << qint64(0) << none
        << QStringLiteral("ERROR: The config file line data length out of the limit(64bytes)");
    // The burner size must fit in 16 bits, so 64K = 65536 is refused.
    QTest::newRow("burner size over 16 bits")
        << QByteArray("[BURNER_CONFIG]\nSIZE=64K;\n") << int(kz_result::InvalidArgument) << 0
        << qint64(0) << none << QStringLiteral("ERROR: The value 65536 of SIZE is out of range.");
    // The VM size must stay below 2^31, so 2048M = 2147483648 is refused.
    QTest::newRow("VM size over 31 bits")
        << QByteArray("[VM_CONFIG]\nSIZE=2048M;\n") << int(kz_result::InvalidArgument) << 0
        << qint64(0) << none
        << QStringLiteral("ERROR: The value 2147483648 of SIZE is out of range.");
    // When the value cannot be computed, the message quotes the text as written. A value that was
    // computed is quoted in decimal, as 65536 and -4096 are.
    QTest::newRow("product over 64 bits")
        << QByteArray("[RESERVED_CONFIG]\nA_LEN=0x7FFFFFFFFFFFFFFFM;\n")
        << int(kz_result::InvalidArgument) << 0 << qint64(0) << none
        << QStringLiteral("ERROR: The value 0x7FFFFFFFFFFFFFFFM of A_LEN is out of range.");
    QTest::newRow("digits over 64 bits")
        << QByteArray("[VM_CONFIG]\nSIZE=99999999999999999999;\n")
        << int(kz_result::InvalidArgument) << 0 << qint64(0) << none
        << QStringLiteral("ERROR: The value 99999999999999999999 of SIZE is out of range.");
    // The sign is kept through the unit: -4K gives -4 * 1024 = -4096, which is refused.
    QTest::newRow("negative VM size")
        << QByteArray("[VM_CONFIG]\nSIZE=-4K;\n") << int(kz_result::InvalidArgument) << 0
        << qint64(0) << none << QStringLiteral("ERROR: The value -4096 of SIZE is out of range.");
    QTest::newRow("missing file") << QByteArray("<none>") << int(kz_result::InvalidArgument) << 0
                                  << qint64(0) << none
                                  << QStringLiteral(
                                         "ERROR: The file ykp_config.ini does not exist.");
    QTest::newRow("unreadable file")
        << QByteArray("<dir>") << int(kz_result::InvalidArgument) << 0 << qint64(0) << none
        << QStringLiteral("ERROR: Failed to open file ykp_config.ini.");
}

void tst_formats_gen1_builder::configText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(int, burner);
    QFETCH(qint64, vm);
    QFETCH(QString, pairs);
    QFETCH(QString, message);

    WorkDir dir;
    // A folder with the config file's name exists, but it cannot be opened as a file.
    if (text == "<dir>")
        QVERIFY(QDir().mkdir(QStringLiteral("ykp_config.ini")));
    else if (text != "<none>")
        dir.writeConfig(text);

    ConfigProbe probe;
    quint16 burnerSize = 0;
    qint64 vmSize = 0;
    QList<kz_format_flash_fs::ConfigPair> reserved;
    int got = 0;
    QStringList messages;
    {
        MessageCapture capture;
        got = probe.readConfigText(burnerSize, vmSize, reserved);
        messages = capture.messages();
    }
    QCOMPARE(got, result);
    // A failure produces exactly one message, the one in the row.
    if (result != 0) {
        QCOMPARE(messages, QStringList {message});
        return;
    }
    QVERIFY(messages.isEmpty());
    QCOMPARE(int(burnerSize), burner);
    QCOMPARE(vmSize, vm);
    QStringList joined;
    // Pairs are joined in the order the text gives them.
    for (const auto &pair : reserved)
        joined << pair.first + QLatin1Char('=') + pair.second;
    QCOMPARE(joined.join(QLatin1Char(';')), pairs);
}

void tst_formats_gen1_builder::hostileConfigText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    for (const kz_hostile_inputs::Case &c : kz_hostile_inputs::gen1ConfigText())
        QTest::newRow(qPrintable(c.name)) << c.bytes << c.expected;
}

// The build's layout step on a small app area.
void tst_formats_gen1_builder::hostileConfigText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    WorkDir dir;
    dir.writeConfig(text);
    ConfigProbe probe;
    QByteArray area(4096, char(0xFF));
    ConfigProbe::Gen1Layout layout;
    QCOMPARE(probe.layoutConfig(area, 0x2000, 0, layout), result);
    // On success the reserved span is not negative, and the VM area starts at or below where the
    // reserved areas begin.
    if (result == 0) {
        QVERIFY(layout.reservedSize >= 0);
        QVERIFY(layout.vmAddress <= layout.flashSize - layout.reservedSize);
    }
}

void tst_formats_gen1_builder::flashSize_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("topReserved");
    QTest::addColumn<qint64>("flash"); // -1: refused

    // The minimal image ends at 12288; VM_CONFIG sizes make up the rest.
    const auto vm = [](qint64 needed) {
        // The VM size that makes the needed size equal needed: the minimal image end plus the VM
        // size.
        return "[VM_CONFIG]\nSIZE=" + QByteArray::number(needed - MINIMAL_VM_ADDRESS) + ";\n";
    };
    // 70000 does not fit 65536, so the flash is 131072. With the top area reserved, the reported
    // size is 4096 less: 126976.
    QTest::newRow("70000") << vm(70000) << false << qint64(131072);
    QTest::newRow("70000, top area reserved") << vm(70000) << true << qint64(126976);
    QTest::newRow("131072 exactly") << vm(131072) << false << qint64(131072);
    // 126977 is over 131072 - 4096, so the flash doubles to 262144 and is reported as 262144 -
    // 4096 = 258048.
    QTest::newRow("126977, top area reserved") << vm(126977) << true << qint64(258048);
    QTest::newRow("131071, top area reserved") << vm(131071) << true << qint64(258048);
    // BTIF at 0x30000 with 4K ends at 200704, so the flash is the next power of two, 262144.
    QTest::newRow("fixed area ending above the needed size")
        << QByteArray("[RESERVED_CONFIG]\nBTIF_ADR=0x30000;\nBTIF_LEN=4K;\n") << false
        << qint64(262144);
    // 1536M plus 12288 is more than 2^30, and a flash of 2^31 is refused.
    QTest::newRow("2 GiB refused")
        << QByteArray("[VM_CONFIG]\nSIZE=1536M;\n") << false << qint64(-1);
    // With the top area reserved, the same need is met by 2^31 - 4096, which is accepted.
    QTest::newRow("2 GiB less the top area")
        << QByteArray("[VM_CONFIG]\nSIZE=1536M;\n") << true << qint64(2147483648LL - 4096);
}

void tst_formats_gen1_builder::flashSize()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, topReserved);
    QFETCH(qint64, flash);

    Input in = minimalInput();
    in.topReserved = topReserved;
    kz_format_flash_fs fs;
    setInput(fs, in);
    QStringList messages;
    const int result = buildIn(text, fs, &messages);
    if (flash < 0) {
        QCOMPARE(result, int(kz_result::InvalidArgument));
        QCOMPARE(
            messages,
            QStringList {QStringLiteral("ERROR: The image needs a flash size of 2 GiB or more.")});
        // A refused build leaves no image.
        QVERIFY(fs.getBinaryData().isEmpty());
        return;
    }
    QCOMPARE(result, int(kz_result::Success));
    QCOMPARE(qint64(fs.getFlashSize()), flash);
    QCOMPARE(qint64(fs.getVmConfigAddress()), MINIMAL_VM_ADDRESS);
    // The image ends exactly where the VM area begins.
    QCOMPARE(fs.getBinaryData().size(), int(MINIMAL_VM_ADDRESS));

    kz_format_flash_fs reader;
    QCOMPARE(reader.unpackage(fs.getBinaryData()), int(kz_result::Success));
    QCOMPARE(qint64(reader.getFlashSize()), flash);
    QCOMPARE(reader.isTopAreaReserved(), topReserved);
    // Bytes 4..7: where the reserved areas start (the flash top without any).
    const FileHead head = plainHead(fs.getBinaryData(), 0);
    QCOMPARE(qint64(head.u32At(4)), qint64(fs.getVmConfigAddress()) + fs.getVmConfigSize());
}

void tst_formats_gen1_builder::reservedRecords_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("message"); // empty: the build succeeds
    // name:address:length:attributes of the records after RESERVED_CONFIG, in order
    QTest::addColumn<QString>("areas");
    QTest::addColumn<qint64>("flash");

    const QString ok;
    // 0x1800 = 6144 is not a multiple of 4096.
    QTest::newRow("address not aligned")
        << QByteArray("A_ADR=0x1800;\nA_LEN=4K;")
        << QStringLiteral("ERROR: A address is not aligned with 4K.") << ok << qint64(0);
    QTest::newRow("VM length not aligned")
        << QByteArray("VM_ADR=AUTO;\nVM_LEN=5000;")
        << QStringLiteral("ERROR: VM length is not aligned with 4K.") << ok << qint64(0);
    QTest::newRow("length neither number nor CODE_LEN")
        << QByteArray("A_ADR=AUTO;\nA_LEN=big;") << QStringLiteral("ERROR: Wrong A config value.")
        << ok << qint64(0);
    // A name from the file reaches the message escaped.
    QTest::newRow("name with a terminal escape")
        << QByteArray("A\x1b[2J\x07_ADR=AUTO;\nA\x1b[2J\x07_LEN=big;")
        << QStringLiteral("ERROR: Wrong A\\x1b[2J\\x07 config value.") << ok << qint64(0);
    QTest::newRow("two VM records")
        << QByteArray("VM_ADR=AUTO;\nVM_LEN=8K;\nA_ADR=AUTO;\nA_LEN=4K;\nVM_ADR=AUTO;\nVM_LEN=8K;")
        << QStringLiteral("ERROR: Only one VM config can exist") << ok << qint64(0);
    QTest::newRow("two BEGIN_END")
        << QByteArray("A_ADR=BEGIN_END;\nA_LEN=4K;\nB_ADR=BEGIN_END;\nB_LEN=4K;")
        << QStringLiteral("ERROR: Duplicate BEGIN_END config") << ok << qint64(0);
    QTest::newRow("overlapping areas")
        << QByteArray("A_ADR=0x40000;\nA_LEN=8K;\nB_ADR=0x41000;\nB_LEN=4K;")
        << QStringLiteral("ERROR: B Address setting conflict, please re-set it.") << ok
        << qint64(0);
    // 0x2000 = 8192 lies below the minimal image end of 12288.
    QTest::newRow("area below the used space")
        << QByteArray("A_ADR=0x2000;\nA_LEN=4K;")
        << QStringLiteral("ERROR: The address offset of A is too small, please re-set.") << ok
        << qint64(0);
    // 0x10000 = 65536 lies inside 12288 plus 64K of VM.
    QTest::newRow("area inside the VM size")
        << QByteArray("[VM_CONFIG]\nSIZE=64K;\n[RESERVED_CONFIG]\nA_ADR=0x10000;\nA_LEN=4K;")
        << QStringLiteral("ERROR: The address offset of A is too small, please re-set.") << ok
        << qint64(0);
    // W waits below A: 16K ending at 0x4000 would start at 0, inside the used space, so A is
    // reported.
    QTest::newRow("waiting areas below the used space")
        << QByteArray("W_ADR=AUTO;\nW_LEN=16K;\nA_ADR=0x4000;\nA_LEN=4K;")
        << QStringLiteral("ERROR: The address offset of A is too small, please re-set.") << ok
        << qint64(0);
    QTest::newRow("no length") << QByteArray("A_ADR=AUTO;")
                               << QStringLiteral("ERROR: No config item A_LEN, please config it.")
                               << ok << qint64(0);
    // 0x100000000 = 2^32 does not fit in 32 bits.
    QTest::newRow("address over 32 bits")
        << QByteArray("A_ADR=0x100000000;\nA_LEN=4K;")
        << QStringLiteral("ERROR: The value 4294967296 of A_ADR is out of range.") << ok
        << qint64(0);
    // Names are case-sensitive, so btif_ADR and BTIF_LEN belong to two different records.
    QTest::newRow("names of another case are other records")
        << QByteArray("btif_ADR=AUTO;\nBTIF_LEN=4K;")
        << QStringLiteral("ERROR: No config item btif_LEN, please config it.") << ok << qint64(0);
    // Sixteen letters is one byte over the 15-byte limit.
    QTest::newRow("name over 15 bytes")
        << QByteArray("ABCDEFGHIJKLMNOP_ADR=AUTO;")
        << QStringLiteral("ERROR: The name ABCDEFGHIJKLMNOP is longer than 15 bytes.") << ok
        << qint64(0);

    // W1 and W2 come before F's fixed address and stack downward from it, the later one nearest:
    // W2 at 262144 - 8192 = 253952 and W1 at 249856. A goes right after F at 266240, ending at
    // 270336, so the flash is 524288. A_OPT=1 shows as attributes 0x81; the others are 0xff.
    QTest::newRow("automatic areas wait below the first fixed one")
        << QByteArray("W1_ADR=AUTO;\nW1_LEN=4K;\nW2_ADR=AUTO;\nW2_LEN=8K;\nF_ADR=0x40000;\n"
                      "F_LEN=4K;\nA_ADR=AUTO;\nA_LEN=4K;\nA_OPT=1;")
        << QString()
        << QStringLiteral("W1:249856:4096:ff W2:253952:8192:ff F:262144:4096:ff A:266240:4096:81")
        << qint64(524288);
    // E takes the top 4096 of the 65536 flash and B stacks below it at 53248. VM runs from the
    // image end, 12288, up to B, giving 40960 bytes rather than the 16K asked. VM and PRCT come
    // first among the records.
    QTest::newRow("BEGIN_END at the top, VM and PRCT first")
        << QByteArray("E_ADR=BEGIN_END;\nE_LEN=4K;\nB_ADR=AUTO;\nB_LEN=8K;\nVM_ADR=AUTO;\n"
                      "VM_LEN=16K;\nPRCT_ADR=AUTO;\nPRCT_LEN=CODE_LEN;")
        << QString()
        << QStringLiteral("VM:12288:40960:ff PRCT:12288:12288:ff B:53248:8192:ff E:61440:4096:ff")
        << qint64(65536);
    // The reader matches the reserved names exactly, so the builder does:
    // in lower case they are ordinary areas, stacked below the top.
    QTest::newRow("reserved names in lower case")
        << QByteArray("vm_ADR=AUTO;\nvm_LEN=8K;\nprct_ADR=AUTO;\nprct_LEN=CODE_LEN;\n"
                      "btif_ADR=AUTO;\nbtif_LEN=4K;")
        << QString() << QStringLiteral("vm:40960:8192:ff prct:49152:12288:ff btif:61440:4096:ff")
        << qint64(65536);
    // BTIF alone takes the top 4096 bytes of a 65536 flash.
    QTest::newRow("BTIF area") << QByteArray("BTIF_ADR=AUTO;\nBTIF_LEN=4K;") << QString()
                               << QStringLiteral("BTIF:61440:4096:ff") << qint64(65536);
}

void tst_formats_gen1_builder::reservedRecords()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, message);
    QFETCH(QString, areas);
    QFETCH(qint64, flash);

    Input in = minimalInput();
    in.topReserved = false;
    kz_format_flash_fs fs;
    setInput(fs, in);
    QStringList messages;
    const int result
        = buildIn(lines.startsWith('[') ? lines + "\n" : reservedText(lines), fs, &messages);
    if (!message.isEmpty()) {
        QCOMPARE(result, int(kz_result::InvalidArgument));
        QCOMPARE(messages, QStringList {message});
        return;
    }
    QCOMPARE(result, int(kz_result::Success));
    QVERIFY(messages.isEmpty());
    QCOMPARE(qint64(fs.getFlashSize()), flash);

    kz_format_flash_fs reader;
    QCOMPARE(reader.unpackage(fs.getBinaryData()), int(kz_result::Success));
    const QVector<FileHead> heads = reader.getFileHeads();
    int first = -1;
    // The last head named RESERVED_CONFIG marks the start of the reserved records. Its last flag
    // is 0 because records follow it.
    for (int i = 0; i < heads.size(); ++i)
        if (heads[i].name() == QLatin1String("RESERVED_CONFIG"))
            first = i;
    QVERIFY(first >= 0);
    QCOMPARE(heads[first].lastFlag(), quint16(0));
    QStringList got;
    // Each record as name:offset:length:attributes, with the attributes as two hex digits.
    for (int i = first + 1; i < heads.size(); ++i) {
        got << QStringLiteral("%1:%2:%3:%4")
                   .arg(heads[i].name())
                   .arg(heads[i].offset())
                   .arg(heads[i].length())
                   .arg(uint(heads[i].attributes()), 2, 16, QLatin1Char('0'));
        // Only the final record carries the last flag.
        QCOMPARE(heads[i].isLast(), i == heads.size() - 1);
        // App encryption on: 0x80 | 0x12, the VM record without bit 7.
        QCOMPARE(heads[i].type(), quint8(heads[i].name() == QLatin1String("VM") ? 0x12 : 0x92));
    }
    QCOMPARE(got.join(QLatin1Char(' ')), areas);
    // The reader derives the same BTIF address and length as the builder.
    QCOMPARE(reader.getBtifAddress(), fs.getBtifAddress());
    QCOMPARE(reader.getBtifLength(), fs.getBtifLength());
}

void tst_formats_gen1_builder::roundTrip_data()
{
    QTest::addColumn<bool>("scramble");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("tone");
    QTest::addColumn<bool>("pid");
    // The four bits of i give all 16 combinations: bit 3 scramble, bit 2 encrypt, bit 1 tone, bit
    // 0 PID.
    for (int i = 0; i < 16; ++i) {
        const bool scramble = i & 8, encrypt = i & 4, tone = i & 2, pid = i & 1;
        QTest::addRow("scramble %s, encrypt %s, %s tone, %s PID", scramble ? "on" : "off",
                      encrypt ? "on" : "off", tone ? "with" : "no", pid ? "with" : "no")
            << scramble << encrypt << tone << pid;
    }
}

void tst_formats_gen1_builder::roundTrip()
{
    QFETCH(bool, scramble);
    QFETCH(bool, encrypt);
    QFETCH(bool, tone);
    QFETCH(bool, pid);

    Input in;
    in.scramble = scramble;
    in.encrypt = encrypt;
    in.tone = tone;
    // With a PID the chip name is set too. Without one, the builder reports its own chip name,
    // "VA915H".
    in.chipName = pid ? QStringLiteral("KZ-CHIP") : QString();
    in.pid = pid ? QStringLiteral("5678") : QString();
    in.packed += W::packedRecord("APP_NAME", "demo");
    kz_format_flash_fs fs;
    setInput(fs, in);
    // Burner size 0x1010 and VM size 8K, with a VM record of 32K and a BTIF record with option 1.
    QCOMPARE(buildIn("[BURNER_CONFIG]\nSIZE=0x1010;\n[VM_CONFIG]\nSIZE=8K;\n"
                     "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\n"
                     "BTIF_ADR=AUTO;\nBTIF_LEN=4K;\nBTIF_OPT=1;\n",
                     fs),
             int(kz_result::Success));
    const QByteArray image = fs.getBinaryData();
    QCOMPARE(fs.getConfigChipName(), pid ? QStringLiteral("KZ-CHIP") : QStringLiteral("VA915H"));

    // The factory reads scrambled heads only; byte 13 of the flash head is 0xFF.
    if (scramble) {
        const QSharedPointer<kz_format_flash_fs> made = kz_format_flash_fs::createFormat(image);
        QCOMPARE(QByteArray(made->metaObject()->className()), QByteArray("kz_format_flash_fs"));
    } else {
        QCOMPARE(quint8(image.at(13)), quint8(0xFF));
    }

    kz_format_flash_fs reader;
    // The reader must be told whether the image is scrambled. The factory is used only in the
    // scrambled case.
    reader.setScrambleEnabled(scramble);
    QCOMPARE(reader.unpackage(image), int(kz_result::Success));

    QString diff = treeDiff(reader.getAppFiles(), in.app);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    diff = treeDiff(reader.getResFiles(), expectedResTree());
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // With encryption on, the tone record is expected with types 0x82 and 0x83 in place of the
    // defaults.
    const QByteArray toneRecord = encrypt ? W::directoryRecord("tone", TONE_FILES, 0x82, 0x83)
                                          : W::directoryRecord("tone", TONE_FILES);
    diff = treeDiff(reader.getToneFiles(),
                    tone ? QVector<DirEntry> {fileEntry(QStringLiteral("tone"), toneRecord)}
                         : QVector<DirEntry>());
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    // Each file item as name/type/CRC in hex, in the reader's order: the four resource files, then
    // the tone record when there is one.
    QStringList items;
    for (const FileItem &item : reader.getFileItems())
        items << QStringLiteral("%1/%2/%3")
                     .arg(item.name)
                     .arg(uint(item.type), 2, 16, QLatin1Char('0'))
                     .arg(QString::number(kz_util::crc16(item.data), 16));
    QStringList expectedItems;
    for (const auto &f : QVector<QPair<QString, QByteArray>> {{"res.bin", RES_PAYLOAD},
                                                              {"bt_cfg.cfg", BT_CFG},
                                                              {"a.fnt", FONT_A},
                                                              {"b.fnt", FONT_B}})
        expectedItems << QStringLiteral("%1/82/%2")
                             .arg(f.first, QString::number(kz_util::crc16(f.second), 16));
    if (tone)
        expectedItems << QStringLiteral("tone/%1/%2")
                             .arg(encrypt ? "83" : "03")
                             .arg(QString::number(kz_util::crc16(toneRecord), 16));
    QCOMPARE(items, expectedItems);

    const QVector<DirEntry> uboot = reader.getUnpackedUbootFiles();
    QCOMPARE(uboot.size(), 1);
    QCOMPARE(uboot[0].name, QStringLiteral("uboot.boot"));
    QCOMPARE(uboot[0].data, W::chainPlain(UBOOT_PAYLOADS));

    // With scrambling off the reader does not take the key from the image.
    QCOMPARE(reader.getChipKey(), scramble ? CHIP_KEY : quint16(0xFFFF));
    QCOMPARE(reader.getConfigChipName(), fs.getConfigChipName());
    QCOMPARE(reader.getVid(), pid ? QStringLiteral("1234") : QString());
    QCOMPARE(reader.getPid(), pid ? QStringLiteral("5678") : QString());
    QCOMPARE(reader.getYkpConfigData(), in.packed);
    // Only the BURNER_CONFIG_SIZE pair appears, although the packed data, with APP_NAME in it,
    // reads back whole.
    QCOMPARE(
        reader.getConfigPairs(),
        (QList<kz_format_flash_fs::ConfigPair> {{QStringLiteral("BURNER_CONFIG_SIZE"), "4096"}}));
    QCOMPARE(reader.getFlashSize(), fs.getFlashSize());
    QCOMPARE(reader.getBurnerConfigSize(), 0x10); // the low byte of 0x1010
    QVERIFY(reader.isTopAreaReserved());

    // The records after "tone" are not read.
    if (!tone) {
        // BTIF is the top 4096 bytes of the flash, at the address the builder reports.
        QCOMPARE(reader.getBtifLength(), 4096);
        QCOMPARE(reader.getBtifAddress(), fs.getFlashSize() - 4096);
        QCOMPARE(reader.getBtifAddress(), fs.getBtifAddress());
    } else {
        QCOMPARE(reader.getBtifLength(), 0);
    }
    // The builder's VM area: from the image end up to the reserved areas.
    QCOMPARE(fs.getVmConfigAddress(), image.size());
    // VM runs from the image end up to BTIF and is at least the 32K the VM record asks for.
    QCOMPARE(fs.getVmConfigSize(), fs.getFlashSize() - 4096 - image.size());
    QVERIFY(fs.getVmConfigSize() >= 32768);

    const QHash<QString, FileHead> heads = headsByName(reader);
    // The builder adds bt_cfg.bak, a copy of bt_cfg.cfg: its length is a 32-byte head plus the
    // data, its CRC is the data's, and its type is 0x82.
    QVERIFY(heads.contains(QStringLiteral("bt_cfg.bak")));
    const FileHead bak = heads.value(QStringLiteral("bt_cfg.bak"));
    QCOMPARE(bak.length(), quint32(32 + BT_CFG.size()));
    QCOMPARE(bak.dataCrc(), kz_util::crc16(BT_CFG));
    QCOMPARE(bak.type(), quint8(0x82));
}

void tst_formats_gen1_builder::appAreaMatchesFixtureRecords()
{
    // Laid out by hand: table (4 heads) and the "pdc:" record end below 256;
    // uboot and configuration data from 256, padded to 4096; the app area
    // holds six 4 KiB records, so the image ends at 4096 + 6 * 4096 = 28672.
    // Needed: 28672 + BTIF 4096 -> a flash of 65536, BTIF at its top.
    const QByteArray res = QByteArray("resource ") + QByteArray(55, 'r'); // 64 bytes
    const QByteArray bt = QByteArray(32, 'c');
    const QByteArray a = QByteArray(16, 'a');
    const QByteArray b = QByteArray(48, 'b');

    kz_format_flash_fs fs;
    fs.setChipKey(CHIP_KEY);
    fs.setAppEncrypt(false);
    fs.setTopAreaReserved(false);
    fs.setYkpConfigData(W::packedRecord("X", "1"));
    fs.setUbootFiles({fileEntry(QStringLiteral("uboot.boot"), W::chainPlain(UBOOT_PAYLOADS))});
    fs.setAppFiles({fileEntry(QStringLiteral("app"), APP_PAYLOAD)});
    fs.setResFiles(
        {fileEntry(QStringLiteral("res.bin"), res), fileEntry(QStringLiteral("bt_cfg.cfg"), bt),
         dirEntry(QStringLiteral("fonts"),
                  {fileEntry(QStringLiteral("a.fnt"), a), fileEntry(QStringLiteral("b.fnt"), b)})});
    QCOMPARE(buildIn(reservedText("BTIF_ADR=AUTO;\nBTIF_LEN=4K;"), fs), int(kz_result::Success));
    const QByteArray image = fs.getBinaryData();
    QCOMPARE(image.size(), 28672);

    // Expected area in record order: app, res.bin, bt_cfg.cfg, the fonts directory, the bt_cfg.bak
    // copy, and the reserved record with BTIF at 61440 = 65536 - 4096.
    const QByteArray expectedArea = W::appArea({
        W::appRecord("app", 0x01, APP_PAYLOAD, 32, 1),
        W::appRecord("res.bin", 0x82, res),
        W::appRecord("bt_cfg.cfg", 0x82, bt),
        W::directoryRecord("fonts", {{"a.fnt", a}, {"b.fnt", b}}, 0x82, 0x83, 1),
        W::appRecord("bt_cfg.bak", 0x82, bt),
        W::reservedConfigRecord({{"BTIF", {61440, 4096}}}),
    });
    QCOMPARE(image.mid(4096).size(), expectedArea.size());
    QCOMPARE(image.mid(4096), expectedArea);

    // The uboot file is stored as chained payloads under the head key, starting at 256. The ykp
    // config data follows directly after it.
    const QByteArray ubootStored = W::chainStored(UBOOT_PAYLOADS, kz_const::HEAD_KEY);
    const QByteArray ykp = W::ykpConfigData(CHIP_KEY, W::packedRecord("X", "1"));
    QCOMPARE(image.mid(256, ubootStored.size()), ubootStored);
    QCOMPARE(image.mid(256 + ubootStored.size(), ykp.size()), ykp);

    // The flash head has a valid CRC, the flash size at bytes 8 to 11 and the reserved start at
    // bytes 4 to 7.
    const FileHead flash = plainHead(image, 0);
    QVERIFY(flash.isHeadCrcValid());
    QCOMPARE(flash.u32At(8), 65536u);
    QCOMPARE(flash.u32At(4), 61440u); // flash size less the reserved span
    QCOMPARE(int(flash.raw[3]), 0);
    QCOMPARE(int(flash.raw[12]), 0);
    // Byte 13 is 0xFF, the value the factory reads as first generation.
    QCOMPARE(int(flash.raw[13]), 0xFF);
    // The table heads at 32, 64 and 96. The uboot CRC covers the plain payloads, while its length
    // is that of the stored chain. The app head spans the six records from 4096 (24576 bytes),
    // carries the area's CRC, and is the last entry.
    const struct
    {
        int pos;
        const char *name;
        quint8 type;
        quint32 offset;
        quint32 length;
        quint16 crc;
        quint16 last;
    } table[] = {
        {32, "uboot.boot", 0x00, 256, quint32(ubootStored.size()),
         kz_util::crc16(W::chainPlain(UBOOT_PAYLOADS)), 0},
        {64, "ykp_config.ini", 0x02, quint32(256 + ubootStored.size()), quint32(ykp.size()),
         kz_util::crc16(ykp), 0},
        {96, "app", 0x01, 4096, 24576, kz_util::crc16(expectedArea), 1},
    };
    for (const auto &t : table) {
        const FileHead h = plainHead(image, t.pos);
        QVERIFY(h.isHeadCrcValid());
        QCOMPARE(h.name(), QString::fromLatin1(t.name));
        QCOMPARE(h.type(), t.type);
        QCOMPARE(h.offset(), t.offset);
        QCOMPARE(h.length(), t.length);
        QCOMPARE(h.dataCrc(), t.crc);
        QCOMPARE(h.lastFlag(), t.last);
    }
    // The fourth slot, at 128, holds the "pdc:" record: the tag and a zero byte at the start, and
    // the chip name from byte 16.
    QByteArray pdc = image.mid(128, 32);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, pdc, 0);
    QCOMPARE(pdc.left(5), QByteArray("pdc:\0", 5));
    QCOMPARE(pdc.mid(16, 7), QByteArray("VA915H\0", 7));
}

namespace {

// One input the builder is given on top of the minimal input: the message it
// refuses it with (empty: the build succeeds) and what the reader then finds.
struct RefusedInput
{
    const char *name;
    // Runs on the builder after setInput, so it overrides the minimal input.
    std::function<void(kz_format_flash_fs &)> setUp;
    QString message;
    // Runs on a reader of the built image, only for rows the builder accepts.
    std::function<void(kz_format_flash_fs &)> check;
};

const QVector<RefusedInput> &refusedInputTable()
{
    const auto none = [](kz_format_flash_fs &) {};
    // Static, so the table and its lambdas are built once. refusedInputs_data and refusedInputs
    // both index it by row.
    static const QVector<RefusedInput> table = {
        {"res name of 15 bytes",
         [](kz_format_flash_fs &fs) {
             // Fifteen bytes is the longest name accepted.
             fs.setResFiles({fileEntry(QStringLiteral("abcdefghijklmno"), "x")});
         },
         QString(),
         [](kz_format_flash_fs &reader) {
             QCOMPARE(reader.getResFiles().value(0).name, QStringLiteral("abcdefghijklmno"));
         }},
        {"res name of 16 bytes",
         [](kz_format_flash_fs &fs) {
             fs.setResFiles({fileEntry(QStringLiteral("abcdefghijklmnop"), "x")});
         },
         QStringLiteral("ERROR: The name abcdefghijklmnop is longer than 15 bytes."), none},
        {"15 characters, 16 UTF-8 bytes",
         [](kz_format_flash_fs &fs) {
             // é takes two bytes in UTF-8, so 15 characters make 16 bytes; the limit counts bytes.
             fs.setResFiles({fileEntry(QStringLiteral("\u00e9bcdefghijklmno"), "x")});
         },
         QStringLiteral("ERROR: The name \u00e9bcdefghijklmno is longer than 15 bytes."), none},
        {"name inside a sub-directory",
         [](kz_format_flash_fs &fs) {
             fs.setResFiles({dirEntry(QStringLiteral("fonts"),
                                      {fileEntry(QStringLiteral("abcdefghijklmnop"), "x")})});
         },
         QStringLiteral("ERROR: The name abcdefghijklmnop is longer than 15 bytes."), none},
        {"chip name of 16 bytes",
         [](kz_format_flash_fs &fs) { fs.setConfigChipName(QStringLiteral("CHIPNAME-16BYTES")); },
         QStringLiteral("ERROR: The chip name CHIPNAME-16BYTES is longer than 15 bytes."), none},
        {"vid: record of 31 bytes",
         [](kz_format_flash_fs &fs) { fs.setVid(QString(27, QLatin1Char('V'))); }, QString(),
         [](kz_format_flash_fs &reader) {
             QCOMPARE(reader.getVid(), QString(27, QLatin1Char('V')));
         }},
        {"vid: record of 32 bytes",
         [](kz_format_flash_fs &fs) { fs.setVid(QString(28, QLatin1Char('V'))); },
         QStringLiteral("ERROR: The text vid:%1 is longer than 31 bytes.")
             .arg(QString(28, QLatin1Char('V'))),
         none},
        {"pid: record of 32 bytes",
         [](kz_format_flash_fs &fs) { fs.setPid(QString(28, QLatin1Char('P'))); },
         QStringLiteral("ERROR: The text pid:%1 is longer than 31 bytes.")
             .arg(QString(28, QLatin1Char('P'))),
         none},
        {"app tree of two entries",
         [](kz_format_flash_fs &fs) {
             fs.setAppFiles(
                 {fileEntry(QStringLiteral("app"), "a"), fileEntry(QStringLiteral("two"), "b")});
         },
         QStringLiteral("ERROR: The app tree must hold exactly one top-level entry."), none},
        {"empty app tree", [](kz_format_flash_fs &fs) { fs.setAppFiles({}); },
         QStringLiteral("ERROR: The app tree must hold exactly one top-level entry."), none},
        {"empty tone file",
         [](kz_format_flash_fs &fs) {
             // An empty file inside a tone directory is refused by name, even with a valid tone
             // record beside it.
             fs.setToneFiles(
                 {dirEntry(QStringLiteral("tones"),
                           {fileEntry(QStringLiteral("t0"), QByteArray())}),
                  fileEntry(QStringLiteral("tone"), W::directoryRecord("tone", TONE_FILES))});
         },
         QStringLiteral("ERROR: The tone file t0 is empty."), none},
        {"name outside ASCII",
         [](kz_format_flash_fs &fs) {
             // A name outside ASCII is refused even when it is short.
             fs.setResFiles({fileEntry(QStringLiteral("\u00e9.bin"), "x")});
         },
         QStringLiteral("ERROR: The name \u00e9.bin is not ASCII."), none},
    };
    return table;
}

} // namespace

void tst_formats_gen1_builder::refusedInputs_data()
{
    QTest::addColumn<int>("variant");
    for (int i = 0; i < refusedInputTable().size(); ++i)
        QTest::newRow(refusedInputTable().at(i).name) << i;
}

void tst_formats_gen1_builder::refusedInputs()
{
    QFETCH(int, variant);
    const RefusedInput &row = refusedInputTable().at(variant);

    Input in = minimalInput();
    // A PID is set, because roundTrip shows the reader finds a VID only when a PID was set.
    in.pid = QStringLiteral("5678");
    kz_format_flash_fs fs;
    setInput(fs, in);
    row.setUp(fs);
    QStringList messages;
    // An empty config text: the file exists but sets nothing.
    const int result = buildIn(QByteArray(), fs, &messages);
    if (row.message.isEmpty()) {
        QCOMPARE(result, int(kz_result::Success));
        kz_format_flash_fs reader;
        QCOMPARE(reader.unpackage(fs.getBinaryData()), int(kz_result::Success));
        row.check(reader);
        return;
    }
    QCOMPARE(result, int(kz_result::InvalidArgument));
    QCOMPARE(messages, QStringList {row.message});
    // A refused build leaves no image.
    QVERIFY(fs.getBinaryData().isEmpty());
}

void tst_formats_gen1_builder::tonePaddedToBurnerSize()
{
    // A tone record of one 4 KiB sector below a burner size of 16 KiB gets
    // 16 KiB of 0xFF after it; at the burner size itself nothing is added.
    const auto vmAddress = [](const QByteArray &config) {
        Input in = minimalInput();
        in.tone = true;
        kz_format_flash_fs fs;
        setInput(fs, in);
        // Returns the VM address of a successful build, or -1 if the build fails.
        return buildIn(config, fs) == 0 ? fs.getVmConfigAddress() : -1;
    };
    const int plain = vmAddress("[BURNER_CONFIG]\nSIZE=4K;\n");
    QCOMPARE(plain, 16384); // data block, app, tone and reserved records
    // A burner size of 16K adds 16384 bytes of 0xFF after the tone record.
    QCOMPARE(vmAddress("[BURNER_CONFIG]\nSIZE=16K;\n"), plain + 16384);
    // The padding is rounded up to whole 4 KiB sectors, so 4097 adds 8192.
    QCOMPARE(vmAddress("[BURNER_CONFIG]\nSIZE=4097;\n"), plain + 8192);
}

void tst_formats_gen1_builder::configPairsSupplySizes()
{
    // A read image carries its sizes in the packed configuration; building
    // it again takes them from there, without a configuration text.
    Input in = minimalInput();
    in.topReserved = false;
    // The packed data asks for a burner size of 0x40 and a VM size of 0x10000, and holds one pair
    // of another name.
    in.packed = W::packedRecord("BURNER_CONFIG_SIZE", W::le32(0x40))
        + W::packedRecord("VM_CONFIG_SIZE", W::le32(0x10000))
        + W::packedRecord("BURNER_CONFIG_LATER", W::le32(0x80));
    kz_format_flash_fs fs;
    setInput(fs, in);
    // For this first build the config text sets burner 0x20 and VM 4K, so the packed sizes have no
    // effect here.
    QCOMPARE(buildIn("[BURNER_CONFIG]\nSIZE=0x20;\n[VM_CONFIG]\nSIZE=4K;\n", fs),
             int(kz_result::Success));
    kz_format_flash_fs again;
    QCOMPARE(again.unpackage(fs.getBinaryData()), int(kz_result::Success));
    QCOMPARE(again.getBurnerConfigSize(), 0x20);
    // 12288 plus 4K of VM fits in 65536.
    QCOMPARE(again.getFlashSize(), 65536);

    WorkDir dir; // no "ykp_config.ini"
    QStringList messages;
    // The object that read the image builds it again with no config file and takes its sizes from
    // the packed data: burner 0x40 and VM 64K.
    QCOMPARE(build(again, &messages), int(kz_result::Success));
    QVERIFY(messages.isEmpty());
    kz_format_flash_fs reader;
    QCOMPARE(reader.unpackage(again.getBinaryData()), int(kz_result::Success));
    QCOMPARE(reader.getBurnerConfigSize(), 0x40);
    // 12288 of image and 64 KiB of VM need a flash of 128 KiB, all of it
    // VM area from the image end on.
    QCOMPARE(reader.getFlashSize(), 131072);
    QCOMPARE(again.getVmConfigAddress(), int(MINIMAL_VM_ADDRESS));
    QCOMPARE(again.getVmConfigSize(), 131072 - int(MINIMAL_VM_ADDRESS));
    QCOMPARE(qint64(plainHead(again.getBinaryData(), 0).u32At(4)), qint64(131072));
    QCOMPARE(reader.getConfigPairs(), again.getConfigPairs());
}

void tst_formats_gen1_builder::partFilesOnlyWhenAsked()
{
    const QStringList names = {QStringLiteral("uboot.part"), QStringLiteral("ykp_conf_data.part"),
                               QStringLiteral("app.part"), QStringLiteral("res.part")};
    WorkDir dir;
    dir.writeConfig(QByteArray());
    // A leftover res.part from an earlier run, which a build without part files must leave in
    // place.
    QFile stale(QStringLiteral("res.part"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write(QByteArray(100000, 's'));
    stale.close();
    kz_format_flash_fs fs;
    setInput(fs, Input());
    fs.setAppEncrypt(false);
    QCOMPARE(build(fs), int(kz_result::Success));
    for (const QString &name : names)
        QVERIFY2(QFile::exists(name) == (name == QLatin1String("res.part")), qPrintable(name));
    fs.setWritePartFiles(true);
    QCOMPARE(build(fs), int(kz_result::Success));
    const auto contents = [](const QString &name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Each part file except res.part is a 32-byte head followed by the data. res.part is the
    // resource area itself, with no head.
    QCOMPARE(contents(names[0]).mid(32), W::chainPlain(UBOOT_PAYLOADS));
    QCOMPARE(FileHead(contents(names[0])).name(), QStringLiteral("uboot.boot"));
    QCOMPARE(contents(names[1]).mid(32), fs.getYkpConfigFileData());
    QCOMPARE(FileHead(contents(names[1])).name(), QStringLiteral("ykp_config.ini"));
    QCOMPARE(contents(names[2]).mid(32),
             W::appArea({W::appRecord("app", 0x01, APP_PAYLOAD, 32, 1)}));
    QCOMPARE(
        contents(names[3]),
        W::appArea(
            {W::appRecord("res.bin", 0x82, RES_PAYLOAD), W::appRecord("bt_cfg.cfg", 0x82, BT_CFG),
             W::directoryRecord("fonts", {{"a.fnt", FONT_A}, {"b.fnt", FONT_B}}, 0x82, 0x83, 1)}));
}

// A link planted at a part file's name in a shared build folder: the part
// file replaces the link, and its target (or, for a dangling link, the name
// it points at) is left alone.
void tst_formats_gen1_builder::partFilesReplaceLinks()
{
    WorkDir dir;
    dir.writeConfig(QByteArray());
    QVERIFY(QDir().mkdir(QStringLiteral("other")));
    {
        QFile victim(QStringLiteral("other/victim"));
        QVERIFY(victim.open(QIODevice::WriteOnly) && victim.write("victim's file") == 13);
    }
    // app.part links to an existing file, and uboot.part to a name that does not exist.
    QVERIFY(QFile::link(QStringLiteral("other/victim"), QStringLiteral("app.part")));
    QVERIFY(QFile::link(QStringLiteral("other/created"), QStringLiteral("uboot.part")));
    kz_format_flash_fs fs;
    setInput(fs, Input());
    fs.setAppEncrypt(false);
    fs.setWritePartFiles(true);
    QCOMPARE(build(fs), int(kz_result::Success));

    const auto contents = [](const QString &name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QCOMPARE(contents(QStringLiteral("other/victim")), QByteArray("victim's file"));
    // The dangling link's target is not created.
    QVERIFY(!QFileInfo::exists(QStringLiteral("other/created")));
    for (const char *name : {"app.part", "uboot.part"}) {
        const QFileInfo info(QString::fromLatin1(name));
        QVERIFY2(info.isFile() && !info.isSymLink(), name);
    }
    QCOMPARE(contents(QStringLiteral("app.part")).mid(32),
             W::appArea({W::appRecord("app", 0x01, APP_PAYLOAD, 32, 1)}));
    QCOMPARE(contents(QStringLiteral("uboot.part")).mid(32), W::chainPlain(UBOOT_PAYLOADS));
}

void tst_formats_gen1_builder::failedBuildLeavesNothingBehind()
{
    WorkDir dir;
    dir.writeConfig(QByteArray());
    // Nested directories: a failure deep inside must not leave the directory
    // builder's nesting level raised for the next build.
    const QVector<DirEntry> nested
        = {dirEntry(QStringLiteral("fonts"),
                    {fileEntry(QStringLiteral("a.fnt"), FONT_A),
                     dirEntry(QStringLiteral("sub"), {fileEntry(QStringLiteral("c.fnt"), "ccc")}),
                     fileEntry(QStringLiteral("b.fnt"), FONT_B)})};

    kz_format_flash_fs first;
    setInput(first, Input());
    first.setResFiles(nested);
    QCOMPARE(build(first), int(kz_result::Success));
    const QByteArray good = first.getBinaryData();
    // The same object builds the same image again.
    QCOMPARE(build(first), int(kz_result::Success));
    // Building twice on the same object gives identical bytes.
    QCOMPARE(first.getBinaryData(), good);

    QVector<DirEntry> bad = nested;
    // A 17-byte name two directory levels down makes the build fail deep in the tree.
    bad[0].children[1].children.append(fileEntry(QStringLiteral("far-too-long-name"), "x"));
    first.setResFiles(bad);
    QStringList messages;
    QCOMPARE(build(first, &messages), int(kz_result::InvalidArgument));
    QCOMPARE(
        messages,
        QStringList {QStringLiteral("ERROR: The name far-too-long-name is longer than 15 bytes.")});
    // The failed build keeps the last good image in place.
    QCOMPARE(first.getBinaryData(), good);

    kz_format_flash_fs second;
    setInput(second, Input());
    second.setResFiles(nested);
    // A new builder given the same input after the failure produces the same image.
    QCOMPARE(build(second), int(kz_result::Success));
    QCOMPARE(second.getBinaryData(), good);
    kz_format_flash_fs reader;
    // The good image also reads back successfully.
    QCOMPARE(reader.unpackage(good), int(kz_result::Success));
}

QTEST_GUILESS_MAIN(tst_formats_gen1_builder)
#include "tst_formats_gen1_builder.moc"
