// Writes the seed corpora of the fuzz entry points, one folder per seed set:
// well-formed inputs of every kind from the fixture writers, and the hostile
// inputs of the reader tests. Run at build time: kz_fuzz_seeds OUTPUT-FOLDER.
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

#include "gen2_fixtures.h"
#include "kz_constants.h"
#include "kz_fixture_writer.h"
#include "kz_fixture_writer_package.h"
#include "kz_hostile_inputs.h"

using W = kz_fixture_writer;
using P = kz_fixture_writer_package;
using W2 = kz_fixture_writer_gen2;
using H = kz_hostile_inputs;

namespace {

// Each case pairs a name, which writeSet turns into the seed's file name, with the seed's bytes.
typedef QVector<H::Case> Seeds;

// Two well-formed older-format files that differ in chip name and numbers, three hostile zone
// shapes, then every older-format hostile case.
Seeds olderSeeds()
{
    Seeds s = {{"ko48 file", W::olderFormatFile("ko48", 0x1234, 0x2000)},
               {"zy66 file", W::olderFormatFile("zy66", 0x7777, 0x1000)},
               {"repeated zone", H::olderRepeatedZone(3, 256)},
               {"res zone", H::olderResChildren(3, 64)},
               {"boot zone", H::olderBootSubHeads(2)}};
    return s + H::olderFormat();
}

Seeds imageSeeds()
{
    // Starts from the hostile-case options and adds ids and an app area of five records: the app,
    // a resource, two directories and a reserved-config record.
    W::Gen1Options gen1 = H::gen1Options();
    gen1.vid = "VID1";
    gen1.pid = "PID-0001";
    gen1.appArea = W::appArea(
        {W::appRecord("app", 0x01, H::gen1AppPayload()),
         W::appRecord("res.bin", 0x82, H::gen1ResPayload()),
         W::directoryRecord("fonts", {{"a.fnt", "AAAA"}, {"b.fnt", "BB"}}, 0x82),
         W::reservedConfigRecord({{"BTIF", {0x1000, 0x100}}, {"VMIF", {0x2000, 0x200}}}),
         W::directoryRecord("tone", {{"t1.mp3", "tone-one"}})});
    // Default options except for an unencrypted app area, so the plain app path is seeded too.
    W::Gen1Options plainArea;
    plainArea.appEncrypted = false;
    plainArea.appArea = W::appArea({W::appRecord("app", 0x01, "plain")});
    // A copy of the rich image with dualBackup set, built beside the plain one.
    W2::Image dual = gen2::richImage();
    dual.dualBackup = true;
    Seeds s = {{"first generation", W::gen1Image(gen1)},
               {"first generation, plain app area", W::gen1Image(plainArea)},
               {"second generation", W2::build(gen2::richImage())},
               {"dual backup", W2::build(dual)},
               {"first generation directory", H::gen1RecordSharedRange("fonts", 2, 64)},
               {"second generation files", H::gen2AppSharedRange(false, 2, 64)},
               {"dual backup sub-directory", H::gen2SubDirSharedRange(true, 2, 64)}};
    // Well-formed images come first, then the hostile cases of both generations, so the seed order
    // follows the indexed file names.
    return s + H::firstGeneration() + H::secondGeneration();
}

Seeds filesystemSeeds()
{
    // A second-generation image is also a filesystem seed, so this set shares it with the image
    // set.
    Seeds s = {{"default layout", W::flashFilesystem(W::FsOptions())},
               {"full layout", H::fsLayout(false)},
               {"dual backup", H::fsLayout(true)},
               {"root files", H::fsRootSharedRange(2, 64)},
               {"directory files", H::fsDirectorySharedRange(2, 64)},
               {"second generation", W2::build(gen2::richImage())}};
    return s + H::flashFilesystem();
}

Seeds loaderSeeds()
{
    // Covers a container with entries, one without any, and entries sharing a range, before the
    // hostile cases.
    Seeds s = {{"full container", W::loaderContainer(H::loaderEntries(), 3)},
               {"bare container", W::loaderContainer({}, 0, QByteArray(4, '\0'))},
               {"shared range", H::loaderSharedRange(3, 64)}};
    return s + H::loaderContainer();
}

Seeds recordChainSeeds()
{
    // Each seed has the layout fuzz_record_chain expects: a little-endian 16-bit key, then a chain
    // stored under that same key, so decoding starts from a valid chain. The last seed adds bytes
    // past the chain's end.
    const QVector<QByteArray> payloads = {"boot loader part one", QByteArray(40, 'b')};
    return {
        {"head key", W::le16(kz_const::HEAD_KEY) + W::chainStored(payloads, kz_const::HEAD_KEY)},
        {"chip key", W::le16(0x1234) + W::chainStored(payloads, 0x1234)},
        {"chain and tail", W::le16(0x1234) + W::chainStored({"one"}, 0x1234) + "tail bytes"}};
}

Seeds keySeeds()
{
    // Whole key blocks serve the first check. A 6-byte seed of a little-endian key and a 32-bit
    // seed serves the round trip.
    return {{"key block", W::keyBlock(0x1234)},
            {"key block, other seed", W::keyBlock(0xA5A5, 99)},
            {"key and seed", W::le16(0x1234) + W::le32(7)}};
}

Seeds exeSeeds()
{
    // Two executable images for the certificate-table reader.
    return {{"table at the end", W::peImage(1024, 128, 1000, 24)},
            {"headers just fit", W::peImage(128 + 249, 128, 300, 77)}};
}

Seeds textSeeds()
{
    // The first byte picks the codec by index modulo 5: 0x00 is UTF8, 0x01 UTF-8, 0x02 ANSI, 0x03
    // GBK and 0x04 the empty name. Literals that hold NUL bytes pass their length (9, 7 or 8),
    // since the one-argument constructor would stop at the first NUL.
    return {{"local text", QByteArray("\x04hello\nworld\n")},
            {"UTF-8 by name",
             QByteArray("\x00gr\xC3\xBC\xC3\x9F"
                        "e\n",
                        9)},
            {"UTF-8 by mark", QByteArray("\x03\xEF\xBB\xBFtext\n")},
            {"UTF-16LE",
             QByteArray("\x02\xFF\xFE"
                        "a\0b\0\n\0",
                        9)},
            {"UTF-16BE", QByteArray("\x04\xFE\xFF\0a\0b", 7)},
            {"NUL inside",
             QByteArray("\x01"
                        "abc\0def",
                        8)}};
}

// Absolute names under /help, one in a sub-folder and one with empty data, so that both placement
// and empty items are seeded.
QVector<P::File> helpFiles()
{
    return {{"/help/manual.txt", "manual text"},
            {"/help/guide.pdf", QByteArray(1500, 'p')},
            {"/help/sub/empty", QByteArray(), 3}};
}

Seeds packageSeeds()
{
    // A 512-byte name seeds the container's handling of long names.
    Seeds s = {{"help files", P::package(helpFiles())},
               {"empty package", P::package({})},
               {"long name", P::package({{QByteArray(512, 'n'), "x"}})},
               {"shared range", P::sharedRangePackage(4, 1024)}};
    return s + H::packageContainer();
}

// Executable images with a help package appended, the appended bytes alone
// and packages (which the target puts behind a trailer of its own, the
// packages compressed).
Seeds helpPackageSeeds()
{
    // Starts with the same four bytes as the fuzz target's own appended() image.
    const QByteArray image = QByteArray::fromHex("7f454c46") + QByteArray(200, 'e');
    // Compressed with qCompress, as the target stores its packages.
    const QByteArray stored = qCompress(P::package(helpFiles()));
    // Two u32 fields at 128 + 152 and 128 + 156 get the image's current size and 64, and then 64
    // bytes follow, so the fields point at exactly the bytes added last.
    QByteArray signedImage = P::appended(P::peImage(512, 0, 0), stored);
    W::putU32(signedImage, 128 + 152, quint32(signedImage.size()));
    W::putU32(signedImage, 128 + 156, 64);
    signedImage += QByteArray(64, 'C');
    // The last case carries a 4-byte qCompress size prefix of 16, followed by text that is no zlib
    // stream.
    const Seeds s = {{"appended", P::appended(image, stored)},
                     {"appended, certificate table", signedImage},
                     {"appended, bad trailer CRC",
                      P::appended(image, stored,
                                  [&] {
                                      // A trailer made for the stored bytes, but with crcError set
                                      // to 1.
                                      P::Trailer t = P::trailerFor(stored, 0x1357);
                                      t.crcError = 1;
                                      return t;
                                  }())},
                     {"stored package", stored},
                     {"package", P::package(helpFiles())},
                     {"empty package", P::package({})},
                     {"stored, not compressed", QByteArray("\0\0\0\x10not zlib data")}};
    return s + H::helpPackage();
}

Seeds configTextSeeds()
{
    // Covers size units, hex and octal numbers, comments, CRLF line ends, lower-case names, AUTO
    // addresses and lines without a semicolon.
    Seeds s = {
        {"sizes", "[BURNER_CONFIG]\nSIZE=4K;\n[VM_CONFIG]\nSIZE=32K;\n"},
        {"units and comments",
         "# header\n[vm_config]\r\nSIZE=0x8000; # note\r\n[RESERVED_CONFIG]\n"
         "A_ADR=AUTO;\nA_LEN=2KHz;\nB_ADR=AUTO;\nB_LEN=1M;\nC_ADR=AUTO;\nC_LEN=24MHz;\n"},
        {"reserved areas",
         "[BURNER_CONFIG]\nSIZE=0x1010;\n[RESERVED_CONFIG]\nBTIF_ADR=0x30000;\nBTIF_LEN=4K;\n"
         "VMIF_ADR=AUTO;\nVMIF_LEN=8K;\nPRCT_ADR=AUTO;\nPRCT_LEN=CODE_LEN;\n"
         "END_ADR=BEGIN_END;\nEND_LEN=4K;\nEND_OPT=1;\n"},
        {"VM area in the reserved section",
         "[VM_CONFIG]\nSIZE=8K;\n[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\nVM_OPT=2;\n"},
        {"octal and other sections", "[OTHER]\nSIZE=5;\n[VM_CONFIG]\nSIZE=010;\nno semicolon\n"},
        {"reserved names in lower case",
         "[RESERVED_CONFIG]\nbtif_ADR=AUTO;\nbtif_LEN=4K;\nvm_ADR=AUTO;\nvm_LEN=8K;\n"
         "prct_ADR=AUTO;\nprct_LEN=CODE_LEN;\nreserved_config_ADR=AUTO;\n"
         "reserved_config_LEN=4K;\n"},
    };
    return s + H::gen1ConfigText();
}

// Second-generation build configurations as the builder tests write them:
// plain and dual-backup images, reserved areas in the table and in
// EXT_RESERVED, alignments, units, a reserved area filled from a file.
Seeds configTextGen2Seeds()
{
    // Shared ids and a basic reserved-area section, prefixed to several seeds.
    const QByteArray ids = "[SYS_CFG_PARAM]\nVID=KZV1;\nPID=KZPID-0001;\n";
    const QByteArray basics = "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\nVM_OPT=0;\n"
                              "BTIF_ADR=AUTO;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n";
    Seeds s = {
        {"basic areas", ids + basics},
        {"rich image",
         "[SYS_CFG_PARAM]\nVID=KZV2;\nPID=KZPID-0002;\nCHIP_NAME=ko25;\n"
         "[EXTRA_CFG_PARAM]\nFLASH_SIZE=2M;\nTQ98_TWS_VERSION=0x0102;\nAREA_ALIGN=16;\n"
         "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=64K;\nVM_OPT=0;\n"
         "PRCT_ADR=0;\nPRCT_LEN=CODE_LEN;\nPRCT_OPT=1;\n"
         "BTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n"
         "AUIF_ADR=AUTO;\nAUIF_LEN=8K;\nAUIF_OPT=1;\n"
         "[RESERVED_EXPAND_CONFIG]\nEXT1_ADR=BEGIN_END;\nEXT1_LEN=4K;\nEXT1_OPT=2;\n"},
        {"given flash, fixed BTIF",
         ids
             + "[EXTRA_CFG_PARAM]\nFLASH_SIZE=2M;\n[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=32K;\n"
               "VM_OPT=0;\nBTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n"},
        {"dual backup",
         ids
             + "[EXTRA_CFG_PARAM]\nFLASH_SIZE=1M;\nTQ98_TWS_VERSION=5;\nNEED_RESERVED_AREA=NO;\n"
               "[RESERVED_CONFIG]\nVM_ADR=AUTO;\nVM_LEN=64K;\nVM_OPT=0;\n"
               "R1_ADR=AUTO;\nR1_LEN=4K;\nR1_OPT=1;\n"
               "[RESERVED_EXPAND_CONFIG]\nE1_ADR=AUTO;\nE1_LEN=4K;\nE1_OPT=0;\n"},
        {"alignments and options",
         "[X]\nFLASH_HEAD_ALIGN=2;\nUBOOT_HEAD_ALIGN=3;\nAMONG_FILE_ALIGN=12;\n"
         "INTERNAL_DIR_ALIGN=4;\nFORCE_VM_ALIGN=YES;\nCONFIG_ALIGN_BY_FLASH=YES;\n"
         "COMPACT_SETTING=YES;\nFORCE_4K_ALIGN=YES;\nRESERVED_OPT=0;\nSPECIAL_OPT=0;\n"
         "[BURNER_CONFIG]\nSIZE=0x40;\n"
             + basics},
        {"units, comments, lower case",
         "  [sys_cfg_param]  \r\nflash_size=2M\n# VID=NOPE;\nPID=ab=cd; ignored=1;\n"
         "ENTRY=64;#comment\nAPP_ENC;\n;\nCLOCK=24MHz;\nRATE=2KHz;\nNAME=octal;\nN=010;\n"
             + basics},
        {"area from a file",
         ids + basics + "AUIF_ADR=AUTO;\nAUIF_LEN=4K;\nAUIF_OPT=0;\nAUIF_FILE=area.bin;\n"},
        {"VM at a fixed address",
         ids
             + "[RESERVED_CONFIG]\nVM_ADR=0x100000;\nVM_LEN=64K;\nVM_OPT=0;\n"
               "BTIF_ADR=0x1F0000;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n"},
    };
    return s + H::gen2ConfigText();
}

// Files a user may choose: flash images of every chip code (known and not),
// older-format files of every chip name (known and not), an empty file, and
// the readers' hostile cases.
Seeds intakeSeeds()
{
    // Starts with an empty file, which the intake must refuse with UnknownChip.
    Seeds s = {{"empty file", QByteArray()}};
    // For each chip code, a first-generation, a second-generation and a dual-backup image carrying
    // that code; the code in each name keeps the file names apart.
    for (const quint8 code : {14, 16, 27, 99}) {
        W::Gen1Options gen1 = H::gen1Options();
        gen1.chipCode = code;
        W2::Image gen2 = gen2::richImage();
        gen2.chipCode = code;
        // Copied after chipCode is set, so the dual image carries the same code.
        W2::Image dual = gen2;
        dual.dualBackup = true;
        const QString n = QString::number(code);
        s += {{"first generation, code " + n, W::gen1Image(gen1)},
              {"second generation, code " + n, W2::build(gen2)},
              {"dual backup, code " + n, W2::build(dual)}};
    }
    // Six names that vary case and length, so both exact and near-miss chip names reach the
    // intake.
    for (const char *name : {"ko48", "zy66", "VU04", "KO48x", "vu04", "ab12"})
        s += {QStringLiteral("older format, ") + QLatin1String(name),
              W::olderFormatFile(name, 0x1234, 0x2000)};
    return s + H::olderFormat() + H::firstGeneration() + H::secondGeneration();
}

// Replaces one seed folder. An existing folder is removed first, so seeds of an earlier run cannot
// linger; the function returns false on the first failure.
bool writeSet(const QString &root, const QString &set, const Seeds &seeds)
{
    QDir dir(root + QLatin1Char('/') + set);
    if (dir.exists() && !dir.removeRecursively())
        return false;
    if (!QDir().mkpath(dir.path()))
        return false;
    // Static, so the expression is compiled once for all sets.
    static const QRegularExpression other(QStringLiteral("[^a-z0-9]+"));
    for (int i = 0; i < seeds.size(); ++i) {
        const QString words = seeds[i].name.toLower().replace(other, QStringLiteral(" "));
        // The index padded to two digits, plus the lower-cased name with each run of other
        // characters turned into one hyphen. Case 5, named "first generation, code 14", becomes
        // "05-first-generation-code-14".
        const QString name
            = QStringLiteral("%1-%2")
                  .arg(i, 2, 10, QLatin1Char('0'))
                  .arg(words.simplified().replace(QLatin1Char(' '), QLatin1Char('-')));
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(seeds[i].bytes) != seeds[i].bytes.size())
            return false;
    }
    return true;
}

} // namespace

// Exit codes: 2 for a wrong argument count, 1 when a set cannot be written, 0 when every set is
// written.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QVector<QPair<QString, Seeds>> sets = {{"older", olderSeeds()},
                                                 {"images", imageSeeds()},
                                                 {"filesystem", filesystemSeeds()},
                                                 {"loader", loaderSeeds()},
                                                 {"record_chain", recordChainSeeds()},
                                                 {"key_block", keySeeds()},
                                                 {"exe", exeSeeds()},
                                                 {"text", textSeeds()},
                                                 {"package", packageSeeds()},
                                                 {"help_package", helpPackageSeeds()},
                                                 {"config_text", configTextSeeds()},
                                                 {"config_text_gen2", configTextGen2Seeds()},
                                                 {"intake", intakeSeeds()}};
    // Stops at the first set that fails, leaving the folders written before it in place.
    for (const auto &set : sets) {
        if (!writeSet(root, set.first, set.second)) {
            fprintf(stderr, "cannot write the seeds of %s under %s\n", qPrintable(set.first),
                    qPrintable(root));
            return 1;
        }
    }
    return 0;
}
