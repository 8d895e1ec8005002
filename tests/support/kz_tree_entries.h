#ifndef KZ_TREE_ENTRIES_H
#define KZ_TREE_ENTRIES_H

#include "kz_format_flash_fs.h"

// Entries of the image builders' file trees, for the tests and fuzz targets
// that hand trees to a builder.
namespace kz_tree_entries {

// A file holding data.
inline DirEntry fileEntry(const QString &name, const QByteArray &data)
{
    DirEntry e;
    e.kind = DirEntry::KIND_FILE;
    e.name = name;
    e.data = data;
    e.length = data.size();
    return e;
}

// A directory holding children.
inline DirEntry dirEntry(const QString &name, const QVector<DirEntry> &children)
{
    DirEntry e;
    e.kind = DirEntry::KIND_DIRECTORY;
    e.name = name;
    e.children = children;
    return e;
}

} // namespace kz_tree_entries

#endif // KZ_TREE_ENTRIES_H
