/*
 * Scrambling and checksum helpers. The nw26 scrambler XORs data with the low bytes of a 16-bit
 * register that shifts left and XORs in 0x1021 when bit 15 was set. Its stream is read from
 * compile-time tables 32 bytes at a time, so applying it twice restores the data. Record-chain
 * decoding and the fixed cipher text build on this scrambler. The key decoders feed fixed table
 * bytes through CRC-16 and CRC-8 registers instead. blank_crc16 and gen_random stand alone.
 */
#include "kz_crypto.h"

#include "kz_constants.h"
#include "kz_trace.h"
#include "kz_util.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

const char *const kTraceEncode = "kz_crypto::nw26_crc_encode";
const char *const kTraceDecodeKey = "kz_crypto::decode_key";
const char *const kTraceUsbEncode = "kz_crypto::usb_scsi_crc_encode";

constexpr uint32_t kChainHeadSize = 16;

// The descrambler's register (shift left, XOR 0x1021 when bit 15 was set)
// runs without input, so its keystream is linear in the starting value:
// the stream of r is the XOR of the streams of r's low byte and of its high
// byte. The tables hold, per byte value, the 32 stream bytes and the register
// 32 steps on.
constexpr uint32_t kStreamRun = 32;

// Holds 2 × 256 × 32 stream bytes, about 16 KiB, plus one advanced register per byte value and
// half.
struct Nw26Tables
{
    uint8_t stream[2][256][kStreamRun];
    uint16_t advance[2][256];
};

constexpr uint16_t nw26Step(uint16_t reg)
{
    // For example, 0x8001 shifts to 0x0002 and then XORs to 0x1023.
    return (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021)
                          : static_cast<uint16_t>(reg << 1);
}

constexpr Nw26Tables makeNw26Tables()
{
    Nw26Tables tables {};
    for (int half = 0; half < 2; ++half) {
        for (int b = 0; b < 256; ++b) {
            // Half 0 covers registers 0x00..0xFF and half 1 covers 0x0100..0xFF00. Each stream
            // byte is the register's low byte taken before that step.
            uint16_t reg = static_cast<uint16_t>(b << (8 * half));
            for (uint32_t i = 0; i < kStreamRun; ++i) {
                tables.stream[half][b][i] = static_cast<uint8_t>(reg & 0xFF);
                reg = nw26Step(reg);
            }
            tables.advance[half][b] = reg;
        }
    }
    return tables;
}

alignas(64) constexpr Nw26Tables kNw26 = makeNw26Tables();

// XORs the first length (at most 32) bytes of the stream of reg onto data.
inline void xorNw26Run(uint8_t *data, uint32_t length, uint16_t reg)
{
    const uint8_t *low = kNw26.stream[0][reg & 0xFF];
    const uint8_t *high = kNw26.stream[1][reg >> 8];
    if (length == kStreamRun) {
        for (uint32_t w = 0; w < kStreamRun; w += 8) {
            uint64_t word, a, b;
            std::memcpy(&word, data + w, 8);
            std::memcpy(&a, low + w, 8);
            std::memcpy(&b, high + w, 8);
            word ^= a ^ b;
            std::memcpy(data + w, &word, 8);
        }
        return;
    }
    for (uint32_t i = 0; i < length; ++i)
        data[i] ^= static_cast<uint8_t>(low[i] ^ high[i]);
}

inline uint16_t nw26Advance(uint16_t reg)
{
    // Both table lookups together give the register 32 steps on, the starting point of the next
    // run.
    return static_cast<uint16_t>(kNw26.advance[0][reg & 0xFF] ^ kNw26.advance[1][reg >> 8]);
}

inline uint16_t nw26Start(uint16_t key, uint32_t address)
{
    // Key 0x6A5D at address 0x40 starts at 0x6A5D ^ 0x10 = 0x6A4D. Addresses 0..3 share a start,
    // and the XOR is truncated to 16 bits.
    return static_cast<uint16_t>(key ^ (address / 4));
}

} // namespace

// Feeds one byte, MSB first and non-reflected, into a CRC-16 with polynomial 0x1021. It returns
// the new register's low byte, which decode_key uses as its stream byte.
uint8_t kz_crypto::crc16_step(uint16_t &reg, uint8_t value)
{
    for (int bit = 7; bit >= 0; --bit) {
        const bool dataBit = (value >> bit) & 1;
        const bool topBit = (reg >> 15) & 1;
        reg = static_cast<uint16_t>(reg << 1);
        if (topBit != dataBit)
            reg ^= 0x1021;
    }
    return static_cast<uint8_t>(reg & 0xFF);
}

void kz_crypto::nw26_crc_encode(uint16_t key, uint8_t *data, uint32_t length, uint32_t address)
{
    KZ_TRACE_ENTER(kTraceEncode);
    if (length == 0 || !data)
        KZ_TRACE_RETURN_VOID(kTraceEncode);

    // Long data is scrambled as one continuous stream. After each 32-byte piece the register is
    // advanced rather than restarted, which matches stepping a single register across the whole
    // buffer.
    uint16_t reg = nw26Start(key, address);
    while (length > 0) {
        const uint32_t piece = qMin(kStreamRun, length);
        xorNw26Run(data, piece, reg);
        reg = nw26Advance(reg);
        data += piece;
        length -= piece;
    }
    KZ_TRACE_LEAVE_VOID(kTraceEncode);
}

void kz_crypto::nw26_crc_encode(uint16_t key, QByteArray &data, uint32_t address)
{
    if (data.isEmpty()) {
        // Keep the trace pattern of the pointer form.
        nw26_crc_encode(key, nullptr, 0, address);
        return;
    }
    nw26_crc_encode(key, reinterpret_cast<uint8_t *>(data.data()),
                    static_cast<uint32_t>(data.size()), address);
}

// Unlike nw26_crc_encode, the stream restarts for each 32-byte block from the key and that block's
// own address, which grows by 32. Any block can therefore be scrambled or undone on its own. A
// short last block uses the first bytes of its stream. Traced calls give the same bytes, because
// one piece is one run.
void kz_crypto::nw26_crc_encode_blocks(uint16_t key, uint8_t *data, uint32_t address,
                                       uint32_t length)
{
    static_assert(kStreamRun == 32, "one table run per block");
    const bool traced = g_trace.isTraceEnabled();
    while (length > 0) {
        const uint32_t piece = qMin<uint32_t>(32, length);
        if (traced)
            nw26_crc_encode(key, data, piece, address); // one traced call per block
        else
            xorNw26Run(data, piece, nw26Start(key, address));
        data += piece;
        address += 32;
        length -= piece;
    }
}

void kz_crypto::nw26_crc_encode_blocks(uint16_t key, uint32_t address, QByteArray &data)
{
    if (data.isEmpty())
        return;
    nw26_crc_encode_blocks(key, reinterpret_cast<uint8_t *>(data.data()), address,
                           static_cast<uint32_t>(data.size()));
}

void kz_crypto::decode_key(uint8_t *data, int length, const uint8_t key[4])
{
    KZ_TRACE_ENTER(kTraceDecodeKey);
    // Key bytes 0..1, low byte first, seed the register, and bytes 2..3 are fed in next. Each data
    // byte is then XORed with the register after the next of the 16 table bytes is fed, cycling
    // through the table.
    uint16_t reg = static_cast<uint16_t>(key[0] | key[1] << 8);
    crc16_step(reg, key[2]);
    crc16_step(reg, key[3]);
    int t = 0;
    for (int i = 0; i < length; ++i) {
        data[i] ^= crc16_step(reg, kz_const::LINK_KEY_TABLE[t]);
        t = (t + 1) & 15;
    }
    KZ_TRACE_LEAVE_VOID(kTraceDecodeKey);
}

void kz_crypto::decode_key_crc8(const uint8_t key[4], uint8_t *data, int length)
{
    // The CRC-8 of the four key bytes is the seed. Each data byte is XORed with the CRC after the
    // next table byte has been fed.
    uint8_t reg = kz_util::crc8(key, 4, 0);
    int t = 0;
    for (int i = 0; i < length; ++i) {
        reg = kz_util::crc8(kz_const::LINK_KEY_TABLE + t, 1, reg);
        t = (t + 1) & 15;
        data[i] ^= reg;
    }
}

int kz_crypto::decode_record_chain(QByteArray &data, uint16_t key)
{
    if (data.isEmpty())
        return 0;
    return decode_record_chain(reinterpret_cast<uint8_t *>(data.data()),
                               static_cast<uint32_t>(data.size()), key);
}

// Walks a chain of 16-byte heads: descrambles a head, checks its CRC-16 over bytes 0..13 against
// bytes 14..15, then descrambles and checks the record data found at the head's offset. A failed
// check rescrambles what this step opened and stops the walk. Everything from the stop point to
// the end, including a tail of 16 bytes or fewer, is block-scrambled from address 0. The result is
// always 0.
int kz_crypto::decode_record_chain(uint8_t *data, uint32_t length, uint16_t key)
{
    uint64_t pos = 0;
    while (length - pos > kChainHeadSize) {
        uint8_t *head = data + pos;
        const uint64_t remaining = length - pos;
        nw26_crc_encode(key, head, kChainHeadSize, 0);
        if (kz_util::crc16(head, 14) != qFromLittleEndian<quint16>(head + 14)) {
            nw26_crc_encode(key, head, kChainHeadSize, 0);
            break;
        }
        // Length from bytes 2..3 and offset from bytes 8..11, counted from the head. Widening to
        // 64 bits keeps offset plus length from overflowing: offset 16 and length 48 give a step
        // of 64.
        const uint64_t dataLength = qFromLittleEndian<quint16>(head + 2);
        const uint64_t dataOffset = qFromLittleEndian<quint32>(head + 8);
        const uint64_t step = dataOffset + dataLength;
        // A record that does not advance would be walked forever (see
        // docs/safeguards.md#common-crypto-record-chain-zero-step).
        if (remaining < step || step == 0) {
            nw26_crc_encode(key, head, kChainHeadSize, 0);
            break;
        }
        uint8_t *recordData = head + dataOffset;
        nw26_crc_encode(key, recordData, static_cast<uint32_t>(dataLength), 0);
        if (kz_util::crc16(recordData, static_cast<int>(dataLength))
            != qFromLittleEndian<quint16>(head + 12)) {
            nw26_crc_encode(key, recordData, static_cast<uint32_t>(dataLength), 0);
            nw26_crc_encode(key, head, kChainHeadSize, 0);
            break;
        }
        pos += step;
    }
    if (pos < length)
        nw26_crc_encode_blocks(key, data + pos, 0, static_cast<uint32_t>(length - pos));
    return 0;
}

uint16_t kz_crypto::blank_crc16(uint32_t length)
{
    // CRC-16/XMODEM of erased ranges of the common sizes.
    static const struct
    {
        uint32_t length;
        uint16_t crc;
    } kStored[] = {
        {512, 0x7FA1},       {1024, 0xC084},      {4096, 0xE03E},      {8192, 0x3063},
        {16384, 0xF1EF},     {32768, 0x1EF0},     {65536, 0x1D0F},     {512u * 1024, 0x0041},
        {1u << 20, 0x84B4},  {2u << 20, 0x278E},  {4u << 20, 0xEDA9},  {8u << 20, 0x1AC7},
        {16u << 20, 0x7FA1}, {32u << 20, 0xC084}, {64u << 20, 0xF653},
    };
    // Length 0 gives 0, the CRC's starting value. Listed sizes skip the computation.
    if (length == 0)
        return 0;
    for (const auto &entry : kStored) {
        if (entry.length == length)
            return entry.crc;
    }
    // Any other length: fed in pieces, the same as over one buffer of 0xFF.
    uint8_t blank[4096];
    std::memset(blank, 0xFF, sizeof blank);
    uint16_t crc = 0;
    uint32_t left = length;
    // Other lengths are fed in slices of up to 4096 bytes of 0xFF, each continuing from the
    // previous CRC, so 5000 bytes is 4096 plus 904.
    while (left > 0) {
        const uint32_t piece = qMin<uint32_t>(sizeof blank, left);
        crc = kz_util::crc16(crc, blank, static_cast<int>(piece));
        left -= piece;
    }
    return crc;
}

void kz_crypto::usb_scsi_crc_encode(const uint8_t key[16], uint8_t *data, uint32_t length)
{
    KZ_TRACE_ENTER(kTraceUsbEncode);
    // The 16-byte key repeats along the data, so a second call restores the data.
    for (uint32_t i = 0; i < length; ++i)
        data[i] ^= key[i % 16];
    KZ_TRACE_LEAVE_VOID(kTraceUsbEncode);
}

QByteArray kz_crypto::decode_cipher_data(const QByteArray &data)
{
    if (data.isEmpty())
        return QByteArray();
    // Works on a copy, so the input is left unchanged. CIPHER_VALUE serves as both key and start
    // address.
    QByteArray copy = data;
    nw26_crc_encode_blocks(kz_const::CIPHER_VALUE, kz_const::CIPHER_VALUE, copy);
    return copy;
}

QString kz_crypto::decode_cipher_text(const QString &hexText)
{
    if (hexText.isEmpty())
        return QString();
    // QByteArray::fromHex skips characters that are not hex. The text ends at the first NUL byte
    // and is read as UTF-8.
    const QByteArray bytes = decode_cipher_data(QByteArray::fromHex(hexText.toUtf8()));
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// The kernel's random source is asked here directly rather than through
// platform/: common/ sits below platform/ and may use nothing of it.
int kz_crypto::gen_random(void *buffer, int length)
{
    // A negative length, or a positive length with a null buffer, gives 0. Length 0 succeeds
    // without reading anything.
    if (length < 0 || (length > 0 && !buffer))
        return 0;
    QByteArray bytes(length, Qt::Uninitialized);
    int filled = 0;
    // getrandom may return fewer bytes than asked, so the loop continues and EINTR retries. Any
    // other error returns 0 with the caller's buffer untouched, because bytes are collected in a
    // temporary and copied only once all have arrived.
    while (filled < length) {
        const ssize_t got
            = getrandom(bytes.data() + filled, static_cast<size_t>(length - filled), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        filled += static_cast<int>(got);
    }
    if (length > 0)
        std::memcpy(buffer, bytes.constData(), static_cast<size_t>(length));
    return 1;
}
