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

bool is(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool hasTag(const FileHead &head, int pos, const char *tag)
{
    return memcmp(head.raw + pos, tag, 4) == 0;
}

void setTag(FileHead &head, int pos, const char *tag)
{
    memcpy(head.raw + pos, tag, 4);
}

// A signed 32-bit decimal number, taken as the u32 the format stores.
bool decimal(const QString &text, quint64 *value)
{
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    *value = ok ? static_cast<quint32>(v) : 0;
    return ok;
}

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

    for (const ReservedItem &item : qAsConst(m_reservedItems)) {
        for (auto it = item.constBegin(); it != item.constEnd(); ++it) {
            const QStringList parts = it.key().split(QLatin1Char('_'));
            const QString name = parts.value(0);
            const QString suffix = parts.value(1);
            if (!started || name != current) {
                if (name.toUtf8().size() > RESERVED_NAME_BYTES)
                    return fail(tr2("ERROR: Reserved config name %1 out of 11 bytes.").arg(name));
                if (count != 0) {
                    if (complete(current) != 0)
                        return kz_result::InvalidArgument;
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
            if (is(suffix, "ADR")) {
                hasAdr = true;
            } else if (is(suffix, "LEN")) {
                hasLen = true;
                if (is(name, "VM")) {
                    bool ok = false;
                    qint64 length = it.value().toInt(&ok, 10);
                    if (m_bDualBackup) {
                        if (!m_bCompactSetting)
                            length = static_cast<qint64>(
                                kz_math::alignUp(static_cast<quint32>(length),
                                                 static_cast<quint32>(m_i32AreaAlign)));
                    } else if (length != 0) {
                        setAreaTableEntry(0, static_cast<quint64>(length));
                    } else {
                        m_bVmSeen = false;
                    }
                    m_i32VmLenValue = static_cast<qint32>(length);
                }
            } else if (is(suffix, "OPT")) {
                hasOpt = true;
            } else if (is(suffix, "FILE")) {
                if (loadReservedConfigFile(it.value(), name) != 0)
                    return kz_result::InvalidArgument;
            }
        }
    }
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

qint64 kz_format_flash_fs22::buildReservedRecords(QVector<FileHead> &heads, quint64 &minimumSize,
                                                  quint8 typeFlags, int *topReserveBtif)
{
    m_bTopReserveFit = false;
    *topReserveBtif = -1;
    const bool keepVm = m_bDualBackup || m_bVmSeen;
    QVector<FileHead> out;
    QVector<FileHead> prct;
    QVector<FileHead> vm;
    FileHead head;
    QString current;
    bool started = false;
    auto close = [&]() {
        if (!started)
            return;
        const QString name = headName(head);
        if (is(name, "PRCT"))
            prct.append(head);
        else if (is(name, "VM")) {
            if (keepVm)
                vm.append(head);
        } else
            out.append(head);
    };

    for (const ReservedItem &item : qAsConst(m_reservedItems)) {
        for (auto it = item.constBegin(); it != item.constEnd(); ++it) {
            const QStringList parts = it.key().split(QLatin1Char('_'));
            const QString name = parts.value(0);
            const QString suffix = parts.value(1);
            const QString value = it.value();
            if (!started || name != current) {
                close();
                head = FileHead();
                setHeadName(head, name);
                head.setLastFlag(0);
                current = name;
                started = true;
            }
            const bool isVm = is(name, "VM");
            const bool isPrct = is(name, "PRCT");
            if (is(suffix, "ADR")) {
                if (isVm) {
                    if (!keepVm)
                        continue;
                    quint64 address = 0;
                    if (!is(value, "AUTO") && !decimal(value, &address))
                        return fail(tr2("ERROR: Invalid VM config address, please check it."));
                    if (!m_bCompactSetting && address % 4096 != 0)
                        return fail(tr2("ERROR: %1 address is not aligned with 4K.").arg(name));
                    if (m_bDualBackup)
                        address = kz_math::alignDown(address, static_cast<quint32>(m_i32AreaAlign));
                    head.raw[3] = address != 0 ? 1 : m_u8VmAddressOption;
                    m_i32VmConfigAddress = static_cast<qint32>(address);
                } else if (is(value, "AUTO") || is(value, "BEGIN_END")) {
                    // An area of the firmware's own length is never placed.
                    if (isPrct)
                        return fail(tr2("ERROR: Invalid %1 config value").arg(name));
                    const char *tag = is(value, "AUTO") ? "AUTO" : "FEND";
                    setTag(head, 4, tag);
                    setTag(head, 28, tag);
                    if (is(value, "BEGIN_END"))
                        head.setLastFlag(1);
                } else {
                    quint64 address = 0;
                    decimal(value, &address);
                    if (!m_bCompactSetting && address % 4096 != 0)
                        return fail(tr2("ERROR: %1 address is not aligned with 4K.").arg(name));
                    head.setOffset(static_cast<quint32>(address));
                }
            } else if (is(suffix, "LEN")) {
                if (isVm && !keepVm)
                    continue;
                quint64 length = 0;
                const bool number = decimal(value, &length);
                if (!isPrct && length == 0)
                    return fail(tr2("ERROR: %1 length can not be 0.").arg(name));
                head.setLength(static_cast<quint32>(length));
                if (number && isVm)
                    head.setU32At(28, static_cast<quint32>(length));
                if (!number) {
                    if (!is(value, "CODE_LEN"))
                        return fail(tr2("ERROR: Invalid %1 config value").arg(name));
                    setTag(head, 8, "CODE");
                    setTag(head, 28, "CODE");
                }
            } else if (is(suffix, "OPT")) {
                head.setType(typeFlags | 0x12);
                if (m_reservedOptionMap.contains(name))
                    head.setAttributes(m_reservedOptionMap.value(name) ? 0x81 : 0x80);
                else if (value == QLatin1String("0"))
                    head.setAttributes(0x80);
                else if (value == QLatin1String("1"))
                    head.setAttributes(0x81);
                else if (value == QLatin1String("2"))
                    head.setAttributes(0x82);
                else
                    head.setAttributes(0xFF);
            }
        }
    }
    close();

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

    // Fixed areas in list order; automatic ones follow the last fixed one.
    quint64 cursor = 0;
    quint64 below = 0;
    int firstFixed = -1;
    int fend = -1;
    for (int i = 0; i < out.size(); ++i) {
        FileHead &h = out[i];
        if (i == topBtif)
            continue;
        const quint64 rounded = roundedLength(h.length());
        if (hasTag(h, 4, "FEND")) {
            if (fend >= 0)
                return fail(tr2("ERROR: Duplicate BEGIN_END config"));
            fend = i;
        } else if (hasTag(h, 4, "AUTO")) {
            h.setOffset(static_cast<quint32>(cursor));
            if (cursor != 0)
                cursor += rounded;
            else
                below += rounded;
        } else {
            const quint64 address = h.offset();
            if (address < cursor)
                return fail(
                    tr2("ERROR: %1 Address setting conflict, please re-set it.").arg(headName(h)));
            if (cursor == 0) {
                if (address < minimumSize + below + reserve)
                    return fail(tr2("ERROR: The address offset of %1 is too small, please re-set.")
                                    .arg(headName(h)));
                firstFixed = i;
            }
            cursor = address + rounded;
        }
        if (cursor >= MAX_FLASH)
            return failMinimumFlashSize(cursor);
    }
    if (firstFixed >= 0) {
        quint64 p = out.at(firstFixed).offset();
        for (int j = firstFixed - 1; j >= 0; --j) {
            if (j == topBtif || out.at(j).offset() != 0)
                continue;
            const quint64 rounded = roundedLength(out.at(j).length());
            if (p < rounded)
                return fail(tr2("ERROR: The address offset of %1 is too small, please re-set.")
                                .arg(headName(out.at(j))));
            p -= rounded;
            out[j].setOffset(static_cast<quint32>(p));
        }
    }
    if (fend >= 0) {
        out.append(out.takeAt(fend));
        if (topBtif > fend)
            --topBtif;
    }

    quint64 span = 0;
    if (cursor != 0) {
        if (hasTag(out.last(), 4, "FEND")) {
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

    for (int i = prct.size() - 1; i >= 0; --i)
        out.prepend(prct.at(i));
    if (topBtif >= 0)
        topBtif += prct.size();
    if (vm.size() > 1)
        return fail(tr2("ERROR: Duplicate VM config"));
    if (vm.size() == 1) {
        vm[0].setType(vm.at(0).type() & 0x7F);
        out.prepend(vm.at(0));
        if (topBtif >= 0)
            ++topBtif;
    }
    heads = out;
    *topReserveBtif = topBtif;
    return static_cast<qint64>(span);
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
    // The firmware, the reserved areas, their span and the growth bound.
    ReservedPlan plan;
    if (planReservedAreas(dataRegion, appArea, dataStart, 0, typeFlags, &plan) != 0)
        return kz_result::InvalidArgument;
    const quint32 unit = m_bForceVmAlign ? 4096u : static_cast<quint32>(m_i32AreaAlign);
    const quint64 reserve = topReserve();
    const QString absoluteConflict = absoluteAddressConflict();
    QVector<FileHead> &heads = plan.heads;
    const int topBtif = plan.topReserveBtif;
    const bool fixedAreas = plan.fixedAreas;
    const quint64 areaSpan = plan.span;
    const quint64 firstArea = plan.firstArea;
    const quint64 vmLen = plan.vmLen;
    const quint64 vmAddress = static_cast<quint32>(m_i32VmConfigAddress);
    const quint64 growth = fixedAreas ? plan.minimum : plan.minimum + areaSpan;
    quint64 vmLength = 0;
    if (fixedAreas && m_bVmSeen) {
        if (vmAddress > firstArea)
            return fail(absoluteConflict);
        vmLength = firstArea - vmAddress;
    }

    // The firmware end F and the VM start.
    const quint64 firmwareEnd = kz_math::alignUp(plan.firmwareEnd, unit);
    const quint64 end
        = m_bVmAtEnd && vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : firmwareEnd;
    const quint64 vmStart = vmAddress != 0 ? kz_math::alignUp(vmAddress, unit) : firmwareEnd;
    if (m_bVmSeen && fixedAreas && vmAddress == 0) {
        if (vmLength < end)
            return fail(absoluteConflict);
        vmLength -= end;
    }

    // The flash size from the sizes: a power of two from 64 KiB on.
    quint64 total = vmStart + areaSpan + vmLen;
    total = qMax(total, areaSpan + firstArea);
    quint64 flash = 0x10000;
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
    quint64 top = topOf(flash);
    if (top < areaSpan + firstArea) {
        if (m_bFlashSizeGiven || 2 * flash >= MAX_FLASH)
            return failMinimumFlashSize(2 * flash);
        flash *= 2;
        top = topOf(flash);
    }

    // The VM length.
    if (m_bVmSeen) {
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
            if (fixedAreas)
                return fail(tr2("ERROR: VM size(%1) too small that can not follow the EOFFSET(%2) "
                                "request, please re-set it.")
                                .arg(hex(vmLength))
                                .arg(hex(vmLength < reserve4K ? reserve4K : reserve64K)));
            if (doubleFlashSize(flash, top, vmStart, areaSpan, vmLength) != 0)
                return kz_result::InvalidArgument;
        } else {
            vmLength -= reserve;
        }
        if (vmLength < vmLen) {
            if (fixedAreas)
                return fail(tr2("ERROR: The config VM size(%1) out of the available VM size(%2).")
                                .arg(hex(vmLen))
                                .arg(hex(vmLength)));
            if (doubleFlashSize(flash, top, vmStart, areaSpan, vmLength) != 0)
                return kz_result::InvalidArgument;
        }
        if (m_bForceVmAlign && m_i32AreaAlign == 4096) {
            vmLength = kz_math::alignDown(vmLength, 8192);
            if (vmLength == 0) {
                if (doubleFlashSize(flash, top, vmStart, areaSpan, vmLength) != 0)
                    return kz_result::InvalidArgument;
                vmLength = kz_math::alignDown(vmLength, 8192);
            }
        }
    }

    // Addresses and lengths of the heads.
    if (!fixedAreas && top < areaSpan)
        return fail(absoluteConflict);
    const quint64 firmwareLimit = vmAddress != 0 ? vmAddress : end;
    quint64 vmEnd = 0;
    quint64 cursor = top - (fixedAreas ? 0 : areaSpan);
    QVector<FileHead> collected;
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
                h.raw[2] = 1;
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
            if (hasTag(h, 8, "CODE")) {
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
                    h.raw[2] = 1;
            }
        } else {
            if (prct) {
                if (hasTag(h, 8, "CODE"))
                    h.setLength(static_cast<quint32>(end));
                if (h.offset() + reserve > 0xFFFFFFFFull)
                    return fail(absoluteConflict);
                h.setOffset(static_cast<quint32>(h.offset() + reserve));
            } else if (i != topBtif) {
                h.setOffset(static_cast<quint32>(cursor));
                cursor += roundedLength(h.length());
            }
            if (!prct && m_bConfigAlignByFlash)
                h.raw[2] = 1;
        }
        if (finishReservedHead(h, fixedAreas, collected) != 0)
            return kz_result::InvalidArgument;
    }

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
