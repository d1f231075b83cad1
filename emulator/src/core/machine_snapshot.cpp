// Snapshots of the machine: plain copies of its state, put back in place.
#include <algorithm>
#include <stdexcept>

#include "emulator/machine.h"
#include "models/state.h"

namespace emulator {

template <class Self>
auto Machine::plainMembers(Self& self) {
  return std::tie(self.time_base_, self.cycles_since_base_, self.ps_per_cycle_, self.hclk_hz_, self.deadline_cycles_,
                  self.deadline_from_base_, self.deadline_ps_per_cycle_, self.locked_up_, self.wait_states_,
                  self.code_in_ram_, self.last_block_address_, self.total_cycles_, self.instructions_,
                  self.exceptions_taken_, self.idle_skipped_, self.epoch_, self.polled_reads_,
                  self.polled_reads_at_count_, self.lowest_sp_, self.previous_lowered_sp_, self.taken_branch_target_,
                  self.active_stack_, self.sleeping_, self.sleep_wakes_on_pending_, self.check_exceptions_,
                  self.masked_pending_, self.watch_, self.reported_, self.reports_, self.reports_not_kept_,
                  self.reports_not_kept_by_kind_, self.stop_reason_,
                  self.guard_violations_, self.guard_warned_, self.guard_stopped_, self.continue_block_at_);
}

namespace {

// The order registers go back in: the mode first (CONTROL, then xPSR's
// IPSR), so that the banked stack pointers land where that mode keeps them.
constexpr CoreRegister kRestoreOrder[] = {
    CoreRegister::kControl, CoreRegister::kXpsr, CoreRegister::kMsp, CoreRegister::kPsp,  CoreRegister::kR0,
    CoreRegister::kR1,      CoreRegister::kR2,   CoreRegister::kR3,  CoreRegister::kR4,   CoreRegister::kR5,
    CoreRegister::kR6,      CoreRegister::kR7,   CoreRegister::kR8,  CoreRegister::kR9,   CoreRegister::kR10,
    CoreRegister::kR11,     CoreRegister::kR12,  CoreRegister::kLr,  CoreRegister::kPrimask, CoreRegister::kPc,
};
static_assert(std::size(kRestoreOrder) == kCoreRegisterCount - 1, "every register but the SP in use, once");

}  // namespace

Machine::Snapshot Machine::snapshot() const {
  Snapshot snapshot;
  snapshot.owner = this;
  for (int i = 0; i < kCoreRegisterCount; ++i) {
    snapshot.registers[static_cast<std::size_t>(i)] = engine_->reg(static_cast<CoreRegister>(i));
  }
  snapshot.event_register = engine_->eventRegister();
  snapshot.ram = ram_;
  snapshot.scheduler = scheduler_;
  snapshot.exceptions = exceptions_;
  for (const Peripheral* device : bus_.devices()) {
    snapshot.devices.push_back(device->saveState());
  }
  for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
    snapshot.irq_line_levels |= irq_lines_[static_cast<std::size_t>(irq)].level() ? 1u << irq : 0u;
  }
  snapshot.block_visits.reserve(blocks_.size());
  for (const BlockInfo& block : blocks_) {
    snapshot.block_visits.emplace_back(block.epoch, block.cycles_at_visit);
  }
  snapshot.plain = models::valuesOf(plainMembers(*this));
  if (guard_) snapshot.guard = *guard_;
  return snapshot;
}

void Machine::restore(const Snapshot& snapshot) {
  if (snapshot.owner != this || snapshot.devices.size() != bus_.devices().size()) {
    throw std::invalid_argument("a machine snapshot goes back only into the machine that took it");
  }
  for (const CoreRegister reg : kRestoreOrder) {
    engine_->setReg(reg, snapshot.registers[static_cast<std::size_t>(reg)]);
  }
  engine_->setEventRegister(snapshot.event_register);
  // In place: the engine reads and writes this memory through its pointer.
  std::copy(snapshot.ram.begin(), snapshot.ram.end(), ram_.begin());
  scheduler_ = snapshot.scheduler;
  exceptions_ = snapshot.exceptions;
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    bus_.devices()[i]->restoreState(snapshot.devices[i]);
  }
  for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
    irq_lines_[static_cast<std::size_t>(irq)].restore(((snapshot.irq_line_levels >> irq) & 1u) != 0);
  }
  // Blocks first counted after the snapshot stay known (their timing does
  // not change) but unvisited, as they were then.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const bool known = i < snapshot.block_visits.size();
    blocks_[i].epoch = known ? snapshot.block_visits[i].first : ~uint64_t{0};
    blocks_[i].cycles_at_visit = known ? snapshot.block_visits[i].second : 0;
    blocks_[i].busy_epoch = ~uint64_t{0};
  }
  models::assignValues(plainMembers(*this), snapshot.plain);
  stopped_in_block_ = false;
  // A guard first enabled after the snapshot keeps what it knows.
  if (guard_ && snapshot.guard) *guard_ = *snapshot.guard;
}

}  // namespace emulator
