#include "emulator/cpu_timing.h"

#include <bit>

namespace emulator {
namespace {

uint32_t halfword(std::span<const uint8_t> code, size_t at) {
  return static_cast<uint32_t>(code[at] | (code[at + 1] << 8));
}

bool isWide(uint32_t first) { return (first >> 11) >= 0x1D; }  // 0b11101, 0b11110, 0b11111

constexpr uint32_t low(uint32_t reg) { return 1u << (reg & 0x7); }
constexpr uint32_t kLowRegisters = 0xFF;

// Registers one instruction writes (see BlockTiming::writes). Thumb-1 and
// the 32-bit ARMv6-M instructions; everything else writes "anything".
uint32_t writtenRegisters(uint32_t op, uint32_t second, bool wide) {
  if (wide) {
    if ((op & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return kWritesLr;  // BL
    if ((op & 0xFFF0) == 0xF3B0 && (second & 0xFF00) == 0x8F00) return 0;         // DSB, DMB, ISB
    if (op == 0xF3EF && (second & 0xF000) == 0x8000) {                             // MRS Rd, spec
      const uint32_t rd = (second >> 8) & 0xF;
      return rd == 13 ? kWritesSp : rd == 14 ? kWritesLr : rd < 13 ? 1u << rd : 0u;
    }
    if ((op & 0xFFF0) == 0xF380 && (second & 0xFF00) == 0x8800 && (second & 0xFF) == 0x10) {
      return kWritesPrimask;  // MSR PRIMASK, Rn
    }
    return kWritesAnything;
  }
  switch (op >> 12) {
    case 0x0:
    case 0x1:
      return low(op) | kWritesFlags;  // shifts by immediate, ADDS/SUBS register or imm3
    case 0x2:
    case 0x3:  // MOVS, CMP, ADDS, SUBS with imm8; CMP writes only the flags
      return ((op >> 11) & 0x3) == 1 ? kWritesFlags : low(op >> 8) | kWritesFlags;
    case 0x4: {
      if ((op & 0xFC00) == 0x4000) {
        const uint32_t opcode = (op >> 6) & 0xF;  // TST, CMP, CMN: flags only
        return opcode == 0x8 || opcode == 0xA || opcode == 0xB ? kWritesFlags : low(op) | kWritesFlags;
      }
      if ((op & 0xFC00) == 0x4400) {
        const uint32_t kind = (op >> 8) & 0x3;  // ADD, CMP, MOV (high registers), BX/BLX
        if (kind == 1) return kWritesFlags;
        if (kind == 3) return (op & 0x80) != 0 ? kWritesLr : 0u;
        const uint32_t rd = (op & 0x7) | ((op >> 4) & 0x8);
        return rd == 13 ? kWritesSp : rd == 14 ? kWritesLr : rd == 15 ? 0u : 1u << rd;
      }
      return low(op >> 8);  // LDR literal
    }
    case 0x5:
      return ((op >> 9) & 0x7) <= 2 ? 0u : low(op);  // stores, then LDRSB/LDR/LDRH/LDRB/LDRSH
    case 0x6:
    case 0x7:
    case 0x8:
      return (op & 0x0800) != 0 ? low(op) : 0u;  // LDR/LDRB/LDRH immediate
    case 0x9:
      return (op & 0x0800) != 0 ? low(op >> 8) : 0u;  // LDR SP-relative
    case 0xA:
      return low(op >> 8);  // ADR, ADD Rd, SP, #imm
    case 0xB:
      if ((op & 0xFF00) == 0xB000) return kWritesSp;                       // ADD/SUB SP, #imm
      if ((op & 0xFF00) == 0xB200 || (op & 0xFF00) == 0xBA00) return low(op);  // extend, REV
      if ((op & 0xFE00) == 0xB400) return kWritesSp;                       // PUSH
      if ((op & 0xFE00) == 0xBC00) return (op & kLowRegisters) | kWritesSp;  // POP (a PC in the list branches)
      if ((op & 0xFFEF) == 0xB662) return kWritesPrimask;                  // CPSIE i, CPSID i
      if ((op & 0xFF00) == 0xBE00 || (op & 0xFF00) == 0xBF00) return 0;    // BKPT, hints
      return kWritesAnything;
    case 0xC: {
      const uint32_t base = low(op >> 8);
      if ((op & 0x0800) == 0) return base;  // STMIA writes its base back
      // LDMIA: the listed registers, and the base unless it is one of them.
      return (op & kLowRegisters) | ((op & kLowRegisters & base) != 0 ? 0u : base);
    }
    case 0xD:
    case 0xE:
      return 0;  // conditional branches, UDF and SVC (the exception is handled apart), B
    default:
      return kWritesAnything;
  }
}

// A register number as a mask bit; the PC reads as a constant.
constexpr uint32_t registerBit(uint32_t reg) {
  return reg == 13 ? kWritesSp : reg == 14 ? kWritesLr : reg == 15 ? 0u : 1u << reg;
}

// Registers one instruction reads (see kReadsAnything).
uint32_t readRegisters(uint32_t op, uint32_t second, bool wide) {
  if (wide) {
    if ((op & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return 0;  // BL
    if ((op & 0xFFF0) == 0xF3B0 && (second & 0xFF00) == 0x8F00) return 0;  // DSB, DMB, ISB
    if (op == 0xF3EF && (second & 0xF000) == 0x8000 && (second & 0xFF) == 0x10) {
      return kWritesPrimask;  // MRS Rd, PRIMASK
    }
    if ((op & 0xFFF0) == 0xF380 && (second & 0xFF00) == 0x8800 && (second & 0xFF) == 0x10) {
      return registerBit(op & 0xF);  // MSR PRIMASK, Rn
    }
    return kReadsAnything;
  }
  switch (op >> 12) {
    case 0x0:
    case 0x1:
      if ((op >> 11) == 0x3) {  // ADDS/SUBS register or imm3: every flag set
        return low(op >> 3) | ((op & 0x0400) != 0 ? 0u : low(op >> 6));
      }
      return low(op >> 3) | kWritesFlags;  // shifts by immediate keep V (and C when by 0)
    case 0x2:
    case 0x3:  // MOVS keeps C and V; CMP, ADDS, SUBS set every flag from Rn
      return ((op >> 11) & 0x3) == 0 ? kWritesFlags : low(op >> 8);
    case 0x4: {
      if ((op & 0xFC00) == 0x4000) {
        const uint32_t opcode = (op >> 6) & 0xF;
        const uint32_t rdn = low(op);
        const uint32_t rm = low(op >> 3);
        switch (opcode) {
          case 0x9:  // RSBS Rd, Rm, #0
            return rm;
          case 0xA:  // CMP
          case 0xB:  // CMN
            return rdn | rm;
          case 0xF:  // MVNS keeps C and V
            return rm | kWritesFlags;
          default:  // logical, shifts and MULS keep some flags; ADCS and SBCS take C
            return rdn | rm | kWritesFlags;
        }
      }
      if ((op & 0xFC00) == 0x4400) {
        const uint32_t kind = (op >> 8) & 0x3;  // ADD, CMP, MOV (high registers), BX/BLX
        const uint32_t rd = (op & 0x7) | ((op >> 4) & 0x8);
        const uint32_t rm = registerBit((op >> 3) & 0xF);
        return kind <= 1 ? registerBit(rd) | rm : rm;
      }
      return 0;  // LDR literal
    }
    case 0x5: {
      const uint32_t address = low(op >> 3) | low(op >> 6);
      return ((op >> 9) & 0x7) <= 2 ? address | low(op) : address;  // stores read Rt too
    }
    case 0x6:
    case 0x7:
    case 0x8:
      return (op & 0x0800) != 0 ? low(op >> 3) : low(op >> 3) | low(op);
    case 0x9:
      return (op & 0x0800) != 0 ? kWritesSp : kWritesSp | low(op >> 8);
    case 0xA:
      return (op & 0x0800) != 0 ? kWritesSp : 0u;  // ADD Rd, SP, #imm; ADR
    case 0xB:
      if ((op & 0xFF00) == 0xB000) return kWritesSp;                           // ADD/SUB SP, #imm
      if ((op & 0xFF00) == 0xB200 || (op & 0xFF00) == 0xBA00) return low(op >> 3);  // extend, REV
      if ((op & 0xFE00) == 0xB400) {                                           // PUSH
        return kWritesSp | (op & kLowRegisters) | ((op & 0x100) != 0 ? kWritesLr : 0u);
      }
      if ((op & 0xFE00) == 0xBC00) return kWritesSp;                           // POP
      if ((op & 0xFFEF) == 0xB662) return 0;                                   // CPSIE i, CPSID i
      if ((op & 0xFF00) == 0xBE00 || (op & 0xFF00) == 0xBF00) return 0;        // BKPT, hints
      return kReadsAnything;
    case 0xC:
      return (op & 0x0800) != 0 ? low(op >> 8) : low(op >> 8) | (op & kLowRegisters);  // LDMIA, STMIA
    case 0xD:
      return ((op >> 8) & 0xF) < 0xE ? kWritesFlags : kReadsAnything;  // B<cond>; UDF, SVC
    case 0xE:
      return 0;  // B
    default:
      return kReadsAnything;
  }
}

struct Decoded {
  uint32_t cycles;
  uint32_t length;
  bool store = false;
  bool lowers_sp = false;
  bool conditional = false;
  int32_t branch_offset = 0;
  uint32_t writes = kWritesAnything;
  uint32_t reads = kReadsAnything;
};

Decoded decodeTiming(std::span<const uint8_t> code) {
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

Decoded decode(std::span<const uint8_t> code) {
  Decoded decoded = decodeTiming(code);
  const uint32_t op = halfword(code, 0);
  if (isWide(op)) {
    const bool whole = code.size() >= 4;
    decoded.writes = whole ? writtenRegisters(op, halfword(code, 2), true) : kWritesAnything;
    decoded.reads = whole ? readRegisters(op, halfword(code, 2), true) : kReadsAnything;
  } else {
    decoded.writes = writtenRegisters(op, 0, false);
    decoded.reads = readRegisters(op, 0, false);
  }
  return decoded;
}

}  // namespace

InstructionTiming timeInstruction(std::span<const uint8_t> code) {
  const Decoded decoded = decode(code);
  return {decoded.cycles, decoded.length, decoded.writes, decoded.reads};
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
    timing.reads_before_writing |= decoded.reads & ~timing.writes;
    timing.writes |= decoded.writes;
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
