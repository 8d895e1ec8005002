#ifndef KZ_FLASH_HEAD_H
#define KZ_FLASH_HEAD_H

#include <QByteArray>
#include <QString>
#include <cstdint>

// Chip codes carried in byte 12 of a flash head.
enum ChipCode : quint8 {
    CHIP_CODE_KO48 = 14,
    CHIP_CODE_KO25 = 16,
    CHIP_CODE_KO78 = 27,
};

// The 32-byte flash head at image offset 0 (little-endian):
//   0..1 head CRC-16 of bytes 2..31, 2 burner size, 3 version,
//   4..7 u32 (first generation) or VID text, 8..11 flash size, 12 chip code,
//   13 area alignment (0xFF: first generation), 14 not interpreted,
//   15 special option (1: dual backup), 16..31 PID text.
struct FlashHead
{
    static constexpr int SIZE = 32;
    static constexpr quint8 FIRST_GENERATION_ALIGN = 0xFF;
    static constexpr quint8 SPECIAL_OPT_DUAL_BACKUP = 1;
    static constexpr int VID_AT = 4;
    static constexpr int VID_SIZE = 4;
    static constexpr int PID_AT = 16;
    static constexpr int PID_SIZE = 16;

    quint8 raw[SIZE];

    FlashHead(); // 32 bytes of 0xFF
    explicit FlashHead(const char *data); // copy of 32 bytes
    // Copies the first 32 bytes when data holds them; false otherwise.
    static bool read(const QByteArray &data, FlashHead *out);

    QByteArray toByteArray() const;

    quint16 headCrc() const;
    quint16 computeHeadCrc() const;
    bool isHeadCrcValid() const;
    quint8 burnerSize() const { return raw[2]; }
    quint8 version() const { return raw[3]; }
    quint32 vidWord() const;
    quint32 flashSize() const;
    quint8 chipCode() const { return raw[12]; }
    quint8 areaAlign() const { return raw[13]; }
    quint8 byte14() const { return raw[14]; }
    quint8 specialOpt() const { return raw[15]; }
    // VID (bytes 4..7) and PID (bytes 16..31) texts, ended by 0xFF or NUL.
    QString vidText() const;
    QString pidText() const;

    void setHeadCrc(quint16 v);
    void setBurnerSize(quint8 v) { raw[2] = v; }
    void setVersion(quint8 v) { raw[3] = v; }
    void setVidWord(quint32 v);
    void setFlashSize(quint32 v);
    void setChipCode(quint8 v) { raw[12] = v; }
    void setAreaAlign(quint8 v) { raw[13] = v; }
    void setSpecialOpt(quint8 v) { raw[15] = v; }
    // The text's bytes over the VID (at most 4) or PID (at most 16) field;
    // the bytes after them stay as they are.
    void setVidBytes(const QByteArray &text);
    void setPidBytes(const QByteArray &text);

    void scramble();
    void seal(bool scrambleHead = true);
};

#endif // KZ_FLASH_HEAD_H
