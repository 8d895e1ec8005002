// A style plugin that stands for code of a user's own loaded into the tool
// (QT_PLUGIN_PATH and QT_STYLE_OVERRIDE name it): asked for its style, it
// copies the /proc/self/status of the process it runs in into the file that
// KZ_CAP_PROBE_OUT names and ends the process at once.

#include <QStylePlugin>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

class kz_cap_probe_style : public QStylePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "kz_cap_probe_style.json")

public:
    QStyle *create(const QString &) override
    {
        const char *out = std::getenv("KZ_CAP_PROBE_OUT");
        const int in = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        const int fd = out ? ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) : -1;
        char buffer[8192];
        ssize_t n = 0;
        while (in >= 0 && fd >= 0 && (n = ::read(in, buffer, sizeof(buffer))) > 0) {
            if (::write(fd, buffer, size_t(n)) != n)
                break;
        }
        ::_exit(in >= 0 && fd >= 0 && n == 0 ? 0 : 3);
    }
};

#include "kz_cap_probe_style.moc"
