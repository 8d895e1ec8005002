// kz_format_flash_fs::createFormat: chooses the image class from the heads of
// a file. Kept apart from the first-generation reader so that the reader does
// not depend on the second-generation classes.
#include <cstring>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_file_head.h"
#include "kz_flash_head.h"
#include "kz_format_flash_fs.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"

namespace {

// SECOND-GENERATION BRANCH: second-generation image (kz_format_flash_fs22).
QSharedPointer<kz_format_flash_fs> makeSecondGeneration()
{
    return QSharedPointer<kz_format_flash_fs>(new kz_format_flash_fs22());
}

// SECOND-GENERATION BRANCH: dual-backup image (kz_format_flash_tq98_tws_db).
QSharedPointer<kz_format_flash_fs> makeDualBackup()
{
    return QSharedPointer<kz_format_flash_fs>(new kz_format_flash_tq98_tws_db());
}

QSharedPointer<kz_format_flash_fs> makeFirstGeneration()
{
    return QSharedPointer<kz_format_flash_fs>(new kz_format_flash_fs());
}

} // namespace

QSharedPointer<kz_format_flash_fs> kz_format_flash_fs::createFormat(const QByteArray &file)
{
    // Descramble only the bytes the file has.
    quint8 head[FlashHead::SIZE];
    memset(head, 0xFF, sizeof(head));
    const int n = qMin(file.size(), FlashHead::SIZE);
    memcpy(head, file.constData(), static_cast<size_t>(n));
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, head, static_cast<quint32>(n), 0);

    if (n >= 16) {
        if (head[15] == FlashHead::SPECIAL_OPT_DUAL_BACKUP)
            return makeDualBackup();
        if (head[13] == FlashHead::FIRST_GENERATION_ALIGN)
            return makeFirstGeneration();
    }

    for (qint64 k = 0; static_cast<qint64>(file.size()) >= k + 64; k += FileHead::SIZE) {
        FileHead entry(file.constData() + FileHead::SIZE + k);
        entry.scramble();
        if (!entry.isHeadCrcValid())
            return makeSecondGeneration();
        if (entry.name() == QLatin1String("app_dir_head2"))
            return makeDualBackup();
        if (entry.isLast())
            return makeSecondGeneration();
    }
    return makeSecondGeneration();
}
