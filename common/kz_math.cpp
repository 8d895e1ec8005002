/*
 * Alignment helpers that check for a zero unit before taking any remainder.
 */
#include "kz_math.h"

uint64_t kz_math::alignDown(uint64_t value, uint32_t unit)
{
    if (unit == 0)
        return value;
    // Example: value 10, unit 8 gives 10 - 2 = 8.
    return value - value % unit;
}

uint32_t kz_math::modulo(uint64_t value, uint32_t unit)
{
    if (unit == 0)
        return 0;
    return static_cast<uint32_t>(value % unit);
}

uint64_t kz_math::alignUp(uint64_t value, uint32_t unit)
{
    if (unit == 0)
        return value;
    const uint64_t rest = value % unit;
    if (rest == 0)
        return value;
    // Example: value 10, unit 8 gives rest 2 and result 16; paddingTo gives 6.
    return value + (unit - rest);
}

uint32_t kz_math::paddingTo(uint64_t value, uint32_t unit)
{
    if (unit == 0)
        return 0;
    const uint64_t rest = value % unit;
    return rest == 0 ? 0 : static_cast<uint32_t>(unit - rest);
}
