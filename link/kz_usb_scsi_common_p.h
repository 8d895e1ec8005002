#ifndef KZ_USB_SCSI_COMMON_P_H
#define KZ_USB_SCSI_COMMON_P_H

#include <QtGlobal>

// What the source files of kz_usb_scsi_common share beyond the class: two
// sizes. Only those files include it.
namespace kz_usb_scsi_link {

constexpr uint kUnknownChunk = 0xFFFFFFFF; // CRC chunk size not yet asked
constexpr uint kMaxPart = 65536; // most a 16-bit length field can carry

} // namespace kz_usb_scsi_link

#endif // KZ_USB_SCSI_COMMON_P_H
