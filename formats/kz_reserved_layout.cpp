/*
 * Turns the key list of a reserved-area section into areas and lays them out in memory. walkKeys
 * splits each key into NAME and SUFFIX and marks where a run of one NAME begins, so a caller can
 * gather each area's values. readValue, readNumber and optionAttributes turn those values into
 * words, numbers and attribute bytes. The caller builds Area records through makeAreas and runs
 * place on them; on an error, placementText gives the message for the named area. No state is kept
 * between calls.
 */
#include "kz_reserved_layout.h"

#include <QRegularExpression>

#include "kz_file_head.h"
#include "kz_string.h"

int kz_reserved_layout::walkKeys(const QVector<Item> &items, KeySplit split,
                                 const std::function<int(const Key &)> &visit)
{
    // started and current carry the NAME of the last splitting key, so a key that does not split
    // leaves its run unbroken.
    bool started = false;
    QString current;
    for (const Item &item : items) {
        Key k;
        if (split == KeySplit::LAST_UNDERSCORE) {
            k.key = item.first.trimmed();
            k.value = item.second.trimmed();
            const int cut = k.key.lastIndexOf(QLatin1Char('_'));
            // cut is -1 with no underscore and 0 with a leading one, and both leave split false.
            // Example: "flash_adr" cuts at 5, giving NAME "flash" and SUFFIX "ADR".
            k.split = cut > 0;
            k.name = k.key.left(cut);
            k.suffix = k.key.mid(cut + 1).toUpper();
        } else {
            k.key = item.first;
            k.value = item.second;
            // Example: "A_ADR_X" gives NAME "A" and SUFFIX "ADR", and a key with no underscore
            // gets an empty SUFFIX. split keeps its default of true.
            const QStringList parts = k.key.split(QLatin1Char('_'));
            k.name = parts.value(0);
            k.suffix = parts.value(1);
        }
        // A key that does not split starts no group.
        if (k.split) {
            // The comparison is case-sensitive, so "Boot" after "boot" starts a new group.
            k.newGroup = !started || k.name != current;
            current = k.name;
            started = true;
        }
        const int rc = visit(k);
        if (rc != 0)
            return rc;
    }
    return 0;
}

kz_reserved_layout::Value kz_reserved_layout::readNumber(const QString &text, NumberWidth width)
{
    Value v;
    bool ok = false;
    if (width == NumberWidth::I32) {
        // The bit pattern of the signed value is kept, so "-1" gives number 4294967295. A value
        // outside 32 bits fails toInt and stays TEXT, never TOO_LARGE.
        const qint32 n = text.toInt(&ok, 10);
        if (ok) {
            v.word = Word::NUMBER;
            v.number = static_cast<quint32>(n);
        }
        return v;
    }
    const qint64 n = text.toLongLong(&ok, 10);
    if (ok) {
        v.word = Word::NUMBER;
        v.number = n;
        return v;
    }
    // Only digits with an optional sign count as too large: "99999999999999999999" is TOO_LARGE,
    // while "12ab" stays TEXT.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (digits.match(text).hasMatch())
        v.word = Word::TOO_LARGE;
    return v;
}

kz_reserved_layout::Value kz_reserved_layout::readValue(const QString &text, Qt::CaseSensitivity cs,
                                                        NumberWidth width)
{
    Value v;
    if (text.compare(QLatin1String("AUTO"), cs) == 0)
        v.word = Word::AUTO;
    else if (text.compare(QLatin1String("BEGIN_END"), cs) == 0)
        v.word = Word::BEGIN_END;
    else if (text.compare(QLatin1String("CODE_LEN"), cs) == 0)
        v.word = Word::CODE_LEN;
    else
        v = readNumber(text, width);
    return v;
}

bool kz_reserved_layout::optionAttributes(const QString &text, quint8 *attributes)
{
    // Only exact text matches: " 1" and "01" return false and leave *attributes untouched.
    if (text == QLatin1String("0"))
        *attributes = FileHead::ATTR_OPTION_0;
    else if (text == QLatin1String("1"))
        *attributes = FileHead::ATTR_OPTION_1;
    else if (text == QLatin1String("2"))
        *attributes = FileHead::ATTR_OPTION_2;
    else
        return false;
    return true;
}

std::vector<kz_reserved_layout::Area>
kz_reserved_layout::makeAreas(int count, const std::function<Area(int)> &make)
{
    // A std::vector: QVector's append draws a false -Wstringop-overflow from GCC 12 at -O2.
    std::vector<Area> areas;
    // A negative count reserves nothing and makes no area.
    areas.reserve(static_cast<size_t>(qMax(count, 0)));
    for (int i = 0; i < count; ++i)
        areas.push_back(make(i));
    return areas;
}

kz_reserved_layout::Placement kz_reserved_layout::place(std::vector<Area> &areas,
                                                        quint64 lowerBound, quint64 limit)
{
    Placement p;
    // Each failure returns at once with the error and the offending index. Areas placed before it
    // keep their new addresses.
    auto failed = [&p](Placement::Error error, int index) {
        p.error = error;
        p.index = index;
        return p;
    };
    const int count = static_cast<int>(areas.size());
    for (int i = 0; i < count; ++i) {
        Area &a = areas[static_cast<size_t>(i)];
        if (a.kind == Area::LEFT_OUT)
            continue;
        if (a.kind == Area::END) {
            if (p.end >= 0)
                return failed(Placement::DUPLICATE_END, i);
            p.end = i;
        } else if (a.kind == Area::AUTO) {
            // With no fixed area seen yet, the address cannot be known, so only the length is
            // counted. The downward pass places it later.
            if (p.firstFixed >= 0) {
                a.address = p.cursor;
                a.placed = true;
                p.cursor += a.length;
            } else {
                a.address = 0;
                p.waiting += a.length;
            }
        } else {
            // The cursor starts at 0, so the first fixed area cannot conflict. A later one must
            // start at or after the end of everything before it.
            if (a.address < p.cursor)
                return failed(Placement::CONFLICT, i);
            if (p.firstFixed < 0) {
                // All waiting areas must fit between lowerBound and this address. Example: with
                // lowerBound 0x100 and waiting 0x10, 0x10F fails and 0x110 passes.
                if (a.address < lowerBound + p.waiting)
                    return failed(Placement::TOO_LOW, i);
                p.firstFixed = i;
            }
            a.placed = true;
            p.cursor = a.address + a.length;
        }
        // This runs after every area that is not left out, including END and waiting automatic
        // areas, which leave the cursor unchanged.
        if (limit != 0 && p.cursor >= limit)
            return failed(Placement::TOO_LARGE, i);
    }
    // With no fixed area, the automatic areas stay unplaced at address 0 and lowest stays 0.
    if (p.firstFixed < 0)
        return p;
    // The automatic areas before the first fixed one, last first, below it.
    quint64 below = areas.at(static_cast<size_t>(p.firstFixed)).address;
    // Example: AUTO 0x10, FIXED at 0x200 with length 0x40, then AUTO 0x20. The last AUTO went to
    // 0x240, this pass puts the first at 0x1F0, and lowest becomes 0x1F0.
    for (int j = p.firstFixed - 1; j >= 0; --j) {
        Area &a = areas[static_cast<size_t>(j)];
        if (a.kind != Area::AUTO)
            continue;
        // Keeps the unsigned subtraction from wrapping below zero; the error names this automatic
        // area.
        if (below < a.length)
            return failed(Placement::TOO_LOW, j);
        below -= a.length;
        a.address = below;
        a.placed = true;
    }
    p.lowest = below;
    return p;
}

QString kz_reserved_layout::placementText(const Placement &placed, const QString &name,
                                          const std::function<QString(const char *)> &translate)
{
    // NONE and TOO_LARGE yield an empty text. The name passes through printableText before it
    // fills %1.
    switch (placed.error) {
    case Placement::DUPLICATE_END:
        return translate("ERROR: Duplicate BEGIN_END config");
    case Placement::CONFLICT:
        return translate("ERROR: %1 Address setting conflict, please re-set it.")
            .arg(KZ_STRING::printableText(name));
    case Placement::TOO_LOW:
        return translate("ERROR: The address offset of %1 is too small, please re-set.")
            .arg(KZ_STRING::printableText(name));
    default:
        return QString();
    }
}
