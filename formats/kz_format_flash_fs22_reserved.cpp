// kz_format_flash_fs22: the reserved items of the build configuration. Their
// check (the NAME_ADR/LEN/OPT groups, the VM LEN, the FILE contents), one head
// per group as the layout starts from, each finished head's values, and the
// records written into the app area's slots and EXT_RESERVED area.
#include "kz_format_flash_fs22.h"

#include "kz_math.h"
#include "kz_result.h"
#include "kz_string.h"
#include "kz_util.h"

namespace {

// Group names are measured in UTF-8 bytes, not characters, so a name of eleven ASCII letters
// passes and the same length with multi-byte letters fails.
constexpr int RESERVED_NAME_BYTES = 11;

} // namespace

// ---------------------------------------------------------- reserved check

template<class Object, class Check, class Visit>
void kz_format_flash_fs22::visitReservedCheckFields(Object &o, Check &c, Visit visit)
{
    // This one list of member/field pairs drives both copies: reservedCheck copies members out and
    // setReservedCheck copies them back in, so a field added here travels both ways. vmLenEntry
    // and vmLenEntryValue are not in the list.
    visit(o.m_i32ReservedConfigCount, c.configCount);
    visit(o.m_i32VmLenValue, c.vmLenValue);
    visit(o.m_bVmSeen, c.vmSeen);
    visit(o.m_reservedAreaMap, c.areaMap);
}

kz_format_flash_fs22::ReservedCheck kz_format_flash_fs22::reservedCheck() const
{
    ReservedCheck check;
    visitReservedCheckFields(*this, check, [](const auto &member, auto &field) { field = member; });
    return check;
}

void kz_format_flash_fs22::setReservedCheck(const ReservedCheck &check)
{
    visitReservedCheckFields(*this, check, [](auto &member, const auto &field) { member = field; });
    // vmLenEntry is never stored as a member. It only writes area-table entry 0, and only after
    // takeVmLength saw a nonzero VM length without dual backup.
    if (check.vmLenEntry)
        setAreaTableEntry(0, check.vmLenEntryValue);
}

int kz_format_flash_fs22::loadReservedConfigFile(const QString &path, const QString &name,
                                                 ReservedCheck &check)
{
    const QByteArray bytes = m_file.readFile(path);
    // An empty read counts as a missing file, so an existing but empty FILE is rejected too.
    if (bytes.isEmpty())
        return fail(tr2("ERROR: Reserved config file %1 does not exist.").arg(path));
    // Contents are keyed by group name; finishReservedHead later checks their size against that
    // group's LEN.
    check.areaMap.insert(name, bytes);
    return 0;
}

void kz_format_flash_fs22::takeVmLength(const BuildConfig &cfg, const QString &value,
                                        ReservedCheck &check)
{
    bool ok = false;
    // A value that does not parse as a decimal int gives 0 here.
    qint64 length = value.toInt(&ok, 10);
    // With dual backup the VM length is kept and, unless compactSetting is set, rounded up to
    // cfg.areaAlign.
    if (m_bDualBackup) {
        if (!cfg.compactSetting)
            length = static_cast<qint64>(kz_math::alignUp(static_cast<quint32>(length),
                                                          static_cast<quint32>(cfg.areaAlign)));
    } else if (length != 0) {
        // A nonzero single-backup length is kept for area-table entry 0, written by
        // setReservedCheck.
        check.vmLenEntry = true;
        check.vmLenEntryValue = static_cast<quint64>(length);
    } else {
        // A zero single-backup length clears vmSeen. checkReservedItems then drops the VM areas
        // from the slot count, and parseReservedHeads skips VM heads.
        check.vmSeen = false;
    }
    // The possibly aligned length is narrowed to 32 bits for vmLenValue.
    check.vmLenValue = static_cast<qint32>(length);
}

int kz_format_flash_fs22::checkReservedConfig(BuildConfig &cfg, ReservedCheck &check)
{
    const int rc = checkReservedItems(cfg, check);
    // Config and check are both stored even when the item check failed, because the result is
    // returned only afterwards.
    setBuildConfig(cfg);
    setReservedCheck(check);
    return rc;
}

int kz_format_flash_fs22::checkReservedItems(BuildConfig &cfg, ReservedCheck &check)
{
    // Cleared first so FILE contents from an earlier check do not carry over.
    check.areaMap.clear();
    int count = 0;
    int vmAreas = 0;
    QString current;
    bool started = false;
    bool hasAdr = false;
    bool hasLen = false;
    bool hasOpt = false;
    bool btifSeen = false;
    bool vmSeen = false;
    // A group must have ADR, LEN and OPT; the first of these that is missing, in that order, is
    // the one reported.
    auto complete = [this, &hasAdr, &hasLen, &hasOpt](const QString &name) {
        if (!hasAdr)
            return fail(tr2("ERROR: No config item %1_ADR, please config it.")
                            .arg(KZ_STRING::printableText(name)));
        if (!hasLen)
            return fail(tr2("ERROR: No config item %1_LEN, please config it.")
                            .arg(KZ_STRING::printableText(name)));
        if (!hasOpt)
            return fail(tr2("ERROR: No config item %1_OPT, please config it.")
                            .arg(KZ_STRING::printableText(name)));
        return 0;
    };

    // Each key arrives split into a group name and a suffix, as the %1_ADR messages assume;
    // newGroup marks the first key of a new group.
    const int rc = kz_reserved_layout::walkKeys(
        reservedItemPairs(cfg), kz_reserved_layout::KeySplit::FIRST_UNDERSCORE,
        [&](const kz_reserved_layout::Key &k) {
            const QString &name = k.name;
            if (k.newGroup) {
                if (name.toUtf8().size() > RESERVED_NAME_BYTES)
                    return fail(tr2("ERROR: Reserved config name %1 out of 11 bytes.")
                                    .arg(KZ_STRING::printableText(name)));
                // The previous group is validated only when the next one starts; the final group
                // is checked after the walk.
                if (count != 0) {
                    if (complete(current) != 0)
                        return static_cast<int>(kz_result::InvalidArgument);
                    hasAdr = hasLen = hasOpt = false;
                }
                ++count;
                btifSeen = btifSeen || is(name, "BTIF");
                vmSeen = vmSeen || is(name, "VM");
                // Expand names take no slot, so the increment is undone. Non-expand VM groups are
                // counted so they can be subtracted when VM has no length.
                if (cfg.reservedExpandNames.contains(name))
                    count = qMax(0, count - 1);
                else if (is(name, "VM"))
                    ++vmAreas;
                current = name;
                started = true;
            }
            if (is(k.suffix, "ADR")) {
                hasAdr = true;
            } else if (is(k.suffix, "LEN")) {
                hasLen = true;
                if (is(name, "VM"))
                    takeVmLength(cfg, k.value, check);
            } else if (is(k.suffix, "OPT")) {
                hasOpt = true;
            } else if (is(k.suffix, "FILE")) {
                // A FILE item loads its contents now; a missing file stops the walk.
                if (loadReservedConfigFile(k.value, name, check) != 0)
                    return static_cast<int>(kz_result::InvalidArgument);
            }
            // Any other suffix is accepted and ignored.
            return 0;
        });
    if (rc != 0)
        return kz_result::InvalidArgument;
    // A VM area without VM (LEN 0) has no head: it takes no slot.
    if (!m_bDualBackup && !check.vmSeen)
        count = qMax(0, count - vmAreas);
    // A configured slot count replaces the derived one. For example, 3 groups with
    // reservedSlotCount 6 give 6 slots, and the spare ones are padded in placeReservedRecords.
    if (count != 0 && cfg.reservedSlotCount != 0) {
        count = cfg.reservedSlotCount;
    } else if (count == 0) {
        // With no counted groups the config is valid only if expand names exist, and then no slots
        // are reserved.
        if (cfg.reservedExpandNames.isEmpty())
            return fail(tr2("ERROR: No reserved config, please set it."));
        cfg.reservedSlotCount = 0;
    }
    check.configCount = count;
    // The last group is validated here, after configCount is already set.
    if (started && complete(current) != 0)
        return kz_result::InvalidArgument;
    if (cfg.needReservedArea && !btifSeen)
        return fail(tr2("ERROR: No BTIF reserved config, please config it."));
    // No VM group is an error with dual backup or while a VM length still counts; otherwise both
    // VM alignment options are switched off.
    if (!vmSeen) {
        if (m_bDualBackup || check.vmSeen)
            return fail(tr2("ERROR: No VM reserved config, please config it."));
        cfg.configAlignByFlash = false;
        cfg.forceVmAlign = false;
    }
    return 0;
}

QVector<kz_reserved_layout::Item> kz_format_flash_fs22::reservedItemPairs(const BuildConfig &cfg)
{
    QVector<kz_reserved_layout::Item> items;
    // Items are flattened in list order, each item's pairs in its own iteration order, and
    // walkKeys sees them in that order.
    for (const ReservedItem &item : qAsConst(cfg.reservedItems))
        for (auto it = item.constBegin(); it != item.constEnd(); ++it)
            items.append(kz_reserved_layout::Item(it.key(), it.value()));
    return items;
}

// ---------------------------------------------------------- reserved heads

int kz_format_flash_fs22::parseReservedHeads(FlashLayout &l, quint8 typeFlags,
                                             ReservedHeads &parsed)
{
    // This is the same keep rule checkReservedItems uses when counting slots.
    const bool keepVm = m_bDualBackup || l.check.vmSeen;
    FileHead head;
    bool started = false;
    // close files the finished head by name: PRCT and VM go to their own lists and all other heads
    // go to others. VM heads are dropped when keepVm is false.
    auto close = [&]() {
        if (!started)
            return;
        const QString name = headName(head);
        if (is(name, "PRCT"))
            parsed.prct.append(head);
        else if (is(name, "VM")) {
            if (keepVm)
                parsed.vm.append(head);
        } else
            parsed.others.append(head);
    };
    const int rc = kz_reserved_layout::walkKeys(
        reservedItemPairs(l.cfg), kz_reserved_layout::KeySplit::FIRST_UNDERSCORE,
        [&](const kz_reserved_layout::Key &k) {
            if (k.newGroup) {
                close();
                // Every group starts from a fresh head with the last flag cleared; only the
                // placement step sets the flag.
                head = FileHead();
                setHeadName(head, k.name);
                head.setLastFlag(0);
                started = true;
            }
            // Every key, including a group's first, is read into the current head; a nonzero
            // result stops the walk.
            return readReservedItem(l, head, k, typeFlags, keepVm);
        });
    if (rc != 0)
        return kz_result::InvalidArgument;
    // The final group has no following group to close it, so it is filed here.
    close();
    return 0;
}

int kz_format_flash_fs22::readReservedItem(FlashLayout &l, FileHead &head,
                                           const kz_reserved_layout::Key &k, quint8 typeFlags,
                                           bool keepVm)
{
    using Word = kz_reserved_layout::Word;
    const BuildConfig &cfg = l.cfg;
    const QString &name = k.name;
    const QString &value = k.value;
    const bool isVm = is(name, "VM");
    const bool isPrct = is(name, "PRCT");
    const kz_reserved_layout::Value v = kz_reserved_layout::readValue(
        value, Qt::CaseInsensitive, kz_reserved_layout::NumberWidth::I32);
    // number is 0 for any word other than NUMBER, so AUTO and the tag words read as 0.
    const quint64 number = v.word == Word::NUMBER ? static_cast<quint64>(v.number) : 0;
    if (is(k.suffix, "ADR")) {
        if (isVm) {
            if (!keepVm)
                return 0;
            // AUTO gives address 0 here.
            if (v.word != Word::AUTO && v.word != Word::NUMBER)
                return fail(tr2("ERROR: Invalid VM config address, please check it."));
            quint64 address = number;
            // Unless compactSetting is set, the address must be a multiple of 4096: 0x3000 passes
            // and 0x3100 fails.
            if (!cfg.compactSetting && address % 4096 != 0)
                return fail(tr2("ERROR: %1 address is not aligned with 4K.")
                                .arg(KZ_STRING::printableText(name)));
            if (m_bDualBackup)
                address = kz_math::alignDown(address, static_cast<quint32>(cfg.areaAlign));
            // A nonzero address selects option 1; address 0, including AUTO, uses
            // m_u8VmAddressOption.
            head.setAddressOption(address != 0 ? 1 : m_u8VmAddressOption);
            // The configured VM address, which the later steps start from.
            l.out.vmConfigAddress = static_cast<qint32>(address);
        } else if (v.word == Word::AUTO || v.word == Word::BEGIN_END) {
            // An area of the firmware's own length is never placed.
            if (isPrct)
                return fail(
                    tr2("ERROR: Invalid %1 config value").arg(KZ_STRING::printableText(name)));
            // AUTO and BEGIN_END set tags instead of an offset, and BEGIN_END also marks the head
            // as last.
            if (v.word == Word::AUTO) {
                head.setTag(FileHead::ADDRESS_TAG_AT, "AUTO");
                head.setTag(FileHead::TAG_AT, "AUTO");
            } else {
                head.setTag(FileHead::ADDRESS_TAG_AT, "FEND");
                head.setTag(FileHead::TAG_AT, "FEND");
                head.setLastFlag(1);
            }
        } else {
            if (!cfg.compactSetting && number % 4096 != 0)
                return fail(tr2("ERROR: %1 address is not aligned with 4K.")
                                .arg(KZ_STRING::printableText(name)));
            // A plain number becomes the head's offset.
            head.setOffset(static_cast<quint32>(number));
        }
    } else if (is(k.suffix, "LEN")) {
        if (isVm && !keepVm)
            return 0;
        // Because number is 0 for non-NUMBER words, a word value for LEN passes this check only
        // for PRCT.
        if (!isPrct && number == 0)
            return fail(tr2("ERROR: %1 length can not be 0.").arg(KZ_STRING::printableText(name)));
        head.setLength(static_cast<quint32>(number));
        // For VM the numeric length is also stored as the tag value.
        if (v.word == Word::NUMBER && isVm)
            head.setTagValue(static_cast<quint32>(number));
        if (v.word != Word::NUMBER) {
            if (v.word != Word::CODE_LEN)
                return fail(
                    tr2("ERROR: Invalid %1 config value").arg(KZ_STRING::printableText(name)));
            head.setTag(FileHead::LENGTH_TAG_AT, "CODE");
            head.setTag(FileHead::TAG_AT, "CODE");
        }
    } else if (is(k.suffix, "OPT")) {
        // The type is set only when an OPT key is seen.
        head.setType(typeFlags | FileHead::TYPE_RESERVED_RECORD);
        quint8 attributes = FileHead::ATTRIBUTES_NONE;
        // An entry in m_reservedOptionMap overrides the OPT text; text that does not parse leaves
        // no attributes.
        if (m_reservedOptionMap.contains(name))
            attributes = m_reservedOptionMap.value(name) ? FileHead::ATTR_OPTION_1
                                                         : FileHead::ATTR_OPTION_0;
        else if (!kz_reserved_layout::optionAttributes(value, &attributes))
            attributes = FileHead::ATTRIBUTES_NONE;
        head.setAttributes(attributes);
    }
    return 0;
}

int kz_format_flash_fs22::finishReservedHead(FlashLayout &l, FileHead &head, bool fixedAreas,
                                             QVector<FileHead> &collected)
{
    LayoutResult &out = l.out;
    // The head is sealed before any copies are made, so every list receives the same CRC.
    head.setHeadCrc(head.computeHeadCrc());
    const QString name = headName(head);
    // The rounded length, not the raw LEN, goes into the BTIF length and AUIF area-table entry 3.
    const quint64 rounded = roundedLength(l.cfg, head.length());
    // fixedAreas requires the exact name BTIF; otherwise is() decides.
    const bool btif = fixedAreas ? name == QLatin1String("BTIF") : is(name, "BTIF");
    if (btif) {
        out.btifAddress = static_cast<qint32>(head.offset());
        out.btifLength = static_cast<qint32>(rounded);
    }
    if (is(name, "AUIF")) {
        setAreaTableEntry(out, 2, head.offset());
        setAreaTableEntry(out, 3, rounded);
    }
    collected.append(head);
    // Only heads whose attributes equal exactly 0x80 are serialised into headList.
    if (head.attributes() == 0x80)
        out.headList.append(head.toByteArray());
    // FILE contents must fit the head's length: 5000 bytes against a LEN of 4096 fails.
    if (l.check.areaMap.contains(name)) {
        if (static_cast<quint64>(l.check.areaMap.value(name).size()) > head.length())
            return fail(tr2("ERROR: The reserved config(%1) file size out of the "
                            "reserved config size.")
                            .arg(KZ_STRING::printableText(name)));
        out.reservedAreaHeads.append(head);
    }
    // In read-back mode the head is still collected but not added to fileHeads.
    if (!m_bReadBack)
        out.fileHeads.append(head);
    return 0;
}

// -------------------------------------------------------- reserved records

int kz_format_flash_fs22::placeCollectedHeads(const FlashLayout &l, QByteArray &appArea,
                                              QVector<FileHead> &collected)
{
    if (!collected.isEmpty()) {
        // Setting the flag changes the head, so it is resealed; finishReservedHead sealed it
        // without the flag.
        collected.last().setLastFlag(1);
        collected.last().setHeadCrc(collected.last().computeHeadCrc());
    }
    return placeReservedRecords(l, appArea, collected);
}

// heads is taken by value, so setting last flags here leaves the caller's list untouched.
int kz_format_flash_fs22::placeReservedRecords(const FlashLayout &l, QByteArray &appArea,
                                               QVector<FileHead> heads)
{
    const BuildConfig &cfg = l.cfg;
    const QString invalid = tr2("ERROR: Invalid reserved config, please check it.");
    QVector<FileHead> expand;
    QVector<FileHead> normal;
    for (const FileHead &h : qAsConst(heads))
        (cfg.reservedExpandNames.contains(headName(h)) ? expand : normal).append(h);
    auto seal = [](FileHead &h) { h.setHeadCrc(h.computeHeadCrc()); };
    auto bytesOf = [](const QVector<FileHead> &list) {
        QByteArray bytes;
        for (const FileHead &h : list)
            bytes += h.toByteArray();
        return bytes;
    };

    // An EXT_RESERVED area whose areas all dropped out (a VM area without
    // length) would hold no record and end no table.
    if (expand.isEmpty() && m_i32ExtReservedOffset != 0)
        return fail(invalid);
    if (!expand.isEmpty()) {
        expand.last().setLastFlag(1);
        seal(expand.last());
        const qint64 at = m_i32ExtReservedOffset;
        // If the offset is 0, the check above has already failed when expand heads exist, so this
        // guard only covers the case where expand is empty.
        if (at != 0) {
            // The area was built with one slot per expand name.
            const qint64 slotCount = cfg.reservedExpandNames.size();
            const QByteArray records = bytesOf(expand);
            // There must be room for the EXT head plus one slot per expand name. For example, two
            // names need 3 × FileHead::SIZE bytes from the offset.
            if (expand.size() > slotCount || at + FileHead::SIZE * (slotCount + 1) > appArea.size())
                return fail(invalid);
            FileHead ext(appArea.constData() + at);
            // amongFileAlign is a power of two: 12 gives a 4096-byte unit, and 0 passes unit 0.
            const quint32 amongUnit = cfg.amongFileAlign != 0 ? (1u << cfg.amongFileAlign) : 0u;
            const quint64 areaEnd = kz_math::alignUp(
                static_cast<quint64>(at) + FileHead::SIZE * (slotCount + 1), amongUnit);
            // Tone or resource areas follow it.
            if (static_cast<quint64>(appArea.size()) > areaEnd)
                ext.setLastFlag(0);
            // The EXT head's data CRC covers only the written records, not the unused slots after
            // them.
            ext.setDataCrc(kz_util::crc16(records));
            seal(ext);
            appArea.replace(static_cast<int>(at), FileHead::SIZE, ext.toByteArray());
            appArea.replace(static_cast<int>(at) + FileHead::SIZE, records.size(), records);
        }
    }

    if (!normal.isEmpty()) {
        normal.last().setLastFlag(1);
        seal(normal.last());
        QByteArray records = bytesOf(normal);
        // There is one slot per configCount: a count of 6 reserves 6 × FileHead::SIZE bytes.
        const qint64 room = static_cast<qint64>(l.check.configCount) * FileHead::SIZE;
        if (cfg.reservedSlotCount != 0) {
            if (records.size() > room)
                return fail(tr2("ERROR: Reserved config count out of the limit 6, please set "
                                "others to [RESERVED_EXPAND_CONFIG]"));
            records += ffBytes(static_cast<quint64>(room - records.size()));
        } else if (records.size() != room) {
            return fail(invalid);
        }
        // The slots lie in the directory table.
        if (m_i32SlotOffset < FileHead::SIZE || m_i32SlotOffset + room > appArea.size())
            return fail(invalid);
        appArea.replace(m_i32SlotOffset, records.size(), records);
    } else {
        // The directory ends at its first head with the last-entry flag.
        qint64 lastMatch = -1;
        // The scan runs from the second head and stops at the first bad CRC or set last flag. The
        // last valid head it passed gets the flag.
        for (qint64 p = FileHead::SIZE; p + FileHead::SIZE <= appArea.size(); p += FileHead::SIZE) {
            const FileHead h(appArea.constData() + p);
            if (!h.isHeadCrcValid())
                break;
            lastMatch = p;
            if (h.isLast())
                break;
        }
        if (lastMatch >= 0) {
            FileHead h(appArea.constData() + lastMatch);
            h.setLastFlag(1);
            seal(h);
            appArea.replace(static_cast<int>(lastMatch), FileHead::SIZE, h.toByteArray());
        }
    }

    // The top head is rewritten last, because its data CRC covers everything from FileHead::SIZE
    // up to its own length, including the records placed above.
    FileHead top(appArea);
    top.setOffset(static_cast<quint32>(cfg.entry));
    if (cfg.internalDirAlign != 0)
        top.setAttributes(static_cast<quint8>(cfg.internalDirAlign));
    top.setDataCrc(kz_util::crc16(
        appArea.mid(FileHead::SIZE, static_cast<int>(top.length()) - FileHead::SIZE)));
    // It is sealed only after the offset, attributes and data CRC are set, so the head CRC covers
    // them.
    seal(top);
    appArea.replace(0, FileHead::SIZE, top.toByteArray());
    return 0;
}
