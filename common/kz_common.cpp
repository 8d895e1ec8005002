/*
 * Gives each kz_common an unparented file object and default destruction.
 */
#include "kz_common.h"

kz_common::kz_common()
    : m_file(nullptr)
{
}

kz_common::~kz_common() = default;
