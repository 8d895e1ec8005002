#ifndef KZ_HOSTILE_INPUTS_H
#define KZ_HOSTILE_INPUTS_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include "kz_fixture_writer.h"
#include "kz_fixture_writer_gen2.h"

// The hostile tables of the format readers, written by code on the fixture
// writers: damaged heads and fields, ranges outside the file, tables crafted
// to multiply a reader's work, and the inputs fuzzing found. The reader tests
// run them as table rows; the fuzz seed program writes them into the corpora.
class kz_hostile_inputs
{
public:
    struct Case
    {
        QString name;
        QByteArray bytes;
        int expected = -1; // the result the table's test expects, see each table
    };

    // ---- the tables
    // Older format: every case is refused by unpackage; expected is 1 when
    // findTailInfo still finds the tail record, else 0.
    static QVector<Case> olderFormat();
    // Loader container: expected is the result of unpackage.
    static QVector<Case> loaderContainer();
    // Flash filesystem: expected is the result of verify without the version
    // check; 0 stands for any failure.
    static QVector<Case> flashFilesystem();
    // First-generation images, refused by kz_format_flash_fs::unpackage.
    static QVector<Case> firstGeneration();
    // Second-generation and dual-backup images, refused by the class that
    // createFormat picks for them.
    static QVector<Case> secondGeneration();
    // Package containers: expected is the result of KZ_PACKAGE_ZIP::unpackage.
    static QVector<Case> packageContainer();
    // Executable images with a help package appended: expected is the
    // result of kz_help_package::unpack.
    static QVector<Case> helpPackage();
    // Configuration texts of the first-generation builder ("ykp_config.ini"):
    // expected is the result of the build's layout step on a small app area.
    static QVector<Case> gen1ConfigText();
    // Configuration texts of the second-generation builders: expected is
    // the result of a build of a small image by either class (0: the image
    // reads back).
    static QVector<Case> gen2ConfigText();

    // ---- well-formed files the cases start from; the reader tests read them too
    static constexpr quint16 OLDER_KEY = 0x5A5A; // tail record of the older-format cases
    static constexpr quint32 LOADER_BUILD_TIME = 190453859;
    static QVector<kz_fixture_writer::LoaderEntry> loaderEntries();
    static QByteArray gen1AppPayload();
    static QByteArray gen1ResPayload();
    // An app record and a resource record, a burner and a VM configuration.
    static kz_fixture_writer::Gen1Options gen1Options();
    // Root directory with files, reserved areas and a sub-directory, an
    // EXT_RESERVED area, tone and resource directories.
    static QByteArray fsLayout(bool dualBackup, bool damageDualBackupInfo = false);
    static kz_fixture_writer_gen2::Image gen2Image(bool dualBackup);

    // ---- builders of the work-bound cases; with small counts they make files that read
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
