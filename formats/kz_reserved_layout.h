#ifndef KZ_RESERVED_LAYOUT_H
#define KZ_RESERVED_LAYOUT_H

#include <QPair>
#include <QString>
#include <QVector>

#include <functional>
#include <vector>

// What the builders of both generations share for the reserved areas of a
// RESERVED_CONFIG section: the walk over the NAME_ADR, NAME_LEN and NAME_OPT
// key groups, the reading of their values and the placement of the areas
// (fixed ones where they are given, automatic ones behind them, those before
// the first fixed one stacked downwards below it). What differs per
// generation is passed in: how a key splits, the case of the value words,
// the width of a number, the lengths that placement uses, the lowest address
// of the first fixed area and an area that stays out of the placement.
// Pure functions on the caller's data, in the caller's thread.
class kz_reserved_layout
{
public:
    typedef QPair<QString, QString> Item; // key, value

    // How a key splits into NAME and SUFFIX.
    enum class KeySplit {
        // At its last "_"; key and value trimmed, SUFFIX in upper case. A
        // key whose "_" stands first or nowhere does not split.
        LAST_UNDERSCORE,
        // At its first "_", SUFFIX up to a second one; key and value as given.
        FIRST_UNDERSCORE,
    };
    struct Key
    {
        QString key;
        QString name;
        QString suffix;
        QString value;
        bool split = true; // false: the key holds no NAME before a "_"
        bool newGroup = false; // the first key of a run with one NAME
    };
    // Calls visit for each item in order; newGroup is set on the first item
    // and wherever NAME changes (compared with case). Stops at, and returns,
    // the first result that is not 0.
    static int walkKeys(const QVector<Item> &items, KeySplit split,
                        const std::function<int(const Key &)> &visit);

    // A value of an ADR or LEN key.
    enum class Word { AUTO, BEGIN_END, CODE_LEN, NUMBER, TOO_LARGE, TEXT };
    enum class NumberWidth {
        I64, // a decimal of 64 bits; more digits are TOO_LARGE
        I32, // a signed 32-bit decimal, taken as the u32 the heads store
    };
    struct Value
    {
        Word word = Word::TEXT;
        qint64 number = 0; // 0 unless NUMBER
    };
    // The words "AUTO", "BEGIN_END" and "CODE_LEN" (compared by cs), else a
    // number, else TEXT.
    static Value readValue(const QString &text, Qt::CaseSensitivity cs, NumberWidth width);
    // A number only: NUMBER, TOO_LARGE or TEXT.
    static Value readNumber(const QString &text, NumberWidth width);
    // The attribute byte of an OPT value "0", "1" or "2" (ATTR_OPTION | it);
    // false for any other text.
    static bool optionAttributes(const QString &text, quint8 *attributes);

    // One area for placement.
    struct Area
    {
        enum Kind { FIXED, AUTO, END, LEFT_OUT };
        Kind kind = FIXED;
        quint64 address = 0; // FIXED: its address; AUTO: where it was placed (0: not)
        quint64 length = 0; // the length that placement counts
        bool placed = false;
    };
    // count areas, the i-th made by make(i).
    static std::vector<Area> makeAreas(int count, const std::function<Area(int)> &make);
    struct Placement
    {
        enum Error { NONE, DUPLICATE_END, CONFLICT, TOO_LOW, TOO_LARGE };
        Error error = NONE;
        int index = -1; // the area the error is about
        int firstFixed = -1;
        int end = -1; // the END area
        quint64 cursor = 0; // past the last fixed area and the automatic ones after it
        quint64 waiting = 0; // the lengths of the automatic areas before the first fixed one
        quint64 lowest = 0; // with a fixed area: the lowest placed address
    };
    // Walks areas in order. A fixed area keeps its address, which may not lie
    // below the cursor (CONFLICT), and moves the cursor to its end; the first
    // one must lie at least lowerBound + waiting high (TOO_LOW). An automatic
    // area after it is placed at the cursor, which moves past it; automatic
    // areas before it wait and are then stacked downwards below it, last
    // first. The END area is only noted (a second one: DUPLICATE_END);
    // LEFT_OUT areas are passed over. With limit not 0, a cursor at or above
    // it stops the walk (TOO_LARGE).
    static Placement place(std::vector<Area> &areas, quint64 lowerBound, quint64 limit);
    // The message of a DUPLICATE_END, CONFLICT or TOO_LOW placement (%1: the
    // name of its area) in the words of translate; empty for the others.
    static QString placementText(const Placement &placed, const QString &name,
                                 const std::function<QString(const char *)> &translate);
};

#endif // KZ_RESERVED_LAYOUT_H
