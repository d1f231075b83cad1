// The machine's count of time per block, in the form an engine can keep
// itself: for the usual block (flash, timed before, nothing to look at before
// it, the deadline not reached) counting it is all the machine would do, so
// an engine that has the ledger counts it in place, without a call, and runs
// on to the next one. Every other block goes to EngineClient::onBlock, where
// the machine does the rest (deadlines, exceptions, stops, the memory guard,
// the block observer and wait loops) with the same ledger.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/cpu_timing.h"

namespace emulator {

struct BlockLedger {
  struct BlockInfo {
    BlockTiming timing;
    uint32_t size = 0;
    // Idle detection: state at the previous visit.
    uint64_t epoch = ~uint64_t{0};
    uint64_t cycles_at_visit = 0;
    // The epoch in which the passes of a loop through this block were seen
    // to change its registers (kBusyLoopPasses in a row, machine_time.cpp): until the
    // epoch ends the block is counted as usual, not examined at every pass.
    uint64_t busy_epoch = ~uint64_t{0};
  };
  // The one loop watched for idling (Machine::waitingAt): the block that heads
  // it, the epoch, total_cycles_, instructions_ and polled_reads_ of its last
  // visit, the registers blocks wrote since (BlockTiming::writes), and the
  // values at that visit of the registers in `captured`.
  struct LoopWatch {
    int32_t block = -1;
    uint64_t epoch = 0;
    uint64_t visit_cycles = 0;
    uint64_t visit_instructions = 0;
    uint64_t visit_polled_reads = 0;
    uint32_t written = 0;
    uint32_t blocks = 0;  // blocks run since that visit
    uint32_t captured = 0;
    uint32_t changed_passes = 0;  // passes in a row seen to change the registers
    uint32_t values[17] = {};
  };
  // Where the previous block's conditional branch goes if taken (kNoBranch
  // when it did not end in one): a block starting there pays the branch.
  static constexpr uint32_t kNoBranch = 1;  // blocks start at even addresses
  static constexpr uint32_t kLedgerFlashBase = 0x0800'0000;

  // Where in blocks_ the flash block timed last at `address` (of any
  // size) is; -1 if none is.
  int32_t flashBlockIndex(uint32_t address) const {
    const uint32_t slot = (address - kLedgerFlashBase) / 2;
    return address >= kLedgerFlashBase && slot < flash_block_index_.size() ? flash_block_index_[slot] : -1;
  }
  // Nearly every block is a flash block seen before: one table look-up.
  BlockInfo* knownFlashBlock(uint32_t address, uint32_t size) {
    const int32_t index = flashBlockIndex(address);
    if (index >= 0 && blocks_[static_cast<std::size_t>(index)].size == size) {
      return &blocks_[static_cast<std::size_t>(index)];
    }
    return nullptr;
  }

  // Counts the block of `size` bytes at `address` about to run if it is the
  // usual kind; false if the machine must see it (EngineClient::onBlock).
  // `index` is where in blocks_ the block at `address` was found before, or
  // -1: an address keeps its index (a block timed again there with another
  // size replaces the one before in place), so a caller that runs the same
  // block again, a loop, passes it back and saves the look-up.
  // `sp` is the stack pointer in use, if the caller has it at hand: after a
  // block that lowered it, the lowest one is then kept here too, unless the
  // memory guard checks the stack.
  [[gnu::always_inline]] bool countUsualBlock(uint32_t address, uint32_t size, int32_t& index,
                                              const uint32_t* sp = nullptr) {
    if (stop_requested_ || check_exceptions_ || block_observed_) [[unlikely]] {
      return false;
    }
    if (previous_lowered_sp_) {
      if (sp == nullptr || guarded_) {
        return false;
      }
      lowest_sp_ = *sp < lowest_sp_ ? *sp : lowest_sp_;
      previous_lowered_sp_ = false;
    }
    const uint64_t taken = address == taken_branch_target_ ? (wait_states_ ? 2 : 1) : 0;
    if (cycles_since_base_ + taken >= deadline_cycles_) {
      return false;
    }
    if (index < 0) {
      index = flashBlockIndex(address);
      if (index < 0) {
        return false;
      }
    }
    BlockInfo* block = &blocks_[static_cast<std::size_t>(index)];
    // A block seen before in this epoch may close a wait loop's pass.
    if (block->size != size || (block->epoch == epoch_ && block->busy_epoch != epoch_)) {
      return false;
    }
    cycles_since_base_ += taken;
    total_cycles_ += taken;
    taken_branch_target_ = kNoBranch;
    last_block_address_ = address;
    countBlockRun(*block);
    return true;
  }

  // What counting a block does, the block observer aside.
  [[gnu::always_inline]] void countBlockRun(BlockInfo& block) {
    block.epoch = epoch_;
    block.cycles_at_visit = total_cycles_;
    polled_reads_at_count_ = polled_reads_;

    watch_.written |= block.timing.writes;
    ++watch_.blocks;
    cycles_since_base_ += block.timing.cycles;
    total_cycles_ += block.timing.cycles;
    instructions_ += block.timing.instructions;
    if (block.timing.stores) {
      ++epoch_;
    }
    previous_lowered_sp_ = block.timing.lowers_sp;
    if (block.timing.ends_in_conditional_branch) {
      taken_branch_target_ = block.timing.branch_target;
    }
  }

  // Blocks in flash by halfword index; others in a map. Covers the flash
  // the image occupies, so that the look-up stays in cache.
  std::vector<int32_t> flash_block_index_;
  std::vector<BlockInfo> blocks_;
  LoopWatch watch_;

  uint64_t cycles_since_base_ = 0;
  uint64_t deadline_cycles_ = 0;  // relative to the base; written by Machine::refreshDeadline alone
  uint64_t total_cycles_ = 0;
  uint64_t instructions_ = 0;
  // Bumped by stores, device writes, volatile device reads, events and
  // exceptions: a loop pass in one epoch is repeated exactly until the next.
  uint64_t epoch_ = 0;
  uint64_t polled_reads_ = 0;  // device reads that changed nothing
  uint64_t polled_reads_at_count_ = 0;  // when the last block was counted
  uint32_t last_block_address_ = 0;
  uint32_t taken_branch_target_ = kNoBranch;
  bool previous_lowered_sp_ = false;
  bool stop_requested_ = false;
  bool check_exceptions_ = false;
  bool block_observed_ = false;  // a block observer is set: the machine sees every block
  bool guarded_ = false;         // the memory guard is on: it checks each lowered stack pointer
  uint32_t lowest_sp_ = 0xFFFF'FFFF;
  bool wait_states_ = false;
};

}  // namespace emulator
