// The Thumb encodings that more than one reader of code needs (ARMv6-M
// Architecture Reference Manual, A5 and A6.7): how long an instruction is,
// the BL pair, branch offsets and sign extension. The interpreter decodes
// with them, the cycle table (cpu_timing.cpp) times with them and the line
// table (coverage/line_table.cpp) finds branches and calls with them, so the
// three read an image alike.
#pragma once

#include <cstdint>

namespace emulator::thumb {

// `value`'s low `bits` bits as a two's complement number, in 32 bits.
constexpr uint32_t signExtend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return (value ^ sign) - sign;
}

// A 32-bit instruction starts with 0b11101, 0b11110 or 0b11111 in bits
// 15:11 of its first halfword (A5.1).
constexpr bool isWide(uint32_t first) { return (first >> 11) >= 0x1D; }

// BL (T1): 11110 S imm10, 11 J1 1 J2 imm11. It is the only 32-bit ARMv6-M
// instruction with bits 15:14 and 12 of its second halfword set.
constexpr bool isBl(uint32_t first, uint32_t second) {
  return (first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000;
}

// BL's offset from its address + 4: S:I1:I2:imm10:imm11:0, I1 = NOT(J1 XOR
// S), I2 = NOT(J2 XOR S), sign-extended (two's complement in 32 bits).
constexpr uint32_t blOffset(uint32_t first, uint32_t second) {
  const uint32_t s = (first >> 10) & 1;
  const uint32_t i1 = ~((second >> 13) ^ s) & 1;
  const uint32_t i2 = ~((second >> 11) ^ s) & 1;
  return signExtend(s << 24 | i1 << 23 | i2 << 22 | (first & 0x3FF) << 12 | (second & 0x7FF) << 1, 25);
}

// B<cond> (T1): 1101 cond imm8; cond 1110 and 1111 are UDF and SVC.
constexpr bool isConditionalBranch(uint32_t halfword) {
  return (halfword & 0xF000) == 0xD000 && ((halfword >> 8) & 0xF) < 0xE;
}
constexpr uint32_t conditionalBranchOffset(uint32_t halfword) { return signExtend(halfword & 0xFF, 8) * 2; }

// B (T2): 11100 imm11.
constexpr uint32_t branchOffset(uint32_t halfword) { return signExtend(halfword & 0x7FF, 11) * 2; }

// BLX Rm: 0100 0111 1 Rm 000.
constexpr bool isBlxRegister(uint32_t halfword) { return (halfword & 0xFF87) == 0x4780; }

// Where a branch at `address` with `offset` goes: the PC reads as the
// instruction's address + 4 in Thumb state.
constexpr uint32_t branchTarget(uint32_t address, uint32_t offset) { return address + 4 + offset; }

}  // namespace emulator::thumb
