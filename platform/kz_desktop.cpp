/*
 * Opens documents through a replaceable opener, guarded by one mutex, and falls back to
 * QDesktopServices.
 */
#include "kz_desktop.h"

#include <QDesktopServices>
#include <QMutex>
#include <QUrl>

namespace {
QMutex s_mutex;
kz_desktop::Opener s_opener;
} // namespace

bool kz_desktop::openDocument(const QString &localFilePath)
{
    Opener opener;
    {
        QMutexLocker lock(&s_mutex);
        // Copied under the lock and called outside it, so an opener may call setOpener without
        // deadlocking the mutex.
        opener = s_opener;
    }
    if (opener)
        return opener(localFilePath);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(localFilePath));
}

kz_desktop::Opener kz_desktop::setOpener(Opener opener)
{
    QMutexLocker lock(&s_mutex);
    Opener previous = std::move(s_opener);
    s_opener = std::move(opener);
    return previous;
}
