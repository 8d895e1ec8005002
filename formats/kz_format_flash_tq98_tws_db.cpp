#include "kz_format_flash_tq98_tws_db.h"

#include <cstring>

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
    const quint8 *b = reinterpret_cast<const quint8 *>(data.constData());
    const int size = data.size();
    if ((m_qsUbootChipName == QLatin1String("pu20") || m_qsUbootChipName == QLatin1String("pu49"))
        && size >= 28 && b[20] == 0x80 && b[21] == 0xEA && b[24] == 0x00 && b[25] == 0xEA) {
        const quint32 high = static_cast<quint32>(b[22] | (b[23] << 8));
        const quint32 low = static_cast<quint32>(b[26] | (b[27] << 8));
        m_i32UbootAddress = static_cast<qint32>((high << 16) | low);
        return;
    }
    static const quint8 pattern[6] = {0xD8, 0xE8, 0x07, 0x00, 0xC0, 0xFF};
    if (size < 26)
        return;
    const quint32 v = static_cast<quint32>(b[22]) | (static_cast<quint32>(b[23]) << 8)
        | (static_cast<quint32>(b[24]) << 16) | (static_cast<quint32>(b[25]) << 24);
    if (memcmp(b + 16, pattern, sizeof pattern) == 0 || v < 0x6006D3C0u)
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
