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
  // The CPU engine: our interpreter, or Unicorn, the reference it is checked against.
  EngineKind engine = EngineKind::kInterpreter;
  models::Scenario scenario;
  FaultOptions faults;
  // Board time the run lasts; the scenario's `end` then ends nothing (see
  // models::runLength for the rule without it).
  std::optional<models::Picoseconds> run_for;
  // 32-bit values written to symbols when main is entered (e.g. uwTick near
  // its wrap). Each symbol must name 4 bytes of RAM.
  std::vector<std::pair<std::string, uint32_t>> symbol_values;
  // Enable and pend device interrupt n (0..31) at board time t (the
  // unexpected-interrupt fault).
  std::optional<std::pair<models::Picoseconds, int>> pend_irq;
  // The memory guard (memory_guard.h) on the image's own link symbols: a
  // violation stops the run (StopReason::kGuard). The image must have the
  // symbols (InputError otherwise).
  bool guard = false;
};

// The firmware entered one of its traps, which it never leaves.
struct Trap {
  std::string handler;  // HardFault_Handler, NMI_Handler, Default_Handler or Error_Handler
  models::Picoseconds at;
};

struct RunSummary {
  models::Picoseconds board_time{0};
  uint64_t instructions = 0;
  double wall_seconds = 0;
  std::string function;  // where the CPU is, by symbol
  bool primask = false;
  uint32_t lowest_sp = 0;
  // 0 while the heap was never used; none when the image has no symbol for it.
  std::optional<uint32_t> heap_break;
  uint32_t pc = 0;
  StopReason stop = StopReason::kTimeLimit;
};

class Emulator {
 public:
  // Loads the image with its symbols and resets the board. Throws
  // InputError on an image that cannot be used, a symbol in `symbol_values`
  // that is unknown or not 4 bytes of RAM, values to write in an image
  // without main, or an interrupt number out of range.
  explicit Emulator(EmulatorOptions options);
  ~Emulator();

  // Runs for models::runLength(scenario, run_for), or until a lock-up of the core.
  RunSummary run();
  // Runs until `stop` holds or board time reaches `limit` (absolute). Throws
  // std::runtime_error if one of the emulator's own hooks failed during the
  // run (the run stops at the next event after the failure).
  StopReason runUntil(const std::function<bool()>& stop, models::Picoseconds limit);
  RunSummary summary() const;

  // The whole board as a value: the machine (core, RAM, devices, the
  // scheduler's queue, board time), the world outside the chip (the
  // scenario's position, cards and field, the reader, the matrices, the
  // console), the I2C host and what this object records (heap breaks, the
  // first trap). restore() puts this emulator back there, so that a run
  // from it repeats the run that followed snapshot(). Only for the emulator
  // that took it (std::invalid_argument otherwise).
  struct Snapshot {
    const Emulator* owner = nullptr;
    Machine::Snapshot machine;
    std::any chip;
    std::any world;
    std::any host;
    std::vector<uint32_t> heap_break_history;
    std::optional<Trap> trap;
    bool ram_at_main_entry_taken = false;
    bool symbol_values_written = false;
  };
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);

  // BoardWorld offers the recorder only through a non-const accessor.
  const models::ConsoleRecorder& console() const { return const_cast<models::BoardWorld&>(world_).console(); }
  models::BoardWorld& world() { return world_; }
  Stm32g070Peripherals& peripherals() { return *peripherals_; }
  Machine& machine() { return *machine_; }
  // The host controller on I2C1: idle until it is given transactions, which
  // it runs on the board's scheduler and records.
  models::I2cBusMaster& busMaster() { return *bus_master_; }

  std::optional<uint32_t> symbolAddress(const std::string& name) const { return image_.symbolAddress(name); }
  uint32_t readWord(uint32_t address) const { return machine_->readWord(address); }
  std::string functionAt(uint32_t pc) const { return image_.functionAt(pc); }
  uint32_t pc() const { return machine_->pc(); }
  bool primask() const { return machine_->primask(); }
  // RAM as it was when main was entered (empty until then).
  const std::vector<uint8_t>& ramAtMainEntry() const { return ram_at_main_entry_; }
  // Every value the heap break took, in order (read after each return of _sbrk).
  const std::vector<uint32_t>& heapBreakHistory() const { return heap_break_history_; }
  std::optional<uint32_t> heapBreak() const;
  models::Picoseconds now() const { return machine_->now(); }
  // The first trap the firmware entered, if any.
  const std::optional<Trap>& trap() const { return trap_; }
  // Whether symbol_values were written (main was entered); true when there are none.
  bool symbolValuesWritten() const { return symbol_values_written_; }
  const ElfImage& image() const { return image_; }

  static constexpr models::Picoseconds kDefaultRunTime = models::kDefaultRunTime;

 private:
  void scheduleWorldEvent();
  // Runs one of the emulator's hooks. The engine calls them from C, which no
  // exception may cross: a failure is kept and ends the run instead.
  void guarded(const std::function<void()>& hook) noexcept;

  EmulatorOptions options_;
  ElfImage image_;
  models::BoardWorld world_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Stm32g070Peripherals> peripherals_;
  std::unique_ptr<models::I2cBusMaster> bus_master_;
  std::vector<uint8_t> ram_at_main_entry_;
  std::vector<uint32_t> heap_break_history_;
  double wall_seconds_ = 0;
  StopReason last_stop_ = StopReason::kTimeLimit;
  std::optional<Trap> trap_;
  bool symbol_values_written_ = false;
  std::optional<std::string> hook_failure_;
};

}  // namespace emulator
