/*
 * Decides what a chosen firmware file is for the download controllers, without keeping state
 * between calls. examine() tries readFlashImage() first and, only when that does not return
 * Success, readOlderFormat(). Each fills a Result with the chip row, the chip key and the
 * controllers that take the file. For the older format, upgradeAddressOf() also reads the upgrade
 * address from a descrambled block.
 */
#include "kz_file_intake.h"

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_format_flash_fs.h"
#include "kz_format_flash_zyxx.h"
#include "kz_log.h"
#include "kz_string.h"

#include <QSharedPointer>
#include <QtEndian>

namespace {

// The upgrade address block of an older-format file.
const int kAddressBlockOffset = 96;
const int kAddressBlockSize = 32;
const int kAddressOffsetInBlock = 4;

// The flash head's information bytes; the first is the chip code.
const quint32 kHeadInfoSize = 3;

// The intake's texts, as GB2312 bytes.
enum Text {
    TextInvalidProgram,
    TextNotFirmware,
};

const char *const kTexts[] = {
    // "错误:无效的烧写程序"
    "\xB4\xED\xCE\xF3:\xCE\xDE\xD0\xA7\xB5\xC4\xC9\xD5\xD0\xB4\xB3\xCC\xD0\xF2",
    // "错误:选择的文件不是有效的固件程序，请重新选择。"
    "\xB4\xED\xCE\xF3:"
    "\xD1\xA1\xD4\xF1\xB5\xC4\xCE\xC4\xBC\xFE\xB2\xBB\xCA\xC7\xD3\xD0\xD0\xA7\xB5\xC4"
    "\xB9\xCC\xBC\xFE\xB3\xCC\xD0\xF2\xA3\xAC\xC7\xEB\xD6\xD8\xD0\xC2\xD1\xA1\xD4\xF1\xA1\xA3",
};

QString text(Text which)
{
    return KZ_STRING::gb2312Text(kTexts[which]);
}

} // namespace

kz_file_intake::Result kz_file_intake::readFlashImage(const QByteArray &content)
{
    Result result;
    // The factory gives null for content it does not recognise; the result then keeps its default
    // code UnknownChip, so examine() falls through to the older-format step.
    QSharedPointer<kz_format_flash_fs> image = kz_format_flash_fs::createFormat(content);
    if (!image)
        return result;
    result.code = image->unpackage(content);
    if (result.code != 0)
        return result;

    // Zeroed so info[0] is defined even if fewer bytes are filled.
    quint8 info[kHeadInfoSize] = {0, 0, 0};
    kz_format_flash_fs::getFlashHeadInfo(content, info, kHeadInfoSize);
    result.chip = kz_chip_catalogue::byChipCode(info[0]);
    if (!result.chip) {
        result.code = kz_result::UnknownChip;
        return result;
    }
    result.chipKey = image->getChipKey();
    result.usbFile = true; // a flash image goes over USB only
    result.code = kz_result::Success;
    return result;
}

kz_file_intake::Result kz_file_intake::readOlderFormat(const QByteArray &content, int imageCode)
{
    Result result;
    // Kept so a file with no tail record reports why the flash-image step refused it.
    result.code = imageCode;
    kz_format_flash_zyxx older;
    if (!older.findTailInfo(content)) {
        result.message = text(TextInvalidProgram);
        return result;
    }
    result.chip = kz_chip_catalogue::byOlderName(older.getChipName());
    if (!result.chip) {
        result.message = text(TextNotFirmware);
        result.code = kz_result::OtherChipName;
        return result;
    }
    result.chipKey = older.getChipKey();
    result.upgradeAddress = upgradeAddressOf(content);
    result.usbFile = true;
    result.serialFile = true;
    result.code = kz_result::Success;
    return result;
}

kz_file_intake::Result kz_file_intake::examine(const QByteArray &content)
{
    if (content.isEmpty()) {
        Result result;
        result.message = text(TextInvalidProgram);
        return result;
    }
    const Result image = readFlashImage(content);
    // Example: a flash image with an unknown chip code gives UnknownChip, then the older-format
    // step runs; with no tail record the returned code is still UnknownChip.
    return image.code == kz_result::Success ? image : readOlderFormat(content, image.code);
}

quint32 kz_file_intake::upgradeAddressOf(const QByteArray &file)
{
    // The block ends at byte 128, so a 127-byte file gets NoUpgradeAddress.
    if (file.size() < kAddressBlockOffset + kAddressBlockSize)
        return NoUpgradeAddress;
    // mid() gives a copy, so the descrambling below leaves file unchanged.
    QByteArray block = file.mid(kAddressBlockOffset, kAddressBlockSize);
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, block, 0);
    // Bytes 4 to 7 of the descrambled block, low byte first: 00 10 00 00 gives 0x1000.
    const quint32 address = qFromLittleEndian<quint32>(
        reinterpret_cast<const uchar *>(block.constData()) + kAddressOffsetInBlock);
    qCDebug(kzApp).noquote() << "content:" << KZ_STRING::hexText(block);
    qCDebug(kzApp).noquote() << "addr:" << address;
    return address;
}
