#ifndef KZ_ERROR_H
#define KZ_ERROR_H

#include <QString>

// Error holder: the last failure of its owner as a signed code and a text.
// Code 0 means no error, negative codes are the system's own, positive codes
// are passed through from Qt's file, serial-port and network classes or from
// the operating system. Not thread-safe: used by the owner's thread only.
class kz_error
{
public:
    kz_error() = default;

    // Stores code and message; returns the code.
    int setError(int code, const QString &message);
    // Stores the code alone (the message stays); returns it.
    int setErrorCode(int code);
    // Stores the message alone; returns the stored message.
    QString &setErrorMessage(const QString &message);

    int getErrorCode() const { return m_code; }
    const QString &getErrorMessage() const { return m_message; }

private:
    qint32 m_code = 0;
    QString m_message;
};

#endif // KZ_ERROR_H
