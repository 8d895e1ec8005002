#include "kz_format_flash_tq98_tws_db.h"

#include "kz_constants.h"
#include "kz_math.h"
#include "kz_result.h"

namespace {

// Nesting levels of the directory walkers and of the directory builder of
// this class.
int g_appDirectoryLevel = 0;
int g_resDirectoryLevel = 0;
int g_buildDirectoryLevel = 0;

bool hasCodeLength(const FileHead &head)
{
    return head.hasTag(FileHead::LENGTH_TAG_AT, "CODE");
}

} // namespace

kz_format_flash_tq98_tws_db::kz_format_flash_tq98_tws_db(QObject *parent)
    : kz_format_flash_fs22(true, parent)
{
}

kz_format_flash_tq98_tws_db::~kz_format_flash_tq98_tws_db() = default;

int &kz_format_flash_tq98_tws_db::appDirectoryLevel()
{
    return g_appDirectoryLevel;
}

int &kz_format_flash_tq98_tws_db::resDirectoryLevel()
{
    return g_resDirectoryLevel;
}

int &kz_format_flash_tq98_tws_db::buildDirectoryLevel()
{
    return g_buildDirectoryLevel;
}

quint16 kz_format_flash_tq98_tws_db::bootInfoVersion() const
{
    return m_u16TwsVersion;
}

// ---------------------------------------------------------------- configuration

int kz_format_flash_tq98_tws_db::applyConfigKey(const QString &key, const ConfigValue &value,
                                                bool fromFile)
{
    if (is(key, "FORCE_VM_ALIGN"))
        return 0;
    if (is(key, "CONFIG_ALIGN_BY_FLASH")) {
        if (is(value.text, "YES"))
            m_bConfigAlignByFlash = true;
        return 0;
    }
    if (is(key, "FLASH_SIZE") && !fromFile && !value.isNumber) {
        printError(tr2("ERROR: Invalid FLASH_SIZE config."));
        return kz_result::InvalidArgument;
    }
    if (is(key, "TQ98_TWS_VERSION")) {
        if (!fromFile && !value.isNumber) {
            printError(tr2("ERROR: Invalid TQ98_TWS_VERSION config."));
            return kz_result::InvalidArgument;
        }
        if (static_cast<quint32>(value.number) > 0xFFFF) {
            printError(tr2("ERROR: Invalid TWS_VERSION config."));
            return kz_result::InvalidArgument;
        }
        m_u16TwsVersion = static_cast<quint16>(value.number);
        return 0;
    }
    return kz_format_flash_fs22::applyConfigKey(key, value, fromFile);
}

int kz_format_flash_tq98_tws_db::parseConfigFile(QString path, QByteArray &sysCfg)
{
    if (readConfigFile(path, sysCfg) != 0)
        return kz_result::InvalidArgument;
    if (m_i32FlashSize == 0) {
        printError(tr2("ERROR: Please config EXTRA_CFG_PARAM/FLASH_SIZE in %1 to set flash size.")
                       .arg(path));
        return kz_result::InvalidArgument;
    }
    if (m_u16TwsVersion == 0xFFFF) {
        printError(
            tr2("ERROR: Please config EXTRA_CFG_PARAM/TQ98_TWS_VERSION in %1 to set version.")
                .arg(path));
        return kz_result::InvalidArgument;
    }
    applyDefaultChipName();
    return 0;
}

// ---------------------------------------------------------------- layout

int kz_format_flash_tq98_tws_db::layoutFlash(const QByteArray &dataRegion, QByteArray &appArea,
                                             quint64 &imageSize, quint64 &topAddress, quint64 &span,
                                             quint64 dataStart, quint8 typeFlags)
{
    // The BOOT_INFO block precedes the app area.
    ReservedPlan plan;
    if (planReservedAreas(dataRegion, appArea, dataStart, FileHead::SIZE, typeFlags, &plan) != 0)
        return kz_result::InvalidArgument;
    const quint64 vmLen = plan.vmLen;
    const quint32 align = static_cast<quint32>(m_i32AreaAlign);
    const quint64 reserve = topReserve();
    const QString invalid = tr2("ERROR: Invalid reserved config, please check it.");
    const QString absoluteConflict = absoluteAddressConflict();
    QVector<FileHead> &heads = plan.heads;
    const int topBtif = plan.topReserveBtif;
    const bool fixedAreas = plan.fixedAreas;
    const quint64 areaSpan = plan.span;
    const quint64 firstArea = plan.firstArea;

    // The flash is given (FLASH_SIZE is signed) and never grows.
    const quint64 flash = m_i32FlashSize < 0 ? 0 : static_cast<quint32>(m_i32FlashSize);
    const quint64 topArea = m_bTopAreaReserved ? align : 0;
    quint64 vmAddress = static_cast<quint32>(m_i32VmConfigAddress);
    if (fixedAreas && vmAddress == 0) {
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
    const quint64 end = kz_math::alignUp(plan.firmwareEnd + FileHead::SIZE, align);
    quint64 vmLength = vmLen;
    if (topArea + vmLen + areaSpan > flash || areaSpan + firstArea > flash)
        return fail(invalid);
    if (vmAddress == 0) {
        const quint64 needed = kz_math::alignUp(vmLen + areaSpan, align) + topArea;
        if (needed > flash)
            return fail(invalid);
        vmAddress = flash - needed;
    }

    // The line L splits the space from the app area to the VM area: this
    // image's app area in the first half, the backup bank from L on.
    const quint64 start = plan.dataEnd;
    const QString code0
        = tr2("ERROR: CODE0 size(%1) out of line(%2), please change the CODE/RESOURCE/VM size.");
    if (vmAddress < start)
        return fail(code0.arg(end).arg(vmAddress));
    const quint64 line = kz_math::alignDown(start + (vmAddress - start) / 2, align);
    setAreaTableEntry(1, line);
    if (end > line)
        return fail(code0.arg(end).arg(line));
    const quint64 top = flash - topArea;

    // The top reserve comes out of the VM area.
    const quint64 reserve4K = static_cast<quint64>(m_u8TopReserve4K) * 4096u;
    const quint64 reserve64K = static_cast<quint64>(m_u8TopReserve64K) * 65536u;
    const quint64 taken = m_u8TopReserve4K != 0 ? reserve4K : reserve64K;
    if (taken != 0) {
        if (taken >= vmLength)
            return fail(tr2("ERROR: VM size(%1) too small that can not follow the EOFFSET(%2) "
                            "request, please re-set it.")
                            .arg(QStringLiteral("0x") + QString::number(vmLength, 16))
                            .arg(QStringLiteral("0x") + QString::number(taken, 16)));
        vmLength -= taken;
    }

    quint64 cursor = top - (fixedAreas ? 0 : areaSpan);
    QVector<FileHead> collected;
    for (int i = 0; i < heads.size(); ++i) {
        FileHead &h = heads[i];
        const QString name = headName(h);
        const bool prct = is(name, "PRCT");
        const bool vm = is(name, "VM");
        if (vm) {
            h.setOffset(static_cast<quint32>(vmAddress + reserve));
            h.setLength(static_cast<quint32>(vmLength));
            m_i32VmAddress = static_cast<qint32>(vmAddress);
            m_i32VmLength = static_cast<qint32>(vmLength);
        } else if (fixedAreas || prct) {
            // Without fixed areas the reserve shift moves a PRCT area whatever its length.
            const bool code = hasCodeLength(h);
            if (code)
                h.setLength(static_cast<quint32>(vmAddress));
            if (code || !fixedAreas) {
                if (h.offset() + reserve > 0xFFFFFFFFull)
                    return fail(absoluteConflict);
                h.setOffset(static_cast<quint32>(h.offset() + reserve));
            }
        } else if (i != topBtif) {
            h.setOffset(static_cast<quint32>(cursor));
            cursor += roundedLength(h.length());
        }
        if (fixedAreas && m_bFlashSizeGiven && static_cast<quint64>(h.offset()) + h.length() > top)
            return fail(tr2("ERROR: Reserved area %1 out of the maximum value, please reset it.")
                            .arg(name));
        if (!vm && !prct) {
            if (i != topBtif && m_bFlashSizeGiven && h.offset() < vmAddress + vmLength)
                return fail(absoluteConflict);
            if (m_bConfigAlignByFlash && (i != topBtif || !fixedAreas))
                h.setAlignOption(1);
        }
        if (finishReservedHead(h, fixedAreas, collected) != 0)
            return kz_result::InvalidArgument;
    }

    if (placeCollectedHeads(appArea, collected) != 0)
        return kz_result::InvalidArgument;
    m_i32VmConfigAddress = static_cast<qint32>(vmAddress + reserve);
    imageSize = end;
    topAddress = top;
    span = line;
    return 0;
}

void kz_format_flash_tq98_tws_db::findUbootAddress(const QByteArray &data)
{
    if (ubootJumpAddress(data))
        return;
    // Too short or no match keeps the address; the threshold is inverted.
    quint32 v = 0;
    bool patternMatch = false;
    if (ubootWord(data, &v, &patternMatch) && (patternMatch || v < 0x6006D3C0u))
        m_i32UbootAddress = static_cast<qint32>(v);
}

int kz_format_flash_tq98_tws_db::readAppDirectoryEntry(const FileHead &head,
                                                       const kz_area_view &data)
{
    // The backup copy is not read.
    if (head.name() == QLatin1String("app_dir_head2"))
        return 0;
    if (readBootInfo(head) != 0)
        return kz_result::InvalidArgument;
    return readAppArea(data);
}

int kz_format_flash_tq98_tws_db::readBootInfo(const FileHead &head)
{
    const qint64 offset = head.length(); // u32 at 8: the BOOT_INFO block
    FileHead block;
    if (!FileHead::read(m_qbaBinaryData, offset, &block)) {
        printError(tr2("ERROR: Wrong BOOT_INFO CRC."));
        return kz_result::InvalidArgument;
    }
    m_fileHeads.append(block);
    if (m_bScramble) {
        block.scramble();
        if (!block.isHeadCrcValid()) {
            printError(tr2("ERROR: Wrong BOOT_INFO CRC."));
            return kz_result::InvalidArgument;
        }
    }
    m_u16TwsVersion = block.bootInfoVersion();
    m_i32AmongFileAlign = head.attributes() >= 31 ? 0 : head.attributes();
    padDecodedTo(offset);
    appendDecoded(block.toByteArray());
    return 0;
}
