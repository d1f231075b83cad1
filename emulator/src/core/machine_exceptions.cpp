// Exceptions on the core (ARMv6-M ARM, B1.5): entry with its frame, return
// through EXC_RETURN, tail-chaining, faults escalated to HardFault, lockup,
// SVC and sleep. The same for every CPU engine.
#include <algorithm>
#include "emulator/hex_text.h"
#include <cstdio>
#include <cstring>
#include <iterator>

#include "emulator/machine.h"

namespace emulator {
namespace {

constexpr uint32_t kThumbBit = 1u << 24;
constexpr uint32_t kStackAlignBit = 1u << 9;

}  // namespace

int Machine::nextException() {
  // PRIMASK only ever holds exceptions back: it is read only when one is
  // pending that could otherwise be taken.
  const int unmasked = exceptions_.takeable(false);
  if (unmasked == 0) {
    masked_pending_ = false;
    return 0;
  }
  const bool masked = primask();
  const int next = masked ? exceptions_.takeable(true) : unmasked;
  masked_pending_ = next == 0 && masked;
  // Held back by PRIMASK: looked at again at every block, until taken.
  check_exceptions_ = check_exceptions_ || masked_pending_;
  return next;
}

bool Machine::takePendingException(uint32_t return_address) {
  const int exception = nextException();
  if (exception == 0) {
    return false;
  }
  enterException(exception, return_address, kExceptionEntryCycles);
  return true;
}

void Machine::enterException(int exception, uint32_t return_address, uint32_t cost) {
  // One call for everything stacking needs: this runs at every tick.
  static constexpr CoreRegister kStacked[] = {CoreRegister::kR0, CoreRegister::kR1,   CoreRegister::kR2,
                                              CoreRegister::kR3, CoreRegister::kR12,  CoreRegister::kLr,
                                              CoreRegister::kSp, CoreRegister::kXpsr, CoreRegister::kControl};
  uint32_t values[std::size(kStacked)];
  engine_->readRegs(kStacked, values);
  const uint32_t sp = values[6];
  const uint32_t xpsr = values[7];
  const uint32_t control = values[8];
  const bool from_thread = (xpsr & 0x3F) == 0;
  const bool on_process_stack = from_thread && (control & 2u) != 0;

  // ARMv6-M PushStack: the frame is always 8-byte aligned, and bit 9 of the
  // stacked xPSR records the word of padding.
  const bool realigned = (sp & 4u) != 0;
  const uint32_t frame = (sp - 32) & ~7u;
  const uint32_t words[8] = {values[0], values[1], values[2], values[3], values[4], values[5], return_address & ~1u,
                             (xpsr & ~kStackAlignBit) | (realigned ? kStackAlignBit : 0u)};
  if (!writeFrame(frame, words)) {
    report(ReportKind::kFault, "exception frame outside RAM", frame);
    lockup("stacking failed");
    return;
  }
  lowest_sp_ = std::min(lowest_sp_, frame);
  if (guard_) [[unlikely]] {
    guard_->noteWritten(frame, sizeof words);
    if (const auto finding = guard_->checkStack(frame, guardHeapBreak())) {
      guardFinding(*finding, return_address & ~1u);
    }
  }

  const uint32_t vector = readWord(system_.vtor() + 4 * static_cast<uint32_t>(exception));
  exceptions_.activate(exception);
  active_stack_.push_back(static_cast<uint32_t>(exception));
  active_exception_.set(static_cast<uint32_t>(exception), now());
  if (exception == kSysTick) system_.sysTickLine().set(false, now());
  ++exceptions_taken_;
  ++epoch_;
  if (exception_observer_) [[unlikely]] {
    exception_observer_(exception, true);
  }
  addCycles(cost);
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;

  const uint32_t exc_return = !from_thread ? 0xFFFF'FFF1 : on_process_stack ? 0xFFFF'FFFD : 0xFFFF'FFF9;
  // EPSR.T comes from bit 0 of the vector: without it the handler's first
  // instruction faults (INVSTATE), and a fault in HardFault or NMI locks up.
  const uint32_t handler_xpsr =
      (xpsr & 0xF000'0000) | ((vector & 1u) != 0 ? kThumbBit : 0u) | static_cast<uint32_t>(exception);
  if ((vector & 1u) == 0) {
    report(ReportKind::kFault, "vector " + std::to_string(exception) + " without the Thumb bit", vector);
  }
  engine_->setEventRegister(true);  // exception entry is an event (WFE)
  sleeping_ = false;
  if (on_process_stack) {
    static constexpr CoreRegister kEntry[] = {CoreRegister::kPsp, CoreRegister::kControl, CoreRegister::kLr,
                                              CoreRegister::kXpsr, CoreRegister::kPc};
    const uint32_t entry[] = {frame, control & ~2u, exc_return, handler_xpsr, vector};
    engine_->writeRegs(kEntry, entry);
    return;
  }
  // One call for the whole entry, the PC included: this runs at every tick.
  static constexpr CoreRegister kEntry[] = {CoreRegister::kSp, CoreRegister::kLr, CoreRegister::kXpsr,
                                            CoreRegister::kPc};
  const uint32_t entry[] = {frame, exc_return, handler_xpsr, vector};
  engine_->writeRegs(kEntry, entry);
}

void Machine::returnFromException() {
  // This runs at every tick: one call for what it reads, one for what it
  // writes. The PC holds the EXC_RETURN value the handler branched to.
  static constexpr CoreRegister kRead[] = {CoreRegister::kPc, CoreRegister::kXpsr, CoreRegister::kMsp,
                                           CoreRegister::kPsp};
  uint32_t read_values[std::size(kRead)];
  engine_->readRegs(kRead, read_values);
  const uint32_t exc_return = read_values[0] | 1u;
  const bool to_thread = (exc_return & 0xF) == 0x9 || (exc_return & 0xF) == 0xD;
  const bool to_process_stack = (exc_return & 0xF) == 0xD;
  const int returning = static_cast<int>(read_values[1] & 0x3F);
  if (returning == 0 || !exceptions_.active(returning) || !((exc_return & 0xF) == 0x1 || to_thread) ||
      (exc_return & 0x0FFF'FFF0u) != 0x0FFF'FFF0u) {
    escalateToHardFault(exc_return, "invalid exception return " + hexWord(exc_return));
    return;
  }
  exceptions_.deactivate(returning);
  if (!active_stack_.empty()) {
    active_stack_.pop_back();
  }
  active_exception_.set(active_stack_.empty() ? 0 : active_stack_.back(), now());
  const uint32_t frame = to_process_stack ? read_values[3] : read_values[2];
  uint32_t words[8];
  if (!readFrame(frame, words)) {
    report(ReportKind::kFault, "exception frame outside RAM", frame);
    lockup("unstacking failed");
    return;
  }
  const uint32_t stacked_xpsr = words[7];
  const uint32_t sp = frame + 32 + ((stacked_xpsr & kStackAlignBit) != 0 ? 4 : 0);
  const uint32_t xpsr = (stacked_xpsr & ~kStackAlignBit) | kThumbBit;
  ++epoch_;
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;
  engine_->setEventRegister(true);  // and so is exception return

  // Tail-chaining: a pending exception that may run now is entered without
  // the pop and push (the frame just restored is the one it would push).
  // Which one is known before the registers are written: the return changes
  // neither PRIMASK nor what is active or pending.
  const int next = nextException();
  const uint32_t return_pc = words[6];
  if (to_process_stack) {
    // PSP and SPSEL first, then the mode: the stack pointer in use after the
    // xPSR write is the process stack (engines that bank SP by mode at the
    // write and engines that do not agree on this order).
    const uint32_t control = engine_->reg(CoreRegister::kControl) | 2u;
    static constexpr CoreRegister kRestored[] = {
        CoreRegister::kR0,      CoreRegister::kR1,  CoreRegister::kR2, CoreRegister::kR3,
        CoreRegister::kR12,     CoreRegister::kLr,  CoreRegister::kPsp, CoreRegister::kControl,
        CoreRegister::kXpsr,    CoreRegister::kSp,  CoreRegister::kPc};
    const uint32_t restored[] = {words[0], words[1], words[2], words[3], words[4], words[5],
                                 sp,       control,  xpsr,     sp,       return_pc};
    const size_t count = next != 0 ? 10 : 11;
    engine_->writeRegs(std::span(kRestored).first(count), std::span(restored).first(count));
  } else {
    // Handler mode runs on the main stack: SP is MSP until the new xPSR
    // takes the core back to thread mode on that same stack. The PC goes
    // in the same call unless an exception follows at once.
    static constexpr CoreRegister kRestored[] = {CoreRegister::kR0, CoreRegister::kR1,  CoreRegister::kR2,
                                                 CoreRegister::kR3, CoreRegister::kR12, CoreRegister::kLr,
                                                 CoreRegister::kSp, CoreRegister::kXpsr, CoreRegister::kPc};
    const uint32_t restored[] = {words[0], words[1], words[2], words[3], words[4], words[5], sp, xpsr, return_pc};
    engine_->writeRegs(std::span(kRestored).first(next != 0 ? 8 : 9), std::span(restored).first(next != 0 ? 8 : 9));
  }
  if (next != 0) {
    if (exception_observer_) [[unlikely]] {
      exception_observer_(returning, false);
    }
    enterException(next, words[6], kTailChainCycles);
    return;
  }
  addCycles(kExceptionReturnCycles);
  if (exception_observer_) [[unlikely]] {
    exception_observer_(returning, false);
  }
}

void Machine::escalateToHardFault(uint32_t return_address, const std::string& why, std::optional<uint32_t> address) {
  if (guard_) [[unlikely]] {
    // Stopped before HardFault runs, so the diagnostic names the instruction.
    guardFinding({GuardRule::kFault, address.value_or(return_address), why}, return_address);
    return;
  }
  const int current = currentException();
  report(ReportKind::kFault, why + " in " + functionAt(return_address), address.value_or(return_address));
  if (current == kHardFault || current == kNmi) {
    lockup(why + " at priority of HardFault or NMI");
    return;
  }
  enterException(kHardFault, return_address, kExceptionEntryCycles);
}

void Machine::lockup(const std::string& why) {
  if (guard_ && !locked_up_) {
    locked_up_ = true;
    guardFinding({GuardRule::kLockup, pc(), "core locked up: " + why}, pc());
    return;
  }
  if (!locked_up_) {
    report(ReportKind::kFault, "core locked up: " + why, pc());
  }
  locked_up_ = true;
  requestStop(StopReason::kLockup);
}

void Machine::onSupervisorCall() {
  // The PC is already past the SVC instruction: that is the return address.
  const uint32_t address = pc();
  if (exceptions_.priority(kSvCall) < exceptions_.executionPriority(primask())) {
    enterException(kSvCall, address, kExceptionEntryCycles);
  } else {
    escalateToHardFault(address - 2, "SVC at or above its priority");
  }
}

void Machine::onFault(CoreFault fault, uint32_t pc, uint32_t address) {
  std::string why = coreFaultName(fault);
  if (fault == CoreFault::kBusError || fault == CoreFault::kUnalignedAccess) {
    why += " at " + regionName(address);
  }
  escalateToHardFault(pc, why, address);
}

void Machine::onSleep(bool wait_for_event) {
  // WFI sleeps until an exception would be taken, or would preempt if
  // PRIMASK were clear; WFE also wakes at an event (a set event register
  // the engine has consumed already, or with SEVONPEND any pending
  // interrupt). Asleep, the core skips from deadline to deadline at the
  // block after the sleep instruction until something wakes it.
  sleeping_ = true;
  sleep_wakes_on_pending_ = wait_for_event && (system_.scr() & 0x10u) != 0;
  check_exceptions_ = true;
}

void Machine::onSendEvent(uint32_t pc) {
  // Like a device write: devices brought to the time, and a loop with a SEV
  // in it is never skipped as settled.
  syncTime();
  noteDeviceAccess(true);
  if (send_event_) {
    const models::Picoseconds start = instructionStart(pc);
    send_event_(start, start + models::Picoseconds{static_cast<int64_t>(ps_per_cycle_)});
  }
}

models::Picoseconds Machine::instructionStart(uint32_t pc) const {
  // A block's cycles are counted when it starts: an instruction in it began
  // as many cycles before now as the block has from that instruction on.
  // Blocks in RAM (found by address and size) count as ending at it.
  const uint32_t start = last_block_address_;
  const int32_t index = flashBlockIndex(start);
  if (index < 0) {
    return now();
  }
  const BlockInfo& block = blocks_[static_cast<std::size_t>(index)];
  if (pc < start || pc >= start + block.size) {
    return now();
  }
  const uint32_t before = pc == start ? 0 : timeBlock(start, readBytes(start, pc - start)).cycles;
  return now() - models::Picoseconds{static_cast<int64_t>((block.timing.cycles - before) * ps_per_cycle_)};
}

bool Machine::staysAsleep() const {
  return exceptions_.takeable(false) == 0 && !(sleep_wakes_on_pending_ && exceptions_.highestPending() != 0);
}

// Exception frames go straight to the host memory behind the RAM: through
// the engine every frame would pay for Unicorn's check for translated code
// in the page. Code running from RAM keeps that check.
bool Machine::writeFrame(uint32_t frame, const uint32_t (&words)[8]) {
  const bool in_ram = frame >= kRamBase && frame - kRamBase + uint64_t{sizeof words} <= kRamSize;
  if (in_ram && !code_in_ram_) {
    std::memcpy(ram_.data() + (frame - kRamBase), words, sizeof words);
    return true;
  }
  return engine_->writeMemory(frame, std::span(reinterpret_cast<const uint8_t*>(words), sizeof words));
}

bool Machine::readFrame(uint32_t frame, uint32_t (&words)[8]) const {
  if (frame >= kRamBase && frame - kRamBase + uint64_t{sizeof words} <= kRamSize) {
    std::memcpy(words, ram_.data() + (frame - kRamBase), sizeof words);
    return true;
  }
  return engine_->readMemory(frame, std::span(reinterpret_cast<uint8_t*>(words), sizeof words));
}

}  // namespace emulator
