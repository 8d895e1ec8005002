#ifndef KZ_CHOSEN_FILE_H
#define KZ_CHOSEN_FILE_H

#include <QByteArray>
#include <QString>

// A file the operator chose, read under the rules of the file chooser: its
// suffix must match a pattern of the filter list (case-sensitive), only a
// regular file is opened, and it is read whole within KZ_File's size bound.
// The refusals carry the chooser's texts (translated in the context
// "kz_file_edit" when a translator is installed). Also the checksum text that
// the chooser shows for a file. Every function may be called from any thread.
class kz_chosen_file
{
public:
    enum Outcome {
        Read, // content holds the whole file (possibly empty)
        FilterMismatch, // the suffix matches no pattern; not opened
        NotRegularFile, // no regular file; not opened
        OpenFailed, // did not open; systemError holds errno
        ReadFailed, // opened but not read whole; readError says why
    };
    struct Reading
    {
        Outcome outcome = Read;
        QByteArray content;
        // The chooser's text for FilterMismatch and NotRegularFile; empty
        // otherwise.
        QString refusal;
        int systemError = 0;
        QString readError;
    };

    // True when the suffix of the path's file name (after its last '.', empty
    // without one) equals that of one of the space-separated patterns, or a
    // pattern's suffix is "*".
    static bool matchesFilter(const QString &filePath, const QString &filter);
    // The file at path read under the chooser's rules.
    static Reading read(const QString &path, const QString &filter);

    // "%1-%2": CRC-16/XMODEM as 4 and CRC-32 with the program's seed as 8
    // hexadecimal digits, upper case unless lowercase is set.
    static QString checksumText(quint16 u16Crc, quint32 u32Crc, bool lowercase);
    static QString checksumText(const QByteArray &data, bool lowercase);
};

#endif // KZ_CHOSEN_FILE_H
