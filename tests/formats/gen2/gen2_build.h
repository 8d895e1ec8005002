#ifndef GEN2_BUILD_H
#define GEN2_BUILD_H

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "gen2_fixtures.h"
#include "kz_format_flash_fs22.h"
#include "kz_format_flash_tq98_tws_db.h"
#include "kz_tree_entries.h"
#include "kz_work_dir.h"

// Shared helpers of the second-generation builder tests: a working directory
// per test (side files and reserved-area FILE paths are relative to it),
// configuration files written by code, and the file trees of a build.
namespace gen2 {

using WorkDir = kz_work_dir;

inline void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile f(name);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

inline QByteArray readFile(const QString &name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

using kz_tree_entries::dirEntry;
using kz_tree_entries::fileEntry;

// A prebuilt tone or resource "tone" area: a head of the given type and
// attribute, then the data (what the reader hands back for such an area).
inline DirEntry areaEntry(const QString &name, quint8 type, const QByteArray &data,
                          quint8 attributes = 0)
{
    return fileEntry(name,
                     W::head(name, type, 32, static_cast<quint32>(32 + data.size()), W::crc16(data),
                             0, attributes)
                         + data);
}

// The reserved areas every configuration below needs.
inline QByteArray reservedBasics()
{
    return "[RESERVED_CONFIG]\n"
           "VM_ADR=AUTO;\nVM_LEN=32K;\nVM_OPT=0;\n"
           "BTIF_ADR=AUTO;\nBTIF_LEN=4K;\nBTIF_OPT=0;\n";
}

// The configuration, the trees and the keys of one build.
struct BuildInput
{
    QByteArray config = "[SYS_CFG_PARAM]\nVID=KZV1;\nPID=KZPID-0001;\n" + reservedBasics();
    QVector<DirEntry> uboot
        = {fileEntry(QStringLiteral("uboot.bin"), W::recordChain(bytes(40, 9)))};
    QVector<DirEntry> app = {fileEntry(QStringLiteral("app.bin"), bytes(100, 1))};
    QVector<DirEntry> res;
    QVector<DirEntry> tone;
    QVector<DirEntry> exApi;
    quint16 chipKey = 0x1234;
    bool scramble = true;
};

inline QStringList names(const QVector<DirEntry> &list)
{
    QStringList out;
    for (const DirEntry &e : list)
        out << e.name;
    return out;
}

// The reserved items as "key=value" texts.
inline QStringList reservedText(const QVector<kz_format_flash_fs22::ReservedItem> &items)
{
    QStringList out;
    for (const auto &item : items)
        for (auto it = item.constBegin(); it != item.constEnd(); ++it)
            out << it.key() + QLatin1Char('=') + it.value();
    return out;
}

inline kz_format_flash_fs22 *makeFormat(bool dualBackup)
{
    return dualBackup ? new kz_format_flash_tq98_tws_db : new kz_format_flash_fs22;
}

// Parses text as the configuration file "build.ini" of the current directory
// and keeps its sys-cfg blob in the object.
inline int configure(kz_format_flash_fs22 &f, const QByteArray &text)
{
    QFile file(QStringLiteral("build.ini"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return -2;
    file.close();
    QByteArray blob;
    const int rc = f.parseConfigFile(QStringLiteral("build.ini"), blob);
    if (rc == 0)
        f.setYkpConfigData(blob);
    return rc;
}

// Builds f, configured already, from the rest of in; the result of package.
inline int buildConfigured(kz_format_flash_fs22 &f, const BuildInput &in)
{
    f.setScrambleEnabled(in.scramble);
    f.setChipKey(in.chipKey);
    f.setUbootFiles(in.uboot);
    f.setAppFiles(in.app);
    f.setResFiles(in.res);
    f.setToneFiles(in.tone);
    f.setExApiFiles(in.exApi);
    return f.package();
}

// Configures f from in and builds; the result of package (or of the parse).
inline int build(kz_format_flash_fs22 &f, const BuildInput &in)
{
    const int rc = configure(f, in.config);
    return rc != 0 ? rc : buildConfigured(f, in);
}

// A head of the head table of an image (index 0: the first after the flash
// head), descrambled when scrambled is set.
inline QByteArray tableHead(const QByteArray &image, int index, bool scrambled = true)
{
    QByteArray h = image.mid(32 * (index + 1), 32);
    if (scrambled)
        W::scrambleHead(h);
    return h;
}

inline quint16 u16(const QByteArray &data, int pos)
{
    return qFromLittleEndian<quint16>(data.constData() + pos);
}

inline QString nameOf(const QByteArray &head32)
{
    return QString::fromUtf8(head32.constData() + 16,
                             static_cast<int>(qstrnlen(head32.constData() + 16, 16)));
}

// The plain app area of an image built with head scrambling off: from the
// offset of the head-table entry at index to the end.
inline QByteArray plainAppArea(const QByteArray &image, int index = 2)
{
    return image.mid(static_cast<int>(W::u32(tableHead(image, index, false), 4)));
}

// The 32-byte heads of a plain table that starts at pos, up to the head with
// the last-entry flag (or count heads when count is not 0).
inline QVector<QByteArray> tableAt(const QByteArray &data, int pos, int count = 0)
{
    QVector<QByteArray> heads;
    for (int p = pos; p + 32 <= data.size(); p += 32) {
        heads.append(data.mid(p, 32));
        if (count != 0 ? heads.size() == count : u16(heads.last(), 14) != 0)
            break;
    }
    return heads;
}

} // namespace gen2

#endif // GEN2_BUILD_H
