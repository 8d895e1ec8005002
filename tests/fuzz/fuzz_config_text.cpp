// The first-generation builder's configuration text: the input written as
// "ykp_config.ini" into a private working directory, read by the parser and
// laid out as a build does, then a small image built on it and read back.
#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer.h"
#include "kz_flash_head.h"
#include "kz_format_flash_fs.h"
#include "kz_fuzz_input.h"
#include "kz_tree_entries.h"

#include <limits>

namespace {

void require(bool condition, const char *what)
{
    kz_fuzz_input::require(condition, what);
}

class ConfigUnderTest : public kz_format_flash_fs
{
public:
    using kz_format_flash_fs::Gen1Layout;
    using kz_format_flash_fs::layoutConfig;
    using kz_format_flash_fs::readConfigText;
};

// One reserved record as the RESERVED_CONFIG lines give it: consecutive
// keys of one NAME; the numbers of its ADR and LEN items (-1: a text).
struct Configured
{
    QString name;
    qint64 address = -1;
    qint64 length = -1;
    bool atEnd = false; // ADR "BEGIN_END"
};

QVector<Configured> configuredRecords(const QList<kz_format_flash_fs::ConfigPair> &pairs)
{
    QVector<Configured> out;
    for (const auto &pair : pairs) {
        const QString key = pair.first.trimmed();
        const QString value = pair.second.trimmed();
        const int cut = key.lastIndexOf(QLatin1Char('_'));
        const QString name = key.left(cut);
        const QString suffix = key.mid(cut + 1).toUpper();
        if (out.isEmpty() || out.last().name != name)
            out.append(Configured {name});
        bool ok = false;
        const qint64 n = value.toLongLong(&ok, 10);
        if (suffix == QLatin1String("ADR")) {
            out.last().address = ok ? n : -1;
            out.last().atEnd = value == QLatin1String("BEGIN_END");
        } else if (suffix == QLatin1String("LEN")) {
            out.last().length = ok ? n : -1;
        }
    }
    return out;
}

// The order the builder writes them in: "VM", the "PRCT" records, the
// others with the "BEGIN_END" one last.
QVector<Configured> recordOrder(const QVector<Configured> &records)
{
    QVector<Configured> vm, protect, others, last;
    for (const Configured &r : records) {
        if (r.name == QLatin1String("VM"))
            vm << r;
        else if (r.name == QLatin1String("PRCT"))
            protect << r;
        else if (r.atEnd)
            last << r;
        else
            others << r;
    }
    return vm + protect + others + last;
}

// Bytes 4..7 of the flash head: where the reserved areas start.
quint32 reservedAreasStart(const QByteArray &image)
{
    QByteArray head = image.left(FileHead::SIZE);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, 0);
    return FlashHead(head.constData()).vidWord();
}

// Builds a small image on the text and reads it back.
void buildAndReadBack(int parsed, quint16 burner, qint64 vm,
                      const QList<kz_format_flash_fs::ConfigPair> &pairs)
{
    const QByteArray app(100, '\x01');
    kz_format_flash_fs builder;
    builder.setChipKey(0x2468);
    builder.setVid(QStringLiteral("1234"));
    builder.setPid(QStringLiteral("5678"));
    builder.setUbootFiles({kz_tree_entries::fileEntry(
        QStringLiteral("uboot.boot"),
        kz_fixture_writer::chainPlain({QByteArray("boot"), QByteArray(40, 'u')}))});
    builder.setAppFiles({kz_tree_entries::fileEntry(QStringLiteral("app"), app)});
    const int built = builder.package();
    require(built == 0 || built == -1, "package result outside 0, -1");
    require(parsed == 0 || built != 0, "a text the parser refuses built");
    if (built != 0) {
        require(builder.getBinaryData().isEmpty(), "a refused build left an image");
        return;
    }
    const QByteArray image = builder.getBinaryData();
    QSharedPointer<kz_format_flash_fs> made = kz_format_flash_fs::createFormat(image);
    require(QByteArray(made->metaObject()->className()) == "kz_format_flash_fs",
            "a built image not taken for the first generation");
    kz_format_flash_fs &reader = *made;
    require(reader.unpackage(image) == 0, "a built image does not read back");
    require(reader.getAppFiles().size() == 1 && reader.getAppFiles().first().data == app,
            "the app file does not read back");
    require(reader.getFlashSize() == builder.getFlashSize(), "flash size read back differs");
    require(reader.getBurnerConfigSize() == (burner & 0xFF), "burner size read back differs");

    const QVector<Configured> configured = configuredRecords(pairs);
    for (const Configured &r : configured)
        if (r.name == QLatin1String("VM") && r.length >= 0)
            vm = r.length;
    // The VM area runs from the image end up to the reserved areas.
    const qint64 areasStart = reservedAreasStart(image);
    require(areasStart - image.size() >= vm, "the VM area is below the configured VM size");

    // The reserved records: the reader keeps the RESERVED_CONFIG head once
    // as an area record and once as the first record of its walk.
    const QVector<FileHead> heads = reader.getFileHeads();
    int first = -1;
    for (int i = 0; i < heads.size(); ++i)
        if (heads.at(i).name() == QLatin1String("RESERVED_CONFIG"))
            first = i;
    require(first >= 0, "no reserved records read back");
    const QVector<Configured> expected = recordOrder(configured);
    require(heads.size() - first - 1 == expected.size(), "reserved records read back differ");
    for (int i = 0; i < expected.size(); ++i) {
        const FileHead &h = heads.at(first + 1 + i);
        const Configured &r = expected.at(i);
        require(h.name() == r.name, "reserved records read back in another order");
        const qint64 end = static_cast<qint64>(h.offset()) + h.length();
        require(end <= reader.getFlashSize(), "a reserved area outside the flash");
        if (r.name == QLatin1String("VM")) {
            require(h.offset() == static_cast<quint32>(image.size()) && h.length() >= vm,
                    "the VM record differs from the VM area");
            continue;
        }
        require(r.address < 0 || h.offset() == r.address, "a fixed address moved");
        require(r.length < 0 || h.length() == r.length, "a configured length changed");
    }
    require(reader.getBtifAddress() == builder.getBtifAddress()
                && reader.getBtifLength() == builder.getBtifLength(),
            "BTIF area read back differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = kz_fuzz_input::bytes(data, size);
    kz_fuzz_input::inPrivateDir([&text] {
        kz_fuzz_input::writeFile(QStringLiteral("ykp_config.ini"), text);

        ConfigUnderTest config;
        quint16 burner = 0;
        qint64 vm = 0;
        QList<kz_format_flash_fs::ConfigPair> pairs;
        const int ret = config.readConfigText(burner, vm, pairs);
        require(ret == 0 || ret == -1, "readConfigText result outside 0, -1");
        require(vm >= 0 && vm <= std::numeric_limits<qint32>::max(),
                "VM size outside 0 .. 2^31 - 1");

        // The layout step of a build reads the text again and places the areas.
        QByteArray area(4096, '\xFF');
        ConfigUnderTest::Gen1Layout layout;
        const int laid = config.layoutConfig(area, 0x2000, 0, layout);
        require(laid == 0 || laid == -1, "layoutConfig result outside 0, -1");
        require(ret == 0 || laid != 0, "a text the parser refuses laid out");
        if (laid == 0) {
            require(layout.flashSize <= std::numeric_limits<qint32>::max(),
                    "flash size of 2 GiB or more");
            require(layout.reservedSize >= 0
                        && layout.vmAddress <= layout.flashSize - layout.reservedSize,
                    "areas outside the flash");
            require(area.size() % 4096 == 0, "app area not whole sectors");
        }

        buildAndReadBack(ret, burner, vm, pairs);
    });
    return 0;
}
