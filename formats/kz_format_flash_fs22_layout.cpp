// kz_format_flash_fs22: the flash layout. Where the firmware ends, where the
// VM and the reserved areas lie, how large the flash is and the addresses and
// lengths of the reserved heads; the dual-backup image with its given flash
// split at the line of its backup bank. The steps are functions of the
// configuration value and the checked reserved items; what they decide goes
// into a LayoutResult that is stored once. All sums are 64-bit; a flash of
// 2 GiB or more does not fit the signed FLASH_SIZE and fails.
#include "kz_format_flash_fs22.h"

#include <QtEndian>

#include <cstring>

#include "kz_math.h"
#include "kz_result.h"
#include "kz_string.h"

namespace {

// Exclusive upper bound checked against flash sizes and placement cursors below.
constexpr quint64 MAX_FLASH = 0x80000000ull;

// Lower-case hex with a "0x" prefix and no padding, as used in the error messages.
QString hex(quint64 value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// The room left between two addresses; a shortfall prints with a minus sign.
QString roomHex(quint64 end, quint64 start)
{
    // Example: end 0x1000 and start 0x1800 print "-0x800".
    return end >= start ? hex(end - start) : QStringLiteral("-") + hex(start - end);
}

bool hasCodeLength(const FileHead &head)
{
    return head.hasTag(FileHead::LENGTH_TAG_AT, "CODE");
}

} // namespace

// The 4 KiB count wins whenever it is nonzero; the 64 KiB count is used only when it is zero.
// Example: counts 2 and 3 give 8192, counts 0 and 3 give 196608.
quint64 kz_format_flash_fs22::topReserve() const
{
    if (m_u8TopReserve4K != 0)
        return static_cast<quint64>(m_u8TopReserve4K) * 4096u;
    return static_cast<quint64>(m_u8TopReserve64K) * 65536u;
}

// With compactSetting, areas keep their exact length and pack tightly; otherwise each length is
// aligned up to areaAlign, so 0x1234 with 4096 becomes 0x2000.
quint64 kz_format_flash_fs22::roundedLength(const BuildConfig &cfg, quint64 length)
{
    if (cfg.compactSetting)
        return length;
    return kz_math::alignUp(length, static_cast<quint32>(cfg.areaAlign));
}

// Reports the smallest power of two from 64 KiB on that reaches needed (0x30000 reports 0x40000)
// next to the stored flash size; the return value is fail's, for the caller to pass on.
int kz_format_flash_fs22::failMinimumFlashSize(const LayoutResult &out, quint64 needed)
{
    quint64 c = 0x10000;
    while (c < needed)
        c *= 2;
    return fail(tr2("ERROR: The mininum required flash size(%2) out of the "
                    "config flash size(%1)")
                    .arg(hex(static_cast<quint32>(out.flashSize)))
                    .arg(hex(c)));
}

int kz_format_flash_fs22::failOutOfMaximum(const QString &name)
{
    return fail(tr2("ERROR: Reserved area %1 out of the maximum value, please reset it.")
                    .arg(KZ_STRING::printableText(name)));
}

int kz_format_flash_fs22::failVmBelowReserve(quint64 vmLength, quint64 reserve)
{
    return fail(tr2("ERROR: VM size(%1) too small that can not follow the "
                    "EOFFSET(%2) "
                    "request, please re-set it.")
                    .arg(hex(vmLength))
                    .arg(hex(reserve)));
}

// ------------------------------------------------------------ layout result

template<class Object, class Result, class Visit>
void kz_format_flash_fs22::visitLayoutFields(Object &o, Result &r, Visit visit)
{
    // Pairs each layout member with its LayoutResult field; the area table is an array, so the two
    // functions below copy it by memcpy instead.
    visit(o.m_i32VmConfigAddress, r.vmConfigAddress);
    visit(o.m_i32FlashSize, r.flashSize);
    visit(o.m_bTopReserveFit, r.topReserveFit);
    visit(o.m_i32VmAddress, r.vmAddress);
    visit(o.m_i32VmLength, r.vmLength);
    visit(o.m_i32BtifAddress, r.btifAddress);
    visit(o.m_i32BtifLength, r.btifLength);
    visit(o.m_headList, r.headList);
    visit(o.m_reservedAreaHeads, r.reservedAreaHeads);
    visit(o.m_fileHeads, r.fileHeads);
}

kz_format_flash_fs22::LayoutResult kz_format_flash_fs22::layoutResult() const
{
    LayoutResult r;
    visitLayoutFields(*this, r, [](const auto &member, auto &field) { field = member; });
    // An array cannot be assigned by the visitor lambda, so the whole table is copied bytewise.
    std::memcpy(r.areaTable, m_areaTable, sizeof(r.areaTable));
    return r;
}

void kz_format_flash_fs22::setLayoutResult(const LayoutResult &r)
{
    visitLayoutFields(*this, r, [](auto &member, const auto &field) { member = field; });
    std::memcpy(m_areaTable, r.areaTable, sizeof(m_areaTable));
}

// Writes into the result's copy of the table, which reaches m_areaTable only when setLayoutResult
// stores the result.
void kz_format_flash_fs22::setAreaTableEntry(LayoutResult &r, int index, quint64 value)
{
    putAreaTableEntry(r.areaTable, index, value);
}

// ------------------------------------------------------ reserved placement

qint64 kz_format_flash_fs22::buildReservedRecords(FlashLayout &l, QVector<FileHead> &heads,
                                                  quint64 &minimumSize, quint8 typeFlags,
                                                  int *topReserveBtif)
{
    // Returns the span of the fixed placement, or the error result. heads receives the VM head
    // first, then the PRCT heads in their order, then the others with any FEND area last;
    // *topReserveBtif indexes that final list or is -1.
    const BuildConfig &cfg = l.cfg;
    // Both outputs are reset first, so a failure leaves no value from an earlier layout.
    l.out.topReserveFit = false;
    *topReserveBtif = -1;
    // One head per area, the "PRCT" and "VM" heads apart.
    ReservedHeads parsed;
    if (parseReservedHeads(l, typeFlags, parsed) != 0)
        return kz_result::InvalidArgument;
    QVector<FileHead> &out = parsed.others;

    // A BTIF area without an address lives in the top reserve when it fits.
    const quint64 reserve = topReserve();
    int topBtif = -1;
    // Only the first BTIF head without an address is considered; it goes to the top reserve only
    // if its length fits there, and the search stops either way.
    for (int i = 0; i < out.size(); ++i) {
        if (is(headName(out.at(i)), "BTIF") && out.at(i).offset() == 0) {
            if (reserve >= out.at(i).length()) {
                l.out.topReserveFit = true;
                topBtif = i;
            }
            break;
        }
    }

    // The alignment for the minimum size is 4096 under forceVmAlign outside dual backup, otherwise
    // areaAlign.
    const quint32 unit
        = cfg.forceVmAlign && !m_bDualBackup ? 4096u : static_cast<quint32>(cfg.areaAlign);
    // The minimum covers at least the VM end given by its configured address and length: address
    // 0x70000 with length 0x8000 needs 0x78000 before alignment.
    minimumSize = qMax(minimumSize,
                       static_cast<quint64>(static_cast<quint32>(l.check.vmLenValue))
                           + static_cast<quint32>(l.out.vmConfigAddress));
    minimumSize = kz_math::alignUp(minimumSize, unit);

    // Fixed areas in list order; automatic ones follow the last fixed one,
    // those before the first fixed one stack downwards below it.
    kz_reserved_layout::Placement placed;
    // Fixed areas may not lie below the minimum plus the top reserve.
    if (placeReservedAreas(l, out, topBtif, minimumSize + reserve, placed) != 0)
        return kz_result::InvalidArgument;
    const int fend = placed.end;
    quint64 cursor = placed.cursor;
    // placed.end is the FEND area's index; moving that area to the end of the list puts it after
    // all others, and a BTIF index behind it shifts down by one.
    if (fend >= 0) {
        out.append(out.takeAt(fend));
        if (topBtif > fend)
            --topBtif;
    }

    quint64 span = 0;
    // A nonzero cursor means areas were placed at fixed addresses: the FEND area starts at the
    // cursor and the cursor moves past it. The span runs from the first placed area to the cursor,
    // so a first area at 0xF0000 and a cursor of 0x100000 give 0x10000; qMin makes the span 0
    // rather than wrap if that area lies above the cursor.
    if (cursor != 0) {
        if (out.last().hasTag(FileHead::ADDRESS_TAG_AT, "FEND")) {
            out.last().setOffset(static_cast<quint32>(cursor));
            cursor += roundedLength(cfg, out.last().length());
            if (cursor >= MAX_FLASH)
                return failMinimumFlashSize(l.out, cursor);
        }
        // minimumSize becomes the end of the placed areas.
        minimumSize = cursor;
        // The first placed area; a BTIF in the top reserve is not placed.
        const int first = topBtif == 0 && out.size() > 1 ? 1 : 0;
        span = cursor - qMin<quint64>(cursor, out.at(first).offset());
    }

    // Prepending from the last keeps the PRCT heads in their parsed order; each one shifts the
    // BTIF index by one.
    for (int i = parsed.prct.size() - 1; i >= 0; --i)
        out.prepend(parsed.prct.at(i));
    if (topBtif >= 0)
        topBtif += parsed.prct.size();
    if (parsed.vm.size() > 1)
        return fail(tr2("ERROR: Duplicate VM config"));
    if (parsed.vm.size() == 1) {
        // Only the KIND_MASK bits of the VM head's type are kept. The head is prepended last so it
        // leads the list, and the BTIF index moves once more.
        parsed.vm[0].setType(parsed.vm.at(0).type() & FileHead::KIND_MASK);
        out.prepend(parsed.vm.at(0));
        if (topBtif >= 0)
            ++topBtif;
    }
    heads = out;
    *topReserveBtif = topBtif;
    // Zero means nothing was placed at fixed addresses, which planReservedAreas reads as automatic
    // layout.
    return static_cast<qint64>(span);
}

int kz_format_flash_fs22::placeReservedAreas(const FlashLayout &l, QVector<FileHead> &areas,
                                             int leftOut, quint64 lowerBound,
                                             kz_reserved_layout::Placement &placed)
{
    using Area = kz_reserved_layout::Area;
    // Each head becomes an area whose kind is chosen in this order: the left-out BTIF, then FEND,
    // then AUTO, otherwise FIXED at its own offset. Lengths are rounded as elsewhere.
    std::vector<Area> plan = kz_reserved_layout::makeAreas(areas.size(), [&](int i) {
        const FileHead &h = areas.at(i);
        const Area::Kind kind = i == leftOut             ? Area::LEFT_OUT
            : h.hasTag(FileHead::ADDRESS_TAG_AT, "FEND") ? Area::END
            : h.hasTag(FileHead::ADDRESS_TAG_AT, "AUTO") ? Area::AUTO
                                                         : Area::FIXED;
        return Area {kind, h.offset(), roundedLength(l.cfg, h.length())};
    });
    // The placement lies between lowerBound and MAX_FLASH. TOO_LARGE is reported as a flash-size
    // error with the cursor reached; any other error names the head at placed.index.
    placed = kz_reserved_layout::place(plan, lowerBound, MAX_FLASH);
    if (placed.error == kz_reserved_layout::Placement::TOO_LARGE)
        return failMinimumFlashSize(l.out, placed.cursor);
    if (placed.error != kz_reserved_layout::Placement::NONE)
        return fail(
            kz_reserved_layout::placementText(placed, headName(areas.at(placed.index)),
                                              [this](const char *text) { return tr2(text); }));
    // Only AUTO areas take the address the placement chose; fixed areas keep theirs, and the
    // caller places the FEND area.
    for (int i = 0; i < areas.size(); ++i)
        if (plan.at(static_cast<size_t>(i)).kind == Area::AUTO)
            areas[i].setOffset(static_cast<quint32>(plan.at(static_cast<size_t>(i)).address));
    return 0;
}

// Doubles the flash once and recomputes the top and the VM room: flash 0x100000 with areaAlign
// 0x1000 becomes 0x200000 with top 0x1FF000, and the VM length is the top minus the VM start, area
// span and top reserve. A given flash size, or a doubled size reaching 2 GiB, fails instead.
int kz_format_flash_fs22::doubleFlashSize(const FlashLayout &l, quint64 &flashSize,
                                          quint64 &topAddress, quint64 vmStart, quint64 span,
                                          quint64 &vmLength)
{
    // A given flash size is a ceiling.
    if (l.cfg.flashSizeGiven || 2 * flashSize >= MAX_FLASH)
        return failMinimumFlashSize(l.out, 2 * flashSize);
    flashSize *= 2;
    // The top here always drops one unit, whether or not the top area is reserved.
    topAddress = flashSize - (l.cfg.forceVmAlign ? 4096u : static_cast<quint32>(l.cfg.areaAlign));
    const quint64 used = vmStart + span + topReserve();
    if (topAddress < used)
        return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                        .arg(hex(static_cast<quint32>(l.check.vmLenValue)))
                        .arg(roomHex(topAddress, used)));
    vmLength = topAddress - used;
    return 0;
}

// Computes the ends of the data and of the firmware and the minimum flash, then builds the
// reserved heads. Example: dataStart 0x1000, data 0x3000, app area 0x20000 and burner config
// 0x1000 give dataEnd 0x4000 and firmwareEnd 0x25000; with a VM length of 0x8000 the minimum is
// 0x2D000 plus extra.
int kz_format_flash_fs22::planReservedAreas(FlashLayout &l, const QByteArray &dataRegion,
                                            const QByteArray &appArea, quint64 dataStart,
                                            quint64 extra, quint8 typeFlags)
{
    ReservedPlan *plan = &l.plan;
    plan->dataEnd = static_cast<quint64>(dataRegion.size()) + dataStart;
    plan->firmwareEnd = plan->dataEnd + static_cast<quint64>(appArea.size())
        + static_cast<quint32>(l.cfg.burnerConfigSize);
    plan->vmLen = static_cast<quint32>(l.check.vmLenValue);
    plan->minimum = plan->firmwareEnd + plan->vmLen + extra;
    const qint64 placed
        = buildReservedRecords(l, plan->heads, plan->minimum, typeFlags, &plan->topReserveBtif);
    if (placed < 0)
        return kz_result::InvalidArgument;
    // A nonzero span from buildReservedRecords means fixed addresses; otherwise the span is summed
    // below.
    plan->fixedAreas = placed != 0;
    plan->span = static_cast<quint64>(placed);
    plan->firstArea = 0;
    bool first = true;
    // PRCT, VM and the top-reserve BTIF are skipped. In automatic layout the span is the sum of
    // the other heads' rounded lengths; with fixed areas, firstArea is the offset of the first
    // such head in list order.
    for (int i = 0; i < plan->heads.size(); ++i) {
        const QString name = headName(plan->heads.at(i));
        if (is(name, "PRCT") || is(name, "VM") || i == plan->topReserveBtif)
            continue;
        if (!plan->fixedAreas)
            plan->span += roundedLength(l.cfg, plan->heads.at(i).length());
        else if (first)
            plan->firstArea = plan->heads.at(i).offset();
        first = false;
    }
    return 0;
}

QString kz_format_flash_fs22::absoluteAddressConflict() const
{
    return tr2("ERROR: The absolutely address of the reserved config conflicts "
               "with the flash "
               "size, please reset it.");
}

// ---------------------------------------------------------------- the layout

int kz_format_flash_fs22::layoutFlash(const BuildConfig &cfg, const ReservedCheck &check,
                                      const QByteArray &dataRegion, QByteArray &appArea,
                                      quint64 &imageSize, quint64 &topAddress, quint64 &span,
                                      quint64 dataStart, quint8 typeFlags)
{
    // Works on a snapshot of the stored result and stores it back whatever the outcome, so a
    // failed layout still keeps the decisions made before the failing step. imageSize receives
    // l.end, and span receives the backup line for dual backup or the reserved span otherwise.
    LayoutResult out = layoutResult();
    FlashLayout l(cfg, check, out);
    const int rc = runFlashLayout(l, dataRegion, appArea, dataStart, typeFlags);
    // What the steps decided, as far as they got.
    setLayoutResult(out);
    if (rc != 0)
        return kz_result::InvalidArgument;
    imageSize = l.end;
    topAddress = l.top;
    span = m_bDualBackup ? l.line : l.plan.span;
    return 0;
}

int kz_format_flash_fs22::runFlashLayout(FlashLayout &l, const QByteArray &dataRegion,
                                         QByteArray &appArea, quint64 dataStart, quint8 typeFlags)
{
    // The firmware, the reserved areas, their span and the growth bound; a
    // dual-backup image's BOOT_INFO block precedes its app area.
    const quint64 extra = m_bDualBackup ? FileHead::SIZE : 0;
    if (planReservedAreas(l, dataRegion, appArea, dataStart, extra, typeFlags) != 0)
        return kz_result::InvalidArgument;
    // The steps run in this order and stop at the first failure. Each step reads fields the
    // earlier ones set in l: sizeFlash needs startFlashLayout's vmStart and growth, and sizeVmArea
    // needs sizeFlash's top.
    if (m_bDualBackup) {
        if (sizeDualBackupFlash(l) != 0)
            return kz_result::InvalidArgument;
    } else if (startFlashLayout(l) != 0 || sizeFlash(l) != 0 || sizeVmArea(l) != 0) {
        return kz_result::InvalidArgument;
    }
    QVector<FileHead> collected;
    if (finishFlashHeads(l, collected) != 0 || placeCollectedHeads(l, appArea, collected) != 0)
        return kz_result::InvalidArgument;
    // The VM area's address after the reserve shift; the flash size is Y
    // (a dual-backup image keeps the given one).
    if (m_bDualBackup) {
        // The stored VM address includes the top reserve shift.
        l.out.vmConfigAddress = static_cast<qint32>(l.vmAddress + l.reserve);
    } else {
        // Without a VM head the stored VM address is left as it was. The stored flash size is the
        // top address, which is one unit below the flash when the top area is reserved.
        if (l.check.vmSeen)
            l.out.vmConfigAddress
                = static_cast<qint32>((l.vmAddress != 0 ? l.vmAddress : l.end) + l.reserve);
        l.out.flashSize = static_cast<qint32>(l.top);
    }
    return 0;
}

// Sets the alignment unit, the top reserve, the VM address and the growth bound, then the firmware
// end and the VM start. With fixed areas the minimum already reaches their end, so the span is
// added only in automatic layout.
int kz_format_flash_fs22::startFlashLayout(FlashLayout &l)
{
    const ReservedPlan &plan = l.plan;
    l.unit = l.cfg.forceVmAlign ? 4096u : static_cast<quint32>(l.cfg.areaAlign);
    l.reserve = topReserve();
    l.vmAddress = static_cast<quint32>(l.out.vmConfigAddress);
    l.growth = plan.fixedAreas ? plan.minimum : plan.minimum + plan.span;
    const QString absoluteConflict = absoluteAddressConflict();
    const quint32 unit = l.unit;
    const bool fixedAreas = plan.fixedAreas;
    const quint64 firstArea = plan.firstArea;
    const quint64 vmAddress = l.vmAddress;
    const bool vmSeen = l.check.vmSeen;
    quint64 &vmLength = l.vmLength;
    // With fixed areas the VM fills the gap up to the first area; for an unaddressed VM the image
    // end is then subtracted, so a first area at 0x1F0000 and an end of 0x80000 leave 0x170000.
    if (fixedAreas && vmSeen) {
        if (vmAddress > firstArea)
            return fail(absoluteConflict);
        vmLength = firstArea - vmAddress;
    }

    // The firmware end F and the VM start.
    l.firmwareEnd = kz_math::alignUp(plan.firmwareEnd, unit);
    // With the VM-at-end option and a VM address, the image ends at that address. The VM starts at
    // its aligned address when one is given, else at the aligned firmware end.
    l.end = m_bVmAtEnd && vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : l.firmwareEnd;
    l.vmStart = vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : l.firmwareEnd;
    const quint64 end = l.end;
    if (vmSeen && fixedAreas && vmAddress == 0) {
        if (vmLength < end)
            return fail(absoluteConflict);
        vmLength -= end;
    }
    return 0;
}

// The flash is the smallest power of two from 64 KiB on that covers both the growth bound and the
// larger of VM start plus span plus VM length, or span plus first area. Example: VM start 0x40000,
// span 0x20000 and VM length 0x10000 give 0x70000, so the flash is 0x80000.
int kz_format_flash_fs22::sizeFlash(FlashLayout &l)
{
    const quint32 unit = l.unit;
    const quint64 areaSpan = l.plan.span;
    const quint64 firstArea = l.plan.firstArea;
    const quint64 vmLen = l.plan.vmLen;
    const quint64 vmStart = l.vmStart;
    const quint64 growth = l.growth;
    const bool flashSizeGiven = l.cfg.flashSizeGiven;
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
        return failMinimumFlashSize(l.out, flash);

    // A given flash size is a ceiling.
    if (flashSizeGiven) {
        // A negative given size maps to 2 GiB and fails; otherwise it is aligned up to 64 KiB and
        // stored back. A given size larger than the computed one clears vmLength, so sizeVmArea
        // recomputes it from the new top.
        const quint64 given = l.out.flashSize < 0
            ? MAX_FLASH
            : kz_math::alignUp(static_cast<quint32>(l.out.flashSize), 0x10000);
        if (given >= MAX_FLASH)
            return failMinimumFlashSize(l.out, flash);
        l.out.flashSize = static_cast<qint32>(given);
        if (given < flash)
            return failMinimumFlashSize(l.out, flash);
        if (given > flash)
            vmLength = 0;
        flash = given;
    }

    // The top address.
    auto topOf = [this, unit](quint64 c) { return m_bTopAreaReserved ? c - unit : c; };
    top = topOf(flash);
    // If the areas would end above the top, the flash doubles once; with a given size, or at 2
    // GiB, this fails instead.
    if (top < areaSpan + firstArea) {
        if (flashSizeGiven || 2 * flash >= MAX_FLASH)
            return failMinimumFlashSize(l.out, 2 * flash);
        flash *= 2;
        top = topOf(flash);
    }
    return 0;
}

// A VM length of zero, meaning startFlashLayout did not fix it, takes all the room between the VM
// start and the areas below the top: top 0x7F000, span 0x20000 and VM start 0x40000 give 0x1F000.
int kz_format_flash_fs22::sizeVmArea(FlashLayout &l)
{
    // Without a VM area there is no VM length.
    if (!l.check.vmSeen)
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
    // Below either reserve the flash doubles, and the doubled VM length already excludes the top
    // reserve; otherwise the reserve is taken out here. With fixed areas the flash cannot grow, so
    // this case fails.
    if (vmLength < reserve4K || vmLength < reserve64K) {
        if (l.plan.fixedAreas)
            return failVmBelowReserve(vmLength, vmLength < reserve4K ? reserve4K : reserve64K);
        if (doubleFlashSize(l, l.flash, top, vmStart, areaSpan, vmLength) != 0)
            return kz_result::InvalidArgument;
    } else {
        vmLength -= l.reserve;
    }
    // A VM still shorter than configured doubles the flash again, or fails with fixed areas.
    if (vmLength < vmLen) {
        if (l.plan.fixedAreas)
            return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                            .arg(hex(vmLen))
                            .arg(hex(vmLength)));
        if (doubleFlashSize(l, l.flash, top, vmStart, areaSpan, vmLength) != 0)
            return kz_result::InvalidArgument;
    }
    // Under forceVmAlign with a 4 KiB area alignment, the VM length is rounded down to 8 KiB, so
    // 0x1F000 becomes 0x1E000; a result of zero doubles the flash and rounds again.
    if (l.cfg.forceVmAlign && l.cfg.areaAlign == 4096) {
        vmLength = kz_math::alignDown(vmLength, 8192);
        if (vmLength == 0) {
            if (doubleFlashSize(l, l.flash, top, vmStart, areaSpan, vmLength) != 0)
                return kz_result::InvalidArgument;
            vmLength = kz_math::alignDown(vmLength, 8192);
        }
    }
    return 0;
}

// The flash comes from the stored size and never grows; a negative size becomes 0 and fails the
// checks below. The VM sits below the reserved areas at the top, or below the first fixed area if
// that one is lower.
int kz_format_flash_fs22::sizeDualBackupFlash(FlashLayout &l)
{
    const ReservedPlan &plan = l.plan;
    const quint64 vmLen = plan.vmLen;
    const quint32 align = static_cast<quint32>(l.cfg.areaAlign);
    const QString invalid = tr2("ERROR: Invalid reserved config, please check it.");
    const bool fixedAreas = plan.fixedAreas;
    const quint64 areaSpan = plan.span;
    const quint64 firstArea = plan.firstArea;
    l.unit = align;
    l.reserve = topReserve();

    // The flash is given (FLASH_SIZE is signed) and never grows.
    const quint64 flash = l.out.flashSize < 0 ? 0 : static_cast<quint32>(l.out.flashSize);
    const quint64 topArea = m_bTopAreaReserved ? align : 0;
    quint64 vmAddress = static_cast<quint32>(l.out.vmConfigAddress);
    if (fixedAreas && vmAddress == 0) {
        // Example: flash 0x400000, VM 0x8000, span 0x10000 and alignment 0x1000 need 0x18000,
        // putting the VM at 0x3E8000; if the VM would then pass the first area, it moves below
        // that area, aligned down.
        const quint64 needed = kz_math::alignUp(vmLen + areaSpan, align);
        if (needed > flash)
            return fail(invalid);
        vmAddress = flash - needed;
        if (vmAddress + vmLen > firstArea) {
            if (firstArea < vmLen)
                return fail(invalid);
            vmAddress = kz_math::alignDown(firstArea - vmLen, align);
        }
    }
    // The image end leaves room for one FileHead after the firmware, aligned up.
    const quint64 end = kz_math::alignUp(plan.firmwareEnd + FileHead::SIZE, align);
    l.end = end;
    l.vmLength = vmLen;
    if (topArea + vmLen + areaSpan > flash || areaSpan + firstArea > flash)
        return fail(invalid);
    // Without an address the VM goes below the areas and the reserved top area: flash 0x400000, VM
    // 0x8000, no span and a 0x1000 top area put it at 0x3F7000.
    if (vmAddress == 0) {
        const quint64 needed = kz_math::alignUp(vmLen + areaSpan, align) + topArea;
        if (needed > flash)
            return fail(invalid);
        vmAddress = flash - needed;
    }
    l.vmAddress = vmAddress;

    // The line L splits the space from the app area to the VM area: this
    // image's app area in the first half, the backup bank from L on.
    const quint64 start = plan.dataEnd;
    // The two values print in decimal, as QString::arg formats integers.
    const QString code0 = tr2("ERROR: CODE0 size(%1) out of line(%2), please "
                              "change the CODE/RESOURCE/VM size.");
    if (vmAddress < start)
        return fail(code0.arg(end).arg(vmAddress));
    // The line is halfway from the data end to the VM address, aligned down: data end 0x4000 and
    // VM 0x3F7000 give 0x1FD800, so 0x1FD000 with 4 KiB alignment. It goes into area table entry
    // 1, and the image end may not pass it.
    l.line = kz_math::alignDown(start + (vmAddress - start) / 2, align);
    setAreaTableEntry(l.out, 1, l.line);
    if (end > l.line)
        return fail(code0.arg(end).arg(l.line));
    l.flash = flash;
    l.top = flash - topArea;

    // The top reserve R comes out of the VM area.
    if (l.reserve != 0) {
        // The reserve must be strictly smaller than the VM length, which then loses the reserve.
        if (l.reserve >= l.vmLength)
            return failVmBelowReserve(l.vmLength, l.reserve);
        l.vmLength -= l.reserve;
    }
    return 0;
}

// In automatic layout the heads are packed upward from top minus span, so the last one ends at the
// top; with fixed areas the heads keep their offsets. The VM head comes first, so vmEnd is known
// before the other heads are checked, and each finished head then goes through finishReservedHead.
int kz_format_flash_fs22::finishFlashHeads(FlashLayout &l, QVector<FileHead> &collected)
{
    // Addresses and lengths of the heads.
    if (!m_bDualBackup && !l.plan.fixedAreas && l.top < l.plan.span)
        return fail(absoluteAddressConflict());
    QVector<FileHead> &heads = l.plan.heads;
    quint64 vmEnd = 0;
    quint64 cursor = l.top - (l.plan.fixedAreas ? 0 : l.plan.span);
    for (int i = 0; i < heads.size(); ++i) {
        FileHead &h = heads[i];
        const int rc = m_bDualBackup ? finishDualBackupHead(l, i, h, cursor)
                                     : finishHead(l, i, h, cursor, vmEnd);
        if (rc != 0 || finishReservedHead(l, h, l.plan.fixedAreas, collected) != 0)
            return kz_result::InvalidArgument;
    }
    return 0;
}

// Moves the head up by the top reserve; a result beyond 32 bits fails, as 0xFFFFF000 plus 0x2000
// would.
int kz_format_flash_fs22::shiftByReserve(const FlashLayout &l, FileHead &head)
{
    if (head.offset() + l.reserve > 0xFFFFFFFFull)
        return fail(absoluteAddressConflict());
    head.setOffset(static_cast<quint32>(head.offset() + l.reserve));
    return 0;
}

// The VM head goes to its configured address, else to the image end, plus the reserve; the stored
// VM address leaves the reserve out. Fixed heads other than PRCT and the top-reserve BTIF must lie
// above the firmware and past the VM; automatic heads take consecutive cursor addresses.
int kz_format_flash_fs22::finishHead(FlashLayout &l, int index, FileHead &h, quint64 &cursor,
                                     quint64 &vmEnd)
{
    const BuildConfig &cfg = l.cfg;
    const bool fixedAreas = l.plan.fixedAreas;
    const quint64 vmAddress = l.vmAddress;
    const quint64 vmLength = l.vmLength;
    const quint64 end = l.end;
    const quint64 top = l.top;
    const quint64 firmwareLimit = vmAddress != 0 ? vmAddress : end;
    const QString name = headName(h);
    const bool prct = is(name, "PRCT");
    if (is(name, "VM")) {
        // The VM area may not start inside the firmware, wherever F is.
        if (vmAddress != 0 && vmAddress < l.firmwareEnd)
            return fail(tr2("ERROR: The configured VM address(%1) conflicts with the "
                            "firmware area.")
                            .arg(vmAddress));
        const quint64 address = (vmAddress != 0 ? vmAddress : end) + l.reserve;
        h.setOffset(static_cast<quint32>(address));
        h.setLength(static_cast<quint32>(vmLength));
        if (cfg.forceVmAlign)
            h.setAlignOption(1);
        l.out.vmAddress = static_cast<qint32>(address - l.reserve);
        l.out.vmLength = static_cast<qint32>(vmLength);
        if (fixedAreas) {
            vmEnd = address + vmLength;
            if (cfg.flashSizeGiven && vmEnd > top)
                return failOutOfMaximum(name);
        }
    } else if (fixedAreas) {
        const bool skip = prct || index == l.plan.topReserveBtif;
        if (!skip && h.offset() <= firmwareLimit)
            return fail(absoluteAddressConflict());
        // A CODE length becomes the image end, and only such a fixed head is shifted by the
        // reserve.
        if (hasCodeLength(h)) {
            h.setLength(static_cast<quint32>(end));
            if (shiftByReserve(l, h) != 0)
                return kz_result::InvalidArgument;
        }
        if (cfg.flashSizeGiven && static_cast<quint64>(h.offset()) + h.length() > top)
            return failOutOfMaximum(name);
        if (!skip) {
            // vmEnd includes the reserve shift; with a given flash size the unshifted VM range is
            // checked as well.
            if (h.offset() < vmEnd || (cfg.flashSizeGiven && h.offset() < vmAddress + vmLength))
                return fail(absoluteAddressConflict());
            if (cfg.configAlignByFlash)
                h.setAlignOption(1);
        }
    } else {
        // In automatic layout a PRCT head keeps its offset and is always shifted by the reserve; a
        // CODE length becomes the image end.
        if (prct) {
            if (hasCodeLength(h))
                h.setLength(static_cast<quint32>(end));
            if (shiftByReserve(l, h) != 0)
                return kz_result::InvalidArgument;
        } else if (index != l.plan.topReserveBtif) {
            h.setOffset(static_cast<quint32>(cursor));
            cursor += roundedLength(cfg, h.length());
        }
        if (!prct && cfg.configAlignByFlash)
            h.setAlignOption(1);
    }
    return 0;
}

// For a dual-backup image a CODE length becomes the VM address. A fixed head is shifted by the
// reserve only when it has a CODE length, while a PRCT head in automatic layout is always shifted;
// other automatic heads take consecutive cursor addresses.
int kz_format_flash_fs22::finishDualBackupHead(FlashLayout &l, int index, FileHead &h,
                                               quint64 &cursor)
{
    const BuildConfig &cfg = l.cfg;
    const bool fixedAreas = l.plan.fixedAreas;
    const bool topBtif = index == l.plan.topReserveBtif;
    const QString name = headName(h);
    const bool prct = is(name, "PRCT");
    const bool vm = is(name, "VM");
    if (vm) {
        h.setOffset(static_cast<quint32>(l.vmAddress + l.reserve));
        h.setLength(static_cast<quint32>(l.vmLength));
        l.out.vmAddress = static_cast<qint32>(l.vmAddress);
        l.out.vmLength = static_cast<qint32>(l.vmLength);
    } else if (fixedAreas || prct) {
        // Without fixed areas the reserve shift moves a PRCT area whatever
        // its length; a length "CODE" is the VM address.
        const bool code = hasCodeLength(h);
        if (code)
            h.setLength(static_cast<quint32>(l.vmAddress));
        if ((code || !fixedAreas) && shiftByReserve(l, h) != 0)
            return kz_result::InvalidArgument;
    } else if (!topBtif) {
        h.setOffset(static_cast<quint32>(cursor));
        cursor += roundedLength(cfg, h.length());
    }
    // With a given flash size, fixed heads must end by the top, and ordinary heads other than the
    // top-reserve BTIF may not start inside the VM range.
    if (fixedAreas && cfg.flashSizeGiven && static_cast<quint64>(h.offset()) + h.length() > l.top)
        return failOutOfMaximum(name);
    if (!vm && !prct) {
        if (!topBtif && cfg.flashSizeGiven && h.offset() < l.vmAddress + l.vmLength)
            return fail(absoluteAddressConflict());
        // The alignment option skips only a top-reserve BTIF when areas are fixed.
        if (cfg.configAlignByFlash && (!topBtif || !fixedAreas))
            h.setAlignOption(1);
    }
    return 0;
}
