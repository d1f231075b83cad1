#include "emulator/debug/machine_target.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace emulator::debug {

namespace {

// Bytes of plain memory (flash, its alias at 0, RAM) from `address` to the
// end of its region; 0 outside.
uint64_t plainBytesFrom(uint32_t address) {
  if (address < kFlashSize) return kFlashSize - address;
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) return kFlashSize - (address - kFlashBase);
  if (address >= kRamBase && address - kRamBase < kRamSize) return kRamSize - (address - kRamBase);
  return 0;
}

bool inFlash(uint32_t address) {
  return address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize);
}

// EXC_RETURN values: a branch there is an exception return.
constexpr uint32_t kExceptionReturnBase = 0xF000'0000;

using models::toSeconds;

}  // namespace

MachineTarget::MachineTarget(Emulator& board) : board_(board), machine_(board.machine()) {}

uint32_t MachineTarget::readRegister(CoreRegister reg) { return machine_.reg(reg); }

void MachineTarget::writeRegister(CoreRegister reg, uint32_t value) { machine_.setReg(reg, value); }

std::size_t MachineTarget::readMemory(uint32_t address, std::span<uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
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
    for (uint32_t byte = at & 3u; byte < 4 && done < bytes.size(); ++byte, ++done) {
      bytes[done] = static_cast<uint8_t>(*word >> (8 * byte));
    }
  }
  return done;
}

bool MachineTarget::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (inFlash(address) || plainBytesFrom(address) < bytes.size()) return false;
  return machine_.writeBytes(address, bytes);
}

StopEvent MachineTarget::watchEvent(const Machine::WatchHit& hit) const {
  const WatchKind exact = hit.is_write ? WatchKind::kWrite : WatchKind::kRead;
  std::optional<WatchKind> kind;
  for (const auto& [address, length, watch_kind] : watchpoints_) {
    if (hit.address - address >= length) continue;
    if (watch_kind == exact) {
      kind = exact;
      break;
    }
    if (watch_kind == WatchKind::kAccess) kind = WatchKind::kAccess;
  }
  return StopEvent{kSignalTrap, WatchHit{kind.value_or(exact), hit.address}};
}

StopEvent MachineTarget::step() {
  if (!machine_.step()) return StopEvent{kSignalSegv, std::nullopt};
  if (const auto hit = machine_.watchHit()) return watchEvent(*hit);
  return StopEvent{};
}

void MachineTarget::resume() {
  running_ = true;
  halt_requested_ = false;
  // The machine stops before a breakpoint's instruction even when the run
  // starts there: step over it first.
  const uint32_t pc = machine_.pc() & ~1u;
  const bool on_breakpoint = std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
  const std::optional<uint32_t> next = returnTarget();
  const bool to_return_breakpoint =
      next && std::find(return_breakpoints_.begin(), return_breakpoints_.end(), *next) != return_breakpoints_.end();
  if (!on_breakpoint && !to_return_breakpoint) return;
  const StopEvent event = step();
  if (event.signal != kSignalTrap || event.watch || to_return_breakpoint) pending_stop_ = event;
}

std::optional<uint32_t> MachineTarget::returnTarget() const {
  const uint32_t pc = machine_.pc() & ~1u;
  const std::vector<uint8_t> code = machine_.readBytes(pc, 2);
  const uint32_t halfword = code[0] | code[1] << 8;
  std::optional<uint32_t> target;
  if ((halfword & 0xFF87) == 0x4700) {  // BX Rm
    target = machine_.reg(static_cast<CoreRegister>((halfword >> 3) & 0xF));
  } else if ((halfword & 0xFF00) == 0xBD00) {  // POP {..., pc}
    const auto skipped = static_cast<uint32_t>(std::popcount(halfword & 0xFFu));
    target = machine_.readWord(machine_.reg(CoreRegister::kSp) + 4 * skipped);
  }
  if (!target || *target < kExceptionReturnBase) return std::nullopt;
  return *target & ~1u;
}

void MachineTarget::requestHalt() {
  halt_requested_ = true;
  machine_.halt();
}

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
  if (plainBytesFrom(address) < 2) return false;
  machine_.addBreakpoint(address);
  breakpoints_.push_back(address);
  return true;
}

void MachineTarget::removeBreakpoint(uint32_t address) {
  address &= ~1u;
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
  const bool reads = kind != WatchKind::kWrite;
  const bool writes = kind != WatchKind::kRead;
  machine_.addWatchpoint(address, length, reads, writes);
  watchpoints_.emplace_back(address, length, kind);
  return true;
}

void MachineTarget::removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) {
  const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), std::tuple{address, length, kind});
  if (it == watchpoints_.end()) return;
  watchpoints_.erase(it);
  machine_.removeWatchpoint(address, length, kind != WatchKind::kWrite, kind != WatchKind::kRead);
}

std::optional<std::string> MachineTarget::monitor(std::string_view command) {
  char text[256];
  if (command == "reset") {
    // The devices and the core, as the reset pin would; board time and the
    // world outside the chip go on.
    board_.peripherals().reset();
    machine_.reset();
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
                  toSeconds(machine_.now()), machine_.instructions(), machine_.cycles(), machine_.exceptionsTaken(),
                  toSeconds(machine_.idleSkipped()), machine_.translatedBlocks(), machine_.engineName());
    return text;
  }
  return std::nullopt;
}

}  // namespace emulator::debug
