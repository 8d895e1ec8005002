/*
 * Counts the bytes charged down from the bound; once below zero, the count stays failed.
 */
#include "kz_read_budget.h"

kz_read_budget::kz_read_budget(qint64 inputSize, qint64 factor)
    : m_i64Left(qMax<qint64>(inputSize, 0) * factor)
{
}

bool kz_read_budget::spend(qint64 bytes)
{
    if (m_i64Left >= 0)
        m_i64Left -= bytes;
    return m_i64Left >= 0;
}
