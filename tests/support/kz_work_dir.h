#ifndef KZ_WORK_DIR_H
#define KZ_WORK_DIR_H

#include <QDir>
#include <QString>
#include <QTemporaryDir>

// Makes a fresh temporary directory the current one for its lifetime and
// restores the previous one afterwards. The image builders read and write
// their side files relative to the current directory.
class kz_work_dir
{
public:
    kz_work_dir()
        : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(m_dir.path());
    }
    ~kz_work_dir() { QDir::setCurrent(m_previous); }
    kz_work_dir(const kz_work_dir &) = delete;
    kz_work_dir &operator=(const kz_work_dir &) = delete;

    QString path() const { return m_dir.path(); }

private:
    QString m_previous;
    QTemporaryDir m_dir;
};

#endif
