// Time on the core: blocks counted in cycles, the next deadline, and wait
// loops skipped by whole passes to it.
#include <algorithm>
#include <bit>
#include <iterator>

#include "emulator/machine.h"

namespace emulator {
namespace {

using models::Picoseconds;

// The longest loop that still counts as waiting: HAL_Delay's loop is a few
// dozen cycles; anything this long is doing work.
constexpr uint64_t kMaxIdleLoopCycles = 1000;
// Comparing registers costs about what a few loop passes do: a loop is
// examined only when at least this many passes fit before its deadline.
constexpr uint64_t kMinSkippedPasses = 4;
// Passes in a row of one loop, in one epoch, that changed its registers:
// the loop computes, and its blocks are counted as usual until the epoch ends.
constexpr uint32_t kBusyLoopPasses = 4;

}  // namespace

void Machine::syncTimeWithEvents() {
  const Picoseconds to = now();
  const uint64_t events = scheduler_.eventsRun();
  // SysTick reaches zero once a millisecond: kept apart from the devices'
  // events, in time order with them.
  while (system_.sysTickDue() <= to) {
    scheduler_.advanceTo(system_.sysTickDue());
    system_.sysTickZero();
    ++epoch_;
  }
  scheduler_.advanceTo(to);
  if (scheduler_.eventsRun() != events) {
    ++epoch_;  // an event may have changed what the CPU reads
  }
}

void Machine::refreshDeadline() {
  const Picoseconds next = std::min(std::min(scheduler_.nextDeadline(), system_.sysTickDue()), limit_);
  const Picoseconds from_base = next - time_base_;
  // Every device access lands here, mostly with the same next event: the
  // division is done again only when the distance or the clock changed.
  if (from_base == deadline_from_base_ && ps_per_cycle_ == deadline_ps_per_cycle_) {
    return;
  }
  deadline_from_base_ = from_base;
  deadline_ps_per_cycle_ = ps_per_cycle_;
  if (from_base.count() <= 0) {
    deadline_cycles_ = 0;
    return;
  }
  // Rounded up: the event is due once its time has been reached.
  deadline_cycles_ = static_cast<uint64_t>((from_base.count() + ps_per_cycle_ - 1) / ps_per_cycle_);
}

void Machine::refreshClock() {
  const uint32_t hz = hclkHz();
  if (hz == hclk_hz_ || hz == 0) {
    return;
  }
  time_base_ = now();
  cycles_since_base_ = 0;
  hclk_hz_ = hz;
  ps_per_cycle_ = (1'000'000'000'000 + hz / 2) / hz;
  wait_states_ = hz > 24'000'000;
  system_.clockChanged();  // SysTick counted at the old clock up to now
  refreshDeadline();
}

Machine::BlockInfo& Machine::blockAt(uint32_t address, uint32_t size) {
  BlockInfo* block = knownFlashBlock(address, size);
  return block != nullptr ? *block : newBlockAt(address, size);
}

Machine::BlockInfo& Machine::newBlockAt(uint32_t address, uint32_t size) {
  int32_t* slot = nullptr;
  if (address >= kFlashBase && (address - kFlashBase) / 2 < flash_block_index_.size()) {
    slot = &flash_block_index_[(address - kFlashBase) / 2];
  } else {
    code_in_ram_ = code_in_ram_ || (address >= kRamBase && address - kRamBase < kRamSize);
    auto [it, inserted] = other_blocks_.try_emplace((uint64_t{address} << 16) | (size & 0xFFFF), -1);
    slot = &it->second;
  }
  if (*slot >= 0 && blocks_[*slot].size == size) {
    return blocks_[*slot];
  }
  BlockInfo info;
  info.size = size;
  const std::vector<uint8_t> code = readBytes(address, size);
  info.timing = timeBlock(address, code);
  if (*slot >= 0) {
    blocks_[*slot] = info;
  } else {
    *slot = static_cast<int32_t>(blocks_.size());
    blocks_.push_back(info);
  }
  return blocks_[*slot];
}

void Machine::onBlock(uint32_t address, uint32_t size) {
  // The usual block is counted without a call (block_ledger.h); anything
  // else takes the full path from the start.
  int32_t index = -1;
  if (!countUsualBlock(address, size, index)) {
    onBlockInFull(address, size);
  }
}

void Machine::onBlockInFull(uint32_t address, uint32_t size) {
  if (stop_requested_) {
    engine_->stop();  // the engine went on past an earlier request: this block waits
    return;
  }
  if (address == continue_block_at_) [[unlikely]] {
    // The rest of a block a stop cut: counted, and its start served, already.
    continue_block_at_ = kNoBranch;
    step_unit_done_ = true;
    check_exceptions_ = true;  // the next block starts as after any run's first
    return;
  }
  if (single_step_) [[unlikely]] {
    if (step_unit_done_) {
      requestStop(StopReason::kStopCondition);
      return;
    }
    step_unit_done_ = true;  // this block's start, or the exception entered instead
    check_exceptions_ = true;  // and the next block start comes here too
  }
  if (sleeping_) [[unlikely]] {
    if (serviceDeadline(address)) {
      return;  // stopped, or an exception woke the core
    }
    if (staysAsleep()) {
      const uint64_t room = deadline_cycles_ > cycles_since_base_ ? deadline_cycles_ - cycles_since_base_ : 0;
      idle_skipped_ += Picoseconds{static_cast<int64_t>(room) * ps_per_cycle_};
      addCycles(room);
      check_exceptions_ = true;
      engine_->setReg(CoreRegister::kPc, address);  // the block waits for the core to wake
      return;
    }
    sleeping_ = false;
  }
  if (address == taken_branch_target_) {
    cycles_since_base_ += wait_states_ ? 2 : 1;  // the branch was taken
    total_cycles_ += wait_states_ ? 2 : 1;
  }
  taken_branch_target_ = kNoBranch;
  if (previous_lowered_sp_) {
    const uint32_t sp = reg(CoreRegister::kSp);
    lowest_sp_ = std::min(lowest_sp_, sp);
    previous_lowered_sp_ = false;
    if (guard_) [[unlikely]] {
      // Named by the block that lowered it: the one that ran last.
      if (const auto finding = guard_->checkStack(sp, guardHeapBreak()); finding && guardFinding(*finding, last_block_address_)) {
        return;
      }
    }
  }
  // Before counting: a stop or an exception taken here keeps this block
  // from running now, and it is counted when it does run. An exception held
  // back by PRIMASK keeps check_exceptions_ set.
  if ((cycles_since_base_ >= deadline_cycles_ || check_exceptions_) && serviceDeadline(address)) {
    return;
  }
  if (guard_) [[unlikely]] {
    if (const auto finding = guard_->checkExecution(address); finding && guardFinding(*finding, address)) {
      return;
    }
  }
  const uint32_t previous_block_address = last_block_address_;
  last_block_address_ = address;
  BlockInfo& block = blockAt(address, size);
  // A block seen again in the same epoch closes a loop pass that changed
  // nothing; worth a look only if many passes would fit before the deadline.
  if (block.epoch == epoch_ && loop_skipping_) {
    const uint64_t period = total_cycles_ - block.cycles_at_visit;
    if (period <= kMaxIdleLoopCycles && deadline_cycles_ > cycles_since_base_ &&
        (deadline_cycles_ - cycles_since_base_) / kMinSkippedPasses >= period) {
      // A loop of this block alone that polled no device and reads none of
      // the registers it writes before writing them: the pass just run
      // already shows where every further one ends (the delay loop).
      const bool settled = previous_block_address == address && polled_reads_ == polled_reads_at_count_ &&
                           (block.timing.reads_before_writing & block.timing.writes) == 0;
      if (settled ? skipSettledLoop(block, address, period) : waitingAt(block, address)) {
        return;
      }
    }
  }
  countBlock(block);
}

bool Machine::skipSettledLoop(BlockInfo& block, uint32_t address, uint64_t period) {
  skipPasses(period, block.timing.instructions, false, true);
  watch_.block = -1;  // what the watch holds of this loop, if anything, is out of date
  // Landing on the deadline itself: full execution would serve it here.
  return cycles_since_base_ >= deadline_cycles_ && serviceDeadline(address);
}

uint64_t Machine::skipPasses(uint64_t period, uint64_t pass_instructions, bool polls_devices, bool one_block_pass) {
  // Whole passes, so that the loop is where full execution would have it
  // when the deadline comes, counted as run: how often the loop was skipped
  // leaves no trace in the board's timing. A device read sees the time at
  // the end of its block, and an event due by then runs before it: a pass
  // that polls a device and ends on the deadline would already see the
  // event, so it is run, not skipped.
  const uint64_t room = deadline_cycles_ - cycles_since_base_ - (polls_devices ? 1 : 0);
  uint64_t passes = room / period;
  // A pass of one block that reads no device, cut by the deadline, changes
  // nothing either: the deadline is served at its end, where it lands.
  if (!polls_devices && one_block_pass && room % period != 0) {
    ++passes;
  }
  const uint64_t skipped = passes * period;
  idle_skipped_ += Picoseconds{static_cast<int64_t>(skipped) * ps_per_cycle_};
  cycles_since_base_ += skipped;
  total_cycles_ += skipped;
  instructions_ += passes * pass_instructions;
  return skipped;
}

inline void Machine::countBlock(BlockInfo& block) {
  if (block_observer_) [[unlikely]] {
    block_observer_(last_block_address_, block.size);
  }
  countBlockRun(block);
}

uint32_t Machine::readRegisters(uint32_t mask, uint32_t (&values)[17]) const {
  // Bit i of a register mask (see BlockTiming::writes) is kRegisters[i].
  static constexpr CoreRegister kRegisters[] = {
      CoreRegister::kR0,  CoreRegister::kR1,  CoreRegister::kR2,  CoreRegister::kR3,   CoreRegister::kR4,
      CoreRegister::kR5,  CoreRegister::kR6,  CoreRegister::kR7,  CoreRegister::kR8,   CoreRegister::kR9,
      CoreRegister::kR10, CoreRegister::kR11, CoreRegister::kR12, CoreRegister::kSp,   CoreRegister::kLr,
      CoreRegister::kXpsr, CoreRegister::kPrimask};
  static_assert(std::size(kRegisters) == std::size(LoopWatch{}.values));
  static_assert(kWritesAnything == (1u << std::size(kRegisters)) - 1);
  CoreRegister wanted[std::size(kRegisters)];
  uint32_t read[std::size(kRegisters)];
  int bits[std::size(kRegisters)];
  size_t count = 0;
  for (uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    const int bit = std::countr_zero(rest);
    wanted[count] = kRegisters[bit];
    bits[count] = bit;
    ++count;
  }
  if (count > 0) {
    engine_->readRegs(std::span(wanted, count), std::span(read, count));
    for (size_t i = 0; i < count; ++i) {
      values[bits[i]] = read[i];
    }
  }
  return mask;
}

bool Machine::waitingAt(BlockInfo& block, uint32_t address) {
  const auto index = static_cast<int32_t>(&block - blocks_.data());
  if (watch_.block != index || watch_.visit_cycles != block.cycles_at_visit) {
    // One loop is watched at a time: another block of it, seen again
    // within a loop's length in the same epoch, leaves the watch alone.
    if (watch_.block >= 0 && watch_.epoch == epoch_ && total_cycles_ - watch_.visit_cycles <= kMaxIdleLoopCycles) {
      // A loop found busy in this epoch stays so: its blocks are counted as usual.
      block.busy_epoch = blocks_[static_cast<std::size_t>(watch_.block)].busy_epoch;
      return false;
    }
    // The values of what this block writes, at this visit: for a loop of
    // one block, all the next visit needs to compare.
    watch_.block = index;
    watch_.epoch = epoch_;
    watch_.visit_cycles = total_cycles_;
    watch_.visit_instructions = instructions_;
    watch_.visit_polled_reads = polled_reads_;
    watch_.written = 0;
    watch_.blocks = 0;
    watch_.changed_passes = 0;
    watch_.captured = readRegisters(block.timing.writes, watch_.values);
    return false;
  }
  // One pass since the watched visit, in the same epoch: it stored nothing
  // and changed no device. The registers it did not write are as they were;
  // those it wrote are read now and compared with their values then.
  const uint32_t written = watch_.written;
  uint32_t values[std::size(LoopWatch{}.values)];
  readRegisters(written, values);
  bool same = (written & ~watch_.captured) == 0;
  for (uint32_t rest = written; rest != 0; rest &= rest - 1) {
    const int bit = std::countr_zero(rest);
    same = same && values[bit] == watch_.values[bit];
    watch_.values[bit] = values[bit];
  }
  watch_.captured |= written;
  watch_.written = 0;
  const uint32_t blocks_in_pass = watch_.blocks;
  watch_.blocks = 0;
  watch_.visit_cycles = total_cycles_;
  const uint64_t pass_instructions = instructions_ - watch_.visit_instructions;
  const bool polls_devices = polled_reads_ != watch_.visit_polled_reads;
  watch_.visit_instructions = instructions_;
  watch_.visit_polled_reads = polled_reads_;
  if (!same) {
    // A pass may settle what the one before changed: only some passes in a
    // row, all changing, show the loop busy.
    if (++watch_.changed_passes >= kBusyLoopPasses) {
      block.busy_epoch = epoch_;
    }
    return false;
  }
  // A full pass changed nothing and stored nothing: until an event, every
  // pass is the same.
  const uint64_t period = total_cycles_ - block.cycles_at_visit;
  if (period == 0 || deadline_cycles_ <= cycles_since_base_) {
    return false;
  }
  const uint64_t skipped = skipPasses(period, pass_instructions, polls_devices, blocks_in_pass == 1);
  if (skipped == 0) {
    return false;
  }
  watch_.visit_cycles += skipped;  // the registers are still those of this visit
  watch_.visit_instructions = instructions_;
  // Landing on the deadline itself: full execution would serve it here.
  return cycles_since_base_ >= deadline_cycles_ && serviceDeadline(address);
}

bool Machine::serviceDeadline(uint32_t address) {
  syncTime();
  if (stop_ != nullptr && (*stop_)()) {
    requestStop(StopReason::kStopCondition);
    return true;
  }
  if (now() >= limit_) {
    requestStop(StopReason::kTimeLimit);
    return true;
  }
  if (halt_requested_) {
    halt_requested_ = false;
    requestStop(StopReason::kHalted);
    return true;
  }
  refreshDeadline();
  // Cleared only now: what the events above made pending is decided below.
  check_exceptions_ = false;
  return takePendingException(address);
}

}  // namespace emulator
