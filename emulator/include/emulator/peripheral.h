// A memory-mapped device of the emulated microcontroller.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include "models/sim_time.h"

namespace emulator {

class Scheduler;

// What a report is about: the firmware did something the chip does not
// allow or define, the model lacks something the chip has, or the core
// faulted.
enum class ReportKind : uint8_t { kFirmwareMistake, kModelGap, kFault };
constexpr const char* reportKindName(ReportKind kind) {
  return kind == ReportKind::kFirmwareMistake ? "firmware" : kind == ReportKind::kModelGap ? "model-gap" : "fault";
}

// How devices raise interrupts and learn the clocks: provided by the machine.
class BoardContext {
 public:
  virtual ~BoardContext() = default;
  virtual Scheduler& scheduler() = 0;
  // Drives the interrupt line of device interrupt `irq` (0..31). A line is
  // a level: the NVIC keeps it pending while it is high and the handler is
  // not active, and pends it again at exception return while it still is.
  // Devices call this from updateIrq() after every change of a flag or an
  // enable, with the line's new level (calling it with an unchanged level
  // is cheap).
  virtual void setIrqLevel(int irq, bool high) = 0;
  virtual uint32_t sysclkHz() const = 0;  // from the RCC model
  virtual uint32_t hclkHz() const = 0;
  virtual uint32_t pclkHz() const = 0;
  // The clock tree may have changed (an RCC write or a switch completing):
  // the core takes its clock again.
  virtual void clockChanged() {}
  // Reports a firmware mistake or a model gap once per (kind, address).
  virtual void report(ReportKind kind, const std::string& what, uint32_t address) = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char* name() const = 0;
  virtual uint32_t base() const = 0;
  virtual uint32_t size() const = 0;
  // Reset values of the reference manual.
  virtual void reset() = 0;
  // `offset` from base; `bytes` is 1, 2 or 4. Reads may have side effects
  // where the hardware has them (a data register pops a FIFO). A read is
  // volatile when it could change the device (a FIFO pops, a flag clears, a
  // report is made) or gives a value that drifts with time alone rather than
  // at scheduled events or writes; when unsure, say it was. The core skips a
  // wait loop to the next event only if no device read in it was volatile.
  virtual uint32_t read(uint32_t offset, int bytes, bool& was_volatile) = 0;
  uint32_t read(uint32_t offset, int bytes) {
    bool was_volatile = true;
    return read(offset, bytes, was_volatile);
  }
  virtual void write(uint32_t offset, uint32_t value, int bytes) = 0;
  // The word at `offset` as a debugger sees it: without any side effect,
  // or nothing where that cannot be had.
  virtual std::optional<uint32_t> debugRead(uint32_t /*offset*/) const { return std::nullopt; }
  // The device's state as a value, for machine snapshots: what changes as
  // the board runs (registers, queues, the ids of its scheduled events), not
  // its wiring. Restored only into the device it came from; a device
  // without state keeps the defaults.
  virtual std::any saveState() const { return {}; }
  virtual void restoreState(const std::any& /*state*/) {}
};

}  // namespace emulator
