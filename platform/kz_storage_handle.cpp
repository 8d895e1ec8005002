/*
 * Out-of-line defaulted destructor for the abstract volume handle.
 */
#include "kz_storage_handle.h"

kz_storage_handle::~kz_storage_handle() = default;
