// kz_format_flash_fs22: the build configuration (a file of sections and
// "key=value;" items, or single "SECTION/key" items) and its sys-cfg blob.
#include "kz_format_flash_fs22.h"
#include "kz_result.h"
#include "kz_string.h"

#include <QFileInfo>
#include <QtEndian>

#include <limits>

namespace {

// A sys-cfg text value longer than this would misframe the blob: its length
// is one byte.
constexpr int MAX_SYS_CFG_TEXT = 255;

} // namespace

// Pairs each stored member with its BuildConfig field in one fixed list, so buildConfig and
// setBuildConfig copy the same set in opposite directions; a config field left out of this list is
// neither read back nor stored.
template<class Object, class Config, class Visit>
void kz_format_flash_fs22::visitConfigFields(Object &o, Config &c, Visit visit)
{
    visit(o.m_bAppEncrypt, c.appEncrypt);
    visit(o.m_i32AreaAlign, c.areaAlign);
    visit(o.m_qsVid, c.vid);
    visit(o.m_qsPid, c.pid);
    visit(o.m_qsConfigChipName, c.chipName);
    visit(o.m_i32Entry, c.entry);
    visit(o.m_bSfcEnableEcc, c.sfcEnableEcc);
    visit(o.m_bForceVmAlign, c.forceVmAlign);
    visit(o.m_bConfigAlignByFlash, c.configAlignByFlash);
    visit(o.m_i32FlashSize, c.flashSize);
    visit(o.m_bFlashSizeGiven, c.flashSizeGiven);
    visit(o.m_i32FlashHeadAlign, c.flashHeadAlign);
    visit(o.m_i32UbootHeadAlign, c.ubootHeadAlign);
    visit(o.m_i32AmongFileAlign, c.amongFileAlign);
    visit(o.m_i32InternalDirAlign, c.internalDirAlign);
    visit(o.m_u8SpecialOpt, c.specialOpt);
    visit(o.m_i32ReservedSlotCount, c.reservedSlotCount);
    visit(o.m_bForce4KAlign, c.force4KAlign);
    visit(o.m_bDbUpdateData, c.dbUpdateData);
    visit(o.m_bCompactSetting, c.compactSetting);
    visit(o.m_bNeedReservedArea, c.needReservedArea);
    visit(o.m_u16TwsVersion, c.twsVersion);
    visit(o.m_i32BurnerConfigSize, c.burnerConfigSize);
    visit(o.m_reservedItems, c.reservedItems);
    visit(o.m_reservedExpandNames, c.reservedExpandNames);
}

kz_format_flash_fs22::BuildConfig kz_format_flash_fs22::buildConfig() const
{
    BuildConfig c;
    // Member to field: a snapshot the parsers can change without touching the object until
    // setBuildConfig stores it.
    visitConfigFields(*this, c, [](const auto &member, auto &field) { field = member; });
    return c;
}

void kz_format_flash_fs22::setBuildConfig(const BuildConfig &c)
{
    visitConfigFields(*this, c, [](auto &member, const auto &field) { member = field; });
}

// Units are tried in table order and the first one found anywhere in the text wins, so "MHz" and
// "KHz" are checked before "M" and "K": "8MHz" gives 8 with 1000000, "4K" gives 4 with 1024. The
// number is the text before the unit, and anything after the unit is dropped. The search is
// case-sensitive, and without a unit *multiplier keeps whatever the caller set.
qint32 kz_format_flash_fs22::parseNumberWithUnit(const QString &text, qint32 *multiplier, bool *ok,
                                                 QString *digits)
{
    static const struct
    {
        const char *unit;
        qint32 factor;
    } units[] = {{"MHz", 1000000}, {"KHz", 1000}, {"K", 1024}, {"M", 1048576}};
    QString number = text;
    for (const auto &u : units) {
        const int at = text.indexOf(QLatin1String(u.unit));
        if (at >= 0) {
            number = text.left(at);
            *multiplier = u.factor;
            break;
        }
    }
    if (digits)
        *digits = number;
    // Base 0 follows the C convention, so "0x1000" reads as hex; an empty or non-numeric text sets
    // *ok to false.
    return number.toInt(ok, 0);
}

// A text value comes back with isNumber false, number 0 and a return of 0; only a number whose
// scaled value leaves the qint32 range fails. Example: "3M" gives 3 * 1048576 = 3145728, while
// "4096M" gives 4294967296 and is rejected.
int kz_format_flash_fs22::parseConfigValue(const QString &key, const QString &value,
                                           ConfigValue *out) const
{
    qint32 multiplier = 1;
    bool ok = false;
    QString digits;
    const qint32 n = parseNumberWithUnit(value, &multiplier, &ok, &digits);
    out->text = value;
    out->isNumber = ok;
    // numberText holds the unit-stripped digits, so "4K" keeps "4"; a text keeps its whole value.
    out->numberText = ok ? digits : value;
    out->number = 0;
    if (!ok)
        return 0;
    // Both factors fit 32 bits, so the 64-bit product cannot overflow before the range check.
    const qint64 product = static_cast<qint64>(n) * multiplier;
    if (product < std::numeric_limits<qint32>::min()
        || product > std::numeric_limits<qint32>::max()) {
        printBuildError(tr2("ERROR: Invalid %1 config value").arg(KZ_STRING::printableText(key)));
        return kz_result::InvalidArgument;
    }
    out->number = static_cast<qint32>(product);
    return 0;
}

// An item is one length byte, the upper-cased key in UTF-8, a NUL, then the value. A number is 4
// little-endian bytes, so key "vol" with "10" gives 04 'V' 'O' 'L' 00 0A 00 00 00. A text is its
// upper-cased UTF-8 bytes, and the length byte keeps only the low 8 bits of their count.
QByteArray kz_format_flash_fs22::encodeSysCfgItem(const QString &key, const ConfigValue &value)
{
    const QByteArray name = key.toUpper().toUtf8();
    QByteArray item;
    if (value.isNumber) {
        char number[4];
        qToLittleEndian<qint32>(value.number, number);
        item.append(char(4)).append(name).append('\0').append(number, 4);
    } else {
        const QByteArray text = value.text.toUpper().toUtf8();
        item.append(static_cast<char>(text.size())).append(name).append('\0').append(text);
    }
    return item;
}

// A numeric value is stored as its scaled decimal number, so "4K" is kept as "4096"; a text is
// kept as written.
void kz_format_flash_fs22::addReservedItem(BuildConfig &c, const QString &key, const QString &text,
                                           qint32 number, bool isNumber)
{
    c.reservedItems.append(ReservedItem {{key, isNumber ? QString::number(number) : text}});
}

int kz_format_flash_fs22::applyConfigKey(const QString &key, const ConfigValue &v, bool fromFile,
                                         BuildConfig &c)
{
    // The file parser reads a text as the number 0; the item setter leaves
    // these keys alone unless the value is a number.
    const bool numeric = fromFile || v.isNumber;
    // From a file the unit-stripped digits are used, from the setter the raw text.
    const QString text = fromFile ? v.numberText : v.text;
    // Alignment exponents and their limits.
    static const struct
    {
        const char *key;
        quint32 limit;
        qint32 BuildConfig::*member;
    } alignments[] = {{"FLASH_HEAD_ALIGN", 7, &BuildConfig::flashHeadAlign},
                      {"UBOOT_HEAD_ALIGN", 14, &BuildConfig::ubootHeadAlign},
                      {"AMONG_FILE_ALIGN", 254, &BuildConfig::amongFileAlign},
                      {"INTERNAL_DIR_ALIGN", 254, &BuildConfig::internalDirAlign}};
    // The first matching alignment key ends the call. The value is compared as unsigned, so -1
    // becomes 0xFFFFFFFF and fails; FLASH_HEAD_ALIGN accepts 0 to 7 and rejects 8.
    for (const auto &a : alignments) {
        if (!is(key, a.key))
            continue;
        if (!numeric)
            return 0;
        if (static_cast<quint32>(v.number) > a.limit) {
            printBuildError(
                tr2("ERROR: config %1 value out of %2").arg(QLatin1String(a.key)).arg(a.limit));
            return kz_result::InvalidArgument;
        }
        c.*a.member = v.number;
        return 0;
    }

    // Each flag key below changes its field only on the one word its branch tests; any other value
    // leaves the field as it was.
    if (is(key, "APP_ENC")) {
        if (is(v.text, "NO"))
            c.appEncrypt = false;
    } else if (is(key, "AREA_ALIGN")) {
        // Zero leaves areaAlign alone; other values count 256-byte units: 16 gives 4096 and 256
        // gives 65536, while 255, 257 or a negative value (cast to a large unsigned number) are
        // rejected.
        if (numeric && v.number != 0) {
            // Byte 13 of the flash head carries the value: 255 would mark a
            // first-generation image, above 256 it would wrap.
            const quint32 units = static_cast<quint32>(v.number);
            if (units == 255 || units > 256) {
                printBuildError(tr2("ERROR: Invalid AREA_ALIGN config."));
                return kz_result::InvalidArgument;
            }
            c.areaAlign = static_cast<qint32>(units * 256);
        }
    } else if (is(key, "VID")) {
        c.vid = text;
    } else if (is(key, "PID")) {
        c.pid = text;
    } else if (is(key, "CHIP_NAME")) {
        c.chipName = text;
    } else if (is(key, "ENTRY")) {
        if (numeric)
            c.entry = v.number;
    } else if (is(key, "sfc_enable_ecc")) {
        if (is(v.text, "YES"))
            c.sfcEnableEcc = true;
    } else if (is(key, "FORCE_VM_ALIGN")) {
        // Together with the CONFIG_ALIGN_BY_FLASH branch, this keeps configAlignByFlash false
        // whenever forceVmAlign is set, whichever of the two keys comes first.
        if (is(v.text, "YES")) {
            c.forceVmAlign = true;
            c.configAlignByFlash = false;
        }
    } else if (is(key, "CONFIG_ALIGN_BY_FLASH")) {
        if (is(v.text, "YES"))
            c.configAlignByFlash = !c.forceVmAlign;
    } else if (is(key, "FLASH_SIZE")) {
        // flashSizeGiven makes the layout treat this size as a ceiling that it never grows past.
        if (numeric) {
            c.flashSize = v.number;
            c.flashSizeGiven = true;
        }
    } else if (is(key, "SPECIAL_OPT")) {
        // Only "0" changes these two fields; any other value keeps the default.
        if (is(v.text, "0"))
            c.specialOpt = 0xFF;
    } else if (is(key, "RESERVED_OPT")) {
        if (is(v.text, "0"))
            c.reservedSlotCount = 6;
    } else if (is(key, "FORCE_4K_ALIGN")) {
        if (is(v.text, "YES"))
            c.force4KAlign = true;
    } else if (is(key, "DB_UPDATE_DATA")) {
        if (is(v.text, "YES"))
            c.dbUpdateData = true;
    } else if (is(key, "COMPACT_SETTING")) {
        if (is(v.text, "YES"))
            c.compactSetting = true;
    } else if (is(key, "NEED_RESERVED_AREA")) {
        if (is(v.text, "NO"))
            c.needReservedArea = false;
    }
    return 0;
}

// The value is parsed and encoded first, then its key effect is applied to c whatever the section,
// and only then does the section decide where the item goes. A key such as VID therefore works in
// any section, and an item failing the section check below has already changed c.
int kz_format_flash_fs22::applyConfigItem(const QString &section, const QString &key,
                                          const QString &value, bool fromFile, QByteArray &blob,
                                          BuildConfig &c)
{
    ConfigValue v;
    if (parseConfigValue(key, value, &v) != 0)
        return kz_result::InvalidArgument;
    const QByteArray item = encodeSysCfgItem(key, v);
    if (applyConfigKey(key, v, fromFile, c) != 0)
        return kz_result::InvalidArgument;

    if (is(section, "SYS_CFG_PARAM")) {
        // The check measures the same upper-cased UTF-8 bytes that encodeSysCfgItem wrote, so a
        // text longer than 255 bytes is refused before its truncated length byte reaches the blob;
        // numbers are always 4 bytes.
        if (!v.isNumber && v.text.toUpper().toUtf8().size() > MAX_SYS_CFG_TEXT) {
            printBuildError(tr2("ERROR: config %1 value length out of %2 bytes")
                                .arg(KZ_STRING::printableText(key.toUpper()))
                                .arg(MAX_SYS_CFG_TEXT));
            return kz_result::InvalidArgument;
        }
        blob.append(item);
    } else if (is(section, "RESERVED_CONFIG")) {
        addReservedItem(c, key, v.text, v.number, v.isNumber);
    } else if (is(section, "BURNER_CONFIG")) {
        // From a file, every key of this section sets the size; through the setter only SIZE does,
        // unless the image is dual-backup. A text value sets 0.
        if (fromFile || m_bDualBackup || is(key, "SIZE"))
            c.burnerConfigSize = v.number;
    } else if (is(section, "RESERVED_EXPAND_CONFIG")) {
        addReservedItem(c, key, v.text, v.number, v.isNumber);
        // The name is the key up to its first underscore, so "EQ_GAIN" adds "EQ", and a key
        // without an underscore adds itself; each name is listed once, in first-seen order.
        const QString name = key.section(QLatin1Char('_'), 0, 0);
        if (!c.reservedExpandNames.contains(name))
            c.reservedExpandNames.append(name);
    }
    return 0;
}

// Lines are read in order, and a section header stays in force until the next one; items before
// any header have an empty section and only apply their key effects. The blob reaches sysCfg only
// when every item succeeded.
int kz_format_flash_fs22::readConfigFile(const QString &path, QByteArray &sysCfg, BuildConfig &c)
{
    if (!QFileInfo::exists(path)) {
        printBuildError(tr2("ERROR: The config file %1 does not exist.").arg(path));
        return kz_result::InvalidArgument;
    }
    const QStringList lines = m_file.readLines(path, QString());
    if (m_file.getErrorCode() != 0) {
        printBuildError(tr2("ERROR: Failed to open file %1.").arg(path));
        return kz_result::InvalidArgument;
    }

    QString section;
    QByteArray blob;
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // A '#' anywhere starts a comment, also inside a value, so "VID=12#3;" loses its ';' and
        // is skipped.
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            line = line.left(hash).trimmed();
            if (line.isEmpty())
                continue;
        }
        const int close = line.indexOf(QLatin1Char(']'));
        if (line.startsWith(QLatin1Char('[')) && close >= 0) {
            // "[SYS_CFG_PARAM] x" gives "SYS_CFG_PARAM"; text after ']' is ignored.
            section = line.mid(1, close - 1);
            continue;
        }
        // Only the text before the first ';' counts, so "A=1;B=2;" applies only A, and a line
        // without ';' is skipped.
        const int semicolon = line.indexOf(QLatin1Char(';'));
        if (semicolon < 0)
            continue;
        const QString item = line.left(semicolon);
        if (item.isEmpty())
            continue;
        // Without "=" the whole item is the key and the value is empty.
        const int equals = item.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? item : item.left(equals);
        QString value;
        if (equals >= 0) {
            const int next = item.indexOf(QLatin1Char('='), equals + 1);
            // The value ends at a second '=', so "KEY=a=b;" gives the value "a".
            value = item.mid(equals + 1, next < 0 ? -1 : next - equals - 1);
        }
        if (applyConfigItem(section, key, value, true, blob, c) != 0)
            return kz_result::InvalidArgument;
    }
    // Replaces rather than appends: a successful file read discards any earlier sys-cfg bytes.
    sysCfg = blob;
    return 0;
}

// Only an empty chip name is filled in, from the chip code: codes 1 and 0 each have a name, and
// any other code gets a fallback name.
void kz_format_flash_fs22::applyDefaultChipName(BuildConfig &c) const
{
    if (!c.chipName.isEmpty())
        return;
    if (m_i32ChipCode == 1)
        c.chipName = QStringLiteral("VU422H");
    else if (m_i32ChipCode == 0)
        c.chipName = QStringLiteral("VA915H");
    else
        c.chipName = QStringLiteral("UNKNOW");
}

// Starts from the current members, so the file changes only the keys it names. The default chip
// name is applied only after a full read, and the members are written back even on failure.
int kz_format_flash_fs22::parseConfigFile(QString path, QByteArray &sysCfg)
{
    // The items before a failing one keep their effect.
    BuildConfig c = buildConfig();
    const int rc = readConfigFile(path, sysCfg, c);
    if (rc == 0)
        applyDefaultChipName(c);
    setBuildConfig(c);
    return rc == 0 ? 0 : kz_result::InvalidArgument;
}

// "SECTION/key" splits at the first '/'; without one the section is empty, so the item only
// applies its key effect and adds nothing to the blob. A sys-cfg item is appended to the caller's
// sysCfg after any bytes already there, and the members are written back even when the item fails.
int kz_format_flash_fs22::setConfigItem(QString item, QString value, QByteArray &sysCfg)
{
    const int slash = item.indexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QString() : item.left(slash);
    const QString key = slash < 0 ? item : item.mid(slash + 1);
    BuildConfig c = buildConfig();
    const int rc = applyConfigItem(section, key, value, false, sysCfg, c);
    setBuildConfig(c);
    return rc;
}
