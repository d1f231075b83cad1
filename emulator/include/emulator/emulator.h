// The whole halyard board in one object: the firmware image on the core,
// the STM32G070 device blocks, and the world outside the chip driven by a
// scenario. Used by the halyard-emu command, the end-to-end tests and the
// benchmarks. Two Emulator objects share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/elf_image.h"
#include "emulator/machine.h"
#include "emulator/stm32g070.h"
#include "models/board_world.h"
#include "models/i2c_bus.h"
#include "models/scenario.h"

namespace emulator {

struct EmulatorOptions {
  std::string image_path;
  models::Scenario scenario;
  FaultOptions faults;
  std::optional<models::Picoseconds> run_for;  // board time limit (else the scenario's end)
  // 32-bit values written to symbols when main is entered (e.g. uwTick near its wrap).
  std::vector<std::pair<std::string, uint32_t>> symbol_values;
  // Enable and pend device interrupt n at board time t (the unexpected-interrupt fault).
  std::optional<std::pair<models::Picoseconds, int>> pend_irq;
};

struct RunSummary {
  models::Picoseconds board_time{0};
  uint64_t instructions = 0;
  double wall_seconds = 0;
  std::string function;  // where the CPU is, by symbol
  bool primask = false;
  uint32_t lowest_sp = 0;
  uint32_t heap_break = 0;  // 0 while the heap was never used
  uint32_t pc = 0;
  StopReason stop = StopReason::kTimeLimit;
};

class Emulator {
 public:
  // Loads the image with its symbols and resets the board. Throws
  // std::runtime_error on an unreadable image or an unknown symbol in
  // `symbol_values`.
  explicit Emulator(EmulatorOptions options);
  ~Emulator();

  // Runs until run_for, the scenario's end, or a lock-up of the core. With
  // neither limit given the run lasts kDefaultRunTime.
  RunSummary run();
  // Runs until `stop` holds or board time reaches `limit` (absolute).
  StopReason runUntil(const std::function<bool()>& stop, models::Picoseconds limit);
  RunSummary summary() const;

  // BoardWorld offers the recorder only through a non-const accessor.
  const models::ConsoleRecorder& console() const { return const_cast<models::BoardWorld&>(world_).console(); }
  models::BoardWorld& world() { return world_; }
  Stm32g070Peripherals& peripherals() { return *peripherals_; }
  Machine& machine() { return *machine_; }
  // The host controller on I2C1: idle until it is given transactions, which
  // it runs on the board's scheduler and records.
  models::I2cBusMaster& i2cHost() { return *i2c_host_; }

  std::optional<uint32_t> symbolAddress(const std::string& name) const { return image_.symbolAddress(name); }
  uint32_t readWord(uint32_t address) const { return machine_->readWord(address); }
  std::string functionAt(uint32_t pc) const { return image_.functionAt(pc); }
  uint32_t pc() const { return machine_->pc(); }
  bool primask() const { return machine_->primask(); }
  // RAM as it was when main was entered (empty until then).
  const std::vector<uint8_t>& ramAtMainEntry() const { return ram_at_main_entry_; }
  // Every value the heap break took, in order (read after each return of _sbrk).
  const std::vector<uint32_t>& heapBreakHistory() const { return heap_break_history_; }
  uint32_t heapBreak() const;
  models::Picoseconds now() const { return machine_->now(); }

  static constexpr models::Picoseconds kDefaultRunTime = 10 * models::kSecond;

 private:
  void scheduleWorldEvent();

  EmulatorOptions options_;
  ElfImage image_;
  models::BoardWorld world_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Stm32g070Peripherals> peripherals_;
  std::unique_ptr<models::I2cBusMaster> i2c_host_;
  std::vector<uint8_t> ram_at_main_entry_;
  std::vector<uint32_t> heap_break_history_;
  double wall_seconds_ = 0;
  StopReason last_stop_ = StopReason::kTimeLimit;
};

}  // namespace emulator
