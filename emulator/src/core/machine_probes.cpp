// Probes that watch a run without stopping it, and the exact count of
// retired instructions at a stop inside a block.
#include "emulator/machine.h"

namespace emulator {

namespace {

// The first halfword of a 32-bit Thumb instruction (ARMv6-M, A5.1).
bool isWide(uint32_t halfword) { return (halfword & 0xF800u) >= 0xE800u; }

}  // namespace

void Machine::setProbes(ExecutionProbe on_execute, AccessProbe on_access) {
  execution_probe_ = std::move(on_execute);
  access_probe_ = std::move(on_access);
}

void Machine::probeExecution(uint32_t address) {
  if (probed_code_.insert(address & ~1u).second) {
    engine_->watchExecution(address & ~1u);
  }
}

void Machine::unprobeExecution(uint32_t address) {
  address &= ~1u;
  if (probed_code_.erase(address) != 0 && !breakpoints_.contains(address) && !execute_actions_.contains(address)) {
    engine_->unwatchExecution(address);
  }
}

void Machine::probeMemory(const MemoryWatch& watch) {
  engine_->watchMemory(watch.address, watch.length, watch.reads, watch.writes);
}

void Machine::unprobeMemory(const MemoryWatch& watch) {
  engine_->unwatchMemory(watch.address, watch.length, watch.reads, watch.writes);
}

uint32_t Machine::instructionsLeftInBlock(uint32_t pc) const {
  const int32_t index = flashBlockIndex(last_block_address_);
  if (index < 0) {
    return 0;
  }
  const uint32_t end = last_block_address_ + blocks_[static_cast<std::size_t>(index)].size;
  pc &= ~1u;
  if (pc < last_block_address_ || pc >= end) {
    return 0;
  }
  uint32_t count = 0;
  while (pc < end) {
    const uint32_t offset = pc - kFlashBase;
    const uint32_t halfword = flash_[offset] | uint32_t{flash_[offset + 1]} << 8;
    pc += isWide(halfword) ? 4 : 2;
    ++count;
  }
  return count;
}

uint64_t Machine::instructionsRetired() const {
  if (continue_block_at_ != kNoBranch) {
    return instructions_ - instructionsLeftInBlock(continue_block_at_);
  }
  return stopped_in_block_ ? instructions_ - instructionsLeftInBlock(pc()) : instructions_;
}

std::optional<uint32_t> Machine::blockInstructionsAt(uint32_t address) const {
  const int32_t index = flashBlockIndex(address & ~1u);
  if (index < 0) {
    return std::nullopt;
  }
  return blocks_[static_cast<std::size_t>(index)].timing.instructions;
}

bool Machine::stepExact(bool start_block_only) {
  if (locked_up_ || guard_stopped_) {
    return false;
  }
  const uint32_t pc = this->pc() & ~1u;
  const std::vector<uint8_t> code = readBytes(pc, 2);
  const uint32_t next = start_block_only ? pc : pc + (isWide(code[0] | uint32_t{code[1]} << 8) ? 4u : 2u);
  const bool watched = breakpoints_.contains(next) || execute_actions_.contains(next) || probed_code_.contains(next);
  if (!watched) {
    engine_->watchExecution(next);
  }
  step_from_ = pc;
  step_stop_at_ = next;
  single_step_ = true;
  step_unit_done_ = false;
  // The limit just ahead makes every block start after the first take the
  // full path, where the step ends; a core asleep sleeps one cycle.
  runUntil(now() + models::Picoseconds{1});
  single_step_ = false;
  step_from_ = kNoBranch;
  step_stop_at_ = kNoBranch;
  if (!watched) {
    engine_->unwatchExecution(next);
  }
  return !locked_up_ && !guard_stopped_;
}

}  // namespace emulator
