#ifndef KZ_READ_BUDGET_H
#define KZ_READ_BUDGET_H

#include <QtGlobal>

// Work bound of one reading. Entries of a hostile file may name one range
// many times over; the reader charges the bytes it checks, descrambles or
// copies, and gives up once they pass factor times the input size. A
// well-formed file visits each byte a few times and never reaches the bound.
class kz_read_budget
{
public:
    kz_read_budget(qint64 inputSize, qint64 factor);

    // Charges bytes; false once the total passes the bound (and from then on).
    bool spend(qint64 bytes);
    bool exhausted() const { return m_i64Left < 0; }

private:
    qint64 m_i64Left;
};

#endif // KZ_READ_BUDGET_H
