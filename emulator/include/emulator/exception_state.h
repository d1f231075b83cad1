// Priority bookkeeping of the NVIC and SCB (two priority bits, as on the
// Cortex-M0+): interrupt line levels, pending, enabled and active state, and
// which exception, if any, may be taken now. No CPU in here, so the rules
// can be tested on their own.
#pragma once

#include <cstdint>

namespace emulator {

// Exception numbers of the core (device interrupt n is 16 + n).
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kFirstDeviceIrq = 16;
inline constexpr int kDeviceIrqCount = 32;

class ExceptionState {
 public:
  void reset();
  void setPending(int exception, bool pending);
  bool pending(int exception) const;
  // The level of device interrupt line `irq`; true if that made it pending.
  bool setLineLevel(int irq, bool high);
  uint32_t lineLevels() const { return line_levels_; }
  void setEnabled(int irq, bool enabled);  // device interrupts only
  bool enabled(int irq) const;
  // The 8-bit priority field as written; only the top two bits count.
  void setPriorityField(int exception, uint8_t field);
  uint8_t priorityField(int exception) const;
  int priority(int exception) const;  // -2 NMI, -1 HardFault, 0..3 otherwise

  void activate(int exception);  // taken: pending cleared, active set
  void deactivate(int exception);
  bool active(int exception) const;
  // Current execution priority (4 = thread mode with nothing active).
  int executionPriority(bool primask) const;
  // The pending, enabled exception of highest priority that preempts the
  // current execution priority, or 0.
  int takeable(bool primask) const;
  // Any pending and enabled exception at all (taken or not).
  bool anyPending() const;
  uint32_t pendingDeviceMask() const { return pending_irqs_; }
  uint32_t enabledDeviceMask() const { return enabled_irqs_; }
  uint32_t activeDeviceMask() const;
  // The number of the exception of highest priority that is pending
  // (ICSR.VECTPENDING), or 0.
  int highestPending() const;

 private:
  static void setBit(uint64_t& mask, int bit, bool value) {
    mask = value ? mask | uint64_t{1} << bit : mask & ~(uint64_t{1} << bit);
  }
  uint32_t enabled_irqs_ = 0;
  uint32_t pending_irqs_ = 0;
  uint32_t line_levels_ = 0;
  uint64_t pending_core_mask_ = 0;  // by exception number, below 16
  uint64_t active_ = 0;             // by exception number
  uint8_t priority_field_[kFirstDeviceIrq + kDeviceIrqCount] = {};
};

}  // namespace emulator
