/*
 * Setters of the error holder; each returns what it stored, so a failing caller can store and
 * return one value.
 */
#include "kz_error.h"

int kz_error::setError(int code, const QString &message)
{
    m_code = code;
    m_message = message;
    return m_code;
}

int kz_error::setErrorCode(int code)
{
    m_code = code;
    return m_code;
}

QString &kz_error::setErrorMessage(const QString &message)
{
    m_message = message;
    return m_message;
}
