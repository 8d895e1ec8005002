// The second-generation builders' configuration text: the input written as
// "ykp_config.ini" into a private working directory, read by the parsers of
// both image classes, then a small image built on what each of them read.
#include "kz_fixture_writer_gen2.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"
#include "kz_fuzz_input.h"
#include "kz_tree_entries.h"

#include <type_traits>

namespace {

void require(bool condition, const char *what)
{
    kz_fuzz_input::require(condition, what);
}

template<typename Base> class ConfigUnderTest : public Base
{
public:
    using Base::m_i32FlashSize;
};

// Each sys-cfg item: a length byte, the name up to its NUL, that many value
// bytes; the items fill the blob exactly.
bool framesExactly(const QByteArray &blob)
{
    int p = 0;
    while (p < blob.size()) {
        const int length = static_cast<quint8>(blob.at(p));
        const int nul = blob.indexOf('\0', p + 1);
        if (nul < 0)
            return false;
        p = nul + 1 + length;
    }
    return p == blob.size();
}

template<typename Image> void parseAndBuild(const QString &path)
{
    constexpr bool dualBackup = std::is_same<Image, kz_format_flash_tq98_tws_db>::value;
    ConfigUnderTest<Image> image;
    QByteArray blob("untouched");
    const int parsed = image.parseConfigFile(path, blob);
    require(parsed == 0 || parsed == -1, "parseConfigFile result outside 0, -1");
    if (parsed != 0) {
        // A line the parser refuses stops it before the blob is handed
        // over; the dual-backup class checks its mandatory values after
        // the whole file.
        require(blob == "untouched" || (dualBackup && framesExactly(blob)),
                "a refused configuration handed over a sys-cfg blob");
        return;
    }
    require(framesExactly(blob), "sys-cfg blob that does not frame its items");
    require(!image.getConfigChipName().isEmpty(), "no chip name after the parse");

    image.setYkpConfigData(blob);
    image.setScrambleEnabled(true);
    image.setChipKey(0x1234);
    image.setUbootFiles({kz_tree_entries::fileEntry(
        QStringLiteral("uboot.bin"), kz_fixture_writer_gen2::recordChain(QByteArray(40, '\x09')))});
    image.setAppFiles(
        {kz_tree_entries::fileEntry(QStringLiteral("app.bin"), QByteArray(100, '\x01'))});
    const int built = image.package();
    require(built == 0 || built == -1, "package result outside 0, -1");
    require(built != 0 || (image.getEntry() >= 0 && image.getEntry() <= FileHead::SIZE),
            "built with an ENTRY outside 0 .. 32");
    if (built != 0) {
        require(!image.getErrorText().isEmpty(), "a refused build without a message");
        require(image.getBinaryData().isEmpty(), "a refused build left an image");
        return;
    }
    const QByteArray &binary = image.getBinaryData();
    require(!binary.isEmpty(), "a build without an image");
    require(image.m_i32FlashSize > 0, "a build into no flash");
    QSharedPointer<kz_format_flash_fs> reader = kz_format_flash_fs::createFormat(binary);
    require(reader->unpackage(binary) == 0, "a built image does not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = kz_fuzz_input::bytes(data, size);
    kz_fuzz_input::inPrivateDir([&text] {
        const QString path = QStringLiteral("ykp_config.ini");
        kz_fuzz_input::writeFile(path, text);
        // A reserved area's FILE item may name it.
        kz_fuzz_input::writeFile(QStringLiteral("area.bin"), QByteArray(64, '\x5A'));
        parseAndBuild<kz_format_flash_fs22>(path);
        parseAndBuild<kz_format_flash_tq98_tws_db>(path);
    });
    return 0;
}
