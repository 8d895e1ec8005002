#ifndef KZ_FILE_HEAD_H
#define KZ_FILE_HEAD_H

#include <QByteArray>
#include <QString>
#include <cstdint>

#include "kz_key.h"

// A 32-byte file head of a flash image table, an app-area record or a
// directory record (little-endian):
//   0..1 head CRC-16 of bytes 2..31, 2..3 data CRC-16, 4..7 offset,
//   8..11 length, 12 type, 13 attributes, 14..15 last-entry flag, 16..31 name.
// Second-generation app-directory heads ("app_dir_head", "app_dir_head2")
// hold no data CRC in bytes 2..3: byte 2 is the top reserve in 64 KiB units
// minus 1, byte 3 the top reserve in 4 KiB units minus 1 (0xFF: none).
// Second-generation reserved records use byte 2 as alignment option, byte 3
// as address option and bytes 28..31 as tag.
// The BOOT_INFO block in front of each app area of a dual-backup image has
// this layout too: 2..3 CRC-16 of the plain app area, 4..5 CRC-16 of the app
// area as stored, 6..7 TWS version, 8..11 length of the app area.
struct FileHead
{
    static constexpr int SIZE = 32;
    static constexpr int NAME_OFFSET = 16;
    static constexpr int NAME_SIZE = 16;

    // Field positions; the head CRC covers bytes HEAD_CRC_FROM..31.
    static constexpr int HEAD_CRC_AT = 0;
    static constexpr int HEAD_CRC_FROM = 2;
    static constexpr int DATA_CRC_AT = 2;
    static constexpr int OFFSET_AT = 4;
    static constexpr int LENGTH_AT = 8;
    static constexpr int TYPE_AT = 12;
    static constexpr int ATTRIBUTES_AT = 13;
    static constexpr int LAST_FLAG_AT = 14;
    static constexpr int TOP_RESERVE_64K_AT = 2; // app-directory heads
    static constexpr int TOP_RESERVE_4K_AT = 3; // app-directory heads
    static constexpr int ALIGN_OPTION_AT = 2; // reserved records
    static constexpr int ADDRESS_OPTION_AT = 3; // reserved records
    // Four-letter tag slots: "AUTO" and "FEND" at the offset, "CODE" at the
    // length, each also in the tag at 28 (reserved records).
    static constexpr int ADDRESS_TAG_AT = OFFSET_AT;
    static constexpr int LENGTH_TAG_AT = LENGTH_AT;
    static constexpr int TAG_AT = 28;
    // BOOT_INFO blocks.
    static constexpr int BOOT_INFO_STORED_CRC_AT = 4;
    static constexpr int BOOT_INFO_VERSION_AT = 6;

    // Type byte bits.
    static constexpr quint8 TYPE_ENCRYPTED = 0x80;
    static constexpr quint8 TYPE_UBOOT_FLAG = 0x40;
    static constexpr quint8 TYPE_RESERVED = 0x10;
    // Kinds in the type byte: the first generation reads the low 7 bits, the
    // second the low 4 bits or the whole byte.
    static constexpr quint8 KIND_MASK = 0x7F;
    static constexpr quint8 LOW_KIND_MASK = 0x0F;
    static constexpr quint8 TYPE_UBOOT = 0x00; // with TYPE_UBOOT_FLAG: 0x40
    static constexpr quint8 TYPE_AREA = 0x01; // app entry, app directory
    static constexpr quint8 TYPE_FILE = 0x02; // also "ykp_config.ini"
    static constexpr quint8 TYPE_DIRECTORY = 0x03;
    static constexpr quint8 TYPE_EX_API = 0x04;
    static constexpr quint8 TYPE_RESERVED_RECORD = TYPE_RESERVED | TYPE_FILE; // 0x12
    static constexpr quint8 TYPE_EXT_RESERVED = TYPE_RESERVED | TYPE_DIRECTORY; // 0x13
    static constexpr quint8 TYPE_ERASED = 0xFF; // no entry (erased flash)

    // Attribute byte values.
    static constexpr quint8 ATTRIBUTES_NONE = 0xFF;
    // Reserved records: 0x80 | the option value ("0", "1", "2").
    static constexpr quint8 ATTR_OPTION = 0x80;
    static constexpr quint8 ATTR_OPTION_0 = 0x80;
    static constexpr quint8 ATTR_OPTION_1 = 0x81;
    static constexpr quint8 ATTR_OPTION_2 = 0x82;
    static constexpr quint8 ATTR_OPTION_VALUE = 0x7F;
    // "key_mac" heads.
    static constexpr quint8 ATTR_KEY_MAC = 0x01;
    // "ykp_config.ini" heads (second generation): bit 7 flash size given,
    // bits 4..6 FLASH_HEAD_ALIGN, bits 0..3 UBOOT_HEAD_ALIGN.
    static constexpr quint8 ATTR_FLASH_SIZE_GIVEN = 0x80;
    static constexpr int ATTR_FLASH_HEAD_ALIGN_SHIFT = 4;
    static constexpr quint8 ATTR_FLASH_HEAD_ALIGN_MASK = 0x07;
    static constexpr quint8 ATTR_UBOOT_HEAD_ALIGN_MASK = 0x0F;

    quint8 raw[SIZE];

    FileHead(); // 32 bytes of 0xFF
    explicit FileHead(const char *data); // copy of 32 bytes
    explicit FileHead(const QByteArray &data); // first 32 bytes, 0xFF-padded

    // Copies the 32 bytes at pos when they lie within data; false otherwise.
    static bool read(const QByteArray &data, qint64 pos, FileHead *out);

    QByteArray toByteArray() const;

    quint16 headCrc() const;
    quint16 computeHeadCrc() const; // CRC-16 of bytes 2..31
    bool isHeadCrcValid() const;
    quint16 dataCrc() const;
    quint32 offset() const;
    quint32 length() const;
    quint8 type() const;
    quint8 attributes() const;
    quint16 lastFlag() const;
    bool isLast() const { return lastFlag() != 0; }
    QString name() const; // bytes 16..31 up to the first NUL
    // The name's bytes as a message shows them (KZ_STRING::printableBytes).
    QString printableName() const;

    void setHeadCrc(quint16 v);
    void setDataCrc(quint16 v);
    void setOffset(quint32 v);
    void setLength(quint32 v);
    void setType(quint8 v);
    void setAttributes(quint8 v);
    void setLastFlag(quint16 v);
    void setName(const QString &name); // Latin-1: setNameBytes(name, 0)
    // Bytes 16..31: the first 15 bytes of name, a NUL, then padding bytes.
    void setNameBytes(const QByteArray &name, quint8 padding);

    // App-directory heads: the top-reserve bytes (count minus 1, 0xFF: none).
    quint8 topReserve64KByte() const { return raw[TOP_RESERVE_64K_AT]; }
    quint8 topReserve4KByte() const { return raw[TOP_RESERVE_4K_AT]; }
    void setTopReserve64KByte(quint8 v) { raw[TOP_RESERVE_64K_AT] = v; }
    void setTopReserve4KByte(quint8 v) { raw[TOP_RESERVE_4K_AT] = v; }
    // Reserved records: the alignment and address options and the tag.
    quint8 alignOption() const { return raw[ALIGN_OPTION_AT]; }
    quint8 addressOption() const { return raw[ADDRESS_OPTION_AT]; }
    void setAlignOption(quint8 v) { raw[ALIGN_OPTION_AT] = v; }
    void setAddressOption(quint8 v) { raw[ADDRESS_OPTION_AT] = v; }
    // True when the four bytes at pos spell tag.
    bool hasTag(int pos, const char *tag) const;
    QByteArray tagAt(int pos) const; // the four bytes at pos
    void setTag(int pos, const char (&tag)[5]);
    quint32 tagValue() const { return u32At(TAG_AT); }
    void setTagValue(quint32 v) { setU32At(TAG_AT, v); }
    // BOOT_INFO blocks: the CRC-16 of the stored app area and the TWS version
    // (the plain area's CRC-16 is the data CRC, its length the length).
    void setBootInfoStoredCrc(quint16 v) { setU16At(BOOT_INFO_STORED_CRC_AT, v); }
    quint16 bootInfoVersion() const { return u16At(BOOT_INFO_VERSION_AT); }
    void setBootInfoVersion(quint16 v) { setU16At(BOOT_INFO_VERSION_AT, v); }

    // Scrambles (or descrambles) the 32 bytes with the fixed head key at address 0.
    void scramble();
    // Sets the head CRC and, when scrambling, scrambles the record.
    void seal(bool scrambleHead = true);

    quint16 u16At(int pos) const;
    quint32 u32At(int pos) const;
    void setU16At(int pos, quint16 v);
    void setU32At(int pos, quint32 v);
};

// The data of a "ykp_config.ini" entry: the chip-key block, its CRC-16, then
// the sys-cfg blob (second generation) or 0xFF up to the packed
// configuration (first generation).
struct YkpConfigData
{
    static constexpr int KEY_BLOCK_AT = 0;
    static constexpr int KEY_CRC_AT = KEY_BLOCK_AT + kz_key::KEY_BLOCK_SIZE;
    static constexpr int KEY_PART_SIZE = KEY_CRC_AT + 2; // block and CRC
    static constexpr int SYS_CFG_AT = KEY_PART_SIZE;
    static constexpr int PACKED_CONFIG_AT = 48;
};

#endif // KZ_FILE_HEAD_H
