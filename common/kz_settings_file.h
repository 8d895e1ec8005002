#ifndef KZ_SETTINGS_FILE_H
#define KZ_SETTINGS_FILE_H

#include <QSettings>

// The tool's settings files are readable and writable by their owner only:
// they may hold the firmware service's key, secret and customer id in clear.
class kz_settings_file
{
public:
    // Writes the pending changes of settings to its file (QSettings::sync)
    // and leaves the file owner-only. A file that is not there yet is made
    // empty with mode 0600 first, so that the settings never reach a file
    // made from the umask (QSettings gives the file it writes the mode of the
    // one it replaces). An existing file of the user's loses its group, other
    // and execute bits, before the write and again after it: 0644 and 0640
    // become 0600, a stricter mode such as 0400 stays. A file of another
    // owner, or no file at all (a settings object of another format), is only
    // synced. Returns the settings' status after the sync. In the caller's
    // thread; the umask is left alone.
    static QSettings::Status sync(QSettings &settings);
};

#endif // KZ_SETTINGS_FILE_H
