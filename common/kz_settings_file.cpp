#include "kz_settings_file.h"

#include "kz_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kOwnerOnly = 0600;

// The mode of the user's regular file at native, or -1 when it is no file
// of the user's; *missing tells that nothing is there.
int ownerMode(const QByteArray &native, bool *missing = nullptr)
{
    struct stat st;
    const bool found = ::stat(native.constData(), &st) == 0;
    if (missing)
        *missing = !found && errno == ENOENT;
    if (!found || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace

QSettings::Status kz_settings_file::sync(QSettings &settings)
{
    const QString name = settings.fileName();
    if (name.isEmpty() || !QFileInfo(name).isAbsolute()) {
        settings.sync();
        return settings.status();
    }
    const QByteArray native = QFile::encodeName(name);
    bool missing = false;
    int mode = ownerMode(native, &missing);
    if (missing) {
        // Made here, exclusively and never through a link, before QSettings
        // would make it from the umask.
        QDir().mkpath(QFileInfo(name).absolutePath());
        const int fd = KZ_File::createExclusive(native, true);
        if (fd >= 0) {
            ::close(fd);
            mode = int(kOwnerOnly);
        }
    }
    const mode_t keep = mode < 0 ? 0 : mode_t(mode) & kOwnerOnly;
    if (mode >= 0 && mode_t(mode) != keep)
        ::chmod(native.constData(), keep);
    settings.sync();
    // QSettings replaces the file: the new one may have been given another
    // mode (a file that root could write despite its mode comes back 0600).
    const int written = ownerMode(native);
    if (mode >= 0 && written >= 0 && mode_t(written) != keep)
        ::chmod(native.constData(), keep);
    return settings.status();
}
