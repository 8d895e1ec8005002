// The file intake: the decision the window applies to a chosen file, checked
// against the intake's result table and against the format readers' own
// view of the file.
#include "kz_chip_catalogue.h"
#include "kz_file_intake.h"
#include "kz_format_flash_fs.h"
#include "kz_format_flash_zyxx.h"
#include "kz_fuzz_input.h"
#include "kz_result.h"

namespace {

void require(bool condition, const char *what)
{
    kz_fuzz_input::require(condition, what);
}

// The codes examine may return, by the intake's table; any other code fails the run in the entry
// point.
bool isTableCode(int code)
{
    switch (code) {
    case kz_result::Success:
    case kz_result::InvalidArgument: // the image readers' own refusals
    case kz_result::FutureVersion:
    case kz_result::UnknownChip:
    case kz_result::OtherChipName:
        return true;
    default:
        return false;
    }
}

// Checks a taken file against the readers' own view of it. Without serialFile it must be a flash
// image whose head names the chip. Otherwise it must be an older-format file that the flash-image
// step refused, whose tail record gives the chip and the key.
void checkTaken(const QByteArray &file, const kz_file_intake::Result &r)
{
    require(r.chip != nullptr, "a file taken without a chip");
    require(r.usbFile, "a file taken without going to the USB controller");
    require(r.message.isEmpty(), "a message for a file taken");
    if (!r.serialFile) {
        // A flash image: its flash head names the chip.
        quint8 info[3] = {0, 0, 0};
        kz_format_flash_fs::getFlashHeadInfo(file, info, sizeof(info));
        // Both halves are needed: a taken image must carry a real chip code, and that code must be
        // the first byte getFlashHeadInfo reports.
        require(r.chip->chipCode != kz_chip_catalogue::NoChipCode && r.chip->chipCode == info[0],
                "a flash image taken for a chip its head does not name");
        require(r.upgradeAddress == 0, "an upgrade address for a flash image");
        return;
    }
    // An older-format file: only after the flash-image step refused it.
    require(kz_file_intake::readFlashImage(file).code != kz_result::Success,
            "a flash image the intake took as the older format");
    // A fresh reader, so no state left by the intake's own reading can make the tail search
    // succeed.
    kz_format_flash_zyxx older;
    require(older.findTailInfo(file), "an older-format file taken without a tail record");
    require(kz_chip_catalogue::byOlderName(older.getChipName()) == r.chip,
            "an older-format file taken for a chip its name does not mean");
    require(r.chipKey == older.getChipKey(), "chip key other than the tail record's");
    require(r.upgradeAddress == kz_file_intake::upgradeAddressOf(file),
            "upgrade address other than the address block's");
    // A file shorter than 128 bytes cannot hold the whole address block, so its address must be
    // NoUpgradeAddress; a longer file may carry either.
    require(file.size() >= 128 || r.upgradeAddress == kz_file_intake::NoUpgradeAddress,
            "an upgrade address from a file without the whole address block");
}

// Checks a refused file in the order its causes are told apart: first an empty file, then a tail
// record naming no known chip, and otherwise a refusal by the flash-image step.
void checkRefused(const QByteArray &file, const kz_file_intake::Result &r)
{
    require(r.chip == nullptr, "a refused file selects a chip");
    require(!r.usbFile && !r.serialFile, "a refused file goes to a controller");
    require(!r.message.isEmpty(), "a refused file without a message");
    // An empty file ends here, before the tail search, and UnknownChip is its only allowed code.
    if (file.isEmpty()) {
        require(r.code == kz_result::UnknownChip, "an empty file refused with another code");
        return;
    }
    kz_format_flash_zyxx older;
    const bool tail = older.findTailInfo(file);
    if (r.code == kz_result::OtherChipName) {
        require(tail && kz_chip_catalogue::byOlderName(older.getChipName()) == nullptr,
                "221 for a file that names no other chip");
        return;
    }
    // Any refusal other than OtherChipName belongs to a file without a tail record, and it must
    // repeat the code readFlashImage gives on its own.
    require(!tail, "a file with a tail record refused with the image reading's code");
    require(r.code == kz_file_intake::readFlashImage(file).code,
            "a code other than the image reading's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file = kz_fuzz_input::bytes(data, size);
    // Kept aside so that the comparison after examine shows whether the intake wrote to the bytes
    // it was given.
    const QByteArray copy = file;
    const kz_file_intake::Result r = kz_file_intake::examine(file);
    require(file == copy, "the intake changed the file");
    require(isTableCode(r.code), "a result code outside the intake's table");
    if (r.code == kz_result::Success)
        checkTaken(file, r);
    else
        checkRefused(file, r);
    return 0;
}
