/*
 * Implements the register access that the peripheral models share. A read or write first checks
 * the bus clock, then maps the offset to a table row, and only then reaches the virtual
 * readRegister or writeRegister, so a model sees valid row indices and values already shifted into
 * their byte lanes. Stored values live in values_, one per table row. Work scheduled through at()
 * or after() is remembered in pending_events_, so reset() can cancel it before the model's own
 * resetState() runs.
 */
#include "emulator/peripherals/register_block.h"
#include "emulator/hex_text.h"

#include "emulator/scheduler.h"

#include <string>
#include <tuple>

namespace emulator {

namespace {

// The model member nests whatever saveModelState() returned, so the derived class alone needs to
// know its type.
struct BlockState {
  std::vector<uint32_t> values;
  std::vector<Scheduler::EventId> pending_events;
  std::any model;
};

}  // namespace

std::any RegisterBlock::saveState() const { return BlockState{values_, pending_events_, saveModelState()}; }

// Throws std::bad_any_cast unless the state came from saveState(). Event ids are copied back but
// nothing is scheduled here, so they must match the events the scheduler holds.
void RegisterBlock::restoreState(const std::any& state) {
  const auto& saved = std::any_cast<const BlockState&>(state);
  values_ = saved.values;
  pending_events_ = saved.pending_events;
  restoreModelState(saved.model);
}

RegisterBlock::RegisterBlock(BoardContext& context, const char* name, uint32_t base, uint32_t size,
                             std::span<const RegisterInfo> table)
    : context_(context), name_(name), base_(base), size_(size), table_(table), row_at_word_(size / 4, -1),
      values_(table.size()) {
  for (std::size_t i = 0; i < table_.size(); ++i) {
    values_[i] = table_[i].reset_value;
    // Indexed by word: offset 0x1C goes to entry 7. Words without a register keep -1, which the
    // access paths report.
    if (table_[i].offset / 4 < row_at_word_.size()) row_at_word_[table_[i].offset / 4] = static_cast<int16_t>(i);
  }
}

void RegisterBlock::reset() {
  // Cancelling comes first so that no event started before the reset can act on the fresh state.
  for (const Scheduler::EventId id : pending_events_) {
    context_.scheduler().cancel(id);
  }
  pending_events_.clear();
  for (std::size_t i = 0; i < table_.size(); ++i) values_[i] = table_[i].reset_value;
  resetState();
}

namespace {
uint32_t laneMask(uint32_t offset, int bytes) {
  // Four bytes are a separate case because shifting a 32-bit value by 32 is undefined. For offset
  // 2 and 2 bytes, the width 0xFFFF moves up to 0xFFFF0000.
  const uint32_t width = bytes >= 4 ? 0xFFFF'FFFFu : (1u << (8 * bytes)) - 1;
  return width << (8 * (offset & 3));
}
}  // namespace

[[gnu::cold, gnu::noinline]] void RegisterBlock::reportReservedWrite(uint32_t bits, const RegisterInfo& info,
                                                                     uint32_t offset) {
  reportFirmware("write of 1 to reserved bits " + hexWord(bits) + " of " + name_ + "." + info.name, offset);
}

// The firmware's mistakes are rare; building their text stays out of the
// access paths, which run at every device access.
[[gnu::cold, gnu::noinline]] void RegisterBlock::reportAccess(const char* access, const char* problem,
                                                              uint32_t offset) {
  reportFirmware(std::string(access) + " " + name_ + problem, offset);
}

uint32_t RegisterBlock::read(uint32_t offset, int bytes, bool& was_volatile) {
  const uint32_t aligned = offset & ~3u;
  was_volatile = true;  // unless it reaches a register below
  if (!clocked()) {
    reportAccess("read of", " with its bus clock off", aligned);
    return 0;
  }
  const int row = rowAt(offset);
  if (row < 0) {
    reportAccess("read of", " at an offset with no register", aligned);
    return 0;
  }
  // The read itself can change the answer, for instance by popping a FIFO or clearing a flag.
  was_volatile = volatileRegister(static_cast<std::size_t>(row));  // before the read's effects
  const uint32_t word = readRegister(static_cast<std::size_t>(row), bytes);
  // The result is moved down to bit 0: a byte read at offset 1 of 0x1234 gives 0x12.
  return (word & laneMask(offset, bytes)) >> (8 * (offset & 3));
}

void RegisterBlock::write(uint32_t offset, uint32_t value, int bytes) {
  const uint32_t aligned = offset & ~3u;
  if (!clocked()) {
    reportAccess("write to", " with its bus clock off", aligned);
    return;
  }
  const int row = rowAt(offset);
  if (row < 0) {
    reportAccess("write to", " at an offset with no register", aligned);
    return;
  }
  const RegisterInfo& info = table_[static_cast<std::size_t>(row)];
  const uint32_t lanes = laneMask(offset, bytes);
  const uint32_t shifted = (value << (8 * (offset & 3))) & lanes;
  // Ones written to read-only bits pass without a report. A reserved bit is reported, yet the
  // write still goes ahead.
  const uint32_t reserved = ~(info.writable | info.read_only);
  if ((shifted & reserved) != 0) [[unlikely]] {
    reportReservedWrite(shifted & reserved, info, aligned);
  }
  writeRegister(static_cast<std::size_t>(row), shifted, lanes, bytes);
}

// Returns the stored value without a clock check, a report or the effects of readRegister(), so
// flags a model computes on read are not included.
uint32_t RegisterBlock::peek(uint32_t offset) const {
  const int row = rowAt(offset);
  return row < 0 ? 0 : values_[static_cast<std::size_t>(row)];
}

uint32_t RegisterBlock::readRegister(std::size_t index, int /*bytes*/) { return values_[index]; }

void RegisterBlock::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int /*bytes*/) {
  store(index, value, lanes);
}

void RegisterBlock::store(std::size_t index, uint32_t value, uint32_t lanes) {
  // Bits outside the mask keep their old value: writing 0xAB00 with lanes 0xFF00 over 0x1234
  // leaves 0xAB34 when all 16 bits are writable.
  const uint32_t mask = table_[index].writable & lanes;
  values_[index] = (values_[index] & ~mask) | (value & mask);
}

Picoseconds RegisterBlock::now() const { return context_.scheduler().now(); }

void RegisterBlock::after(Picoseconds delay, std::function<void(Picoseconds at)> action) {
  at(now() + delay, std::move(action));
}

void RegisterBlock::at(Picoseconds when, std::function<void(Picoseconds at)> action) {
  // The action is handed the requested time, not the one the scheduler passes, so chained events
  // can build on exact times.
  own(context_.scheduler().schedule(when, [when, action = std::move(action)](Picoseconds) { action(when); }));
}

// Not recorded in pending_events_, so activity from outside the chip survives a reset of this
// block.
void RegisterBlock::fromOutside(Picoseconds when, std::function<void(Picoseconds at)> action) {
  context_.scheduler().schedule(when, [when, action = std::move(action)](Picoseconds) { action(when); });
}

void RegisterBlock::own(Scheduler::EventId id) {
  // Events that ran are dropped here, so the list stays as short as what is pending.
  const Scheduler& scheduler = context_.scheduler();
  std::erase_if(pending_events_, [&scheduler](Scheduler::EventId event) { return !scheduler.pending(event); });
  pending_events_.push_back(id);
}

void RegisterBlock::reportFirmware(const std::string& what, uint32_t offset) {
  context_.report(ReportKind::kFirmwareMistake, what, base_ + offset);
}

void RegisterBlock::reportGap(const std::string& what, uint32_t offset) {
  context_.report(ReportKind::kModelGap, what, base_ + offset);
}

}  // namespace emulator
