#include "emulator/emulator.h"
#include "emulator/hex_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <variant>

namespace emulator {

using models::Picoseconds;

namespace {

// A run given its own length is not ended by the scenario's `end`.
EmulatorOptions withRunLength(EmulatorOptions options) {
  if (options.run_for) {
    options.scenario.dropEnd();
  }
  return options;
}

// Where a value for `name` may be written: 4 bytes of RAM. Flash holds
// constants the firmware trusts never to change.
uint32_t writableAddress(const ElfImage& image, const std::string& name) {
  const Symbol* symbol = image.symbol(name);
  if (symbol == nullptr) {
    throw InputError("cannot write " + name + ": " +
                     (image.hasSymbols() ? "no such symbol in the image" : "the image has no symbol table"));
  }
  const uint32_t address = symbol->address;
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
    throw InputError("cannot write " + name + ": at " + hexWord(address) + " it lies in flash, which is read-only");
  }
  if (address < kRamBase || address - kRamBase > kRamSize - 4) {
    throw InputError("cannot write " + name + ": " + hexWord(address) + " is not the start of 4 bytes of RAM (" +
                     hexWord(kRamBase) + ".." + hexWord(kRamBase + kRamSize - 1) + ")");
  }
  if (symbol->size != 0 && symbol->size < 4) {
    throw InputError("cannot write " + name + ": it is " + std::to_string(symbol->size) +
                     " bytes, and a value is written as 4");
  }
  return address;
}

// The firmware's traps: handlers that never return.
constexpr const char* kTrapHandlers[] = {"HardFault_Handler", "NMI_Handler", "Default_Handler", "Error_Handler"};

}  // namespace

Emulator::Emulator(EmulatorOptions options)
    : options_(withRunLength(std::move(options))),
      image_(ElfImage::load(options_.image_path)),
      world_(options_.scenario),
      machine_(std::make_unique<Machine>(image_, options_.engine)),
      peripherals_(std::make_unique<Stm32g070Peripherals>(*machine_, world_, options_.faults)) {
  peripherals_->mapInto(*machine_);
  if (options_.guard) {
    // No function of this image or its C library loads RAM it never wrote
    // (checked on every scenario): nothing is tolerated.
    machine_->enableGuard(GuardLimits::fromImage(image_));
  }
  bus_master_ = std::make_unique<models::I2cBusMaster>(
      peripherals_->i2c1(), [this](Picoseconds at, std::function<void(Picoseconds)> callback) {
        // Bus events keep the host's own time, not the moment the CPU let
        // them run; a time already past starts now.
        const Picoseconds when = std::max(at, machine_->scheduler().now());
        machine_->scheduler().schedule(when, [when, callback = std::move(callback)](Picoseconds) { callback(when); });
      });
  // The scenario's host events run on this bus master at their own times.
  models::connectBusMaster(world_, *bus_master_);
  machine_->onSendEvent([this](Picoseconds start, Picoseconds end) { peripherals_->sendEvent(start, end); });
  machine_->setClockSource({[this] { return peripherals_->sysclkHz(); }, [this] { return peripherals_->hclkHz(); },
                            [this] { return peripherals_->pclkHz(); }});

  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& [name, value] : options_.symbol_values) {
    writes.emplace_back(writableAddress(image_, name), value);
  }
  symbol_values_written_ = writes.empty();
  const auto main = image_.symbolAddress("main");
  if (!writes.empty() && !main) {
    throw InputError("values are written to symbols when main is entered, and the image has no main");
  }
  if (main) {
    machine_->onExecute(*main, [this, writes] {
      guarded([&] {
        if (!ram_at_main_entry_.empty()) {
          return;  // main is entered once; a recursive call is not an entry
        }
        ram_at_main_entry_ = machine_->ram();
        for (const auto& [address, value] : writes) {
          machine_->writeWord(address, value);
        }
        symbol_values_written_ = true;
      });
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
    for (size_t at = 0; at + 1 < code.size(); at += 2) {
      const uint32_t halfword = code[at] | code[at + 1] << 8;
      if (halfword == 0x4770 || (halfword & 0xFF00) == 0xBD00) {
        machine_->onExecute(sbrk->address + static_cast<uint32_t>(at), [this, address = *heap_end] {
          guarded([&] {
            const uint32_t value = machine_->readWord(address);
            if (heap_break_history_.empty() || heap_break_history_.back() != value) {
              heap_break_history_.push_back(value);
            }
          });
        });
      }
    }
  }
  std::set<uint32_t> trap_addresses;
  for (const char* handler : kTrapHandlers) {
    const auto address = image_.symbolAddress(handler);
    if (!address || !trap_addresses.insert(*address).second) {
      continue;  // not in this image, or an alias of one already watched
    }
    machine_->onExecute(*address, [this, name = std::string(handler)] {
      if (!trap_) {
        guarded([&] { trap_ = Trap{name, machine_->now()}; });
      }
    });
  }
  if (options_.pend_irq) {
    const auto [at, irq] = *options_.pend_irq;
    if (irq < 0 || irq >= kDeviceIrqCount) {
      throw InputError("device interrupt " + std::to_string(irq) + " does not exist (0.." +
                       std::to_string(kDeviceIrqCount - 1) + ")");
    }
    // An interrupt the firmware never enabled would only stay pending: the
    // fault is one that is enabled and fires.
    machine_->scheduler().schedule(at, [this, irq = irq](Picoseconds) {
      guarded([&] {
        machine_->enableIrq(irq);
        machine_->pendException(kFirstDeviceIrq + irq);
      });
    });
  }
  scheduleWorldEvent();
}

Emulator::~Emulator() = default;

void Emulator::guarded(const std::function<void()>& hook) noexcept {
  try {
    hook();
  } catch (const std::exception& error) {
    if (!hook_failure_) {
      hook_failure_ = error.what();
    }
  } catch (...) {
    if (!hook_failure_) {
      hook_failure_ = "unknown exception";
    }
  }
}

void Emulator::scheduleWorldEvent() {
  guarded([&] {
    world_.advanceTo(machine_->scheduler().now());
    peripherals_->refreshPinSignals();  // a key or the reader may have moved a line
    if (const auto next = world_.nextEventTime()) {
      machine_->scheduler().schedule(*next, [this](Picoseconds) { scheduleWorldEvent(); });
    }
  });
}

StopReason Emulator::runUntil(const std::function<bool()>& stop, Picoseconds limit) {
  const auto wall_start = std::chrono::steady_clock::now();
  // The scenario's end also ends the run, and so does a failed hook.
  const std::function<bool()> until = [&] { return hook_failure_ || world_.ended() || (stop && stop()); };
  last_stop_ = machine_->runUntil(limit, until);
  wall_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (hook_failure_) {
    throw std::runtime_error("emulator hook failed at " + std::to_string(machine_->now().count()) +
                             " ps: " + *hook_failure_);
  }
  return last_stop_;
}

RunSummary Emulator::run() {
  runUntil({}, models::runLength(options_.scenario, options_.run_for));
  return summary();
}

Emulator::Snapshot Emulator::snapshot() const {
  return Snapshot{this,
                  machine_->snapshot(),
                  peripherals_->saveState(),
                  world_.saveState(),
                  bus_master_->saveState(),
                  heap_break_history_,
                  trap_,
                  !ram_at_main_entry_.empty(),
                  symbol_values_written_};
}

void Emulator::restore(const Snapshot& snapshot) {
  if (snapshot.owner != this) {
    throw std::invalid_argument("an emulator snapshot goes back only into the emulator that took it");
  }
  machine_->restore(snapshot.machine);
  peripherals_->restoreState(snapshot.chip);
  world_.restoreState(snapshot.world);
  bus_master_->restoreState(snapshot.host);
  heap_break_history_ = snapshot.heap_break_history;
  trap_ = snapshot.trap;
  if (!snapshot.ram_at_main_entry_taken) {
    ram_at_main_entry_.clear();  // main is yet to be entered
  }
  symbol_values_written_ = snapshot.symbol_values_written;
  hook_failure_.reset();
}

std::optional<uint32_t> Emulator::heapBreak() const {
  const auto address = image_.symbolAddress("__sbrk_heap_end");
  if (!address) {
    return std::nullopt;
  }
  return machine_->readWord(*address);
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
