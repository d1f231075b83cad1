/*
 * Gives a debugger control over an emulated board: registers, memory, breakpoints, watchpoints,
 * stepping, running and text commands. resume() only prepares a run and may leave a stop in
 * pending_stop_; takePendingStop() and stopEvent() then turn the outcome into a StopEvent and
 * clear the running state. The breakpoint and watchpoint lists kept here mirror what the machine
 * was given, so hits can be classified and the same points handed to a history search. Once
 * attachHistory() has been called, debugger writes and resets are also recorded as replayable
 * inputs, and stepping goes through the history. Commands try the history verbs first, then the
 * plain machine ones.
 */
#include "emulator/debug/machine_target.h"

#include "models/duration.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <variant>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace emulator::debug {

namespace {

// Bytes of plain memory (flash, its alias at 0, RAM) from `address` to the
// end of its region; 0 outside.
uint64_t plainBytesFrom(uint32_t address) {
  if (address < kFlashSize) return kFlashSize - address;
  // Subtracting the base before comparing keeps the test within 32 bits, with no end address to
  // compute that might wrap.
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) return kFlashSize - (address - kFlashBase);
  if (address >= kRamBase && address - kRamBase < kRamSize) return kRamSize - (address - kRamBase);
  return 0;
}

// Covers both views of flash, the alias at 0 and the one at kFlashBase, because plainBytesFrom()
// alone can't tell flash from RAM.
bool inFlash(uint32_t address) {
  return address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize);
}

// EXC_RETURN values: a branch there is an exception return.
constexpr uint32_t kExceptionReturnBase = 0xF000'0000;

using models::Picoseconds;
using models::toSeconds;

}  // namespace

MachineTarget::MachineTarget(Emulator& board) : board_(board), machine_(board.machine()) {}

uint32_t MachineTarget::readRegister(CoreRegister reg) { return machine_.reg(reg); }

// The change takes effect at once; the recorded lambda repeats it during a replay. It captures the
// register and value but takes the board as a parameter, so it holds no reference to this object.
void MachineTarget::writeRegister(CoreRegister reg, uint32_t value) {
  machine_.setReg(reg, value);
  if (history_ != nullptr) {
    char what[48];
    std::snprintf(what, sizeof what, "%s = 0x%08" PRIx32, coreRegisterName(reg), value);
    history_->record({{}, InputSource::kDebugger, what,
                      [reg, value](Emulator& board) { board.machine().setReg(reg, value); }});
  }
}

// Returns how many bytes were read, which is fewer than asked when the range reaches an unreadable
// address or the top of the address space. Each pass handles either one stretch of plain memory or
// one device word, so a request may cross from one region into another.
std::size_t MachineTarget::readMemory(uint32_t address, std::span<uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    // The 32-bit sum wraps: reading 4 bytes at 0xFFFFFFFE gives at = 0 once done is 2, and the
    // read ends with 2 bytes rather than going on at address 0.
    if (at < address) break;  // past the top of the address space
    const uint64_t plain = plainBytesFrom(at);
    if (plain > 0) {
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(plain, bytes.size() - done));
      const std::vector<uint8_t> read = machine_.readBytes(at, length);
      std::copy(read.begin(), read.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done));
      done += length;
      continue;
    }
    // A device register, read as the word it sits in, without side effects.
    const std::optional<uint32_t> word = machine_.debugReadDevice(at & ~3u);
    if (!word) break;
    // Bytes are taken lowest first, starting at the offset inside the word. A 4-byte read at an
    // address ending in 2 takes bytes 2 and 3 of this word, then bytes 0 and 1 of the next.
    for (uint32_t byte = at & 3u; byte < 4 && done < bytes.size(); ++byte, ++done) {
      bytes[done] = static_cast<uint8_t>(*word >> (8 * byte));
    }
  }
  return done;
}

// Accepts only a range that lies wholly in RAM. Flash is refused explicitly; device addresses and
// ranges running past the end of RAM fail because plainBytesFrom() is smaller than the size. An
// empty write succeeds at any address and records nothing.
bool MachineTarget::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (inFlash(address) || plainBytesFrom(address) < bytes.size()) return false;
  if (!machine_.writeBytes(address, bytes)) return false;
  if (history_ != nullptr) {
    char what[48];
    std::snprintf(what, sizeof what, "%zu bytes at 0x%08" PRIx32, bytes.size(), address);
    // The lambda owns a copy of the bytes, since the caller's span may be gone by the time of a
    // replay. Address and size are also passed separately, which a register write has no use for.
    history_->record({{},
                      InputSource::kDebugger,
                      what,
                      [address, written = std::vector<uint8_t>(bytes.begin(), bytes.end())](Emulator& board) {
                        board.machine().writeBytes(address, written);
                      },
                      address,
                      static_cast<uint32_t>(bytes.size())});
  }
  return true;
}

// Chooses the watch kind to report when several watchpoints cover the address. A read or write
// watchpoint matching the access wins and ends the search; an access watchpoint counts only if no
// such match turns up. If no entry covers the address, the kind follows the access itself.
StopEvent MachineTarget::watchEvent(const Machine::WatchHit& hit) const {
  const WatchKind exact = hit.is_write ? WatchKind::kWrite : WatchKind::kRead;
  std::optional<WatchKind> kind;
  for (const auto& [address, length, watch_kind] : watchpoints_) {
    // Unsigned subtraction checks both ends at once. For a 4-byte watch at 0x20000010, a hit at
    // 0x2000000C gives 0xFFFFFFFC, which is not below 4, so it is skipped.
    if (hit.address - address >= length) continue;
    if (watch_kind == exact) {
      kind = exact;
      break;
    }
    if (watch_kind == WatchKind::kAccess) kind = WatchKind::kAccess;
  }
  return StopEvent{kSignalTrap, WatchHit{kind.value_or(exact), hit.address}};
}

// With a history attached the step must go through it, so that it works from a past position too.
// A step that fails is reported as SIGSEGV, and a watchpoint hit takes precedence over the plain
// stop.
StopEvent MachineTarget::step() {
  if (!(history_ != nullptr ? history_->stepForward() : machine_.step())) return StopEvent{kSignalSegv, std::nullopt};
  if (const auto hit = machine_.watchHit()) return watchEvent(*hit);
  return StopEvent{};
}

// Does not run the machine to its next stop. It sets the flags and deals with cases that a live
// run would miss; a stop found here waits in pending_stop_ until takePendingStop() collects it.
void MachineTarget::resume() {
  running_ = true;
  halt_requested_ = false;
  if (history_ != nullptr && history_->inPast()) {
    // The recorded run, to its next hit or its end; from there it runs live.
    if (const auto hit = history_->searchForward(points())) {
      pending_stop_ = hitEvent(hit);
      return;
    }
  }
  // The machine stops before a breakpoint's instruction even when the run
  // starts there: step over it first.
  const uint32_t pc = machine_.pc() & ~1u;
  const bool on_breakpoint = std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
  // Must be worked out before step(), which changes the PC and possibly the SP it depends on.
  const std::optional<uint32_t> next = returnTarget();
  const bool to_return_breakpoint =
      next && std::find(return_breakpoints_.begin(), return_breakpoints_.end(), *next) != return_breakpoints_.end();
  if (!on_breakpoint && !to_return_breakpoint) return;
  const StopEvent event = step();
  // A plain stop after stepping off a breakpoint is dropped so the run goes on. A fault or
  // watchpoint hit in that step must be kept, and so must a step that returned to a return
  // breakpoint, since that step is itself the arrival.
  if (event.signal != kSignalTrap || event.watch || to_return_breakpoint) pending_stop_ = event;
}

// Decodes the instruction at the PC without running it and yields the EXC_RETURN value it would
// branch to, or nothing if it is another instruction or an ordinary branch target.
std::optional<uint32_t> MachineTarget::returnTarget() const {
  const uint32_t pc = machine_.pc() & ~1u;
  const std::vector<uint8_t> code = machine_.readBytes(pc, 2);
  const uint32_t halfword = code[0] | code[1] << 8;
  std::optional<uint32_t> target;
  if ((halfword & 0xFF87) == 0x4700) {  // BX Rm
    // Bits 3 to 6 hold the register number: 0x4770 gives 14, so the target is read from LR.
    target = machine_.reg(static_cast<CoreRegister>((halfword >> 3) & 0xF));
  } else if ((halfword & 0xFF00) == 0xBD00) {  // POP {..., pc}
    // The PC is popped last, above the low registers named in the low byte. 0xBDF0 names four of
    // them, so the value lies at SP + 16.
    const auto skipped = static_cast<uint32_t>(std::popcount(halfword & 0xFFu));
    target = machine_.readWord(machine_.reg(CoreRegister::kSp) + 4 * skipped);
  }
  if (!target || *target < kExceptionReturnBase) return std::nullopt;
  // Bit 0 is cleared to match the stored form: 0xFFFFFFF9 compares as 0xFFFFFFF8.
  return *target & ~1u;
}

void MachineTarget::requestHalt() {
  // The flag keeps the request alive if the run ends for another reason, such as a time limit;
  // takePendingStop() then still reports the interrupt.
  halt_requested_ = true;
  machine_.halt();
}

// A pending stop wins over a halt request, and both are cleared together so that one halt isn't
// reported twice. With neither present, nothing changes and the target still counts as running.
std::optional<StopEvent> MachineTarget::takePendingStop() {
  std::optional<StopEvent> event = std::exchange(pending_stop_, std::nullopt);
  if (!event && halt_requested_) event = StopEvent{kSignalInterrupt, std::nullopt};
  if (event) {
    running_ = false;
    halt_requested_ = false;
  }
  return event;
}

std::optional<StopEvent> MachineTarget::stopEvent(StopReason reason) {
  std::optional<StopEvent> event;
  switch (reason) {
    case StopReason::kBreakpoint:
      event = StopEvent{};
      break;
    case StopReason::kWatchpoint:
      event = machine_.watchHit() ? watchEvent(*machine_.watchHit()) : StopEvent{};
      break;
    case StopReason::kLockup:
    case StopReason::kGuard:
      event = StopEvent{kSignalSegv, std::nullopt};
      break;
    case StopReason::kHalted:
      event = StopEvent{kSignalInterrupt, std::nullopt};
      break;
    case StopReason::kTimeLimit:
    case StopReason::kStopCondition:
      // These end a slice of running, not the debugger's run. Without a pending stop or halt
      // request the result is empty and running_ stays set.
      return takePendingStop();
  }
  running_ = false;
  halt_requested_ = false;
  return event;
}

bool MachineTarget::addBreakpoint(uint32_t address) {
  address &= ~1u;
  if (address >= kExceptionReturnBase) {
    // GDB steps over an exception return by placing a breakpoint at the
    // EXC_RETURN value it sees in LR. No instruction runs there; it is
    // honoured when the instruction at the PC at resume() returns to it.
    return_breakpoints_.push_back(address);
    return true;
  }
  // A Thumb instruction takes at least two bytes, so both must lie in plain memory.
  if (plainBytesFrom(address) < 2) return false;
  machine_.addBreakpoint(address);
  breakpoints_.push_back(address);
  return true;
}

void MachineTarget::removeBreakpoint(uint32_t address) {
  address &= ~1u;
  // addBreakpoint() puts addresses from kExceptionReturnBase up only in this list, and the machine
  // was never told of them, so removal ends here. An address in neither list is ignored.
  if (const auto it = std::find(return_breakpoints_.begin(), return_breakpoints_.end(), address);
      it != return_breakpoints_.end()) {
    return_breakpoints_.erase(it);
    return;
  }
  const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
  if (it == breakpoints_.end()) return;
  breakpoints_.erase(it);
  machine_.removeBreakpoint(address);
}

bool MachineTarget::addWatchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  // The engine watches plain memory only; a device register changes
  // without any instruction touching it.
  if (length == 0 || plainBytesFrom(address) < length) return false;
  // An access watchpoint makes both flags true. removeWatchpoint() and points() derive them the
  // same way and must stay in step with this.
  const bool reads = kind != WatchKind::kWrite;
  const bool writes = kind != WatchKind::kRead;
  machine_.addWatchpoint(address, length, reads, writes);
  watchpoints_.emplace_back(address, length, kind);
  return true;
}

void MachineTarget::removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  // Address, length and kind must all match the values given when the watchpoint was added;
  // otherwise nothing is removed.
  const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), std::tuple{address, length, kind});
  if (it == watchpoints_.end()) return;
  watchpoints_.erase(it);
  machine_.removeWatchpoint(address, length, kind != WatchKind::kWrite, kind != WatchKind::kRead);
}

// Keeps a plain pointer, so the history must outlive its use here. describe_code may be empty, in
// which case last-writer falls back on the machine's own function lookup.
void MachineTarget::attachHistory(History& history, std::function<std::string(uint32_t)> describe_code) {
  history_ = &history;
  describe_code_ = std::move(describe_code);
}

HistoryPoints MachineTarget::points() const {
  HistoryPoints points;
  points.breakpoints = breakpoints_;
  for (const auto& [address, length, kind] : watchpoints_) {
    points.watches.push_back({address, length, kind != WatchKind::kWrite, kind != WatchKind::kRead});
  }
  return points;
}

// No hit means the search ran out of recorded history, which the third StopEvent field marks. A
// hit without a data address is a breakpoint; one with it is classified like a live watchpoint
// hit.
StopEvent MachineTarget::hitEvent(const std::optional<HistoryHit>& hit) const {
  if (!hit) return StopEvent{kSignalTrap, std::nullopt, true};
  if (!hit->data_address) return StopEvent{};
  return watchEvent(Machine::WatchHit{*hit->data_address, hit->is_write});
}

// Needs an attached history, as does reverseContinue(); neither checks the pointer.
StopEvent MachineTarget::reverseStep() {
  return history_->stepBack() ? StopEvent{} : StopEvent{kSignalTrap, std::nullopt, true};
}

StopEvent MachineTarget::reverseContinue() { return hitEvent(history_->searchBack(points())); }

namespace {

// Accepts decimal, or hexadecimal with a prefix, and only if the whole text is a number. A bare
// "0x", "12k", "-1" and values over 64 bits all give nothing.
std::optional<uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    // std::from_chars doesn't accept a prefix itself and would stop at the x.
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string positionText(const HistoryPosition& at) {
  char text[96];
  std::snprintf(text, sizeof text, "%.6f s, instruction %" PRIu64, toSeconds(at.at), at.instructions);
  return text;
}

}  // namespace

// An empty result means the verb isn't a history command, and monitor() goes on to its own. That
// check comes before the one for a missing history, so "reset" and the like work without one.
std::optional<std::string> MachineTarget::historyMonitor(std::string_view command) {
  const std::size_t space = command.find(' ');
  const std::string_view verb = command.substr(0, space);
  std::string_view args = space == std::string_view::npos ? std::string_view{} : command.substr(space + 1);
  while (args.starts_with(' ')) args.remove_prefix(1);
  if (verb != "goto" && verb != "goto-instruction" && verb != "history" && verb != "last-writer") {
    return std::nullopt;
  }
  if (history_ == nullptr) return "no history: the run records none (--no-record)\n";
  if (verb == "history") {
    const History::Usage usage = history_->usage();
    char text[320];
    std::snprintf(text, sizeof text,
                  "recorded from %s\n          to %s\nnow at      %s\n%zu checkpoints, %.1f MiB of %.0f MiB, "
                  "%zu inputs logged\n",
                  positionText(history_->begin()).c_str(), positionText(history_->end()).c_str(),
                  positionText(history_->position()).c_str(), usage.checkpoints,
                  static_cast<double>(usage.bytes) / (1 << 20),
                  static_cast<double>(history_->options().memory_bound) / (1 << 20), usage.inputs);
    return text;
  }
  if (verb == "goto") {
    const auto at = models::parseDuration(std::string(args));
    if (const auto* error = std::get_if<models::DurationError>(&at)) {
      return "goto: " + error->message + " (a board time, such as 1.5s or 1500ms)\n";
    }
    history_->goToTime(std::get<Picoseconds>(at));
    // The answer reads the position back from the history, so it shows where the board ended up
    // and not what was asked for.
    return "at " + positionText(history_->position()) + "\n";
  }
  if (verb == "goto-instruction") {
    const auto count = parseNumber(args);
    if (!count) return "goto-instruction: give an instruction count\n";
    history_->goTo(HistoryPosition{*count, 0, Picoseconds{0}});
    return "at " + positionText(history_->position()) + "\n";
  }
  // last-writer ADDR [LEN]
  const std::size_t gap = args.find(' ');
  const auto address = parseNumber(args.substr(0, gap));
  const auto length = gap == std::string_view::npos ? std::optional<uint64_t>{1} : parseNumber(args.substr(gap + 1));
  // Checked in 64 bits before narrowing. The earlier tests bound address and length, so their sum
  // can't wrap by the time it is compared, and both values then fit in 32 bits.
  if (!address || !length || *length == 0 || *length > 4096 || *address >= kRamBase + kRamSize ||
      *address < kRamBase || *address + *length > uint64_t{kRamBase} + kRamSize) {
    return "last-writer: give an address in RAM and a length of 1..4096 bytes\n";
  }
  const std::vector<ByteWriter> writers =
      history_->lastWriters(static_cast<uint32_t>(*address), static_cast<uint32_t>(*length));
  std::string out;
  // Neighbouring bytes with the same writer share one output line. If one store wrote the first 4
  // of 8 bytes and the rest were never written, i = 0 runs to j = 4 and prints the first range,
  // then i = 4 runs to j = 8. The printed end address is inclusive.
  for (std::size_t i = 0; i < writers.size();) {
    std::size_t j = i + 1;
    while (j < writers.size() && writers[j].found == writers[i].found && writers[j].pc == writers[i].pc &&
           writers[j].at == writers[i].at && writers[j].source == writers[i].source) {
      ++j;
    }
    char range[48];
    std::snprintf(range, sizeof range, "0x%08" PRIx32 "..0x%08" PRIx32 ": ", writers[i].address,
                  writers[j - 1].address);
    out += range;
    const ByteWriter& writer = writers[i];
    if (!writer.found) {
      out += "not written since the start of the history (" + positionText(history_->begin()) + ")\n";
    } else if (writer.source == WriterSource::kDebugger) {
      out += "debugger write, " + positionText(writer.at) + "\n";
    } else {
      char pc[16];
      std::snprintf(pc, sizeof pc, "0x%08" PRIx32, writer.pc);
      out += std::string("cpu store at ") + pc + " " +
             (describe_code_ ? describe_code_(writer.pc) : machine_.functionAt(writer.pc)) + ", " +
             positionText(writer.at) + "\n";
    }
    i = j;
  }
  return out;
}

// Returns the text to show, or nothing for an unknown command. These commands must match exactly,
// without arguments.
std::optional<std::string> MachineTarget::monitor(std::string_view command) {
  if (auto answer = historyMonitor(command)) return answer;
  char text[256];
  if (command == "reset") {
    // The devices and the core, as the reset pin would; board time and the
    // world outside the chip go on.
    board_.peripherals().reset();
    machine_.reset();
    if (history_ != nullptr) {
      // The replayed reset repeats the two calls above in the same order, so any change to one
      // must be made to the other.
      history_->record({{}, InputSource::kDebugger, "reset", [](Emulator& board) {
                          board.peripherals().reset();
                          board.machine().reset();
                        }});
    }
    std::snprintf(text, sizeof text, "reset: core and devices; pc 0x%08" PRIx32 "\n", machine_.pc());
    return text;
  }
  if (command == "halt") {
    // Monitor commands run while the board is halted already.
    return "halted\n";
  }
  if (command == "time") {
    std::snprintf(text, sizeof text, "board time %.6f s\n", toSeconds(machine_.now()));
    return text;
  }
  if (command == "stats") {
    std::snprintf(text, sizeof text,
                  "board time %.6f s\ninstructions %" PRIu64 "\ncycles %" PRIu64 "\nexceptions taken %" PRIu64
                  "\nidle skipped %.6f s\nblocks %zu\nengine %s\n",
                  toSeconds(machine_.now()), machine_.instructionsRetired(), machine_.cycles(), machine_.exceptionsTaken(),
                  toSeconds(machine_.idleSkipped()), machine_.translatedBlocks(), machine_.engineName());
    return text;
  }
  return std::nullopt;
}

}  // namespace emulator::debug
