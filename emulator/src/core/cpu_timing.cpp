#include "emulator/cpu_timing.h"

#include <bit>

namespace emulator {
namespace {

uint32_t halfword(std::span<const uint8_t> code, size_t at) {
  return static_cast<uint32_t>(code[at] | (code[at + 1] << 8));
}

bool isWide(uint32_t first) { return (first >> 11) >= 0x1D; }  // 0b11101, 0b11110, 0b11111

struct Decoded {
  uint32_t cycles;
  uint32_t length;
  bool store = false;
  bool lowers_sp = false;
  bool conditional = false;
  int32_t branch_offset = 0;
};

Decoded decode(std::span<const uint8_t> code) {
  const uint32_t op = halfword(code, 0);
  if (isWide(op)) {
    if (code.size() < 4) {
      return {1, 2};
    }
    const uint32_t second = halfword(code, 2);
    // BL: 11110 S imm10, 11 J1 1 J2 imm11.
    if ((op & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
      return {3, 4};
    }
    // MSR, MRS, DMB, DSB, ISB and anything else 32-bit in ARMv6-M.
    return {3, 4};
  }
  const uint32_t top = op >> 12;
  switch (top) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
      return {1, 2};  // shifts, add/sub, immediates
    case 0x4:
      if ((op & 0xFC00) == 0x4000) {
        return {1, 2};  // data processing, MULS included
      }
      if ((op & 0xFC00) == 0x4400) {
        if ((op & 0xFF00) == 0x4700) {
          return {2, 2};  // BX, BLX
        }
        const uint32_t rd = (op & 0x7) | ((op >> 4) & 0x8);
        const bool compare = (op & 0xFF00) == 0x4500;
        const bool pc_written = rd == 15 && !compare;
        const bool sp_written = rd == 13 && !compare;
        return {pc_written ? 2u : 1u, 2, false, sp_written};
      }
      return {2, 2};  // LDR literal
    case 0x5: {
      const uint32_t opb = (op >> 9) & 0x7;
      return {2, 2, opb <= 2};  // STR, STRH, STRB register forms store
    }
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
      return {2, 2, (op & 0x0800) == 0};  // bit 11 clear: store
    case 0xA:
      return {1, 2};  // ADR, ADD Rd, SP, #imm
    case 0xB: {
      if ((op & 0xFF80) == 0xB080) {
        return {1, 2, false, true};  // SUB SP, SP, #imm
      }
      if ((op & 0xFE00) == 0xB400) {  // PUSH
        const uint32_t n = std::popcount(op & 0x1FF);
        return {1 + n, 2, true, true};
      }
      if ((op & 0xFE00) == 0xBC00) {  // POP
        const uint32_t n = std::popcount(op & 0x1FF);
        return {(op & 0x100) != 0 ? 3 + n : 1 + n, 2};
      }
      return {1, 2};  // ADD SP, extend, REV, CPS, hints, BKPT
    }
    case 0xC: {
      const uint32_t n = std::popcount(op & 0xFF);
      return {1 + n, 2, (op & 0x0800) == 0};  // STM stores, LDM loads
    }
    case 0xD: {
      const uint32_t cond = (op >> 8) & 0xF;
      if (cond >= 0xE) {
        return {1, 2};  // UDF, SVC: the exception is timed separately
      }
      Decoded branch{1, 2};
      branch.conditional = true;
      branch.branch_offset = static_cast<int8_t>(op & 0xFF) * 2;
      return branch;
    }
    case 0xE:
      return {2, 2};  // B
    default:
      return {1, 2};
  }
}

}  // namespace

InstructionTiming timeInstruction(std::span<const uint8_t> code) {
  const Decoded decoded = decode(code);
  return {decoded.cycles, decoded.length};
}

BlockTiming timeBlock(uint32_t address, std::span<const uint8_t> code) {
  BlockTiming timing;
  size_t at = 0;
  while (at + 2 <= code.size()) {
    const uint32_t first = halfword(code, at);
    if (isWide(first) && at + 4 > code.size()) {
      break;
    }
    const Decoded decoded = decode(code.subspan(at));
    timing.cycles += decoded.cycles;
    timing.instructions += 1;
    timing.stores = timing.stores || decoded.store;
    timing.lowers_sp = timing.lowers_sp || decoded.lowers_sp;
    timing.ends_in_conditional_branch = decoded.conditional;
    if (decoded.conditional) {
      // The PC reads as the instruction's address plus 4.
      timing.branch_target = static_cast<uint32_t>(address + at + 4 + decoded.branch_offset);
    }
    at += decoded.length;
  }
  return timing;
}

}  // namespace emulator
