/*
 * Adapts the second-generation flash reader and builder to the dual-backup TWS image. On the build
 * side it handles the TQ98_TWS_VERSION and CONFIG_ALIGN_BY_FLASH config keys and, after a config
 * file is read, requires both FLASH_SIZE and a set TWS version. On the read side,
 * readAppDirectoryEntry skips the backup entry and calls readBootInfo before readAppArea.
 * readBootInfo stores the TWS version and among-file alignment and copies the BOOT_INFO block into
 * the decoded output. The three directory level counters are file-scope globals, so every instance
 * of this class shares them.
 */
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

} // namespace

kz_format_flash_tq98_tws_db::kz_format_flash_tq98_tws_db(QObject *parent)
    : kz_format_flash_fs22(true, parent)
{
}

kz_format_flash_tq98_tws_db::~kz_format_flash_tq98_tws_db() = default;

// The reference is to the file-scope counter, so walks in different instances change the same
// depth.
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

// Returns the version that readBootInfo last stored, so the base class sees the primary copy's
// value.
quint16 kz_format_flash_tq98_tws_db::bootInfoVersion() const
{
    return m_u16TwsVersion;
}

// ---------------------------------------------------------------- configuration

int kz_format_flash_tq98_tws_db::applyConfigKey(const QString &key, const ConfigValue &value,
                                                bool fromFile, BuildConfig &c)
{
    // The key is accepted and then ignored, so it never reaches the base handler.
    if (is(key, "FORCE_VM_ALIGN"))
        return 0;
    if (is(key, "CONFIG_ALIGN_BY_FLASH")) {
        // Any text other than YES leaves configAlignByFlash as it was.
        if (is(value.text, "YES"))
            c.configAlignByFlash = true;
        return 0;
    }
    // Only the form of FLASH_SIZE is checked here. A numeric or file-read value goes on to the
    // base handler at the end.
    if (is(key, "FLASH_SIZE") && !fromFile && !value.isNumber) {
        printBuildError(tr2("ERROR: Invalid FLASH_SIZE config."));
        return kz_result::InvalidArgument;
    }
    if (is(key, "TQ98_TWS_VERSION")) {
        if (!fromFile && !value.isNumber) {
            printBuildError(tr2("ERROR: Invalid TQ98_TWS_VERSION config."));
            return kz_result::InvalidArgument;
        }
        // Values above 0xFFFF after conversion are rejected. 0xFFFF itself passes here, but
        // parseConfigFile then treats it as not set.
        if (static_cast<quint32>(value.number) > 0xFFFF) {
            printBuildError(tr2("ERROR: Invalid TWS_VERSION config."));
            return kz_result::InvalidArgument;
        }
        c.twsVersion = static_cast<quint16>(value.number);
        return 0;
    }
    return kz_format_flash_fs22::applyConfigKey(key, value, fromFile, c);
}

int kz_format_flash_tq98_tws_db::parseConfigFile(QString path, QByteArray &sysCfg)
{
    // The items before a failing one keep their effect; FLASH_SIZE and
    // TQ98_TWS_VERSION are checked after the whole file.
    BuildConfig c = buildConfig();
    // readConfigFile edits a copy of the current config. setBuildConfig stores that copy even on
    // failure.
    int rc = readConfigFile(path, sysCfg, c);
    // FLASH_SIZE is tested first, so a file lacking both keys reports only the flash size.
    if (rc == 0 && c.flashSize == 0) {
        printBuildError(tr2("ERROR: Please config EXTRA_CFG_PARAM/FLASH_SIZE in %1 to "
                            "set flash size.")
                            .arg(path));
        rc = kz_result::InvalidArgument;
    } else if (rc == 0 && c.twsVersion == 0xFFFF) {
        printBuildError(tr2("ERROR: Please config EXTRA_CFG_PARAM/TQ98_TWS_VERSION in "
                            "%1 to set version.")
                            .arg(path));
        rc = kz_result::InvalidArgument;
    }
    if (rc == 0)
        applyDefaultChipName(c);
    setBuildConfig(c);
    // Any nonzero code from reading or checking becomes InvalidArgument.
    return rc == 0 ? 0 : kz_result::InvalidArgument;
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
    // The BOOT_INFO block must be decoded before readAppArea runs, because it is appended to the
    // decoded output at its own offset.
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
    // The block is appended before it is descrambled, so m_fileHeads holds it as read.
    m_fileHeads.append(block);
    if (m_bScramble) {
        block.scramble();
        if (!block.isHeadCrcValid()) {
            printError(tr2("ERROR: Wrong BOOT_INFO CRC."));
            return kz_result::InvalidArgument;
        }
    }
    m_u16TwsVersion = block.bootInfoVersion();
    // An attribute value of 31 or more means no alignment. For example, 4 gives 4 and 40 gives 0.
    m_i32AmongFileAlign = head.attributes() >= 31 ? 0 : head.attributes();
    // Pads the decoded output up to the block's offset, so the block lands where it sits in the
    // image.
    padDecodedTo(offset);
    appendDecoded(block.toByteArray());
    return 0;
}
