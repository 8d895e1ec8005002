#include "kz_format_flash_tq98_tws_db.h"

#include "kz_constants.h"

namespace {

// Nesting levels of the directory walkers of this class.
int g_appDirectoryLevel = 0;
int g_resDirectoryLevel = 0;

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

int kz_format_flash_tq98_tws_db::readAppDirectoryEntry(const FileHead &head, const QByteArray &data)
{
    // The backup copy is not read.
    if (head.name() == QLatin1String("app_dir_head2"))
        return 0;
    if (readBootInfo(head) != 0)
        return -1;
    return readAppArea(data);
}

int kz_format_flash_tq98_tws_db::readBootInfo(const FileHead &head)
{
    const qint64 offset = head.length(); // u32 at 8: the BOOT_INFO block
    FileHead block;
    if (!FileHead::read(m_qbaBinaryData, offset, &block)) {
        printError(tr2("ERROR: Wrong BOOT_INFO CRC."));
        return -1;
    }
    m_fileHeads.append(block);
    if (m_bScramble) {
        block.scramble();
        if (!block.isHeadCrcValid()) {
            printError(tr2("ERROR: Wrong BOOT_INFO CRC."));
            return -1;
        }
    }
    m_u16TwsVersion = block.u16At(6);
    m_i32AmongFileAlign = head.attributes() >= 31 ? 0 : head.attributes();
    padDecodedTo(offset);
    appendDecoded(block.toByteArray());
    return 0;
}
