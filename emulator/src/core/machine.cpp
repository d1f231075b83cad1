/*
 * Joins a CPU engine to flash, RAM, the device bus and the exception logic, and drives it in board
 * time. The engine executes the code and calls back for device accesses, watched memory and hooked
 * addresses; device accesses first bring time up to date with syncTime. Callbacks end a run
 * through requestStop, whose reason runUntil returns. Two pieces of shared state need care: epoch_
 * moves on when something changes that could stop a polling loop from repeating, and
 * check_exceptions_ asks for pending exceptions to be looked at.
 */
#include "emulator/machine.h"
#include "emulator/hex_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emulator {
namespace {

using models::Picoseconds;

constexpr uint32_t kDeviceWindowBase = 0x4000'0000;
constexpr uint32_t kDeviceWindowSize = 0x0003'0000;  // APB and AHB blocks
constexpr uint32_t kIoPortWindowBase = 0x5000'0000;
constexpr uint32_t kIoPortWindowSize = 0x0000'2000;  // GPIOA..GPIOF
// EPSR.T as it sits in xPSR.
constexpr uint32_t kThumbBit = 1u << 24;

}  // namespace

Machine::Machine(const ElfImage& image, EngineKind engine)
    : image_(image),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      engine_(makeEngine(engine, *this)),
      system_(*this, exceptions_),
      irq_lines_(kDeviceIrqCount) {
  for (const LoadSegment& segment : image.segments()) {
    // Summed in 64 bits so a segment near the top of the address space cannot wrap and pass the
    // range checks: 0xFFFF'FFF0 plus 0x20 bytes ends at 0x1'0000'0010, not at 0x10.
    const uint64_t end = uint64_t{segment.address} + segment.bytes.size();
    if (segment.address >= kFlashBase && end <= uint64_t{kFlashBase} + kFlashSize) {
      std::memcpy(flash_.data() + (segment.address - kFlashBase), segment.bytes.data(), segment.bytes.size());
    } else if (segment.address >= kRamBase && end <= uint64_t{kRamBase} + kRamSize) {
      std::memcpy(ram_.data() + (segment.address - kRamBase), segment.bytes.data(), segment.bytes.size());
    } else {
      throw std::runtime_error("image segment at " + hexWord(segment.address) + " lies outside flash and RAM");
    }
  }
  // Booting from main flash aliases it at address 0, where VTOR points after reset.
  engine_->mapMemory(0, kFlashSize, flash_.data(), false);
  // The same host buffer as the mapping at 0, so both addresses show the same bytes.
  engine_->mapMemory(kFlashBase, kFlashSize, flash_.data(), false);
  engine_->mapMemory(kRamBase, kRamSize, ram_.data(), true);
  bus_.addWindow(kDeviceWindowBase, kDeviceWindowSize);
  bus_.addWindow(kIoPortWindowBase, kIoPortWindowSize);
  bus_.addWindow(SystemControl::kBase, SystemControl::kSize);
  // The engine's I/O ranges come from the bus's own list, so a window added above is also mapped
  // in the engine.
  for (const DeviceBus::Window& window : bus_.windows()) {
    engine_->mapIo(window.base, window.size);
  }
  bus_.attach(system_);
  bus_.nameRegion("SCS", SystemControl::kBase, SystemControl::kSize);

  uint32_t flash_used = 0;
  for (const LoadSegment& segment : image.segments()) {
    if (segment.address >= kFlashBase && segment.address - kFlashBase < kFlashSize) {
      flash_used = std::max(flash_used, segment.address - kFlashBase + static_cast<uint32_t>(segment.bytes.size()));
    }
  }
  // One entry per halfword, as Thumb instructions start on even addresses, with -1 for no block.
  // With 10 bytes used there are 10 / 2 + 1 = 6 entries.
  flash_block_index_.assign(flash_used / 2 + 1, -1);
  // Last, because it reads the vectors from the loaded flash and writes registers through the
  // engine.
  reset();
}

Machine::~Machine() = default;

void Machine::setClockSource(ClockSource clocks) {
  clocks_ = std::move(clocks);
  refreshClock();
}

// Without a clock source each rate is 16 MHz; that is the case during the constructor's own
// reset().
uint32_t Machine::sysclkHz() const { return clocks_.sysclk ? clocks_.sysclk() : 16'000'000; }
uint32_t Machine::hclkHz() const { return clocks_.hclk ? clocks_.hclk() : 16'000'000; }
uint32_t Machine::pclkHz() const { return clocks_.pclk ? clocks_.pclk() : 16'000'000; }

// Resets the core, not the whole history: RAM contents, the instruction count, reports and
// breakpoints are not cleared here.
void Machine::reset() {
  exceptions_.reset();
  system_.reset();
  refreshDeadline();
  active_stack_.clear();
  active_exception_.set(0, now());
  locked_up_ = false;
  sleeping_ = false;
  check_exceptions_ = true;
  masked_pending_ = false;
  taken_branch_target_ = kNoBranch;
  previous_lowered_sp_ = false;
  ++epoch_;

  // The vector table starts with the initial stack pointer, followed by the reset vector.
  const uint32_t initial_sp = readWord(kFlashBase);
  const uint32_t reset_vector = readWord(kFlashBase + 4);
  static constexpr CoreRegister kResetRegisters[] = {CoreRegister::kControl, CoreRegister::kPrimask,
                                                     CoreRegister::kMsp,     CoreRegister::kSp,
                                                     CoreRegister::kLr,      CoreRegister::kXpsr};
  // A reset vector without its Thumb bit leaves EPSR.T clear: the first
  // instruction faults, as on the chip.
  const uint32_t thumb = (reset_vector & 1u) != 0 ? kThumbBit : 0u;
  // Paired by position with kResetRegisters, so the two lists must change together. The stack
  // pointer loses its low two bits: 0x2000'1003 becomes 0x2000'1000.
  const uint32_t values[] = {0, 0, initial_sp & ~3u, initial_sp & ~3u, 0xFFFF'FFFF, thumb};
  engine_->writeRegs(kResetRegisters, values);
  setPc(reset_vector);
  lowest_sp_ = std::min(lowest_sp_, initial_sp);
  if ((reset_vector & 1u) == 0) {
    report(ReportKind::kFault, "reset vector without the Thumb bit", reset_vector);
  }
}

// ---------------------------------------------------------------- runs

StopReason Machine::runUntil(Picoseconds limit, const std::function<bool()>& stop) {
  // A guard stop and a lockup both last: further calls return the same reason without executing
  // anything.
  if (guard_stopped_) {
    return StopReason::kGuard;
  }
  if (locked_up_) {
    return StopReason::kLockup;
  }
  limit_ = limit;
  // Points at the caller's function, which is only sure to live for this call; each return below
  // clears it.
  stop_ = stop ? &stop : nullptr;
  stop_requested_ = false;
  halt_requested_ = false;
  breakpoint_hit_.reset();
  watch_hit_.reset();
  stopped_in_block_ = false;
  // Clock and time are brought up to date before the two checks below. If the stop condition and
  // the limit both hold, the stop condition is the reason returned. The limit is an absolute board
  // time, not a duration.
  refreshClock();
  syncTime();
  if (stop_ != nullptr && (*stop_)()) {
    stop_ = nullptr;
    return StopReason::kStopCondition;
  }
  if (now() >= limit_) {
    stop_ = nullptr;
    return StopReason::kTimeLimit;
  }
  refreshDeadline();
  check_exceptions_ = true;
  ++epoch_;  // the world may have been changed between runs
  if (!engine_->run()) {
    report(ReportKind::kFault, engine_->error(), pc());
    // lockup() ends in requestStop, so stop_reason_ is set on this path too.
    lockup("engine error");
  }
  // Keeps the address only if the stop fell inside a block that still has instructions left at pc;
  // other stops set kNoBranch, as step() does.
  continue_block_at_ = exact_stops_ && stopped_in_block_ && instructionsLeftInBlock(pc()) > 0 ? pc() : kNoBranch;
  stop_ = nullptr;
  return stop_reason_;
}

bool Machine::step() {
  if (locked_up_) {
    return false;
  }
  syncTime();
  check_exceptions_ = false;
  // Entering an exception is a step of its own: the handler's first instruction waits for the next
  // call.
  if (takePendingException(pc())) {
    return !locked_up_;
  }
  const uint32_t address = pc();
  // Four bytes hold the longest Thumb instruction. They are read and timed before execution, which
  // may move the PC or rewrite the code.
  const std::vector<uint8_t> code = readBytes(address, 4);
  const InstructionTiming timing = timeInstruction(code);
  stop_requested_ = false;
  watch_hit_.reset();
  stopped_in_block_ = false;
  continue_block_at_ = kNoBranch;
  if (!engine_->step()) {
    report(ReportKind::kFault, engine_->error(), address);
    lockup("engine error");
    return false;
  }
  addCycles(timing.cycles);
  instructions_ += 1;
  ++epoch_;
  taken_branch_target_ = kNoBranch;
  lowest_sp_ = std::min(lowest_sp_, reg(CoreRegister::kSp));
  // Only after the cycles are added, so that events which fell due during the instruction run now
  // and the new deadline allows for them.
  syncTime();
  refreshDeadline();
  return !locked_up_;
}

// Unlike requestStop, this does not stop the engine itself; it only leaves a flag.
void Machine::halt() {
  halt_requested_ = true;
  check_exceptions_ = true;  // looked at before the next block
}

// A later request replaces the reason of an earlier one, which is why onExecute checks
// stop_requested_ before it reports a breakpoint.
void Machine::requestStop(StopReason reason) {
  stop_reason_ = reason;
  stop_requested_ = true;
  engine_->stop();
}

void Machine::addBreakpoint(uint32_t address) {
  // Bit 0 is the Thumb marker, not part of the address: 0x0800'0101 and 0x0800'0100 are one
  // breakpoint. Only the first insertion asks the engine to watch.
  if (breakpoints_.insert(address & ~1u).second) {
    engine_->watchExecution(address & ~1u);
  }
}

void Machine::removeBreakpoint(uint32_t address) {
  // Breakpoints, actions and the execution probe share the engine's watch on an address, so it is
  // dropped only when none of the other two needs it.
  if (breakpoints_.erase(address & ~1u) != 0 && !execute_actions_.contains(address & ~1u) &&
      !probed_code_.contains(address & ~1u)) {
    engine_->unwatchExecution(address & ~1u);
  }
}

void Machine::addWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes) {
  engine_->watchMemory(address, length, reads, writes);
  watchpoints_.push_back({address, length, reads, writes});
}

void Machine::removeWatchpoint(uint32_t address, uint32_t length, bool reads, bool writes) {
  engine_->unwatchMemory(address, length, reads, writes);
  // One matching entry goes per call, so a range added twice is still listed after one removal.
  const auto it = std::ranges::find(watchpoints_, MemoryWatch{address, length, reads, writes});
  if (it != watchpoints_.end()) {
    watchpoints_.erase(it);
  }
}

void Machine::onWatchedAccess(uint32_t address, uint32_t bytes, bool is_write) {
  // The guard comes first and sees every watched access, even when no debugger stop is wanted.
  // plainlyFine filters out ordinary accesses before the stack pointer is read and the full check
  // made; the heap break is passed as a callable so it need not be read each time.
  if (guard_ && !guard_->plainlyFine(address, bytes, is_write, [this] { return guardHeapBreak(); })) {
    const uint32_t sp = engine_->reg(CoreRegister::kSp);
    if (auto finding = guard_->checkAccess(address, bytes, is_write, sp, guardHeapBreak())) {
      guardFinding(*finding, engine_->reg(CoreRegister::kPc));
    }
  }
  if (access_probe_) {
    access_probe_(address, bytes, is_write);
  }
  if (watch_hit_ || !debug_stops_) {
    return;  // the first access of the instruction is the one reported
  }
  // The guard watches all of RAM: only the debugger's ranges stop here.
  for (const MemoryWatch& watch : watchpoints_) {
    if (watch.touchedBy(address, bytes, is_write)) {
      // An access may begin below the range: four bytes at 0x2000'0FFE touch a watch at
      // 0x2000'1000, and the address reported is 0x2000'1000.
      watch_hit_ = WatchHit{std::max(address, watch.address), is_write};
      stopped_in_block_ = true;
      requestStop(StopReason::kWatchpoint);
      return;
    }
  }
}

void Machine::enableGuard(GuardLimits limits) {
  // The watch on RAM outlives a replaced guard, so it is added for the first one only. Calling
  // this again swaps the limits, forgets earlier findings and lets runs go on after a guard stop.
  if (!guard_) {
    engine_->watchMemory(kRamBase, kRamSize, true, true);
  }
  guard_ = std::make_unique<MemoryGuard>(std::move(limits));
  guarded_ = true;
  guard_violations_.clear();
  guard_warned_.clear();
  guard_stopped_ = false;
}

bool Machine::guardFinding(const GuardFinding& finding, uint32_t pc) {
  const Symbol* function = image_.functionSymbolAt(pc);
  // A finding stops the run unless it is an uninitialised read made by a function on the tolerated
  // list; that one is only a warning.
  const bool stops = !(finding.rule == GuardRule::kUninitialisedRead && function != nullptr &&
                       guard_->limits().tolerated_readers.contains(function->name));
  // Warnings are recorded once per rule and PC. The short circuit keeps stopping findings out of
  // guard_warned_.
  if (!stops && !guard_warned_.emplace(finding.rule, pc).second) {
    return false;
  }
  GuardViolation violation{finding.rule, stops, pc, functionAt(pc), finding.address, finding.detail, now()};
  // The limit applies to warnings alone, so the finding that ended the run is kept even when the
  // list is full.
  if (stops || guard_violations_.size() < kReportsKept) {
    guard_violations_.push_back(violation);
  }
  const bool memory_rule = finding.rule != GuardRule::kFault && finding.rule != GuardRule::kLockup;
  report(memory_rule ? ReportKind::kFirmwareMistake : ReportKind::kFault, describe(violation), finding.address);
  if (stops) {
    guard_stopped_ = true;
    requestStop(StopReason::kGuard);
  }
  return stops;
}

// Goes through debugRead and leaves time and epoch_ alone, so looking at a register does not count
// as an access by the firmware.
std::optional<uint32_t> Machine::debugReadDevice(uint32_t address) const {
  const DeviceBus::Target target = bus_.find(address);
  return target.device != nullptr ? target.device->debugRead(target.offset) : std::nullopt;
}

void Machine::onExecute(uint32_t address, std::function<void()> action) {
  engine_->watchExecution(address);
  execute_actions_.emplace(address, std::move(action));
}

void Machine::onExecute(uint32_t address) {
  if (single_step_ && address == step_stop_at_) {
    // The instruction after the stepped one: its actions run when it does.
    stopped_in_block_ = true;
    requestStop(StopReason::kStopCondition);
    return;
  }
  auto [first, last] = execute_actions_.equal_range(address);
  // Actions and the probe run before the breakpoint test, so a breakpoint on main stops with the
  // symbol values already written.
  for (auto it = first; it != last; ++it) {
    it->second();
  }
  if (execution_probe_ && probed_code_.contains(address)) {
    execution_probe_(address);
  }
  // A stop requested by an action keeps its reason. The address a single step starts from is
  // skipped, or the step would stop again before moving.
  if (debug_stops_ && breakpoints_.contains(address) && !stop_requested_ && !(single_step_ && address == step_from_)) {
    breakpoint_hit_ = address;
    stopped_in_block_ = true;
    requestStop(StopReason::kBreakpoint);
  }
}

// ---------------------------------------------------------------- devices

uint32_t Machine::ioRead(uint32_t address, int bytes) {
  // Devices see the time of the access; events due by now run first.
  const uint64_t epoch = epoch_;
  // epoch_ was saved before this call, so a change made by an event that runs here also leads to a
  // new deadline below.
  syncTime();
  const DeviceBus::Target target = bus_.find(address);
  if (target.device == nullptr) [[unlikely]] {
    reportUnmodelled(address, false);
    return 0;
  }
  // Starts as true, so a device that does not set it has its read counted as a change of state.
  bool was_volatile = true;
  const uint32_t value = target.device->read(target.offset, bytes, was_volatile);
  noteDeviceAccess(was_volatile);
  // A read that changed nothing, with no event run, leaves the deadline be.
  if (epoch_ != epoch) {
    refreshDeadline();
  }
  return value;
}

void Machine::ioWrite(uint32_t address, int bytes, uint32_t value) {
  syncTime();
  const DeviceBus::Target target = bus_.find(address);
  if (target.device == nullptr) [[unlikely]] {
    reportUnmodelled(address, true);
    return;
  }
  // A write counts as a change whatever the device does with it. The deadline is worked out after
  // the write, which may have moved the next event.
  noteDeviceAccess(true);
  target.device->write(target.offset, value, bytes);
  refreshDeadline();
}

void Machine::reportUnmodelled(uint32_t address, bool is_write) {
  // Counted as a change, so a loop around such an access is not taken for plain polling.
  noteDeviceAccess(true);
  report(ReportKind::kModelGap, std::string(is_write ? "write to " : "read of ") + regionName(address), address);
}

void Machine::noteDeviceAccess(bool changes_state) {
  if (changes_state) {
    ++epoch_;
  } else {
    ++polled_reads_;
  }
}

void Machine::setIrqLevel(int irq, bool high) {
  if (irq < 0 || irq >= kDeviceIrqCount) [[unlikely]] {
    report(ReportKind::kModelGap, "interrupt number out of range", static_cast<uint32_t>(irq));
    return;
  }
  models::Signal& line = irq_lines_[static_cast<size_t>(irq)];
  // Devices drive their line at every update: an unchanged level changes
  // nothing (a high line's pending state is kept by the NVIC itself).
  if (line.level() == high) {
    return;
  }
  line.set(high, scheduler_.now());
  // True only when the interrupt has just become pending; a falling line or one already pending
  // needs no new look.
  if (exceptions_.setLineLevel(irq, high)) {
    check_exceptions_ = true;
  }
}

void Machine::enableIrq(int irq) {
  exceptions_.setEnabled(irq, true);
  // The interrupt may have been pending before it was enabled and can now be taken.
  check_exceptions_ = true;
}

void Machine::pendException(int exception) {
  exceptions_.setPending(exception, true);
  check_exceptions_ = true;
}

void Machine::report(ReportKind kind, const std::string& what, uint32_t address) {
  // Kind and address decide what is a repeat; the text is not compared, so the first wording for a
  // pair stays.
  if (reported_.contains({kind, address})) {
    return;
  }
  if (reports_.size() >= kReportsKept) {
    // A report dropped here is not entered in reported_, so its repeats count again: three hits on
    // one such address add three.
    ++reports_not_kept_;
    ++reports_not_kept_by_kind_[static_cast<std::size_t>(kind)];
    return;
  }
  reported_.emplace(kind, address);
  reports_.push_back(MachineReport{kind, what, address, now()});
  if (report_sink_) {
    report_sink_(reports_.back());
  }
}

std::string Machine::reportsNotKeptNote() const {
  if (reports_not_kept_ == 0) {
    return {};
  }
  std::string note = std::to_string(reports_not_kept_) + " more reports after the first " +
                     std::to_string(kReportsKept) + " were counted, not kept:";
  const char* separator = " ";
  // Kinds are listed by hand: a new ReportKind must be added here, or its count is left out of the
  // breakdown.
  for (const ReportKind kind : {ReportKind::kFault, ReportKind::kFirmwareMistake, ReportKind::kModelGap}) {
    if (const uint64_t count = reports_not_kept_by_kind_[static_cast<std::size_t>(kind)]; count != 0) {
      note += separator + std::to_string(count) + " " + reportKindName(kind);
      separator = ", ";
    }
  }
  return note;
}

// ---------------------------------------------------------------- registers and memory

void Machine::setReg(CoreRegister reg, uint32_t value) {
  engine_->setReg(reg, value);
  ++epoch_;  // a debugger's write: loops seen so far may no longer repeat
}

std::vector<uint8_t> Machine::readBytes(uint32_t address, uint32_t length) const {
  std::vector<uint8_t> bytes(length);
  if (length == 0) {
    return bytes;  // memcpy from or to an empty vector's null data is undefined
  }
  // The 64-bit sums keep a range at the top of the address space from wrapping into a valid one:
  // 0xFFFF'FFFE plus 4 is 0x1'0000'0002, not 2. Ranges that fit none of the three memories go to
  // the engine, and what it cannot read comes back as zeros without an error.
  if (address >= kFlashBase && address - kFlashBase + uint64_t{length} <= kFlashSize) {
    std::memcpy(bytes.data(), flash_.data() + (address - kFlashBase), length);
  } else if (address >= kRamBase && address - kRamBase + uint64_t{length} <= kRamSize) {
    std::memcpy(bytes.data(), ram_.data() + (address - kRamBase), length);
  } else if (address + uint64_t{length} <= kFlashSize) {
    std::memcpy(bytes.data(), flash_.data() + address, length);
  } else if (!engine_->readMemory(address, bytes)) {
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  return bytes;
}

uint32_t Machine::readWord(uint32_t address) const {
  // The vector fetch at every exception entry: flash, its alias and RAM are
  // read in place, without the vector readBytes allocates.
  const uint8_t* bytes = nullptr;
  if (address >= kFlashBase && address - kFlashBase + uint64_t{4} <= kFlashSize) {
    bytes = flash_.data() + (address - kFlashBase);
  } else if (address >= kRamBase && address - kRamBase + uint64_t{4} <= kRamSize) {
    bytes = ram_.data() + (address - kRamBase);
  } else if (address + uint64_t{4} <= kFlashSize) {
    bytes = flash_.data() + address;
  }
  if (bytes == nullptr) {
    const std::vector<uint8_t> copy = readBytes(address, 4);
    return static_cast<uint32_t>(copy[0] | copy[1] << 8 | copy[2] << 16 | copy[3] << 24);
  }
  // Little-endian: bytes 78 56 34 12 give 0x1234'5678.
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
}

void Machine::writeWord(uint32_t address, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  // Written through the engine, not straight into ram_, so that its check for already translated
  // code still applies.
  if (!engine_->writeMemory(address, bytes)) {
    throw std::runtime_error("write of a word at " + hexWord(address) + ": no memory there");
  }
  if (guard_) {
    // The guard is told of writes from outside the firmware, or a later read of this word could
    // count as uninitialised.
    guard_->noteWritten(address, 4);
  }
  ++epoch_;
}

// Returns false where writeWord throws, so the caller must check the result. The guard hears only
// of writes that succeeded.
bool Machine::writeBytes(uint32_t address, std::span<const uint8_t> bytes) {
  ++epoch_;
  const bool written = engine_->writeMemory(address, bytes);
  if (written && guard_) {
    guard_->noteWritten(address, static_cast<uint32_t>(bytes.size()));
  }
  return written;
}

}  // namespace emulator
