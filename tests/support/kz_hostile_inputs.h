#ifndef KZ_HOSTILE_INPUTS_H
#define KZ_HOSTILE_INPUTS_H

#include <QByteArray>
#include <QString>
#include <QVector>

// Hostile inputs of the format readers, written by code on the fixture
// writers: tables and ranges crafted to multiply the work of a reader, and
// the inputs fuzzing found. The reader tests run them as table rows; the seed
// program writes them into the fuzz corpora.
class kz_hostile_inputs
{
public:
    struct Case
    {
        QString name;
        QByteArray bytes;
    };

    // Chip key and chip name of the older-format cases' tail records.
    static constexpr quint16 OLDER_KEY = 0x5A5A;

    // Older format whose tail record reads, every case refused by unpackage.
    static QVector<Case> olderFormat();
    // Loader containers refused with -1.
    static QVector<Case> loaderContainer();
    // Flash-filesystem images refused with -68 or -69 by verify in either mode.
    static QVector<Case> flashFilesystem();
    // First-generation images refused by kz_format_flash_fs::unpackage.
    static QVector<Case> firstGeneration();
    // Second-generation and dual-backup images refused by the class createFormat picks.
    static QVector<Case> secondGeneration();

    // Builders of the cases; with small counts they make well-formed files.
    // Nested entries "z<i>.app" that all name one zone of zoneSize bytes.
    static QByteArray olderRepeatedZone(int entries, int zoneSize);
    // One ".boot" zone of subHeads sub-heads whose data all lie in one 64 KiB range.
    static QByteArray olderBootSubHeads(int subHeads);
    // One ".res" zone of children that all name one range of childSize bytes.
    static QByteArray olderResChildren(int children, int childSize);
    // Named-data entries that all name one range of dataSize bytes.
    static QByteArray loaderSharedRange(int entries, int dataSize);
    // File-table entries (type 0x04) that all name one range of dataSize bytes.
    static QByteArray fsTableSharedRange(int entries, int dataSize);
    // Root files, or files of a resource directory, that all name one range.
    static QByteArray fsRootSharedRange(int files, int dataSize);
    static QByteArray fsDirectorySharedRange(int files, int dataSize);
    // An app-area directory (or "tone") record whose files all name one range.
    static QByteArray gen1RecordSharedRange(const QString &recordName, int files, int dataSize);
    // App-list files, or sub-directory files, that all name one range.
    static QByteArray gen2AppSharedRange(bool dualBackup, int files, int dataSize);
    static QByteArray gen2SubDirSharedRange(bool dualBackup, int files, int dataSize);
};

#endif // KZ_HOSTILE_INPUTS_H
