#ifndef KZ_TRUST_H
#define KZ_TRUST_H

#include <QByteArray>
#include <QObject>

#include <cstdint>

// Locates the certificate table of a 32-bit Windows executable image.
class kz_trust : public QObject
{
    Q_OBJECT
public:
    // 0 and the table's file offset and size (each output only when its
    // pointer is not null), or kz_result::InvalidArgument with the outputs untouched. Every bound
    // is checked in 64-bit arithmetic, so crafted header values cannot wrap.
    static int getExeSignAddress(const QByteArray &image, uint32_t *offset, uint32_t *size);
};

#endif // KZ_TRUST_H
