#ifndef KZ_DESKTOP_H
#define KZ_DESKTOP_H

#include <QString>
#include <functional>

// Opens a document with its associated program (QDesktopServices), behind a
// seam that tests replace.
class kz_desktop
{
public:
    using Opener = std::function<bool(const QString &localFilePath)>;

    // true when the desktop service accepted the request.
    static bool openDocument(const QString &localFilePath);

    // Replaces the opener; an empty function restores the desktop service.
    // Returns the previous opener (empty for the desktop service).
    static Opener setOpener(Opener opener);
};

#endif // KZ_DESKTOP_H
