#ifndef KZ_MATH_H
#define KZ_MATH_H

#include <QObject>

#include <cstdint>

// 64-bit alignment arithmetic (static, stateless, any thread). A unit of 0
// leaves values unchanged and gives remainders and paddings of 0.
class kz_math : public QObject
{
    Q_OBJECT
public:
    static uint64_t alignDown(uint64_t value, uint32_t unit);
    static uint32_t modulo(uint64_t value, uint32_t unit);
    static uint64_t alignUp(uint64_t value, uint32_t unit);
    static uint32_t paddingTo(uint64_t value, uint32_t unit);
};

#endif // KZ_MATH_H
