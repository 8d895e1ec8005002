#ifndef KZ_FUZZ_INPUT_H
#define KZ_FUZZ_INPUT_H

#include "kz_package_format_common.h"

#include <QByteArray>
#include <QVector>

#include <cstddef>
#include <cstdint>
#include <functional>

// Helpers of the fuzz entry points (tests/fuzz/fuzz_*.cpp). Each entry point
// runs one reader on one input; a reader that breaks a stated result rule
// stops the process through require(), which libFuzzer and the replay runner
// report like a crash.
class kz_fuzz_input
{
public:
    // The input as a QByteArray; Qt's debug output, where the readers print
    // their refusals, is dropped from the first call on.
    static QByteArray bytes(const uint8_t *data, size_t size);

    // Aborts with what on the error output when condition is false.
    static void require(bool condition, const char *what);

    // Runs fn with a directory private to this process (mode 0700, removed
    // at exit) as the working directory, then goes back, so that the
    // fuzzer's own relative paths stay valid.
    static void inPrivateDir(const std::function<void()> &fn);

    // Writes bytes as the file name (relative: of the working directory).
    static void writeFile(const QString &name, const QByteArray &bytes);

    // A copy of a flash image whose flash head and head-table entries carry
    // correct head CRCs and whose entries carry the data CRCs their readers
    // test (the chip-key block CRC of "ykp_config.ini", the record chain of
    // the boot loader, the BOOT_INFO block of an app directory entry), so
    // that mutations reach the tables and the app area.
    static QByteArray repairHeadTable(const QByteArray &image);

    // A copy of a package container whose total size, entry count (cut to
    // the entries that fit), entry data CRCs (of the entries whose range
    // lies in the data), table CRC and head CRC are made to match, so that
    // mutations reach the entries.
    static QByteArray repairPackage(const QByteArray &package);

    // getFlashHeadInfo, then createFormat and unpackage of the object it
    // makes, as the file intake does; checks the result codes.
    static void readFlashImage(const QByteArray &file);

    // The place of every item below a directory, as the window writes the
    // help package: no name, or a path inside the directory without a ".."
    // segment.
    static void checkHelpItems(const QVector<FileItem> &items);
};

#endif // KZ_FUZZ_INPUT_H
