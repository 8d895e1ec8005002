/*
 * Reads a file the way the chooser does. The file's suffix is checked against the filter first,
 * then KZ_File::openRegular refuses anything that is not a regular file, and only after that is
 * the content read whole. Each step reports failure as an Outcome in the returned Reading.
 * checksumText builds the CRC pair text that the chooser shows.
 */
#include "kz_chosen_file.h"

#include "kz_constants.h"
#include "kz_file.h"
#include "kz_util.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

namespace {

// "a.tar.bin" gives "bin". Both "README" and "x." give an empty suffix.
QString suffixOfName(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// The chooser's texts keep the chooser's translation context.
QString chooserText(const char *source)
{
    return QCoreApplication::translate("kz_file_edit", source);
}

} // namespace

bool kz_chosen_file::matchesFilter(const QString &filePath, const QString &filter)
{
    const QString suffix = suffixOfName(QFileInfo(filePath).fileName());
    // Patterns are split on single spaces, and an empty piece has an empty suffix. "*.hex" yields
    // "hex" and "*.*" yields "*", while a bare "*" has no dot and matches only names without a
    // suffix.
    for (const QString &pattern : filter.split(QLatin1Char(' '))) {
        const QString patternSuffix = suffixOfName(QFileInfo(pattern).fileName());
        if (patternSuffix == QLatin1String("*") || patternSuffix == suffix)
            return true;
    }
    return false;
}

kz_chosen_file::Reading kz_chosen_file::read(const QString &path, const QString &filter)
{
    Reading reading;
    if (!matchesFilter(path, filter)) {
        reading.outcome = FilterMismatch;
        reading.refusal = chooserText("Error: Select File (%1).").arg(filter);
        return reading;
    }
    // Only a regular file is read: a pipe or device node under a matching
    // name would never end.
    KZ_File file;
    switch (KZ_File::openRegular(path, file, QIODevice::ReadOnly, &reading.systemError)) {
    case KZ_File::NotRegularFile:
        reading.outcome = NotRegularFile;
        reading.refusal = chooserText("Error: Not a regular file (%1).").arg(path);
        return reading;
    // refusal stays empty here; openRegular has filled systemError.
    case KZ_File::RegularOpenFailed:
        reading.outcome = OpenFailed;
        return reading;
    case KZ_File::RegularOpened:
        break;
    }
    reading.content = file.readData(&file);
    // Partial content is discarded on a read error, so only a fully read file carries content.
    if (file.getErrorCode() != 0) {
        reading.outcome = ReadFailed;
        reading.readError = file.getErrorMessage();
        reading.content.clear();
    }
    file.close();
    return reading;
}

QString kz_chosen_file::checksumText(quint16 u16Crc, quint32 u32Crc, bool lowercase)
{
    // Zero-padded hex digits: 0x00AB and 0xDEADBEEF give "00AB-DEADBEEF" in upper case.
    const QString text = QStringLiteral("%1-%2")
                             .arg(u16Crc, 4, 16, QLatin1Char('0'))
                             .arg(u32Crc, 8, 16, QLatin1Char('0'));
    return lowercase ? text.toLower() : text.toUpper();
}

QString kz_chosen_file::checksumText(const QByteArray &data, bool lowercase)
{
    return checksumText(kz_util::crc16(data), kz_util::crc32(data, kz_const::PROGRAM_CRC32_SEED),
                        lowercase);
}
