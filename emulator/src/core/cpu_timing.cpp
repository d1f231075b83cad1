#include "emulator/cpu_timing.h"

#include <bit>

#include "emulator/thumb.h"

namespace emulator {
namespace {

uint32_t halfword(std::span<const uint8_t> code, size_t at) {
  return static_cast<uint32_t>(code[at] | (code[at + 1] << 8));
}

using thumb::isWide;

constexpr uint32_t low(uint32_t reg) { return 1u << (reg & 0x7); }
constexpr uint32_t kLowRegisters = 0xFF;

// A register number as a mask bit; the PC is left out of the masks.
constexpr uint32_t registerBit(uint32_t reg) {
  return reg == 13 ? kWritesSp : reg == 14 ? kWritesLr : reg == 15 ? 0u : 1u << reg;
}

// Registers one instruction reads and writes (see kReadsAnything and
// BlockTiming::writes). Thumb-1 and the 32-bit ARMv6-M instructions;
// anything else reads and writes everything.
struct RegisterUse {
  uint32_t reads;
  uint32_t writes;
};
constexpr RegisterUse kUsesAnything{kReadsAnything, kWritesAnything};

RegisterUse registerUse(uint32_t op, uint32_t second, bool wide) {
  if (wide) {
    if (thumb::isBl(op, second)) return {0, kWritesLr};
    if ((op & 0xFFF0) == 0xF3B0 && (second & 0xFF00) == 0x8F00) return {0, 0};         // DSB, DMB, ISB
    if (op == 0xF3EF && (second & 0xF000) == 0x8000) {  // MRS Rd, spec: of those, PRIMASK alone has a bit
      return {(second & 0xFF) == 0x10 ? kWritesPrimask : kReadsAnything, registerBit((second >> 8) & 0xF)};
    }
    if ((op & 0xFFF0) == 0xF380 && (second & 0xFF00) == 0x8800 && (second & 0xFF) == 0x10) {
      return {registerBit(op & 0xF), kWritesPrimask};  // MSR PRIMASK, Rn
    }
    return kUsesAnything;
  }
  switch (op >> 12) {
    case 0x0:
    case 0x1: {
      const uint32_t writes = low(op) | kWritesFlags;
      if ((op >> 11) == 0x3) {  // ADDS/SUBS register or imm3: every flag set
        return {low(op >> 3) | ((op & 0x0400) != 0 ? 0u : low(op >> 6)), writes};
      }
      return {low(op >> 3) | kWritesFlags, writes};  // shifts by immediate keep V (and C when by 0)
    }
    case 0x2:
    case 0x3: {  // MOVS keeps C and V; CMP writes only the flags; ADDS, SUBS with imm8
      const uint32_t kind = (op >> 11) & 0x3;
      const uint32_t rdn = low(op >> 8);
      return {kind == 0 ? kWritesFlags : rdn, kind == 1 ? kWritesFlags : rdn | kWritesFlags};
    }
    case 0x4: {
      if ((op & 0xFC00) == 0x4000) {
        const uint32_t opcode = (op >> 6) & 0xF;
        const uint32_t rdn = low(op);
        const uint32_t rm = low(op >> 3);
        const bool compares = opcode == 0x8 || opcode == 0xA || opcode == 0xB;  // TST, CMP, CMN: flags only
        const uint32_t writes = compares ? kWritesFlags : rdn | kWritesFlags;
        switch (opcode) {
          case 0x9:  // RSBS Rd, Rm, #0
            return {rm, writes};
          case 0xA:  // CMP
          case 0xB:  // CMN
            return {rdn | rm, writes};
          case 0xF:  // MVNS keeps C and V
            return {rm | kWritesFlags, writes};
          default:  // logical, shifts and MULS keep some flags; ADCS and SBCS take C
            return {rdn | rm | kWritesFlags, writes};
        }
      }
      if ((op & 0xFC00) == 0x4400) {  // ADD, CMP, MOV (high registers), BX/BLX
        const uint32_t rd = registerBit((op & 0x7) | ((op >> 4) & 0x8));
        const uint32_t rm = registerBit((op >> 3) & 0xF);
        switch ((op >> 8) & 0x3) {
          case 0:
            return {rd | rm, rd};
          case 1:
            return {rd | rm, kWritesFlags};
          case 2:
            return {rm, rd};
          default:
            return {rm, (op & 0x80) != 0 ? kWritesLr : 0u};
        }
      }
      return {0, low(op >> 8)};  // LDR literal
    }
    case 0x5: {  // register offset: STR, STRH, STRB, then LDRSB, LDR, LDRH, LDRB, LDRSH
      const uint32_t address = low(op >> 3) | low(op >> 6);
      return ((op >> 9) & 0x7) <= 2 ? RegisterUse{address | low(op), 0} : RegisterUse{address, low(op)};
    }
    case 0x6:
    case 0x7:
    case 0x8:  // immediate offset; bit 11 set: a load
      return (op & 0x0800) != 0 ? RegisterUse{low(op >> 3), low(op)} : RegisterUse{low(op >> 3) | low(op), 0};
    case 0x9:  // SP-relative
      return (op & 0x0800) != 0 ? RegisterUse{kWritesSp, low(op >> 8)} : RegisterUse{kWritesSp | low(op >> 8), 0};
    case 0xA:  // ADD Rd, SP, #imm; ADR
      return {(op & 0x0800) != 0 ? kWritesSp : 0u, low(op >> 8)};
    case 0xB:
      if ((op & 0xFF00) == 0xB000) return {kWritesSp, kWritesSp};                            // ADD/SUB SP, #imm
      if ((op & 0xFF00) == 0xB200 || (op & 0xFF00) == 0xBA00) return {low(op >> 3), low(op)};  // extend, REV
      if ((op & 0xFE00) == 0xB400) {                                                           // PUSH
        return {kWritesSp | (op & kLowRegisters) | ((op & 0x100) != 0 ? kWritesLr : 0u), kWritesSp};
      }
      if ((op & 0xFE00) == 0xBC00) {  // POP (a PC in the list branches)
        return {kWritesSp, (op & kLowRegisters) | kWritesSp};
      }
      if ((op & 0xFFEF) == 0xB662) return {0, kWritesPrimask};                        // CPSIE i, CPSID i
      if ((op & 0xFF00) == 0xBE00 || (op & 0xFF00) == 0xBF00) return {0, 0};         // BKPT, hints
      return kUsesAnything;
    case 0xC: {
      const uint32_t base = low(op >> 8);
      const uint32_t list = op & kLowRegisters;
      if ((op & 0x0800) == 0) return {base | list, base};  // STMIA writes its base back
      // LDMIA: the listed registers, and the base unless it is one of them.
      return {base, list | ((list & base) != 0 ? 0u : base)};
    }
    case 0xD:  // B<cond>; UDF and SVC write nothing here (the exception is handled apart)
      return {((op >> 8) & 0xF) < 0xE ? kWritesFlags : kReadsAnything, 0};
    case 0xE:
      return {0, 0};  // B
    default:
      return kUsesAnything;
  }
}

struct Decoded {
  uint32_t cycles;
  uint32_t length;
  bool store = false;
  bool lowers_sp = false;
  bool conditional = false;
  uint32_t branch_offset = 0;  // two's complement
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
    if (thumb::isBl(op, second)) {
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
      if (!thumb::isConditionalBranch(op)) {
        return {1, 2};  // UDF, SVC: the exception is timed separately
      }
      Decoded branch{1, 2};
      branch.conditional = true;
      branch.branch_offset = thumb::conditionalBranchOffset(op);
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
  const bool wide = isWide(op);
  const RegisterUse use =
      !wide ? registerUse(op, 0, false) : code.size() >= 4 ? registerUse(op, halfword(code, 2), true) : kUsesAnything;
  decoded.reads = use.reads;
  decoded.writes = use.writes;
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
      timing.branch_target = thumb::branchTarget(static_cast<uint32_t>(address + at), decoded.branch_offset);
    }
    at += decoded.length;
  }
  return timing;
}

}  // namespace emulator
