#include <algorithm>

#include "emulator/machine.h"

namespace emulator {

void ExceptionState::reset() { *this = ExceptionState{}; }

void ExceptionState::setPending(int exception, bool pending) {
  if (exception >= kFirstDeviceIrq) {
    const uint32_t bit = 1u << (exception - kFirstDeviceIrq);
    pending_irqs_ = pending ? pending_irqs_ | bit : pending_irqs_ & ~bit;
  } else if (exception > 0) {
    pending_core_[exception] = pending;
  }
}

bool ExceptionState::pending(int exception) const {
  if (exception >= kFirstDeviceIrq) {
    return (pending_irqs_ >> (exception - kFirstDeviceIrq)) & 1u;
  }
  return exception > 0 && pending_core_[exception];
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

void ExceptionState::activate(int exception) {
  setPending(exception, false);
  active_[exception] = true;
}

void ExceptionState::deactivate(int exception) { active_[exception] = false; }

bool ExceptionState::active(int exception) const { return active_[exception]; }

uint32_t ExceptionState::activeDeviceMask() const {
  uint32_t mask = 0;
  for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
    mask |= active_[kFirstDeviceIrq + irq] ? 1u << irq : 0u;
  }
  return mask;
}

int ExceptionState::executionPriority(bool primask) const {
  int level = 4;
  for (int exception = 1; exception < kFirstDeviceIrq + kDeviceIrqCount; ++exception) {
    if (active_[exception]) {
      level = std::min(level, priority(exception));
    }
  }
  return primask ? std::min(level, 0) : level;
}

int ExceptionState::highestPending() const {
  int best = 0;
  int best_priority = 5;
  auto consider = [&](int exception) {
    const int level = priority(exception);
    if (level < best_priority) {  // ties go to the lower number, seen first
      best = exception;
      best_priority = level;
    }
  };
  for (int exception : {kNmi, kHardFault, kSvCall, kPendSv, kSysTick}) {
    if (pending_core_[exception]) {
      consider(exception);
    }
  }
  const uint32_t candidates = pending_irqs_ & enabled_irqs_;
  for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
    if ((candidates >> irq) & 1u) {
      consider(kFirstDeviceIrq + irq);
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
