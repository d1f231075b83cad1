// The Cortex-M0+ system control space at 0xE000E000: SysTick, the NVIC's
// registers and the SCB, as a register table like the chip's other blocks.
// The pending, enabled and active state itself is ExceptionState's; this
// block is its register view, plus SysTick's counter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "emulator/exception_state.h"
#include "emulator/peripheral.h"
#include "models/signal.h"
#include "models/sim_time.h"

namespace emulator {

// What the system control block needs of the core around it.
class CoreContext {
 public:
  virtual ~CoreContext() = default;
  virtual models::Picoseconds now() const = 0;
  // The devices' time: behind now() while the CPU runs ahead of its events.
  virtual models::Picoseconds deviceTime() const = 0;
  virtual uint32_t coreClockHz() const = 0;  // HCLK, which SysTick counts (or HCLK/8)
  virtual int currentException() const = 0;  // IPSR
  // The exception state changed (something pended or enabled, a priority):
  // the core looks for an exception to take before its next block.
  virtual void exceptionsChanged() = 0;
  // SysTick's next zero moved: the core's deadline may have to.
  virtual void sysTickRescheduled() = 0;
  virtual void requestCoreReset() = 0;
  virtual void report(ReportKind kind, const std::string& what, uint32_t address) = 0;
};

class SystemControl final : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0xE000'E000;
  static constexpr uint32_t kSize = 0x1000;
  static constexpr uint32_t kCpuId = 0x410C'C601;  // Cortex-M0+ r0p1

  SystemControl(CoreContext& core, ExceptionState& exceptions) : core_(core), exceptions_(exceptions) {}

  const char* name() const override { return "SCS"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return kSize; }
  void reset() override;
  using Peripheral::read;
  uint32_t read(uint32_t offset, int bytes, bool& was_volatile) override;
  void write(uint32_t offset, uint32_t value, int bytes) override;
  // "SYST_CSR", "NVIC_ISER", ... for the register at `offset`, or nullptr.
  static const char* registerName(uint32_t offset);
  std::any saveState() const override;
  void restoreState(const std::any& state) override;

  uint32_t vtor() const { return vtor_; }
  uint32_t scr() const { return scr_; }

  // SysTick: when the counter next reaches zero (Picoseconds::max() if not
  // counting); the core calls sysTickZero() at that time, and
  // clockChanged() whenever HCLK changes.
  models::Picoseconds sysTickDue() const { return systick_due_; }
  void sysTickZero();
  // SysTick's request: high from a wrap with TICKINT set until the
  // exception is taken or PENDSTCLR drops it (the core lowers it on entry).
  models::Signal& sysTickLine() { return systick_line_; }
  void clockChanged();

 private:
  enum class Row : uint8_t;
  struct RegisterRow {
    uint32_t offset;
    const char* name;
    Row row;
  };
  static const RegisterRow* rowAt(uint32_t offset);
  uint32_t sysTickClockHz() const;
  uint32_t sysTickValue() const;
  void sysTickRebase();
  void sysTickReschedule();
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.vtor_, self.scr_, self.syst_csr_, self.syst_rvr_, self.syst_value_at_base_,
                    self.systick_base_, self.systick_due_, self.systick_clock_hz_);
  }

  CoreContext& core_;
  ExceptionState& exceptions_;
  uint32_t vtor_ = 0;
  uint32_t scr_ = 0;
  uint32_t syst_csr_ = 0;
  models::Signal systick_line_;
  uint32_t syst_rvr_ = 0;
  uint32_t syst_value_at_base_ = 0;  // counter value at systick_base_
  models::Picoseconds systick_base_{0};
  models::Picoseconds systick_due_ = models::Picoseconds::max();  // next zero, if counting
  uint32_t systick_clock_hz_ = 0;
};

}  // namespace emulator
