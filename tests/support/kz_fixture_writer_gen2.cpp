/*
 * Assembles second-generation flash images in memory for tests. build() lays out a flash head, a
 * table of 32-byte heads, the boot-loader record chain, the "ykp_config.ini" block, an optional
 * "ex_api_bin" blob, an optional BOOT_INFO block and the app area, then writes the heads over a
 * 0xFF placeholder at the start. appArea() produces the plain app area from the Image's node lists
 * through directoryContent() and subDirBlob(); build() then scrambles it with the chip key when
 * asked. Heads are built by head(), reservedRecord() or flashHead(), which seal them with
 * setHeadCrc() before any scrambling with the fixed head key, so a head's CRC is always taken
 * first. Each build() stores its offsets in a file-level Layout that lastLayout() returns.
 */
#include "kz_fixture_writer_gen2.h"

#include "kz_fixture_writer.h"

#include <QtEndian>

#include "kz_constants.h"
#include "kz_crypto.h"
#include "kz_key.h"
#include "kz_util.h"

namespace {

// Offsets of the most recent build(); every call overwrites it, and before the first call it holds
// the Layout defaults.
kz_fixture_writer_gen2::Layout g_layout;

// Appends 0xFF bytes up to size; data already that long or longer is left as is.
void padTo(QByteArray &data, int size)
{
    if (data.size() < size)
        data.append(size - data.size(), '\xFF');
}

// Rounds value up to a multiple of unit, e.g. alignedUp(100, 64) = 128; a unit of zero or less
// means no alignment.
int alignedUp(int value, int unit)
{
    return unit <= 0 ? value : (value + unit - 1) / unit * unit;
}

// A sub-directory block: "SUBDIRHEAD", the heads of the children, their data.
QByteArray subDirBlob(const kz_fixture_writer_gen2::Node &node, quint8 flags, quint8 fill)
{
    using W = kz_fixture_writer_gen2;
    const int k = node.children.size();
    QByteArray heads;
    QByteArray blocks;
    for (int i = 0; i < k; ++i) {
        const W::Node &child = node.children.at(i);
        const quint16 last = i == k - 1 ? 1 : 0;
        // Offsets count from the "SUBDIRHEAD" head, which with the k child heads takes (k + 1) *
        // 32 bytes; two children of 10 and 20 bytes land at 96 and 106.
        const quint32 offset = static_cast<quint32>((k + 1) * 32 + blocks.size());
        // Nested directories recurse, so a child directory's data is its own complete "SUBDIRHEAD"
        // block.
        QByteArray data = child.directory ? subDirBlob(child, flags, fill) : child.data;
        // flags carries only bit 7 of the app type; the low bits mark a directory (3) or a file
        // (2).
        const quint8 type = static_cast<quint8>(flags | (child.directory ? 3 : 2));
        heads += W::head(child.name, type, offset, static_cast<quint32>(data.size()),
                         W::crc16(data), last, 0xFF, fill);
        blocks += data;
    }
    const QByteArray inner = heads + blocks;
    // The block's own head points 32 bytes past itself, and its length covers that head plus all
    // child heads and data.
    QByteArray top
        = W::head(QStringLiteral("SUBDIRHEAD"), static_cast<quint8>(flags | 3), 32,
                  static_cast<quint32>(32 + inner.size()), W::crc16(inner), 0, 0xFF, fill);
    return top + inner;
}

// A directory table (heads of entries, then their data), offsets counted from
// the directory head that precedes the table.
QByteArray directoryContent(const QVector<kz_fixture_writer_gen2::Node> &entries,
                            const QByteArray &extraSlots, bool lastOnLastEntry, quint8 flags,
                            quint8 fill)
{
    using W = kz_fixture_writer_gen2;
    const int k = entries.size();
    // Spare or reserved slots placed after the entry heads count as table, so data offsets skip
    // them too.
    const int tableSize = 32 * k + extraSlots.size();
    QByteArray heads;
    QByteArray blocks;
    for (int i = 0; i < k; ++i) {
        const W::Node &e = entries.at(i);
        // When reserved records follow the entries, the last-entry flag is left to those records
        // instead.
        const quint16 last = (lastOnLastEntry && i == k - 1) ? 1 : 0;
        // With two entries and one 32-byte extra slot the table is 96 bytes, so the first entry's
        // data starts at 32 + 96 = 128.
        const quint32 offset = static_cast<quint32>(32 + tableSize + blocks.size());
        const QByteArray data = e.directory ? subDirBlob(e, flags, fill) : e.data;
        const quint8 type = static_cast<quint8>(flags | (e.directory ? 3 : 2));
        heads += W::head(e.name, type, offset, static_cast<quint32>(data.size()), W::crc16(data),
                         last, 0xFF, fill);
        blocks += data;
    }
    return heads + extraSlots + blocks;
}

} // namespace

kz_fixture_writer_gen2::Node kz_fixture_writer_gen2::Node::file(const QString &name,
                                                                const QByteArray &data)
{
    Node n;
    n.name = name;
    n.data = data;
    return n;
}

kz_fixture_writer_gen2::Node kz_fixture_writer_gen2::Node::dir(const QString &name,
                                                               const QVector<Node> &children)
{
    Node n;
    n.name = name;
    n.directory = true;
    n.children = children;
    return n;
}

quint16 kz_fixture_writer_gen2::crc16(const QByteArray &data)
{
    return kz_util::crc16(data);
}

void kz_fixture_writer_gen2::putU16(QByteArray &data, int pos, quint16 v)
{
    kz_fixture_writer::putU16(data, pos, v);
}

void kz_fixture_writer_gen2::putU32(QByteArray &data, int pos, quint32 v)
{
    kz_fixture_writer::putU32(data, pos, v);
}

quint32 kz_fixture_writer_gen2::u32(const QByteArray &data, int pos)
{
    // Reads four little-endian bytes at pos; the caller must make sure pos + 4 does not exceed the
    // data size.
    return qFromLittleEndian<quint32>(data.constData() + pos);
}

void kz_fixture_writer_gen2::setHeadCrc(QByteArray &head32)
{
    // Computes the CRC-16 over bytes 2..31 into bytes 0..1 without scrambling, so callers may
    // still change fields and seal again.
    head32 = kz_fixture_writer::seal(head32, false);
}

void kz_fixture_writer_gen2::scrambleHead(QByteArray &head32)
{
    kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY, reinterpret_cast<quint8 *>(head32.data()), 32,
                               0);
}

QByteArray kz_fixture_writer_gen2::head(const QString &name, quint8 type, quint32 offset,
                                        quint32 length, quint16 dataCrc, quint16 lastFlag,
                                        quint8 attributes, quint8 nameFill)
{
    // Bytes 0..1 are left for the CRC that setHeadCrc() writes at the end.
    QByteArray h(32, '\xFF');
    putU16(h, 2, dataCrc);
    putU32(h, 4, offset);
    putU32(h, 8, length);
    h[12] = static_cast<char>(type);
    h[13] = static_cast<char>(attributes);
    putU16(h, 14, lastFlag);
    // The whole name field is filled first, so nameFill shows in every byte after the name's NUL.
    h.replace(16, 16, QByteArray(16, static_cast<char>(nameFill)));
    // The name is cut to 15 bytes of UTF-8, not characters, leaving room for the NUL within the
    // 16-byte field.
    const QByteArray text = name.toUtf8().left(15) + '\0';
    h.replace(16, text.size(), text);
    setHeadCrc(h);
    return h;
}

QByteArray kz_fixture_writer_gen2::reservedRecord(const Reserved &r, quint16 lastFlag,
                                                  quint8 nameFill)
{
    QByteArray h(32, '\xFF');
    // Reserved records hold their two option bytes where file heads keep the data CRC.
    h[2] = static_cast<char>(r.alignOption);
    h[3] = static_cast<char>(r.addressOption);
    putU32(h, 4, r.address);
    putU32(h, 8, r.length);
    h[12] = static_cast<char>(r.type);
    h[13] = static_cast<char>(r.option);
    putU16(h, 14, lastFlag);
    // The name field is only 12 bytes here (name of at most 11 bytes plus NUL) because bytes
    // 28..31 hold the tag.
    h.replace(16, 12, QByteArray(12, static_cast<char>(nameFill)));
    const QByteArray text = r.name.toUtf8().left(11) + '\0';
    h.replace(16, text.size(), text);
    h.replace(28, 4, r.tag.left(4));
    setHeadCrc(h);
    return h;
}

QByteArray kz_fixture_writer_gen2::flashHead(const Image &image)
{
    QByteArray h(32, '\xFF');
    auto writePlain = [&image](QByteArray &b) {
        b[2] = static_cast<char>(image.burnerSize);
        b[3] = static_cast<char>(image.version);
        putU32(b, 8, image.flashSize);
        b[12] = static_cast<char>(image.chipCode);
        b[13] = static_cast<char>(image.areaAlignByte);
        b[15] = static_cast<char>(image.specialOpt);
    };
    writePlain(h);
    // Lengths are capped so a short VID or PID leaves the rest of its field 0xFF and the head
    // stays 32 bytes.
    h.replace(4, qMin(4, image.vid.size()), image.vid.left(4));
    h.replace(16, qMin(16, image.pid.size()), image.pid.left(16));
    setHeadCrc(h);
    if (image.scramble) {
        // VID, byte 14 and PID end up plain, every other byte scrambled once.
        scrambleHead(h);
        // After the first pass, the fields rewritten here, and later the CRC, are scrambled only
        // by the second pass, while bytes 4..7, 14 and 16..31 go through both passes; the CRC is
        // taken over this mixed state.
        writePlain(h);
        setHeadCrc(h);
        scrambleHead(h);
    }
    return h;
}

QByteArray kz_fixture_writer_gen2::sysCfgItem(const QByteArray &name, const QByteArray &value)
{
    QByteArray item;
    // One length byte, so a value longer than 255 bytes has its length truncated; name "ab" with a
    // 4-byte value yields 8 bytes: 04, 'a', 'b', 00, value.
    item.append(static_cast<char>(value.size()));
    item.append(name);
    item.append('\0');
    item.append(value);
    return item;
}

QByteArray kz_fixture_writer_gen2::sysCfgNumber(const QByteArray &name, quint32 value)
{
    // Numbers are stored as four little-endian bytes, so the length byte is always 4.
    QByteArray v(4, '\0');
    putU32(v, 0, value);
    return sysCfgItem(name, v);
}

QByteArray kz_fixture_writer_gen2::ykpData(quint16 chipKey, const QByteArray &sysCfg)
{
    // Unlike the first-generation writer, the sys-cfg blob follows the key block's CRC directly,
    // with no 0xFF padding.
    QByteArray data = kz_key::keyToByteArrayData(chipKey, kz_const::YKP_KEY_BLOCK_SEED);
    QByteArray crc(2, '\0');
    putU16(crc, 0, kz_util::crc16(data));
    return data + crc + sysCfg;
}

QByteArray kz_fixture_writer_gen2::recordChain(const QByteArray &plain)
{
    // A 16-byte sub-head: plain length at 2 (truncated to 16 bits), data offset 16 at 8, data CRC
    // at 12 and the CRC of its first 14 bytes at 14; the result is unscrambled, and build()
    // scrambles it.
    QByteArray sub(16, '\0');
    putU16(sub, 2, static_cast<quint16>(plain.size()));
    putU32(sub, 8, 16);
    putU16(sub, 12, kz_util::crc16(plain));
    putU16(sub, 14, kz_util::crc16(sub.constData(), 14));
    return sub + plain;
}

QByteArray kz_fixture_writer_gen2::appArea(const Image &image)
{
    // Only bit 7 of the app type is kept and ORed into every type written in the area.
    const quint8 flags = image.appType & 0x80;
    // The among-file alignment counts only as a shift of 1 to 30; the default 0xFF or 0 disables
    // padding between areas.
    const int unit = (image.amongFileAlign >= 1 && image.amongFileAlign <= 30)
        ? (1 << image.amongFileAlign)
        : 0;
    QVector<QByteArray> areas;

    // Application directory with its reserved records and spare slots.
    QByteArray tableSlots;
    for (int i = 0; i < image.appReserved.size(); ++i) {
        const Reserved &r = image.appReserved.at(i);
        // A lastFlag of -1 marks only the final reserved record as last.
        const quint16 last = r.lastFlag >= 0 ? static_cast<quint16>(r.lastFlag)
                                             : (i == image.appReserved.size() - 1);
        tableSlots += reservedRecord(r, last, image.nameFill);
    }
    tableSlots.append(32 * image.spareSlots, '\xFF');
    const quint8 fill = image.nameFill;
    const QByteArray content
        = directoryContent(image.app, tableSlots, image.appReserved.isEmpty(), flags, fill);
    // The app directory head takes its offset from image.entry and its attribute byte from
    // internalDirAlign, unlike the other area heads.
    areas += head(QStringLiteral("app_area_head"), static_cast<quint8>(flags | 3), image.entry,
                  static_cast<quint32>(32 + content.size()), crc16(content), 0,
                  image.internalDirAlign, fill)
        + content;

    if (!image.extReserved.isEmpty()) {
        QByteArray records;
        for (int i = 0; i < image.extReserved.size(); ++i) {
            const Reserved &r = image.extReserved.at(i);
            const quint16 last = r.lastFlag >= 0 ? static_cast<quint16>(r.lastFlag)
                                                 : (i == image.extReserved.size() - 1);
            records += reservedRecord(r, last, image.nameFill);
        }
        // Type flags | 0x13 sets bit 4, marking the area as reserved records.
        areas += head(QStringLiteral("EXT_RESERVED"), static_cast<quint8>(flags | 0x13), 32,
                      static_cast<quint32>(32 + records.size()), crc16(records), 0, 0xFF, fill)
            + records;
    }
    // A tone area's data sits right after its head, with attribute byte 0.
    for (const Node &t : image.tone)
        areas += head(t.name, static_cast<quint8>(flags | 3), 32,
                      static_cast<quint32>(32 + t.data.size()), crc16(t.data), 0, 0, fill)
            + t.data;
    for (const Node &r : image.res) {
        if (r.directory) {
            const QByteArray inner = directoryContent(r.children, QByteArray(), true, flags, fill);
            areas += head(r.name, static_cast<quint8>(flags | 3), 32,
                          static_cast<quint32>(32 + inner.size()), crc16(inner), 0, 0xFF, fill)
                + inner;
        } else {
            areas += head(r.name, static_cast<quint8>(flags | 2), 32,
                          static_cast<quint32>(32 + r.data.size()), crc16(r.data), 0, 0xFF, fill)
                + r.data;
        }
    }

    QByteArray area;
    for (int i = 0; i < areas.size(); ++i) {
        QByteArray a = areas.at(i);
        // Only the final area's head gets the last-entry flag, and it is resealed because byte 14
        // lies inside the CRC range.
        if (i == areas.size() - 1) {
            putU16(a, 14, 1);
            setHeadCrc(a);
        }
        area += a;
        // Padding falls between areas only, counted from the start of the area; with
        // amongFileAlign 12 a 300-byte area is padded to 4096 before the next.
        if (i != areas.size() - 1)
            padTo(area, alignedUp(area.size(), unit));
    }
    return area;
}

QByteArray kz_fixture_writer_gen2::build(const Image &image)
{
    Layout layout;
    QByteArray plainArea = appArea(image);
    // The patch runs before the copy, so both the plain and the stored area, and their CRCs in
    // BOOT_INFO, include it.
    if (image.patchAppArea)
        image.patchAppArea(plainArea);
    QByteArray storedArea = plainArea;
    // The area is scrambled only when scrambling is on and bit 7 of the app type is set; otherwise
    // stored and plain bytes are equal.
    if (image.scramble && (image.appType & 0x80))
        kz_crypto::nw26_crc_encode_blocks(image.chipKey,
                                          reinterpret_cast<quint8 *>(storedArea.data()), 0,
                                          static_cast<quint32>(storedArea.size()));

    // The uboot, ykp and app-directory heads are always present; with defaults keyMac adds a
    // fourth, so d = 32 + 128 = 160.
    const int headCount
        = 3 + (image.dualBackup ? 1 : 0) + (image.keyMac ? 1 : 0) + (image.exApi.isEmpty() ? 0 : 1);
    const int d = 32 + 32 * headCount;
    // An attribute byte of 0xFF means no alignment; otherwise bits 4..6 align the head table and
    // the low nibble the uboot and ex_api blocks. For 0x23, s = alignedUp(160, 128) = 256 and
    // blocks align to 8 bytes past s.
    const int flashHeadAlign = image.ykpAttributes == 0xFF ? 0 : (image.ykpAttributes >> 4) & 0x07;
    const int ubootAlign = image.ykpAttributes == 0xFF ? 0 : image.ykpAttributes & 0x0F;
    const int s = flashHeadAlign ? alignedUp(d, 32 << flashHeadAlign) : d;

    QByteArray ubootPlain = recordChain(image.uboot);
    QByteArray ubootStored = ubootPlain;
    if (image.scramble) {
        // The sub-head and the payload are scrambled as separate runs, each starting at address 0.
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY,
                                   reinterpret_cast<quint8 *>(ubootStored.data()), 16, 0);
        kz_crypto::nw26_crc_encode(kz_const::HEAD_KEY,
                                   reinterpret_cast<quint8 *>(ubootStored.data()) + 16,
                                   static_cast<quint32>(image.uboot.size()), 0);
    }
    const QByteArray ykp = ykpData(image.chipKey, image.sysCfg);

    QByteArray body(s, '\xFF'); // heads are written over the start at the end
    const int ubootOffset = body.size();
    body += ubootStored;
    // Uboot alignment is measured from s, the end of the head space, not from the start of the
    // image.
    if (ubootAlign)
        padTo(body, s + alignedUp(body.size() - s, 1 << ubootAlign));
    const int ykpOffset = body.size();
    body += ykp;
    int exOffset = 0;
    if (!image.exApi.isEmpty()) {
        if (ubootAlign)
            padTo(body, s + alignedUp(body.size() - s, 1 << ubootAlign));
        exOffset = body.size();
        body += image.exApi;
    }
    // The app area begins at a multiple of areaAlignByte * 256, or 64 KiB when that byte is 0; the
    // default 0x10 gives 4096.
    const int areaAlign = image.areaAlignByte ? image.areaAlignByte * 256 : 65536;
    padTo(body, alignedUp(body.size(), areaAlign));

    int bootInfoOffset = -1;
    if (image.dualBackup) {
        // BOOT_INFO sits directly before the stored area, at the aligned offset, so the area
        // itself is not aligned then.
        bootInfoOffset = body.size();
        QByteArray info(32, '\xFF');
        putU16(info, 2, crc16(plainArea));
        putU16(info, 4, crc16(storedArea));
        putU16(info, 6, image.twsVersion);
        putU32(info, 8, static_cast<quint32>(storedArea.size()));
        setHeadCrc(info);
        if (image.scramble)
            scrambleHead(info);
        body += info;
    }
    const int areaOffset = body.size();
    body += storedArea;

    // Head table.
    QVector<QByteArray> heads;
    const quint8 fill = image.nameFill;
    // The uboot head describes the plain chain: its length and CRC are not those of the scrambled
    // bytes in the image.
    heads += head(image.ubootName, image.ubootType, static_cast<quint32>(ubootOffset),
                  static_cast<quint32>(ubootPlain.size()), crc16(ubootPlain), 0,
                  image.ubootAttributes, fill);
    heads += head(QStringLiteral("ykp_config.ini"), 0x02, static_cast<quint32>(ykpOffset),
                  static_cast<quint32>(ykp.size()), crc16(ykp), 0, image.ykpAttributes, fill);
    QByteArray appHead
        = head(QStringLiteral("app_dir_head"), image.appType, static_cast<quint32>(areaOffset),
               image.dualBackup ? static_cast<quint32>(bootInfoOffset) : 0xFFFFFFFFu, 0, 0,
               image.amongFileAlign, fill);
    // The reserve bytes overwrite the data CRC field, so the head is sealed again.
    appHead[2] = static_cast<char>(image.reserve64KByte);
    appHead[3] = static_cast<char>(image.reserve4KByte);
    setHeadCrc(appHead);
    // The flash head, uboot head and ykp head precede it, so it always lands at byte 96.
    layout.appDirectoryHead = 32 * 3;
    heads += appHead;
    if (image.dualBackup) {
        // The backup bank lies beyond this image and is left empty.
        const quint32 line = image.backupLine >= 0
            ? static_cast<quint32>(image.backupLine)
            : static_cast<quint32>(alignedUp(body.size() * 2, 4096));
        const quint8 attributes = image.backupAttributes >= 0
            ? static_cast<quint8>(image.backupAttributes)
            : image.amongFileAlign;
        QByteArray backup = head(QStringLiteral("app_dir_head2"), image.appType, line + 32, line, 0,
                                 0, attributes, fill);
        backup[2] = static_cast<char>(image.reserve64KByte);
        backup[3] = static_cast<char>(image.reserve4KByte);
        setHeadCrc(backup);
        heads += backup;
    }
    if (image.keyMac)
        heads += head(QStringLiteral("key_mac"), 0x12,
                      image.keyMacOffset >= 0 ? static_cast<quint32>(image.keyMacOffset)
                                              : image.flashSize - 4096,
                      image.keyMacLength >= 0 ? static_cast<quint32>(image.keyMacLength) : 4096,
                      0xFFFF, 0, 0x01, fill);
    if (!image.exApi.isEmpty())
        heads += head(QStringLiteral("ex_api_bin"), 0x04, static_cast<quint32>(exOffset),
                      static_cast<quint32>(image.exApi.size()), crc16(image.exApi), 0, 0xFF, fill);
    QByteArray &lastHead = heads.last();
    // Only when "key_mac" is the last head does keyMacLastFlag apply; any other last head gets 1.
    putU16(lastHead, 14, image.keyMac && image.exApi.isEmpty() ? image.keyMacLastFlag : quint16(1));
    setHeadCrc(lastHead);

    int pos = 0;
    QByteArray flash = flashHead(image);
    // The heads replace the 0xFF placeholder in place; s is at least d, so they never reach the
    // uboot chain.
    body.replace(pos, 32, flash);
    pos += 32;
    // Each head is copied, so scrambling does not change the vector, and the last head's flag was
    // set before scrambling.
    for (QByteArray h : heads) {
        if (image.scramble)
            scrambleHead(h);
        body.replace(pos, 32, h);
        pos += 32;
    }

    layout.appArea = areaOffset;
    layout.bootInfo = bootInfoOffset;
    layout.appAreaSize = storedArea.size();
    g_layout = layout;
    return body;
}

kz_fixture_writer_gen2::Layout kz_fixture_writer_gen2::lastLayout()
{
    return g_layout;
}
