#ifndef KZ_FORMAT_FLASH_FS_P_H
#define KZ_FORMAT_FLASH_FS_P_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <limits>

#include "kz_file_head.h"

// What the source files of kz_format_flash_fs share beyond the class: the head
// and record sizes, and the builder's helpers for names, areas and failures
// (defined in kz_format_flash_fs_package.cpp). Only those files include it.
namespace kz_flash_fs_build {

constexpr int HEAD = 32;
constexpr quint32 APP_RECORD_ALIGN = 4096;
constexpr int NAME_BYTES = 15; // a name and its NUL in bytes 16..31
// The image and the flash size must fit the signed 32-bit members.
constexpr qint64 SIZE_LIMIT = std::numeric_limits<qint32>::max();

// Prints a build's error as a warning; kz_result::InvalidArgument.
int fail(const QString &text);
// size bytes of 0xFF.
QByteArray filler(qint64 size);
// Puts name into bytes 16..31 of head, NUL-padded.
int nameHead(FileHead &head, const QString &name);
// Appends bytes to area at its next 4 KiB boundary and pads the area to the
// following one.
int appendSector(QByteArray &area, const QByteArray &bytes);
// Walks the records of a plain app area (each step the record length rounded
// up to 4 KiB) to the first one whose name matches; its position, or -1.
qint64 findAreaRecord(const QByteArray &area, const std::function<bool(const QString &)> &match,
                      FileHead &head);

} // namespace kz_flash_fs_build

#endif // KZ_FORMAT_FLASH_FS_P_H
