// The Cortex-M0+ core of the STM32G070CB around a CPU engine: memory map,
// NVIC, SCB and SysTick, exception entry and return, and virtual time.
//
// The engine (our interpreter, or Unicorn as the reference) runs the
// instructions and calls the machine back (EngineClient):
//  - before each straight-line block, which the machine counts in cycles
//    (decoded once per block, cpu_timing.h), stopping at the next scheduler
//    deadline before counting it, running the due events and entering a
//    pending exception there (machine_time.cpp);
//  - at exception return, SVC, faults and sleep (machine_exceptions.cpp);
//  - at device accesses, which the device bus dispatches (device_bus.h).
// When the CPU only waits, time jumps ahead by whole passes of the loop to
// the last one before the next deadline. A pass waits when it stored
// nothing, changed no device (device reads that change nothing and whose
// value moves only at events, such as a status register, are allowed), ran
// no event or exception, and left the registers it wrote (decoded per block)
// as they were at its start; then every pass to the next event is the same.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/block_ledger.h"
#include "emulator/cpu_engine.h"
#include "emulator/cpu_timing.h"
#include "emulator/device_bus.h"
#include "emulator/elf_image.h"
#include "emulator/exception_state.h"
#include "emulator/memory_guard.h"
#include "emulator/peripheral.h"
#include "emulator/scheduler.h"
#include "emulator/system_control.h"
#include "models/signal.h"

namespace emulator {

inline constexpr uint32_t kFlashBase = 0x0800'0000;
inline constexpr uint32_t kFlashSize = 128 * 1024;
inline constexpr uint32_t kRamBase = 0x2000'0000;
inline constexpr uint32_t kRamSize = 36 * 1024;

struct MachineReport {
  ReportKind kind;
  std::string what;
  uint32_t address;
  models::Picoseconds at;
};

// kGuard: the memory guard found a violation that stops the run (memory_guard.h).
enum class StopReason { kTimeLimit, kStopCondition, kLockup, kHalted, kBreakpoint, kWatchpoint, kGuard };

class Machine final : public BoardContext, private EngineClient, private CoreContext, private BlockLedger {
 public:
  explicit Machine(const ElfImage& image, EngineKind engine = EngineKind::kInterpreter);
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Device blocks, attached before the first run. They are reached through
  // memory-mapped I/O; addresses in the device windows that none of them
  // covers read as zero and are reported once.
  void attach(Peripheral& peripheral) { bus_.attach(peripheral); }
  // Names of device blocks that are not modelled, for reports.
  void nameRegion(std::string name, uint32_t base, uint32_t size) { bus_.nameRegion(std::move(name), base, size); }
  struct ClockSource {
    std::function<uint32_t()> sysclk, hclk, pclk;
  };
  void setClockSource(ClockSource clocks);

  // The machine as a value: core registers, RAM, NVIC, SCB and SysTick,
  // board time and the scheduler's queue, every attached device's
  // saveState(), and the bookkeeping of time and loop skipping. After
  // restore() the machine goes on exactly as it did after snapshot(), given
  // the same inputs from outside (devices, the world behind them, which a
  // board snapshots beside it), the memory guard's state included when it
  // is on. Flash, breakpoints, watchpoints and hooks are not state. The queued events call into this machine's devices: a
  // snapshot is put back only into the machine that took it
  // (std::invalid_argument otherwise), with the same devices attached.
  struct Snapshot {
    const Machine* owner = nullptr;
    std::array<uint32_t, kCoreRegisterCount> registers{};
    bool event_register = false;
    std::vector<uint8_t> ram;
    Scheduler scheduler;
    ExceptionState exceptions;
    std::vector<std::any> devices;  // in the bus's order, the SCS among them
    uint32_t irq_line_levels = 0;
    std::vector<std::pair<uint64_t, uint64_t>> block_visits;  // epoch, cycles of each counted block
    std::any plain;  // the machine's own members
    std::optional<MemoryGuard> guard;  // what the guard knows written, if it was on
  };
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);

  // Core reset: SP and PC from the vector table at the start of flash,
  // NVIC, SCB and SysTick at their reset values. Does not reset devices.
  void reset();

  // Runs until board time `limit`, until `stop` returns true (checked
  // whenever due events have run), until the core locks up (a fault at
  // HardFault priority, or an error of the engine), until a breakpoint, or
  // until halt() is called, or until the memory guard stops it. Can be
  // called again to continue; a locked-up core, or one the guard stopped,
  // stays stopped.
  StopReason runUntil(models::Picoseconds limit, const std::function<bool()>& stop = {});
  // Runs one instruction (or enters the exception that is due instead);
  // board time moves by its cycles. False if the core is locked up.
  bool step();
  // Stops a run at the next block (from a callback or an event).
  void halt();

  // Exact stops: a run stopped inside a block (a breakpoint, a watchpoint,
  // stepExact) goes on with the rest of that block as if it had never
  // stopped: the block was counted as it started, and neither its rest is
  // counted again nor an event or exception served before it. Stops then
  // change nothing the run does: the same instruction counts, times and
  // device values as a run that never stopped. Off by default.
  void setExactStops(bool on) { exact_stops_ = on; }
  bool exactStops() const { return exact_stops_; }
  // One instruction as a run runs it: a block is counted as it starts, and
  // an exception due at a block's start is entered instead (that entry is
  // the step). A breakpoint at the PC does not stop it; a watchpoint does
  // (watchHit()). Board time moves only where a block starts; a core
  // asleep sleeps one cycle. With exact stops on. False if the core is
  // locked up or the guard stopped the run. With `start_block_only`, at a
  // block start: the block is counted (or the exception due entered) and
  // the run stops before its first instruction, where a breakpoint on that
  // instruction stops a run.
  bool stepExact(bool start_block_only = false);

  // Breakpoints: a run stops (kBreakpoint) before the instruction at
  // `address` runs. Any number; a second add at the same address is one.
  void addBreakpoint(uint32_t address);
  void removeBreakpoint(uint32_t address);
  // The breakpoint address of the last kBreakpoint stop.
  std::optional<uint32_t> breakpointHit() const { return breakpoint_hit_; }

  // Watchpoints: a run stops (kWatchpoint) once an instruction that reads
  // (`reads`) or writes (`writes`) a byte of [address, address + length)
  // has completed. Any number.
  void addWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes);
  void removeWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes);
  struct WatchHit {
    uint32_t address;
    bool is_write;
  };
  // The access of the last kWatchpoint stop (or of the last step, if it hit one).
  std::optional<WatchHit> watchHit() const { return watch_hit_; }
  // The memory guard (memory_guard.h), off until enabled; enable it before
  // the first run. Off, it costs nothing: no check runs on any path.
  // Enabling it again starts afresh: no RAM written, no violation, and a
  // run the guard stopped may go on.
  void enableGuard(GuardLimits limits);
  bool guardEnabled() const { return guard_ != nullptr; }
  // Every violation so far, in order (a warning once per instruction).
  const std::vector<GuardViolation>& guardViolations() const { return guard_violations_; }

  // Probes, for searches through recorded history (history.h): see an
  // instruction about to run, or an access of plain memory, without
  // stopping the run or changing what it counts. Nothing is probed until
  // probeExecution()/probeMemory() name what to look at.
  using ExecutionProbe = std::function<void(uint32_t address)>;
  using AccessProbe = std::function<void(uint32_t address, uint32_t bytes, bool is_write)>;
  void setProbes(ExecutionProbe on_execute, AccessProbe on_access);
  void probeExecution(uint32_t address);
  void unprobeExecution(uint32_t address);
  void probeMemory(const MemoryWatch& watch);
  void unprobeMemory(const MemoryWatch& watch);
  // With debug stops off, breakpoints and watchpoints stay set but stop no
  // run (a replay passes through them).
  void setDebugStops(bool on) { debug_stops_ = on; }
  // Instructions retired so far: instructions() counts a block as it
  // starts, so a breakpoint or watchpoint stop inside one has counted the
  // instructions after the stop too; this does not.
  uint64_t instructionsRetired() const;
  // Instructions of the block the CPU runs now from `pc` to its end (0 if
  // `pc` is not in it): at a probe, how far instructions() is ahead.
  uint32_t instructionsLeftInBlock(uint32_t pc) const;
  // Instructions of the flash block starting at `address`, if one was
  // counted there (blocks keep their extent: a start address has one).
  std::optional<uint32_t> blockInstructionsAt(uint32_t address) const;

  // The word at a device register as a debugger reads it: no side effects.
  std::optional<uint32_t> debugReadDevice(uint32_t address) const;

  // Calls `action` whenever the CPU is about to execute `address`. Costs
  // nothing elsewhere.
  void onExecute(uint32_t address, std::function<void()> action);
  // Calls `observer` with the address and size of every block as the CPU
  // runs it (the passes of a wait loop skipped by time are not reported).
  // Unset, it costs one predictable branch per block.
  void onBlockRun(std::function<void(uint32_t address, uint32_t size)> observer) {
    block_observer_ = std::move(observer);
    block_observed_ = static_cast<bool>(block_observer_);
  }
  // Calls `observer` as the core enters an exception (before the cycles of
  // its entry or tail-chain are counted) and as a handler's return has been
  // counted (before any tail-chained entry): the cycles from one to the other
  // are the handler's whole cost. Unset, it costs a branch per exception.
  void onException(std::function<void(int exception, bool entered)> observer) {
    exception_observer_ = std::move(observer);
  }
  // Calls `pulse` for every SEV the CPU executes with the start and end of
  // its cycle, when the core's event output (TXEV, which the chip routes to
  // EVENTOUT pins) is high. Device time has reached the end of the SEV's
  // block by then, as for a device access in it, so both lie in the past.
  void onSendEvent(std::function<void(models::Picoseconds start, models::Picoseconds end)> pulse) {
    send_event_ = std::move(pulse);
  }

  // BoardContext
  Scheduler& scheduler() override { return scheduler_; }
  void setIrqLevel(int irq, bool high) override;
  // Pends a core exception (kNmi, kPendSv, kSysTick, ...) or 16 + a device irq.
  void pendException(int exception);
  // Sets the NVIC enable bit of device interrupt `irq`, as the firmware would.
  void enableIrq(int irq);
  uint32_t sysclkHz() const override;
  uint32_t hclkHz() const override;
  uint32_t pclkHz() const override;
  void clockChanged() override { refreshClock(); }
  void report(ReportKind kind, const std::string& what, uint32_t address) override;

  // The level of each device interrupt line, with the board time of each change.
  models::Signal& irqLine(int irq) { return irq_lines_[static_cast<size_t>(irq)]; }
  // The exception the core is in (0: thread mode), with the board time of each entry and return.
  models::NumberSignal& activeException() { return active_exception_; }
  models::Signal& sysTickLine() { return system_.sysTickLine(); }

  // Observation and test access.
  models::Picoseconds now() const override {
    return time_base_ + models::Picoseconds{static_cast<int64_t>(cycles_since_base_) * ps_per_cycle_};
  }
  // Instructions the board executed, skipped passes of wait loops included.
  uint64_t instructions() const { return instructions_; }
  uint64_t cycles() const { return total_cycles_; }
  models::Picoseconds idleSkipped() const { return idle_skipped_; }
  // Skipping wait loops to their next event is on by default; with it off
  // every pass runs (tests compare the two).
  void setLoopSkipping(bool on) { loop_skipping_ = on; }
  uint64_t exceptionsTaken() const { return exceptions_taken_; }
  // Distinct blocks counted so far.
  std::size_t translatedBlocks() const { return blocks_.size(); }
  const char* engineName() const { return engine_->name(); }

  // Core registers by their architectural names.
  uint32_t reg(CoreRegister reg) const { return engine_->reg(reg); }
  void setReg(CoreRegister reg, uint32_t value);
  uint32_t pc() const { return engine_->reg(CoreRegister::kPc); }
  void setPc(uint32_t address) { engine_->setReg(CoreRegister::kPc, address); }
  bool primask() const { return (engine_->reg(CoreRegister::kPrimask) & 1u) != 0; }
  int currentException() const override { return static_cast<int>(engine_->reg(CoreRegister::kXpsr) & 0x3F); }

  uint32_t lowestSp() const { return lowest_sp_; }
  uint32_t readWord(uint32_t address) const;
  void writeWord(uint32_t address, uint32_t value);
  std::vector<uint8_t> readBytes(uint32_t address, uint32_t length) const;
  // Plain memory (flash, RAM) as the CPU sees it; false elsewhere. Writes
  // to flash change the image (a debugger's, not the CPU's).
  bool writeBytes(uint32_t address, std::span<const uint8_t> bytes);
  const std::vector<uint8_t>& ram() const { return ram_; }
  // "NAME+0xoffset" of the device block at `address`, or "reserved 0x...".
  std::string regionName(uint32_t address) const { return bus_.regionName(address); }
  bool lockedUp() const { return locked_up_; }
  const ExceptionState& exceptions() const { return exceptions_; }
  const SystemControl& systemControl() const { return system_; }
  // The first kReportsKept distinct reports (kind and address); the rest
  // are only counted, so a firmware that faults on every address it
  // touches costs neither memory nor output beyond these.
  const std::vector<MachineReport>& reports() const { return reports_; }
  static constexpr std::size_t kReportsKept = 256;
  // How many reports came after the record was full.
  uint64_t reportsNotKept() const { return reports_not_kept_; }
  // "1234 more reports were counted, not kept: 1200 fault, 34 firmware", or
  // empty when none were.
  std::string reportsNotKeptNote() const;
  // Kept reports also go to this sink as they happen (for example stderr).
  void setReportSink(std::function<void(const MachineReport&)> sink) { report_sink_ = std::move(sink); }
  std::string functionAt(uint32_t address) const { return image_.functionAt(address); }
  const ElfImage& image() const { return image_; }

 private:
  // EngineClient
  void onBlock(uint32_t address, uint32_t size) override;
  BlockLedger* ledger() override { return this; }
  void onExceptionReturn() override { returnFromException(); }
  void onSupervisorCall() override;
  void onFault(CoreFault fault, uint32_t pc, uint32_t address) override;
  void onSleep(bool wait_for_event) override;
  void onSendEvent(uint32_t pc) override;
  // When the instruction at `pc`, in the block running now, began.
  models::Picoseconds instructionStart(uint32_t pc) const;
  uint32_t ioRead(uint32_t address, int bytes) override;
  void ioWrite(uint32_t address, int bytes, uint32_t value) override;
  void onExecute(uint32_t address) override;
  void onWatchedAccess(uint32_t address, uint32_t bytes, bool is_write) override;

  // CoreContext
  models::Picoseconds deviceTime() const override { return scheduler_.now(); }
  uint32_t coreClockHz() const override { return hclk_hz_; }
  void exceptionsChanged() override { check_exceptions_ = true; }
  void sysTickRescheduled() override { refreshDeadline(); }
  void requestCoreReset() override { reset(); }

  // The members snapshot() copies as they are (machine_snapshot.cpp).
  template <class Self>
  static auto plainMembers(Self& self);

  // Time and loop skipping (machine_time.cpp).
  [[gnu::noinline]] void onBlockInFull(uint32_t address, uint32_t size);
  [[gnu::always_inline]] inline void countBlock(BlockInfo& block);
  BlockInfo& blockAt(uint32_t address, uint32_t size);
  BlockInfo& newBlockAt(uint32_t address, uint32_t size);
  bool serviceDeadline(uint32_t resume_address);
  bool waitingAt(BlockInfo& block, uint32_t address);
  bool skipSettledLoop(BlockInfo& block, uint32_t address, uint64_t period);
  // Skips the passes of a waiting loop (`period` cycles each) that fit before
  // the deadline and counts them as run; returns the cycles skipped.
  uint64_t skipPasses(uint64_t period, uint64_t pass_instructions, bool polls_devices, bool one_block_pass);
  void requestStop(StopReason reason);
  // Brings the devices to the CPU's time: runs the events due by now.
  void syncTime() {
    const models::Picoseconds to = now();
    if (to < system_.sysTickDue() && to < scheduler_.earliest()) {
      scheduler_.advanceTo(to);  // nearly every device access: nothing due yet
      return;
    }
    syncTimeWithEvents();
  }
  void syncTimeWithEvents();
  void refreshDeadline();
  void refreshClock();
  void addCycles(uint64_t cycles) {
    cycles_since_base_ += cycles;
    total_cycles_ += cycles;
  }
  // A device access: reads that change nothing leave wait loops skippable.
  void noteDeviceAccess(bool changes_state);
  // Reads the registers of a BlockTiming::writes mask into values[bit]; returns the mask.
  uint32_t readRegisters(uint32_t mask, uint32_t (&values)[17]) const;

  // Exceptions (machine_exceptions.cpp).
  void enterException(int exception, uint32_t return_address, uint32_t cost);
  void returnFromException();
  bool takePendingException(uint32_t return_address);
  // The exception to enter now, or 0; notes one held back by PRIMASK.
  int nextException();
  void escalateToHardFault(uint32_t return_address, const std::string& why,
                           std::optional<uint32_t> address = std::nullopt);
  void lockup(const std::string& why);
  // Asleep after WFI or WFE: nothing would wake the core now.
  bool staysAsleep() const;
  bool writeFrame(uint32_t frame, const uint32_t (&words)[8]);
  bool readFrame(uint32_t frame, uint32_t (&words)[8]) const;
  [[gnu::cold, gnu::noinline]] void reportUnmodelled(uint32_t address, bool is_write);

  // The memory guard: a finding at the instruction (or block) at `pc`.
  // Returns true if it stops the run.
  [[gnu::cold, gnu::noinline]] bool guardFinding(const GuardFinding& finding, uint32_t pc);
  uint32_t guardHeapBreak() const { return readWord(guard_->limits().heap_break_variable); }

  const ElfImage& image_;
  std::vector<uint8_t> flash_;  // host memory behind the flash and its alias at 0
  std::vector<uint8_t> ram_;
  std::unique_ptr<CpuEngine> engine_;
  Scheduler scheduler_;
  ExceptionState exceptions_;
  SystemControl system_;
  DeviceBus bus_;
  ClockSource clocks_;
  std::vector<models::Signal> irq_lines_;
  models::NumberSignal active_exception_;
  std::set<std::pair<ReportKind, uint32_t>> reported_;
  std::vector<MachineReport> reports_;
  uint64_t reports_not_kept_ = 0;
  std::array<uint64_t, 3> reports_not_kept_by_kind_{};  // by ReportKind
  std::function<void(const MachineReport&)> report_sink_;
  std::multimap<uint32_t, std::function<void()>> execute_actions_;
  std::function<void(uint32_t, uint32_t)> block_observer_;
  std::set<uint32_t> breakpoints_;
  std::optional<uint32_t> breakpoint_hit_;
  std::optional<WatchHit> watch_hit_;
  std::vector<MemoryWatch> watchpoints_;
  std::unique_ptr<MemoryGuard> guard_;
  std::vector<GuardViolation> guard_violations_;  // warnings: the first kReportsKept
  std::set<std::pair<GuardRule, uint32_t>> guard_warned_;  // (rule, pc) of warnings given
  bool guard_stopped_ = false;
  ExecutionProbe execution_probe_;
  AccessProbe access_probe_;
  std::set<uint32_t> probed_code_;
  bool debug_stops_ = true;
  bool stopped_in_block_ = false;  // by a breakpoint or watchpoint, since the last run or step
  bool exact_stops_ = false;
  // Where the rest of a block stopped in goes on (kNoBranch: none).
  uint32_t continue_block_at_ = 1;
  // stepExact: the run ends before the instruction after the stepped one,
  // or at the next block start once one block or entry was dealt with.
  bool single_step_ = false;
  bool step_unit_done_ = false;
  uint32_t step_from_ = 1;
  uint32_t step_stop_at_ = 1;
  bool halt_requested_ = false;
  bool sleeping_ = false;  // after WFI or WFE, until an exception or an event wakes the core
  bool sleep_wakes_on_pending_ = false;  // WFE with SCR.SEVONPEND

  bool loop_skipping_ = true;
  std::unordered_map<uint64_t, int32_t> other_blocks_;

  // Virtual time: now = time_base_ + cycles_since_base_ * ps_per_cycle_.
  models::Picoseconds time_base_{0};
  int64_t ps_per_cycle_ = 62'500;
  uint32_t hclk_hz_ = 16'000'000;
  // What refreshDeadline computed deadline_cycles_ from.
  models::Picoseconds deadline_from_base_ = models::Picoseconds::min();
  int64_t deadline_ps_per_cycle_ = 0;
  models::Picoseconds limit_{0};
  const std::function<bool()>* stop_ = nullptr;
  bool masked_pending_ = false;
  StopReason stop_reason_ = StopReason::kTimeLimit;
  bool locked_up_ = false;
  bool code_in_ram_ = false;  // a block ran from RAM

  uint64_t exceptions_taken_ = 0;
  models::Picoseconds idle_skipped_{0};
  std::vector<uint32_t> active_stack_;  // exceptions in the order taken
  // Off the hot members above: called at SEV and at exceptions only.
  std::function<void(models::Picoseconds, models::Picoseconds)> send_event_;
  std::function<void(int, bool)> exception_observer_;
};

}  // namespace emulator
