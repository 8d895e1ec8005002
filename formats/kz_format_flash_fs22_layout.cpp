// kz_format_flash_fs22: the flash layout. Where the firmware ends, where the
// VM and the reserved areas lie, how large the flash is and the reserved-area
// heads of the app area. All sums are 64-bit; a flash of 2 GiB or more does
// not fit the signed FLASH_SIZE and fails.
#include "kz_format_flash_fs22.h"

#include <QtEndian>

#include <cstring>

#include "kz_math.h"
#include "kz_result.h"
#include "kz_util.h"

namespace {

constexpr quint64 MAX_FLASH = 0x80000000ull;
constexpr int RESERVED_NAME_BYTES = 11;

QString hex(quint64 value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// The room left between two addresses; a shortfall prints with a minus sign.
QString roomHex(quint64 end, quint64 start)
{
    return end >= start ? hex(end - start) : QStringLiteral("-") + hex(start - end);
}

} // namespace

quint64 kz_format_flash_fs22::topReserve() const
{
    if (m_u8TopReserve4K != 0)
        return static_cast<quint64>(m_u8TopReserve4K) * 4096u;
    return static_cast<quint64>(m_u8TopReserve64K) * 65536u;
}

quint64 kz_format_flash_fs22::roundedLength(quint64 length) const
{
    if (m_bCompactSetting)
        return length;
    return kz_math::alignUp(length, static_cast<quint32>(m_i32AreaAlign));
}

int kz_format_flash_fs22::failMinimumFlashSize(quint64 needed)
{
    quint64 c = 0x10000;
    while (c < needed)
        c *= 2;
    return fail(tr2("ERROR: The mininum required flash size(%2) out of the config flash size(%1)")
                    .arg(hex(static_cast<quint32>(m_i32FlashSize)))
                    .arg(hex(c)));
}

int kz_format_flash_fs22::loadReservedConfigFile(const QString &path, const QString &name)
{
    const QByteArray bytes = m_file.readFile(path);
    if (bytes.isEmpty())
        return fail(tr2("ERROR: Reserved config file %1 does not exist.").arg(path));
    m_reservedAreaMap.insert(name, bytes);
    return 0;
}

void kz_format_flash_fs22::takeVmLength(const QString &value)
{
    bool ok = false;
    qint64 length = value.toInt(&ok, 10);
    if (m_bDualBackup) {
        if (!m_bCompactSetting)
            length = static_cast<qint64>(kz_math::alignUp(static_cast<quint32>(length),
                                                          static_cast<quint32>(m_i32AreaAlign)));
    } else if (length != 0) {
        setAreaTableEntry(0, static_cast<quint64>(length));
    } else {
        m_bVmSeen = false;
    }
    m_i32VmLenValue = static_cast<qint32>(length);
}

int kz_format_flash_fs22::checkReservedConfig()
{
    m_reservedAreaMap.clear();
    int count = 0;
    int vmAreas = 0;
    QString current;
    bool started = false;
    bool hasAdr = false;
    bool hasLen = false;
    bool hasOpt = false;
    bool btifSeen = false;
    bool vmSeen = false;
    auto complete = [this, &hasAdr, &hasLen, &hasOpt](const QString &name) {
        if (!hasAdr)
            return fail(tr2("ERROR: No config item %1_ADR, please config it.").arg(name));
        if (!hasLen)
            return fail(tr2("ERROR: No config item %1_LEN, please config it.").arg(name));
        if (!hasOpt)
            return fail(tr2("ERROR: No config item %1_OPT, please config it.").arg(name));
        return 0;
    };

    const int rc = kz_reserved_layout::walkKeys(
        reservedItemPairs(), kz_reserved_layout::KeySplit::FIRST_UNDERSCORE,
        [&](const kz_reserved_layout::Key &k) {
            const QString &name = k.name;
            if (k.newGroup) {
                if (name.toUtf8().size() > RESERVED_NAME_BYTES)
                    return fail(tr2("ERROR: Reserved config name %1 out of 11 bytes.").arg(name));
                if (count != 0) {
                    if (complete(current) != 0)
                        return static_cast<int>(kz_result::InvalidArgument);
                    hasAdr = hasLen = hasOpt = false;
                }
                ++count;
                btifSeen = btifSeen || is(name, "BTIF");
                vmSeen = vmSeen || is(name, "VM");
                if (m_reservedExpandNames.contains(name))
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
                    takeVmLength(k.value);
            } else if (is(k.suffix, "OPT")) {
                hasOpt = true;
            } else if (is(k.suffix, "FILE")) {
                if (loadReservedConfigFile(k.value, name) != 0)
                    return static_cast<int>(kz_result::InvalidArgument);
            }
            return 0;
        });
    if (rc != 0)
        return kz_result::InvalidArgument;
    // A VM area without VM (LEN 0) has no head: it takes no slot.
    if (!m_bDualBackup && !m_bVmSeen)
        count = qMax(0, count - vmAreas);
    if (count != 0 && m_i32ReservedSlotCount != 0) {
        count = m_i32ReservedSlotCount;
    } else if (count == 0) {
        if (m_reservedExpandNames.isEmpty())
            return fail(tr2("ERROR: No reserved config, please set it."));
        m_i32ReservedSlotCount = 0;
    }
    m_i32ReservedConfigCount = count;
    if (started && complete(current) != 0)
        return kz_result::InvalidArgument;
    if (m_bNeedReservedArea && !btifSeen)
        return fail(tr2("ERROR: No BTIF reserved config, please config it."));
    if (!vmSeen) {
        if (m_bDualBackup || m_bVmSeen)
            return fail(tr2("ERROR: No VM reserved config, please config it."));
        m_bConfigAlignByFlash = false;
        m_bForceVmAlign = false;
    }
    return 0;
}

QVector<kz_reserved_layout::Item> kz_format_flash_fs22::reservedItemPairs() const
{
    QVector<kz_reserved_layout::Item> items;
    for (const ReservedItem &item : qAsConst(m_reservedItems))
        for (auto it = item.constBegin(); it != item.constEnd(); ++it)
            items.append(kz_reserved_layout::Item(it.key(), it.value()));
    return items;
}

qint64 kz_format_flash_fs22::buildReservedRecords(QVector<FileHead> &heads, quint64 &minimumSize,
                                                  quint8 typeFlags, int *topReserveBtif)
{
    m_bTopReserveFit = false;
    *topReserveBtif = -1;
    // One head per area, the "PRCT" and "VM" heads apart.
    ReservedHeads parsed;
    if (parseReservedHeads(typeFlags, parsed) != 0)
        return kz_result::InvalidArgument;
    QVector<FileHead> &out = parsed.others;

    // A BTIF area without an address lives in the top reserve when it fits.
    const quint64 reserve = topReserve();
    int topBtif = -1;
    for (int i = 0; i < out.size(); ++i) {
        if (is(headName(out.at(i)), "BTIF") && out.at(i).offset() == 0) {
            if (reserve >= out.at(i).length()) {
                m_bTopReserveFit = true;
                topBtif = i;
            }
            break;
        }
    }

    const quint32 unit
        = m_bForceVmAlign && !m_bDualBackup ? 4096u : static_cast<quint32>(m_i32AreaAlign);
    minimumSize = qMax(minimumSize,
                       static_cast<quint64>(static_cast<quint32>(m_i32VmLenValue))
                           + static_cast<quint32>(m_i32VmConfigAddress));
    minimumSize = kz_math::alignUp(minimumSize, unit);

    // Fixed areas in list order; automatic ones follow the last fixed one,
    // those before the first fixed one stack downwards below it.
    kz_reserved_layout::Placement placed;
    if (placeReservedAreas(out, topBtif, minimumSize + reserve, placed) != 0)
        return kz_result::InvalidArgument;
    const int fend = placed.end;
    quint64 cursor = placed.cursor;
    if (fend >= 0) {
        out.append(out.takeAt(fend));
        if (topBtif > fend)
            --topBtif;
    }

    quint64 span = 0;
    if (cursor != 0) {
        if (out.last().hasTag(FileHead::ADDRESS_TAG_AT, "FEND")) {
            out.last().setOffset(static_cast<quint32>(cursor));
            cursor += roundedLength(out.last().length());
            if (cursor >= MAX_FLASH)
                return failMinimumFlashSize(cursor);
        }
        minimumSize = cursor;
        // The first placed area; a BTIF in the top reserve is not placed.
        const int first = topBtif == 0 && out.size() > 1 ? 1 : 0;
        span = cursor - qMin<quint64>(cursor, out.at(first).offset());
    }

    for (int i = parsed.prct.size() - 1; i >= 0; --i)
        out.prepend(parsed.prct.at(i));
    if (topBtif >= 0)
        topBtif += parsed.prct.size();
    if (parsed.vm.size() > 1)
        return fail(tr2("ERROR: Duplicate VM config"));
    if (parsed.vm.size() == 1) {
        parsed.vm[0].setType(parsed.vm.at(0).type() & FileHead::KIND_MASK);
        out.prepend(parsed.vm.at(0));
        if (topBtif >= 0)
            ++topBtif;
    }
    heads = out;
    *topReserveBtif = topBtif;
    return static_cast<qint64>(span);
}

int kz_format_flash_fs22::parseReservedHeads(quint8 typeFlags, ReservedHeads &parsed)
{
    const bool keepVm = m_bDualBackup || m_bVmSeen;
    FileHead head;
    bool started = false;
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
        reservedItemPairs(), kz_reserved_layout::KeySplit::FIRST_UNDERSCORE,
        [&](const kz_reserved_layout::Key &k) {
            if (k.newGroup) {
                close();
                head = FileHead();
                setHeadName(head, k.name);
                head.setLastFlag(0);
                started = true;
            }
            return readReservedItem(head, k, typeFlags, keepVm);
        });
    if (rc != 0)
        return kz_result::InvalidArgument;
    close();
    return 0;
}

int kz_format_flash_fs22::readReservedItem(FileHead &head, const kz_reserved_layout::Key &k,
                                           quint8 typeFlags, bool keepVm)
{
    using Word = kz_reserved_layout::Word;
    const QString &name = k.name;
    const QString &value = k.value;
    const bool isVm = is(name, "VM");
    const bool isPrct = is(name, "PRCT");
    const kz_reserved_layout::Value v = kz_reserved_layout::readValue(
        value, Qt::CaseInsensitive, kz_reserved_layout::NumberWidth::I32);
    const quint64 number = v.word == Word::NUMBER ? static_cast<quint64>(v.number) : 0;
    if (is(k.suffix, "ADR")) {
        if (isVm) {
            if (!keepVm)
                return 0;
            if (v.word != Word::AUTO && v.word != Word::NUMBER)
                return fail(tr2("ERROR: Invalid VM config address, please check it."));
            quint64 address = number;
            if (!m_bCompactSetting && address % 4096 != 0)
                return fail(tr2("ERROR: %1 address is not aligned with 4K.").arg(name));
            if (m_bDualBackup)
                address = kz_math::alignDown(address, static_cast<quint32>(m_i32AreaAlign));
            head.setAddressOption(address != 0 ? 1 : m_u8VmAddressOption);
            m_i32VmConfigAddress = static_cast<qint32>(address);
        } else if (v.word == Word::AUTO || v.word == Word::BEGIN_END) {
            // An area of the firmware's own length is never placed.
            if (isPrct)
                return fail(tr2("ERROR: Invalid %1 config value").arg(name));
            if (v.word == Word::AUTO) {
                head.setTag(FileHead::ADDRESS_TAG_AT, "AUTO");
                head.setTag(FileHead::TAG_AT, "AUTO");
            } else {
                head.setTag(FileHead::ADDRESS_TAG_AT, "FEND");
                head.setTag(FileHead::TAG_AT, "FEND");
                head.setLastFlag(1);
            }
        } else {
            if (!m_bCompactSetting && number % 4096 != 0)
                return fail(tr2("ERROR: %1 address is not aligned with 4K.").arg(name));
            head.setOffset(static_cast<quint32>(number));
        }
    } else if (is(k.suffix, "LEN")) {
        if (isVm && !keepVm)
            return 0;
        if (!isPrct && number == 0)
            return fail(tr2("ERROR: %1 length can not be 0.").arg(name));
        head.setLength(static_cast<quint32>(number));
        if (v.word == Word::NUMBER && isVm)
            head.setTagValue(static_cast<quint32>(number));
        if (v.word != Word::NUMBER) {
            if (v.word != Word::CODE_LEN)
                return fail(tr2("ERROR: Invalid %1 config value").arg(name));
            head.setTag(FileHead::LENGTH_TAG_AT, "CODE");
            head.setTag(FileHead::TAG_AT, "CODE");
        }
    } else if (is(k.suffix, "OPT")) {
        head.setType(typeFlags | FileHead::TYPE_RESERVED_RECORD);
        quint8 attributes = FileHead::ATTRIBUTES_NONE;
        if (m_reservedOptionMap.contains(name))
            attributes = m_reservedOptionMap.value(name) ? FileHead::ATTR_OPTION_1
                                                         : FileHead::ATTR_OPTION_0;
        else if (!kz_reserved_layout::optionAttributes(value, &attributes))
            attributes = FileHead::ATTRIBUTES_NONE;
        head.setAttributes(attributes);
    }
    return 0;
}

int kz_format_flash_fs22::placeReservedAreas(QVector<FileHead> &areas, int leftOut,
                                             quint64 lowerBound,
                                             kz_reserved_layout::Placement &placed)
{
    using Area = kz_reserved_layout::Area;
    std::vector<Area> plan = kz_reserved_layout::makeAreas(areas.size(), [&](int i) {
        const FileHead &h = areas.at(i);
        const Area::Kind kind = i == leftOut             ? Area::LEFT_OUT
            : h.hasTag(FileHead::ADDRESS_TAG_AT, "FEND") ? Area::END
            : h.hasTag(FileHead::ADDRESS_TAG_AT, "AUTO") ? Area::AUTO
                                                         : Area::FIXED;
        return Area {kind, h.offset(), roundedLength(h.length())};
    });
    placed = kz_reserved_layout::place(plan, lowerBound, MAX_FLASH);
    if (placed.error == kz_reserved_layout::Placement::TOO_LARGE)
        return failMinimumFlashSize(placed.cursor);
    if (placed.error != kz_reserved_layout::Placement::NONE)
        return fail(
            kz_reserved_layout::placementText(placed, headName(areas.at(placed.index)),
                                              [this](const char *text) { return tr2(text); }));
    for (int i = 0; i < areas.size(); ++i)
        if (plan.at(static_cast<size_t>(i)).kind == Area::AUTO)
            areas[i].setOffset(static_cast<quint32>(plan.at(static_cast<size_t>(i)).address));
    return 0;
}

int kz_format_flash_fs22::doubleFlashSize(quint64 &flashSize, quint64 &topAddress, quint64 vmStart,
                                          quint64 span, quint64 &vmLength)
{
    // A given flash size is a ceiling.
    if (m_bFlashSizeGiven || 2 * flashSize >= MAX_FLASH)
        return failMinimumFlashSize(2 * flashSize);
    flashSize *= 2;
    topAddress = flashSize - (m_bForceVmAlign ? 4096u : static_cast<quint32>(m_i32AreaAlign));
    const quint64 used = vmStart + span + topReserve();
    if (topAddress < used)
        return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                        .arg(hex(static_cast<quint32>(m_i32VmLenValue)))
                        .arg(roomHex(topAddress, used)));
    vmLength = topAddress - used;
    return 0;
}

int kz_format_flash_fs22::finishReservedHead(FileHead &head, bool fixedAreas,
                                             QVector<FileHead> &collected)
{
    head.setHeadCrc(head.computeHeadCrc());
    const QString name = headName(head);
    const quint64 rounded = roundedLength(head.length());
    const bool btif = fixedAreas ? name == QLatin1String("BTIF") : is(name, "BTIF");
    if (btif) {
        m_i32BtifAddress = static_cast<qint32>(head.offset());
        m_i32BtifLength = static_cast<qint32>(rounded);
    }
    if (is(name, "AUIF")) {
        setAreaTableEntry(2, head.offset());
        setAreaTableEntry(3, rounded);
    }
    collected.append(head);
    if (head.attributes() == 0x80)
        m_headList.append(head.toByteArray());
    if (m_reservedAreaMap.contains(name)) {
        if (static_cast<quint64>(m_reservedAreaMap.value(name).size()) > head.length())
            return fail(
                tr2("ERROR: The reserved config(%1) file size out of the reserved config size.")
                    .arg(name));
        m_reservedAreaHeads.append(head);
    }
    if (!m_bReadBack)
        m_fileHeads.append(head);
    return 0;
}

int kz_format_flash_fs22::planReservedAreas(const QByteArray &dataRegion, const QByteArray &appArea,
                                            quint64 dataStart, quint64 extra, quint8 typeFlags,
                                            ReservedPlan *plan)
{
    plan->dataEnd = static_cast<quint64>(dataRegion.size()) + dataStart;
    plan->firmwareEnd = plan->dataEnd + static_cast<quint64>(appArea.size())
        + static_cast<quint32>(m_i32BurnerConfigSize);
    plan->vmLen = static_cast<quint32>(m_i32VmLenValue);
    plan->minimum = plan->firmwareEnd + plan->vmLen + extra;
    const qint64 placed
        = buildReservedRecords(plan->heads, plan->minimum, typeFlags, &plan->topReserveBtif);
    if (placed < 0)
        return kz_result::InvalidArgument;
    plan->fixedAreas = placed != 0;
    plan->span = static_cast<quint64>(placed);
    plan->firstArea = 0;
    bool first = true;
    for (int i = 0; i < plan->heads.size(); ++i) {
        const QString name = headName(plan->heads.at(i));
        if (is(name, "PRCT") || is(name, "VM") || i == plan->topReserveBtif)
            continue;
        if (!plan->fixedAreas)
            plan->span += roundedLength(plan->heads.at(i).length());
        else if (first)
            plan->firstArea = plan->heads.at(i).offset();
        first = false;
    }
    return 0;
}

int kz_format_flash_fs22::placeCollectedHeads(QByteArray &appArea, QVector<FileHead> &collected)
{
    if (!collected.isEmpty()) {
        collected.last().setLastFlag(1);
        collected.last().setHeadCrc(collected.last().computeHeadCrc());
    }
    return placeReservedRecords(appArea, collected);
}

QString kz_format_flash_fs22::absoluteAddressConflict() const
{
    return tr2("ERROR: The absolutely address of the reserved config conflicts with the flash "
               "size, please reset it.");
}

int kz_format_flash_fs22::layoutFlash(const QByteArray &dataRegion, QByteArray &appArea,
                                      quint64 &imageSize, quint64 &topAddress, quint64 &span,
                                      quint64 dataStart, quint8 typeFlags)
{
    FlashLayout l;
    if (startFlashLayout(dataRegion, appArea, dataStart, typeFlags, l) != 0 || sizeFlash(l) != 0
        || sizeVmArea(l) != 0)
        return kz_result::InvalidArgument;
    QVector<FileHead> collected;
    if (finishFlashHeads(l, collected) != 0)
        return kz_result::InvalidArgument;
    const quint64 reserve = l.reserve;
    const quint64 vmAddress = l.vmAddress;
    const quint64 end = l.end;
    const quint64 top = l.top;
    const quint64 areaSpan = l.plan.span;

    // The heads into the app area.
    if (placeCollectedHeads(appArea, collected) != 0)
        return kz_result::InvalidArgument;
    if (m_bVmSeen)
        m_i32VmConfigAddress = static_cast<qint32>((vmAddress != 0 ? vmAddress : end) + reserve);
    m_i32FlashSize = static_cast<qint32>(top);
    imageSize = end;
    topAddress = top;
    span = areaSpan;
    return 0;
}

int kz_format_flash_fs22::startFlashLayout(const QByteArray &dataRegion, const QByteArray &appArea,
                                           quint64 dataStart, quint8 typeFlags, FlashLayout &l)
{
    // The firmware, the reserved areas, their span and the growth bound.
    ReservedPlan &plan = l.plan;
    if (planReservedAreas(dataRegion, appArea, dataStart, 0, typeFlags, &plan) != 0)
        return kz_result::InvalidArgument;
    l.unit = m_bForceVmAlign ? 4096u : static_cast<quint32>(m_i32AreaAlign);
    l.reserve = topReserve();
    l.vmAddress = static_cast<quint32>(m_i32VmConfigAddress);
    l.growth = plan.fixedAreas ? plan.minimum : plan.minimum + plan.span;
    const QString absoluteConflict = absoluteAddressConflict();
    const quint32 unit = l.unit;
    const bool fixedAreas = plan.fixedAreas;
    const quint64 firstArea = plan.firstArea;
    const quint64 vmAddress = l.vmAddress;
    quint64 &vmLength = l.vmLength;
    if (fixedAreas && m_bVmSeen) {
        if (vmAddress > firstArea)
            return fail(absoluteConflict);
        vmLength = firstArea - vmAddress;
    }

    // The firmware end F and the VM start.
    l.firmwareEnd = kz_math::alignUp(plan.firmwareEnd, unit);
    l.end = m_bVmAtEnd && vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : l.firmwareEnd;
    l.vmStart = vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : l.firmwareEnd;
    const quint64 end = l.end;
    if (m_bVmSeen && fixedAreas && vmAddress == 0) {
        if (vmLength < end)
            return fail(absoluteConflict);
        vmLength -= end;
    }
    return 0;
}

int kz_format_flash_fs22::sizeFlash(FlashLayout &l)
{
    const quint32 unit = l.unit;
    const quint64 areaSpan = l.plan.span;
    const quint64 firstArea = l.plan.firstArea;
    const quint64 vmLen = l.plan.vmLen;
    const quint64 vmStart = l.vmStart;
    const quint64 growth = l.growth;
    quint64 &vmLength = l.vmLength;
    quint64 &flash = l.flash;
    quint64 &top = l.top;
    // The flash size from the sizes: a power of two from 64 KiB on.
    quint64 total = vmStart + areaSpan + vmLen;
    total = qMax(total, areaSpan + firstArea);
    flash = 0x10000;
    while (flash < total)
        flash *= 2;
    while (flash < growth)
        flash *= 2;
    if (flash >= MAX_FLASH)
        return failMinimumFlashSize(flash);

    // A given flash size is a ceiling.
    if (m_bFlashSizeGiven) {
        const quint64 given = m_i32FlashSize < 0
            ? MAX_FLASH
            : kz_math::alignUp(static_cast<quint32>(m_i32FlashSize), 0x10000);
        if (given >= MAX_FLASH)
            return failMinimumFlashSize(flash);
        m_i32FlashSize = static_cast<qint32>(given);
        if (given < flash)
            return failMinimumFlashSize(flash);
        if (given > flash)
            vmLength = 0;
        flash = given;
    }

    // The top address.
    auto topOf = [this, unit](quint64 c) { return m_bTopAreaReserved ? c - unit : c; };
    top = topOf(flash);
    if (top < areaSpan + firstArea) {
        if (m_bFlashSizeGiven || 2 * flash >= MAX_FLASH)
            return failMinimumFlashSize(2 * flash);
        flash *= 2;
        top = topOf(flash);
    }
    return 0;
}

int kz_format_flash_fs22::sizeVmArea(FlashLayout &l)
{
    // Without a VM area there is no VM length.
    if (!m_bVmSeen)
        return 0;
    quint64 &vmLength = l.vmLength;
    quint64 &top = l.top;
    const quint64 vmStart = l.vmStart;
    const quint64 areaSpan = l.plan.span;
    const quint64 vmLen = l.plan.vmLen;
    if (vmLength == 0) {
        if (top < areaSpan + vmStart)
            return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                            .arg(hex(vmLen))
                            .arg(roomHex(top, areaSpan + vmStart)));
        vmLength = top - areaSpan - vmStart;
    }
    const quint64 reserve4K = static_cast<quint64>(m_u8TopReserve4K) * 4096u;
    const quint64 reserve64K = static_cast<quint64>(m_u8TopReserve64K) * 65536u;
    if (vmLength < reserve4K || vmLength < reserve64K) {
        if (l.plan.fixedAreas)
            return fail(tr2("ERROR: VM size(%1) too small that can not follow the EOFFSET(%2) "
                            "request, please re-set it.")
                            .arg(hex(vmLength))
                            .arg(hex(vmLength < reserve4K ? reserve4K : reserve64K)));
        if (doubleFlashSize(l.flash, top, vmStart, areaSpan, vmLength) != 0)
            return kz_result::InvalidArgument;
    } else {
        vmLength -= l.reserve;
    }
    if (vmLength < vmLen) {
        if (l.plan.fixedAreas)
            return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                            .arg(hex(vmLen))
                            .arg(hex(vmLength)));
        if (doubleFlashSize(l.flash, top, vmStart, areaSpan, vmLength) != 0)
            return kz_result::InvalidArgument;
    }
    if (m_bForceVmAlign && m_i32AreaAlign == 4096) {
        vmLength = kz_math::alignDown(vmLength, 8192);
        if (vmLength == 0) {
            if (doubleFlashSize(l.flash, top, vmStart, areaSpan, vmLength) != 0)
                return kz_result::InvalidArgument;
            vmLength = kz_math::alignDown(vmLength, 8192);
        }
    }
    return 0;
}

int kz_format_flash_fs22::finishFlashHeads(FlashLayout &l, QVector<FileHead> &collected)
{
    const QString absoluteConflict = absoluteAddressConflict();
    QVector<FileHead> &heads = l.plan.heads;
    const int topBtif = l.plan.topReserveBtif;
    const bool fixedAreas = l.plan.fixedAreas;
    const quint64 areaSpan = l.plan.span;
    const quint64 vmAddress = l.vmAddress;
    const quint64 vmLength = l.vmLength;
    const quint64 firmwareEnd = l.firmwareEnd;
    const quint64 end = l.end;
    const quint64 reserve = l.reserve;
    const quint64 top = l.top;
    // Addresses and lengths of the heads.
    if (!fixedAreas && top < areaSpan)
        return fail(absoluteConflict);
    const quint64 firmwareLimit = vmAddress != 0 ? vmAddress : end;
    quint64 vmEnd = 0;
    quint64 cursor = top - (fixedAreas ? 0 : areaSpan);
    for (int i = 0; i < heads.size(); ++i) {
        FileHead &h = heads[i];
        const QString name = headName(h);
        const bool prct = is(name, "PRCT");
        if (is(name, "VM")) {
            // The VM area may not start inside the firmware, wherever F is.
            if (vmAddress != 0 && vmAddress < firmwareEnd)
                return fail(
                    tr2("ERROR: The configured VM address(%1) conflicts with the firmware area.")
                        .arg(vmAddress));
            const quint64 address = (vmAddress != 0 ? vmAddress : end) + reserve;
            h.setOffset(static_cast<quint32>(address));
            h.setLength(static_cast<quint32>(vmLength));
            if (m_bForceVmAlign)
                h.setAlignOption(1);
            m_i32VmAddress = static_cast<qint32>(address - reserve);
            m_i32VmLength = static_cast<qint32>(vmLength);
            if (fixedAreas) {
                vmEnd = address + vmLength;
                if (m_bFlashSizeGiven && vmEnd > top)
                    return fail(tr2("ERROR: Reserved area %1 out of the maximum value, please "
                                    "reset it.")
                                    .arg(name));
            }
        } else if (fixedAreas) {
            const bool skip = prct || i == topBtif;
            if (!skip && h.offset() <= firmwareLimit)
                return fail(absoluteConflict);
            if (h.hasTag(FileHead::LENGTH_TAG_AT, "CODE")) {
                h.setLength(static_cast<quint32>(end));
                if (h.offset() + reserve > 0xFFFFFFFFull)
                    return fail(absoluteConflict);
                h.setOffset(static_cast<quint32>(h.offset() + reserve));
            }
            if (m_bFlashSizeGiven && static_cast<quint64>(h.offset()) + h.length() > top)
                return fail(
                    tr2("ERROR: Reserved area %1 out of the maximum value, please reset it.")
                        .arg(name));
            if (!skip) {
                if (h.offset() < vmEnd || (m_bFlashSizeGiven && h.offset() < vmAddress + vmLength))
                    return fail(absoluteConflict);
                if (m_bConfigAlignByFlash)
                    h.setAlignOption(1);
            }
        } else {
            if (prct) {
                if (h.hasTag(FileHead::LENGTH_TAG_AT, "CODE"))
                    h.setLength(static_cast<quint32>(end));
                if (h.offset() + reserve > 0xFFFFFFFFull)
                    return fail(absoluteConflict);
                h.setOffset(static_cast<quint32>(h.offset() + reserve));
            } else if (i != topBtif) {
                h.setOffset(static_cast<quint32>(cursor));
                cursor += roundedLength(h.length());
            }
            if (!prct && m_bConfigAlignByFlash)
                h.setAlignOption(1);
        }
        if (finishReservedHead(h, fixedAreas, collected) != 0)
            return kz_result::InvalidArgument;
    }
    return 0;
}

int kz_format_flash_fs22::placeReservedRecords(QByteArray &appArea, QVector<FileHead> heads)
{
    const QString invalid = tr2("ERROR: Invalid reserved config, please check it.");
    QVector<FileHead> expand;
    QVector<FileHead> normal;
    for (const FileHead &h : qAsConst(heads))
        (m_reservedExpandNames.contains(headName(h)) ? expand : normal).append(h);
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
        if (at != 0) {
            // The area was built with one slot per expand name.
            const qint64 slotCount = m_reservedExpandNames.size();
            const QByteArray records = bytesOf(expand);
            if (expand.size() > slotCount || at + FileHead::SIZE * (slotCount + 1) > appArea.size())
                return fail(invalid);
            FileHead ext(appArea.constData() + at);
            const quint32 amongUnit = m_i32AmongFileAlign != 0 ? (1u << m_i32AmongFileAlign) : 0u;
            const quint64 areaEnd = kz_math::alignUp(
                static_cast<quint64>(at) + FileHead::SIZE * (slotCount + 1), amongUnit);
            // Tone or resource areas follow it.
            if (static_cast<quint64>(appArea.size()) > areaEnd)
                ext.setLastFlag(0);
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
        const qint64 room = static_cast<qint64>(m_i32ReservedConfigCount) * FileHead::SIZE;
        if (m_i32ReservedSlotCount != 0) {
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

    FileHead top(appArea);
    top.setOffset(static_cast<quint32>(m_i32Entry));
    if (m_i32InternalDirAlign != 0)
        top.setAttributes(static_cast<quint8>(m_i32InternalDirAlign));
    top.setDataCrc(kz_util::crc16(
        appArea.mid(FileHead::SIZE, static_cast<int>(top.length()) - FileHead::SIZE)));
    seal(top);
    appArea.replace(0, FileHead::SIZE, top.toByteArray());
    return 0;
}
