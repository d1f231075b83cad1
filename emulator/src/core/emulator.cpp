/*
 * Builds one emulated board from an ELF image and a scenario, runs it and sums up the outcome. The
 * constructor loads the image, joins peripherals and clocks to the core, and plants hooks at main
 * and at the returns of _sbrk. World events go through the machine's scheduler as a chain in which
 * each one schedules the next, so runUntil only has to drive the core. It keeps the stop reason
 * and the wall time for summary().
 */
#include "emulator/emulator.h"

#include <chrono>
#include <stdexcept>

namespace emulator {

using models::Picoseconds;

Emulator::Emulator(EmulatorOptions options)
    : options_(std::move(options)),
      image_(ElfImage::load(options_.image_path)),
      world_(options_.scenario),
      machine_(std::make_unique<Machine>(image_)),
      peripherals_(std::make_unique<Stm32g070Peripherals>(*machine_, world_, options_.faults)) {
  peripherals_->mapInto(*machine_);
  // The callbacks ask the peripherals at each call, so a rate the firmware changes is seen.
  // setClockSource refreshes the clock at once, so peripherals_ must exist by now.
  machine_->setClockSource({[this] { return peripherals_->sysclkHz(); }, [this] { return peripherals_->hclkHz(); },
                            [this] { return peripherals_->pclkHz(); }});

  // Names are resolved here so that an unknown one fails at construction. The writes wait for
  // main, because C startup code fills .data and .bss before it and would overwrite them.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& [name, value] : options_.symbol_values) {
    const auto address = image_.symbolAddress(name);
    if (!address) {
      throw std::runtime_error("no symbol " + name + " in " + options_.image_path);
    }
    writes.emplace_back(*address, value);
  }
  if (const auto main = image_.symbolAddress("main")) {
    machine_->onExecute(*main, [this, writes] {
      if (!ram_at_main_entry_.empty()) {
        return;  // main is entered once; a recursive call is not an entry
      }
      // Copied before the writes below, so it holds what startup left. Being non-empty also marks
      // main as entered.
      ram_at_main_entry_ = machine_->ram();
      for (const auto& [address, value] : writes) {
        machine_->writeWord(address, value);
      }
    });
  }
  // The heap break as the C library moves it: read at each return of _sbrk
  // (its bx lr and pop {.., pc} instructions), after the store.
  const auto heap_end = image_.symbolAddress("__sbrk_heap_end");
  const Symbol* sbrk = nullptr;
  if (const auto address = image_.symbolAddress("_sbrk")) {
    sbrk = image_.functionSymbolAt(*address);
  }
  if (sbrk != nullptr && heap_end) {
    const std::vector<uint8_t> code = machine_->readBytes(sbrk->address, sbrk->size);
    // Thumb code is little-endian halfwords: bytes 70 47 give 0x70 | 0x47 << 8 = 0x4770.
    for (size_t at = 0; at + 1 < code.size(); at += 2) {
      const uint32_t halfword = code[at] | code[at + 1] << 8;
      if (halfword == 0x4770 || (halfword & 0xFF00) == 0xBD00) {
        machine_->onExecute(sbrk->address + static_cast<uint32_t>(at), [this, address = *heap_end] {
          const uint32_t value = machine_->readWord(address);
          // Only a changed value is added: a call of _sbrk that leaves the break alone adds
          // nothing.
          if (heap_break_history_.empty() || heap_break_history_.back() != value) {
            heap_break_history_.push_back(value);
          }
        });
      }
    }
  }
  if (options_.pend_irq) {
    const auto [at, irq] = *options_.pend_irq;
    // An interrupt the firmware never enabled would only stay pending: the
    // fault is one that is enabled and fires.
    machine_->scheduler().schedule(at, [this, irq = irq](Picoseconds) {
      machine_->enableIrq(irq);
      machine_->pendException(kFirstDeviceIrq + irq);
    });
  }
  scheduleWorldEvent();
}

Emulator::~Emulator() = default;

void Emulator::scheduleWorldEvent() {
  // The world must reach the current time first, or nextEventTime could return the event that is
  // due now.
  world_.advanceTo(machine_->scheduler().now());
  if (const auto next = world_.nextEventTime()) {
    machine_->scheduler().schedule(*next, [this](Picoseconds) { scheduleWorldEvent(); });
  }
}

StopReason Emulator::runUntil(const std::function<bool()>& stop, Picoseconds limit) {
  const auto wall_start = std::chrono::steady_clock::now();
  // The scenario's end also ends the run.
  const std::function<bool()> until = [&] { return world_.ended() || (stop && stop()); };
  last_stop_ = machine_->runUntil(limit, until);
  // Added up, so the summary covers several runs.
  wall_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return last_stop_;
}

RunSummary Emulator::run() {
  Picoseconds limit = kDefaultRunTime;
  // An explicit run time wins over the scenario's end.
  if (options_.run_for) {
    limit = *options_.run_for;
  } else if (const auto end = options_.scenario.end()) {
    limit = *end;
  }
  runUntil({}, limit);
  return summary();
}

uint32_t Emulator::heapBreak() const {
  const auto address = image_.symbolAddress("__sbrk_heap_end");
  return address ? machine_->readWord(*address) : 0;
}

RunSummary Emulator::summary() const {
  RunSummary summary;
  summary.board_time = machine_->now();
  summary.instructions = machine_->instructions();
  summary.wall_seconds = wall_seconds_;
  summary.pc = machine_->pc();
  summary.function = image_.functionAt(summary.pc);
  summary.primask = machine_->primask();
  summary.lowest_sp = machine_->lowestSp();
  summary.heap_break = heapBreak();
  summary.stop = last_stop_;
  return summary;
}

}  // namespace emulator
