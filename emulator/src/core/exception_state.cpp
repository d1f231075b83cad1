#include <algorithm>
#include <bit>

#include "emulator/exception_state.h"

namespace emulator {

void ExceptionState::reset() { *this = ExceptionState{}; }

void ExceptionState::setPending(int exception, bool pending) {
  if (exception >= kFirstDeviceIrq) {
    const uint32_t bit = 1u << (exception - kFirstDeviceIrq);
    // A high line keeps an interrupt that is not active pending: clearing
    // it (ICPR) while the source still asserts it pends it again at once.
    const bool held = (line_levels_ & bit) != 0 && !active(exception);
    pending_irqs_ = pending || held ? pending_irqs_ | bit : pending_irqs_ & ~bit;
  } else if (exception > 0) {
    setBit(pending_core_mask_, exception, pending);
  }
}

bool ExceptionState::pending(int exception) const {
  if (exception >= kFirstDeviceIrq) {
    return (pending_irqs_ >> (exception - kFirstDeviceIrq)) & 1u;
  }
  return exception > 0 && ((pending_core_mask_ >> exception) & 1u);
}

bool ExceptionState::setLineLevel(int irq, bool high) {
  const uint32_t bit = 1u << irq;
  line_levels_ = high ? line_levels_ | bit : line_levels_ & ~bit;
  // While its handler runs a high line is not sampled; it pends the
  // interrupt again at exception return instead (deactivate).
  if (!high || (pending_irqs_ & bit) != 0 || active(kFirstDeviceIrq + irq)) {
    return false;
  }
  pending_irqs_ |= bit;
  return true;
}

void ExceptionState::setEnabled(int irq, bool enabled) {
  const uint32_t bit = 1u << irq;
  enabled_irqs_ = enabled ? enabled_irqs_ | bit : enabled_irqs_ & ~bit;
}

bool ExceptionState::enabled(int irq) const { return (enabled_irqs_ >> irq) & 1u; }

void ExceptionState::setPriorityField(int exception, uint8_t field) {
  // Two implemented bits: the rest read as zero.
  priority_field_[exception] = field & 0xC0;
}

uint8_t ExceptionState::priorityField(int exception) const { return priority_field_[exception]; }

int ExceptionState::priority(int exception) const {
  if (exception == kNmi) {
    return -2;
  }
  if (exception == kHardFault) {
    return -1;
  }
  return priority_field_[exception] >> 6;
}

// Set bits are walked rather than every number: these run at every event.
void ExceptionState::activate(int exception) {
  setBit(active_, exception, true);
  setPending(exception, false);
}

void ExceptionState::deactivate(int exception) {
  setBit(active_, exception, false);
  if (exception >= kFirstDeviceIrq && (line_levels_ >> (exception - kFirstDeviceIrq) & 1u) != 0) {
    setPending(exception, true);  // the source still asserts its line
  }
}

bool ExceptionState::active(int exception) const { return (active_ >> exception) & 1u; }

uint32_t ExceptionState::activeDeviceMask() const { return static_cast<uint32_t>(active_ >> kFirstDeviceIrq); }

int ExceptionState::executionPriority(bool primask) const {
  int level = 4;
  for (uint64_t rest = active_; rest != 0; rest &= rest - 1) {
    level = std::min(level, priority(std::countr_zero(rest)));
  }
  return primask ? std::min(level, 0) : level;
}

int ExceptionState::highestPending() const {
  const uint64_t candidates = pending_core_mask_ | uint64_t{pending_irqs_ & enabled_irqs_} << kFirstDeviceIrq;
  int best = 0;
  int best_priority = 5;
  // In ascending order, so ties go to the lower number.
  for (uint64_t rest = candidates; rest != 0; rest &= rest - 1) {
    const int exception = std::countr_zero(rest);
    const int level = priority(exception);
    if (level < best_priority) {
      best = exception;
      best_priority = level;
    }
  }
  return best;
}

int ExceptionState::takeable(bool primask) const {
  const int best = highestPending();
  return best != 0 && priority(best) < executionPriority(primask) ? best : 0;
}

bool ExceptionState::anyPending() const { return highestPending() != 0; }

}  // namespace emulator
