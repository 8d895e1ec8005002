// First-generation flash image, builder configuration: the configuration text,
// the layout and the reserved records. Builds on the helpers of _package.cpp.
#include "kz_format_flash_fs.h"

#include <QFileInfo>

#include "kz_format_flash_fs_p.h"
#include "kz_math.h"
#include "kz_reserved_layout.h"
#include "kz_result.h"
#include "kz_string.h"
#include "kz_util.h"

using namespace kz_flash_fs_build;

namespace {

// Limits the item text before the ';' in a configuration line. With ';' at index 64 the line is
// accepted; with ';' at index 65 the parse fails.
constexpr int CONFIG_ITEM_LIMIT = 64;
// The first flash size that layoutConfig tries. It doubles from here until the usable part holds
// everything needed.
constexpr qint64 FIRST_FLASH_SIZE = 65536;
// Subtracted from every candidate flash size while m_bTopAreaReserved is set, so the top 4 KiB is
// never given to the layout.
constexpr qint64 TOP_AREA_SIZE = 4096;
// A relative name, so QFileInfo::exists and the read look for it in the process's current working
// directory.
const char CONFIG_FILE[] = "ykp_config.ini";

// Logs through fail and returns its code, so a caller can return outOfRange(...) directly as its
// own failure.
int outOfRange(const QString &key, const QString &value)
{
    return fail(kz_format_flash_fs::tr("ERROR: The value %1 of %2 is out of range.")
                    .arg(KZ_STRING::printableText(value), KZ_STRING::printableText(key)));
}

// A decimal value within [0, max] for key; a text that is no number reads 0.
int readField(const QString &key, const QString &value, qint64 max, qint64 &out)
{
    const kz_reserved_layout::Value v
        = kz_reserved_layout::readNumber(value, kz_reserved_layout::NumberWidth::I64);
    const qint64 n = v.number;
    // A value that overflowed 64 bits, is negative or exceeds max fails. For example, with max
    // 0xFFFF the value "65535" passes and "65536" fails. out is written only on success.
    if (v.word == kz_reserved_layout::Word::TOO_LARGE || n < 0 || n > max)
        return outOfRange(key, value);
    out = n;
    return 0;
}

// First address after the image content and the reserved records: the VM area.
qint64 vmStart(qint64 usedSize, int recordCount)
{
    // Both terms are rounded up to 4 KiB, matching appendReservedConfig, which puts the heads on a
    // fresh sector after the content. For example, usedSize 0x5100 and 3 records give 0x6000 +
    // alignUp(96) = 0x6000 + 0x1000 = 0x7000.
    return static_cast<qint64>(
        kz_math::alignUp(static_cast<quint64>(usedSize), APP_RECORD_ALIGN)
        + kz_math::alignUp(static_cast<quint64>(HEAD) * recordCount, APP_RECORD_ALIGN));
}

// Sections of the configuration text compare without regard to case.
bool sameSection(const QString &a, const char *b)
{
    // Makes "[vm_config]" and "[VM_CONFIG]" the same section.
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Reserved record names compare exactly, as the reader matches them.
bool sameName(const QString &a, const char *b)
{
    return a == QLatin1String(b);
}

// The first value given for a size counts; later ones are ignored.
int takeFirstSize(const QString &key, const QString &value, qint64 max, bool &taken, qint64 &size)
{
    // The flag is set before parsing, so a second value is skipped even if the first one failed.
    // The failure ends the build anyway.
    if (taken)
        return 0;
    taken = true;
    return readField(key, value, max, size);
}

} // namespace

// Fixes the final layout in a set order. It reads the sizes, pads the tone record, builds the
// reserved records, finds the flash size and places the areas at the top. Then it gives the VM the
// gap below them, seals the heads and appends them, and publishes the results to the members and
// to layout. Any failure returns before the members change, but appArea may already have been
// padded.
int kz_format_flash_fs::layoutConfig(QByteArray &appArea, qint64 areaOffset, quint8 typeFlags,
                                     Gen1Layout &layout)
{
    // Burner and VM sizes: from the image's configuration pairs when there
    // are any, else from the configuration text. The text's pairs are used
    // for this build only, so that a second build reads the text again.
    quint16 burnerSize = 0;
    qint64 vmSize = 0;
    QList<ConfigPair> reserved;
    if (m_configPairs.isEmpty()) {
        if (readConfigText(burnerSize, vmSize, reserved) != 0)
            return kz_result::InvalidArgument;
    } else {
        bool burnerSet = false;
        bool vmSet = false;
        qint64 burner = 0;
        for (const ConfigPair &pair : qAsConst(m_configPairs)) {
            int ret = 0;
            // Keys are matched by substring, so "BURNER_CONFIG_SIZE" counts as a burner size. A
            // key holding both words goes to the burner, because BURNER is tested first.
            if (pair.first.contains(QLatin1String("BURNER")))
                ret = takeFirstSize(pair.first, pair.second, 0xFFFF, burnerSet, burner);
            else if (pair.first.contains(QLatin1String("VM_CONFIG")))
                ret = takeFirstSize(pair.first, pair.second, SIZE_LIMIT, vmSet, vmSize);
            else
                reserved.append(pair);
            if (ret != 0)
                return kz_result::InvalidArgument;
        }
        // readField capped the burner at 0xFFFF, so the value survives the narrowing.
        burnerSize = static_cast<quint16>(burner);
    }
    // Must run before usedSize is taken, because it can grow appArea.
    if (padToneForBurner(appArea, burnerSize) != 0)
        return kz_result::InvalidArgument;

    // areaOffset is where the app area starts in the image, so usedSize is an absolute image
    // address.
    const qint64 usedSize = areaOffset + appArea.size();
    QVector<ReservedRecord> records;
    qint64 needed = 0;
    if (buildReservedRecords(reserved, usedSize, typeFlags, vmSize, records, needed) != 0)
        return kz_result::InvalidArgument;
    // records holds the head, the VM, the PRCT records and every area, which is the same count
    // buildReservedRecords used. So this address equals the one it assumed.
    const qint64 vmAddress = vmStart(usedSize, records.size());

    // The smallest power of two from 64 KiB whose usable part holds it all.
    const qint64 top = m_bTopAreaReserved ? TOP_AREA_SIZE : 0;
    qint64 size = FIRST_FLASH_SIZE;
    // For example, needed 70000 with a top area: 65536 - 4096 = 61440 is too small, so the size
    // doubles to 131072, and 126976 then fits. After 2^31 the loop stops because the size exceeds
    // SIZE_LIMIT.
    while (size - top < needed && size <= SIZE_LIMIT)
        size *= 2;
    const qint64 flashSize = size - top;
    // The doubling also stops at 2 GiB, where less the top area may still
    // not hold what is needed.
    if (flashSize > SIZE_LIMIT || flashSize < needed)
        return fail(tr("ERROR: The image needs a flash size of 2 GiB or more."));

    // A "BEGIN_END" area takes the top; automatic areas that found no fixed
    // area stack downwards below it.
    quint64 cursor = static_cast<quint64>(flashSize);
    // The BEGIN_END record was appended last, so this backward walk meets it first and gives it
    // the top. For example, flash 0x20000 and a 0x1000 end area give 0x1F000, and a 0x2000
    // unplaced area before it then gets 0x1D000. Protect and VM records are skipped by role.
    for (int i = records.size() - 1; i >= 0; --i) {
        ReservedRecord &r = records[i];
        if (r.role != ReservedRecord::ROLE_AREA || r.placed)
            continue;
        cursor -= r.lengthValue;
        r.addressValue = cursor;
        r.placed = true;
    }
    // The lowest address of any area, fixed or stacked, ends the VM. With no areas the VM runs to
    // the usable flash end.
    quint64 lowest = static_cast<quint64>(flashSize);
    for (const ReservedRecord &r : qAsConst(records))
        if (r.role == ReservedRecord::ROLE_AREA)
            lowest = qMin(lowest, r.addressValue);
    const qint64 vmEnd = static_cast<qint64>(lowest);

    QByteArray body;
    // Record 0 keeps the offset 0 and the length that buildReservedRecords gave it. Every other
    // record takes its final address and length into its head and is sealed before its bytes join
    // body. The head's data CRC below covers those sealed bytes, so it must be computed after this
    // loop.
    for (int i = 0; i < records.size(); ++i) {
        ReservedRecord &r = records[i];
        if (r.role == ReservedRecord::ROLE_VM) {
            r.addressValue = static_cast<quint64>(vmAddress);
            r.lengthValue = static_cast<quint64>(vmEnd - vmAddress);
        }
        if (r.role != ReservedRecord::ROLE_HEAD) {
            r.head.setOffset(static_cast<quint32>(r.addressValue));
            r.head.setLength(static_cast<quint32>(r.lengthValue));
        }
        // The BTIF address and length are kept in their own members for use outside this layout.
        if (sameName(r.name, "BTIF")) {
            m_i32BtifAddress = static_cast<qint32>(r.addressValue);
            m_i32BtifLength = static_cast<qint32>(r.lengthValue);
        }
        // Only the last record ends the walk; a lone head is the last one.
        r.head.setLastFlag(i == records.size() - 1 ? 1 : 0);
        if (i > 0) {
            r.head.seal(false);
            body.append(r.head.toByteArray());
        }
    }
    // records[0] is always the RESERVED_CONFIG head. It is sealed after its CRC is set, so its own
    // head check covers that CRC.
    records[0].head.setDataCrc(kz_util::crc16(body));
    records[0].head.seal(false);
    // Writes the heads at the next 4 KiB boundary, the position vmStart assumed.
    if (appendReservedConfig(appArea, records) != 0)
        return kz_result::InvalidArgument;

    // Every head is sealed at this point: the others in the loop, and the first just above.
    m_headList.clear();
    for (const ReservedRecord &r : qAsConst(records))
        m_headList.append(r.head.toByteArray());
    // flashSize is at most SIZE_LIMIT, and the VM lies below it, so the 32-bit members hold these
    // values unchanged.
    m_i32VmConfigAddress = m_i32VmAddress = static_cast<qint32>(vmAddress);
    m_i32VmConfigSize = m_i32VmLength = static_cast<qint32>(vmEnd - vmAddress);
    m_i32FlashSize = static_cast<qint32>(flashSize);
    m_u16BurnerConfigSize = burnerSize;
    layout.burnerSize = burnerSize;
    layout.vmAddress = vmAddress;
    layout.flashSize = flashSize;
    // The bytes from the lowest reserved area up to the usable flash end.
    layout.reservedSize = flashSize - vmEnd;
    return 0;
}

// Parses and groups the reserved pairs, places the areas and sizes the whole layout into needed.
// It returns the records in the order the image stores them: the head, the VM, the PRCT records,
// then the areas, with a BEGIN_END area moved to the end.
int kz_format_flash_fs::buildReservedRecords(const QList<ConfigPair> &pairs, qint64 usedSize,
                                             quint8 typeFlags, qint64 &vmSize,
                                             QVector<ReservedRecord> &records, qint64 &needed)
{
    // Consecutive keys NAME_ADR, NAME_LEN and NAME_OPT fill one record.
    QVector<ReservedRecord> all;
    if (parseReservedRecords(pairs, typeFlags, all) != 0)
        return kz_result::InvalidArgument;

    // The VM record, the "PRCT" records and the areas placed at the top.
    ReservedGroups groups;
    if (groupReservedRecords(all, groups) != 0)
        return kz_result::InvalidArgument;
    // A VM record defined among the reserved keys replaces the size read from VM_CONFIG. Its
    // length also goes into entry 0 of m_areaTable, and entry 1 is cleared.
    if (groups.haveVm) {
        vmSize = static_cast<qint64>(groups.vm.lengthValue);
        m_areaTable[0] = static_cast<quint32>(groups.vm.lengthValue);
        m_areaTable[1] = 0;
    }
    // One head plus every grouped record. This must match the records appended below, so that
    // layoutConfig's vmStart gives the same address.
    const int count = 1 + (groups.haveVm ? 1 : 0) + groups.protect.size() + groups.areas.size();
    const quint64 vmAddress = static_cast<quint64>(vmStart(usedSize, count));

    // The code length is what the image holds before the VM area; automatic
    // "PRCT" records start there.
    for (QVector<ReservedRecord> *list : {&groups.protect, &groups.areas}) {
        for (ReservedRecord &r : *list) {
            if (r.length == ReservedRecord::LEN_CODE)
                r.lengthValue = vmAddress;
            if (r.role == ReservedRecord::ROLE_PROTECT) {
                if (r.address == ReservedRecord::ADR_AUTO)
                    r.addressValue = vmAddress;
                r.placed = true;
            }
        }
    }

    // Areas with a fixed address keep it; automatic areas follow the fixed
    // area before them, and those before the first fixed one stack
    // downwards below it.
    kz_reserved_layout::Placement placed;
    // The end of the VM area is passed as the lower bound for the areas.
    if (placeReservedAreas(groups.areas, vmAddress + static_cast<quint64>(vmSize), placed) != 0)
        return kz_result::InvalidArgument;
    const bool fixedSeen = placed.firstFixed >= 0;
    const int fend = placed.end;
    const quint64 fendLength = fend >= 0 ? groups.areas.at(fend).lengthValue : 0;
    // For example, vmAddress 0x7000 and vmSize 0x8000 give 0xF000. With no fixed area, waiting
    // 0x2000 and a 0x1000 end area, span is 0x3000 and needed is 0x12000. layoutConfig then
    // doubles 0x10000 once, to 0x20000.
    const quint64 span = (fixedSeen ? placed.cursor - placed.lowest : placed.waiting) + fendLength;
    needed = static_cast<qint64>(qMax(vmAddress + static_cast<quint64>(vmSize) + span,
                                      fixedSeen ? placed.cursor + fendLength : 0));

    ReservedRecord head;
    nameHead(head.head, QStringLiteral("RESERVED_CONFIG"));
    head.name = QStringLiteral("RESERVED_CONFIG");
    head.role = ReservedRecord::ROLE_HEAD;
    head.head.setType(typeFlags | FileHead::TYPE_RESERVED_RECORD);
    head.head.setOffset(0);
    // The head's length covers every head in the block, its own included.
    head.head.setLength(static_cast<quint32>(HEAD * count));
    head.placed = true;
    records.clear();
    records.append(head);
    if (groups.haveVm)
        records.append(groups.vm);
    records += groups.protect;
    for (int i = 0; i < groups.areas.size(); ++i)
        if (i != fend)
            records.append(groups.areas.at(i));
    // Appended last so that layoutConfig's backward walk puts it at the very top.
    if (fend >= 0)
        records.append(groups.areas.at(fend));
    return 0;
}

int kz_format_flash_fs::parseReservedRecords(const QList<ConfigPair> &pairs, quint8 typeFlags,
                                             QVector<ReservedRecord> &all)
{
    using Key = kz_reserved_layout::Key;
    // A key that cannot be split fails. A key that starts a new group opens a record named after
    // its prefix, with the reserved type and no last flag. Each item is then read into the most
    // recently opened record.
    return kz_reserved_layout::walkKeys(
        pairs.toVector(), kz_reserved_layout::KeySplit::LAST_UNDERSCORE, [&](const Key &k) {
            if (!k.split)
                return fail(
                    tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(k.key)));
            if (k.newGroup) {
                ReservedRecord record;
                if (nameHead(record.head, k.name) != 0)
                    return static_cast<int>(kz_result::InvalidArgument);
                record.name = k.name;
                record.head.setType(typeFlags | FileHead::TYPE_RESERVED_RECORD);
                record.head.setLastFlag(0);
                all.append(record);
            }
            return readReservedItem(all.last(), k, typeFlags);
        });
}

// Reads one item into r. An ADR value takes AUTO, BEGIN_END, or a number up to 0xFFFFFFFF that is
// a multiple of 4096: 0x3000 passes, 0x3100 fails. A LEN value takes CODE or a number. OPT needs a
// value that optionAttributes accepts. Any other suffix, or an unaccepted OPT, fails.
int kz_format_flash_fs::readReservedItem(ReservedRecord &r, const kz_reserved_layout::Key &k,
                                         quint8 typeFlags)
{
    using Word = kz_reserved_layout::Word;
    const QString &name = k.name;
    const bool isVm = sameName(name, "VM");
    // The words are matched case-sensitively.
    const kz_reserved_layout::Value v = kz_reserved_layout::readValue(
        k.value, Qt::CaseSensitive, kz_reserved_layout::NumberWidth::I64);
    const qint64 n = v.number;
    quint8 attributes = 0;
    if (k.suffix == QLatin1String("ADR")) {
        if (v.word == Word::AUTO) {
            r.address = ReservedRecord::ADR_AUTO;
            r.head.setTag(FileHead::ADDRESS_TAG_AT, "AUTO");
        } else if (v.word == Word::BEGIN_END) {
            r.address = ReservedRecord::ADR_FEND;
            r.head.setTag(FileHead::ADDRESS_TAG_AT, "FEND");
            // Set here, but layoutConfig later sets every last flag by position.
            r.head.setLastFlag(1);
        } else {
            if (v.word != Word::NUMBER && v.word != Word::TOO_LARGE)
                return fail(
                    tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(name)));
            if (v.word == Word::TOO_LARGE || n < 0 || n > 0xFFFFFFFFLL)
                return outOfRange(k.key, k.value);
            if (n % APP_RECORD_ALIGN != 0)
                return fail(tr("ERROR: %1 address is not aligned with 4K.")
                                .arg(KZ_STRING::printableText(name)));
            r.address = ReservedRecord::ADR_NUMBER;
            r.addressValue = static_cast<quint64>(n);
            r.head.setOffset(static_cast<quint32>(n));
        }
    } else if (k.suffix == QLatin1String("LEN")) {
        if (v.word == Word::CODE_LEN) {
            r.length = ReservedRecord::LEN_CODE;
            r.head.setTag(FileHead::LENGTH_TAG_AT, "CODE");
        } else {
            if (v.word != Word::NUMBER && v.word != Word::TOO_LARGE)
                return fail(
                    tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(name)));
            // Only the VM length is limited to SIZE_LIMIT and must be 4 KiB aligned. Other lengths
            // may reach 0xFFFFFFFF with any alignment.
            if (v.word == Word::TOO_LARGE || n < 0 || n > (isVm ? SIZE_LIMIT : 0xFFFFFFFFLL))
                return outOfRange(k.key, k.value);
            if (isVm && n % APP_RECORD_ALIGN != 0)
                return fail(tr("ERROR: %1 length is not aligned with 4K.")
                                .arg(KZ_STRING::printableText(name)));
            r.length = ReservedRecord::LEN_NUMBER;
            r.lengthValue = static_cast<quint64>(n);
            r.head.setLength(static_cast<quint32>(n));
        }
    } else if (k.suffix == QLatin1String("OPT")
               && kz_reserved_layout::optionAttributes(k.value, &attributes)) {
        // Resets the type to the value given at creation, then adds the parsed attributes.
        r.head.setType(typeFlags | FileHead::TYPE_RESERVED_RECORD);
        r.head.setAttributes(attributes);
    } else {
        return fail(tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(name)));
    }
    return 0;
}

// Checks each record and sorts it by name, which is compared case-sensitively, so "vm" is an
// ordinary area. Every record needs a LEN. All but the VM need an ADR, because layoutConfig sets
// the VM address itself. More than one VM fails, while any number of PRCT records may exist.
int kz_format_flash_fs::groupReservedRecords(QVector<ReservedRecord> &all, ReservedGroups &groups)
{
    for (ReservedRecord &r : all) {
        const bool isVm = sameName(r.name, "VM");
        if (r.length == ReservedRecord::LEN_NONE)
            return fail(tr("ERROR: No config item %1_LEN, please config it.")
                            .arg(KZ_STRING::printableText(r.name)));
        if (!isVm && r.address == ReservedRecord::ADR_NONE)
            return fail(tr("ERROR: No config item %1_ADR, please config it.")
                            .arg(KZ_STRING::printableText(r.name)));
        if (isVm) {
            if (groups.haveVm)
                return fail(tr("ERROR: Only one VM config can exist"));
            // The VM length must be a number and the VM cannot claim the top.
            if (r.length == ReservedRecord::LEN_CODE || r.address == ReservedRecord::ADR_FEND)
                return fail(
                    tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(r.name)));
            r.role = ReservedRecord::ROLE_VM;
            // The VM record never carries the encrypted bit, even when typeFlags had it.
            r.head.setType(r.head.type() & ~FileHead::TYPE_ENCRYPTED);
            // The role is set before the copy, so groups.vm keeps ROLE_VM.
            groups.vm = r;
            groups.haveVm = true;
        } else if (sameName(r.name, "PRCT")) {
            if (r.address == ReservedRecord::ADR_FEND)
                return fail(
                    tr("ERROR: Wrong %1 config value.").arg(KZ_STRING::printableText(r.name)));
            r.role = ReservedRecord::ROLE_PROTECT;
            groups.protect.append(r);
        } else {
            groups.areas.append(r);
        }
    }
    return 0;
}

// Converts each area into a plan entry, with its kind taken from its address kind, and places the
// plan above lowerBound. On error, the message names the area at placed.index. END areas keep
// their values, because layoutConfig gives them the top.
int kz_format_flash_fs::placeReservedAreas(QVector<ReservedRecord> &areas, quint64 lowerBound,
                                           kz_reserved_layout::Placement &placed)
{
    using Area = kz_reserved_layout::Area;
    auto kindOf = [](ReservedRecord::Address address) {
        if (address == ReservedRecord::ADR_FEND)
            return Area::END;
        return address == ReservedRecord::ADR_AUTO ? Area::AUTO : Area::FIXED;
    };
    std::vector<Area> plan = kz_reserved_layout::makeAreas(areas.size(), [&](int i) {
        const ReservedRecord &r = areas.at(i);
        return Area {kindOf(r.address), r.addressValue, r.lengthValue};
    });
    placed = kz_reserved_layout::place(plan, lowerBound, 0);
    if (placed.error != kz_reserved_layout::Placement::NONE)
        return fail(kz_reserved_layout::placementText(placed, areas.at(placed.index).name,
                                                      [](const char *text) { return tr(text); }));
    for (int i = 0; i < areas.size(); ++i) {
        if (plan.at(static_cast<size_t>(i)).kind == Area::END)
            continue;
        areas[i].addressValue = plan.at(static_cast<size_t>(i)).address;
        areas[i].placed = plan.at(static_cast<size_t>(i)).placed;
    }
    return 0;
}

// Reads the sections line by line. '#' starts a comment, "[name]" sets the section, and lines
// without ';' are skipped, as is anything after the ';'. The item splits at '='; without '=' the
// value is empty. For example, "VM_SIZE = 64K;" in [VM_CONFIG] gives the VM size 65536. Lines
// before any section, or in other sections, are ignored.
int kz_format_flash_fs::readConfigText(quint16 &burnerSize, qint64 &vmSize,
                                       QList<ConfigPair> &reservedPairs)
{
    const QString fileName = QLatin1String(CONFIG_FILE);
    if (!QFileInfo::exists(fileName))
        return fail(tr("ERROR: The file %1 does not exist.").arg(fileName));
    const QByteArray text = m_file.readFile(fileName);
    if (m_file.getErrorCode() != 0)
        return fail(tr("ERROR: Failed to open file %1.").arg(fileName));
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    QString section;
    bool burnerSet = false;
    bool vmSet = false;
    qint64 burner = 0;
    for (QString line : lines) {
        const int comment = line.indexOf(QLatin1Char('#'));
        if (comment >= 0)
            line.truncate(comment);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
            // The section name is the text between '[' and the first ']'.
            section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
            continue;
        }
        const int semicolon = line.indexOf(QLatin1Char(';'));
        if (semicolon < 0)
            continue;
        if (semicolon > CONFIG_ITEM_LIMIT)
            return fail(tr("ERROR: The config file line data length out of the limit(64bytes)"));
        const QString item = line.left(semicolon);
        const int equals = item.indexOf(QLatin1Char('='));
        const QString key = (equals < 0 ? item : item.left(equals)).trimmed();
        QString value = equals < 0 ? QString() : item.mid(equals + 1).trimmed();
        // Rewrites a numeric value with its unit as plain decimal before any section uses it.
        if (parseConfigNumber(key, value) != 0)
            return kz_result::InvalidArgument;
        int ret = 0;
        if (sameSection(section, "VM_CONFIG"))
            ret = takeFirstSize(key, value, SIZE_LIMIT, vmSet, vmSize);
        else if (sameSection(section, "BURNER_CONFIG"))
            ret = takeFirstSize(key, value, 0xFFFF, burnerSet, burner);
        else if (sameSection(section, "RESERVED_CONFIG"))
            reservedPairs.append(ConfigPair(key, value));
        if (ret != 0)
            return kz_result::InvalidArgument;
    }
    burnerSize = static_cast<quint16>(burner);
    return 0;
}

// The first unit found anywhere in the value splits it. The digits before the unit are parsed with
// base 0, so "0x" means hex and a leading "0" means octal, and the result is multiplied by the
// unit's factor. For example, "4K" gives 4096 and "2MHz" gives 2000000. A text that is not a
// number leaves value as it is and returns 0. Units are case-sensitive.
int kz_format_flash_fs::parseConfigNumber(const QString &key, QString &value)
{
    // "MHz" before "M" and "KHz" before "K".
    static const struct
    {
        const char *unit;
        qint64 factor;
    } units[] = {{"MHz", 1000000}, {"KHz", 1000}, {"K", 1024}, {"M", 1048576}};
    QString digits = value;
    qint64 factor = 1;
    for (const auto &u : units) {
        const int at = value.indexOf(QLatin1String(u.unit));
        if (at >= 0) {
            digits = value.left(at);
            factor = u.factor;
            break;
        }
    }
    digits = digits.trimmed();
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok, 0);
    if (!ok) {
        // Digits beyond 63 bits are a number too large, not a text.
        digits.toULongLong(&ok, 0);
        return ok ? outOfRange(key, value) : 0;
    }
    qint64 product = 0;
    // A product beyond 64 bits fails, as in "9000000000000M".
    if (__builtin_mul_overflow(number, factor, &product))
        return outOfRange(key, value);
    value = QString::number(product);
    return 0;
}

// Pads only when a record named "tone" (in any case) exists and its 4 KiB-rounded length is below
// burnerSize. Then a 0xFF sector of the burner size, rounded up to 4 KiB, follows at the next
// boundary. For example, tone 0x1800 rounds to 0x2000, below burner 0x3000, so 0x3000 bytes are
// appended. A burner size of 0 never pads.
int kz_format_flash_fs::padToneForBurner(QByteArray &appArea, quint16 burnerSize)
{
    FileHead head;
    const qint64 pos = findAreaRecord(
        appArea,
        [](const QString &name) {
            return name.compare(QLatin1String("tone"), Qt::CaseInsensitive) == 0;
        },
        head);
    if (pos < 0 || kz_math::alignUp(head.length(), APP_RECORD_ALIGN) >= burnerSize)
        return 0;
    return appendSector(
        appArea, filler(static_cast<qint64>(kz_math::alignUp(burnerSize, APP_RECORD_ALIGN))));
}

// Writes every head in record order into one sector-aligned, padded block.
int kz_format_flash_fs::appendReservedConfig(QByteArray &appArea,
                                             const QVector<ReservedRecord> &records)
{
    QByteArray block;
    for (const ReservedRecord &r : records)
        block.append(r.head.toByteArray());
    return appendSector(appArea, block);
}
