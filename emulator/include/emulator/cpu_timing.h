// Cycle costs of Cortex-M0+ instructions, decoded once per translated block.
//
// The model (Cortex-M0+ technical reference manual, zero-wait-state memory):
//   data processing, MOVS/ADDS/..., MULS (single-cycle multiplier), CPS,
//   hints, extend/reverse                                       1
//   single loads and stores (LDR/STR/.., literal, SP-relative)  2
//   LDM/STM, PUSH, POP without PC                               1 + N
//   POP with PC                                                 3 + N
//   B, BX, BLX, ADD/MOV to PC                                   2
//   B<cond>: 1 not taken, 2 taken (the extra cycle is added when
//   the next block starts at the branch target)
//   BL                                                          3
//   MSR, MRS, DMB, DSB, ISB                                     3
//   exception entry 15, exception return 16, tail-chain 6
// Flash runs with zero wait states up to 24 MHz HCLK (RM0454, flash access
// latency), which covers every clock this board uses; above that each taken
// branch costs one more cycle, as the prefetcher hides sequential fetches.
#pragma once

#include <cstdint>
#include <span>

namespace emulator {

inline constexpr uint32_t kExceptionEntryCycles = 15;
inline constexpr uint32_t kExceptionReturnCycles = 16;
inline constexpr uint32_t kTailChainCycles = 6;

// Registers an instruction may write, as a mask over r0-r12 (bits 0-12),
// SP (13), LR (14), the APSR flags (15) and PRIMASK (16). The PC is left
// out: a block's next address says where it went. Anything not decoded
// counts as writing everything.
inline constexpr uint32_t kWritesSp = 1u << 13;
inline constexpr uint32_t kWritesLr = 1u << 14;
inline constexpr uint32_t kWritesFlags = 1u << 15;
inline constexpr uint32_t kWritesPrimask = 1u << 16;
inline constexpr uint32_t kWritesAnything = (1u << 17) - 1;
// The registers an instruction reads, in the same bits. An instruction that
// sets some flags and keeps others (MOVS, ANDS, shifts keep C or V) reads
// the flags: what it leaves depends on what was there. The PC is left out,
// as it reads as the instruction's own address. Anything not decoded reads
// everything.
inline constexpr uint32_t kReadsAnything = kWritesAnything;

struct BlockTiming {
  uint32_t cycles = 0;        // with a final conditional branch counted as not taken
  uint32_t instructions = 0;
  bool stores = false;        // contains a store to memory (STR*, STM, PUSH)
  bool lowers_sp = false;     // PUSH or SUB SP: the stack may have grown
  bool ends_in_conditional_branch = false;
  uint32_t branch_target = 0;  // of that branch
  uint32_t writes = 0;         // registers the block may write (kWrites*, r0-r12 as bits 0-12)
  // Registers the block may read before writing them. A block that writes
  // none of them, run again with memory and the other registers unchanged,
  // computes the same values again: one pass of a loop of this block alone
  // shows where every further pass ends.
  uint32_t reads_before_writing = 0;
};

// Decodes the Thumb code of one block starting at `address`. Bytes past the
// last whole instruction are ignored.
BlockTiming timeBlock(uint32_t address, std::span<const uint8_t> code);

// Cycles of the one instruction at the start of `code` and its length in bytes.
struct InstructionTiming {
  uint32_t cycles;
  uint32_t length;
  uint32_t writes;  // as BlockTiming::writes
  uint32_t reads;   // kReadsAnything if not decoded
};
InstructionTiming timeInstruction(std::span<const uint8_t> code);

}  // namespace emulator
