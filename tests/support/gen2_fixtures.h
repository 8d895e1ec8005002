#ifndef GEN2_FIXTURES_H
#define GEN2_FIXTURES_H

#include <QByteArray>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_fixture_writer_gen2.h"

// Shared fixtures of the second-generation reader tests.
namespace gen2 {

using W = kz_fixture_writer_gen2;

inline QByteArray bytes(int n, char seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(seed + i * 7);
    return b;
}

inline W::Reserved reserved(const QString &name, quint32 address, quint32 length,
                            const QByteArray &tag = QByteArray(4, '\xFF'), quint8 option = 0x80)
{
    W::Reserved r;
    r.name = name;
    r.address = address;
    r.length = length;
    r.tag = tag;
    r.option = option;
    return r;
}

// An image with every kind of content: an app list three directory levels
// deep, reserved records in the app table, an EXT_RESERVED area, a tone area,
// resource areas (a directory and "tone") and an "ex_api_bin" entry.
inline W::Image richImage()
{
    W::Image img;
    img.sysCfg = W::sysCfgItem("VID", "XXXX") + W::sysCfgNumber("FLASH_SIZE", 0x200000);
    img.app = {W::Node::file(QStringLiteral("app.bin"), bytes(100, 1)),
               W::Node::dir(QStringLiteral("lvl1"),
                            {W::Node::file(QStringLiteral("a.txt"), bytes(10, 2)),
                             W::Node::dir(QStringLiteral("lvl2"),
                                          {W::Node::dir(QStringLiteral("lvl3"),
                                                        {W::Node::file(QStringLiteral("deep.bin"),
                                                                       bytes(33, 3))})})})};
    img.appReserved
        = {reserved(QStringLiteral("VM"), 0x100000, 0x10000, QByteArray("\x00\x80\x00\x00", 4)),
           reserved(QStringLiteral("BTIF"), 0x1F0000, 0x1000)};
    img.extReserved = {reserved(QStringLiteral("EXT1"), 0, 0x1000, "AUTO", 0x81)};
    img.tone = {W::Node::file(QStringLiteral("ring"), bytes(50, 4))};
    img.res = {W::Node::dir(QStringLiteral("res"),
                            {W::Node::file(QStringLiteral("r1.bin"), bytes(20, 5)),
                             W::Node::file(QStringLiteral("r2.bin"), bytes(21, 6))}),
               W::Node::file(QStringLiteral("tone"), bytes(12, 7))};
    img.exApi = QByteArray("EX\0API\0\0data", 12);
    img.amongFileAlign = 12;
    return img;
}

// Refreshes the data CRC and head CRC of "app_area_head" (the sub-area at
// offset 0 of the plain app area); resealAppTable first re-seals the head at pos.
inline void refreshAppAreaHead(QByteArray &area)
{
    QByteArray top = area.left(32);
    const int length = static_cast<int>(W::u32(top, 8));
    W::putU16(top, 2, W::crc16(area.mid(32, length - 32)));
    W::setHeadCrc(top);
    area.replace(0, 32, top);
}

inline void resealAppTable(QByteArray &area, int pos)
{
    QByteArray h = area.mid(pos, 32);
    W::setHeadCrc(h);
    area.replace(pos, 32, h);
    refreshAppAreaHead(area);
}

// Changes the head-table entry at index (0 = first after the flash head).
template<typename F> void patchTableHead(QByteArray &file, int index, F change)
{
    const int pos = 32 * (index + 1);
    QByteArray h = file.mid(pos, 32);
    W::scrambleHead(h);
    change(h);
    W::setHeadCrc(h);
    W::scrambleHead(h);
    file.replace(pos, 32, h);
}

} // namespace gen2

#endif // GEN2_FIXTURES_H
