#ifndef KZ_SIM_CHECK_H
#define KZ_SIM_CHECK_H

#include <cstddef>
#include <cstdint>

// Check values and the link scrambler as the simulated chips compute them.
// They are written apart from the tool's own code, so that the chips check
// the tool instead of repeating it; only the fixed values of the constants
// header are shared. Pure functions, any thread.
namespace kz_sim_check {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR (check value of "123456789": 0x31C3).
uint16_t crc16(const void *data, size_t length);

// CRC-8/MAXIM: reflected polynomial 0x8C (0x31), initial value 0, no final
// XOR (check value of "123456789": 0xA1).
uint8_t crc8(const void *data, size_t length);

// One step of the keystream register: the 8 bits of value, most significant
// first, into a CRC-16 (0x1021) register; returns its new low byte.
uint8_t keyStep(uint16_t &reg, uint8_t value);

// XORs data with the keystream of a 4-byte key: the register starts as key
// bytes 0 and 1 (low byte first) and takes key bytes 2 and 3; then each data
// byte takes the low byte after one step over the next byte of the link-key
// table (16 bytes, round). Its own inverse.
void linkScramble(uint8_t *data, size_t length, const uint8_t key[4]);

} // namespace kz_sim_check

#endif // KZ_SIM_CHECK_H
