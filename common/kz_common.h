#ifndef KZ_COMMON_H
#define KZ_COMMON_H

#include "kz_error.h"
#include "kz_file.h"

#include <QString>

// Common, non-virtual base of the system's own QObject classes: an error
// holder, a file object (without parent) and a text.
class kz_common : public kz_error
{
public:
    kz_common();
    ~kz_common();

    kz_common(const kz_common &) = delete;
    kz_common &operator=(const kz_common &) = delete;

protected:
    KZ_File m_file;
    QString m_text;
};

#endif // KZ_COMMON_H
