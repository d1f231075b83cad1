// What a debugger needs of the board: registers, memory, execution control,
// breakpoints and watchpoints, and monitor commands. The GDB server speaks
// to this interface only; the machine implements it, and the protocol tests
// run against a fake.
//
// Threading: none. Every call comes from the thread that runs the machine.
// While the target runs (after resume()), the server calls requestHalt()
// alone, from GdbServer::poll() inside the machine's run loop; every other
// call is made while the target is halted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "emulator/cpu_engine.h"

namespace emulator::debug {

// Signal numbers as GDB numbers them in stop replies (not the host's).
inline constexpr int kSignalNone = 0;
inline constexpr int kSignalInterrupt = 2;  // a halt request (the debugger's Ctrl-C)
inline constexpr int kSignalTrap = 5;       // breakpoint, watchpoint, single step
inline constexpr int kSignalSegv = 11;      // the core locked up (a fault at HardFault priority)

enum class WatchKind : uint8_t { kWrite, kRead, kAccess };

struct WatchHit {
  WatchKind kind;        // of the watchpoint that matched
  uint32_t address = 0;  // the data address the instruction accessed
  friend bool operator==(const WatchHit&, const WatchHit&) = default;
};

// Why the target is halted.
struct StopEvent {
  int signal = kSignalTrap;
  std::optional<WatchHit> watch;
  // A reverse move reached the start of the recorded history.
  bool history_begin = false;
  friend bool operator==(const StopEvent&, const StopEvent&) = default;
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // The registers as the core holds them; kSp is the stack pointer in use.
  virtual uint32_t readRegister(CoreRegister reg) = 0;
  virtual void writeRegister(CoreRegister reg, uint32_t value) = 0;

  // Memory as the CPU sees it. Returns how many bytes from `address` on
  // could be read (fewer than asked where the readable range ends; 0 if
  // none). Device registers may be read here; the target decides whether
  // such reads have their side effects.
  virtual std::size_t readMemory(uint32_t address, std::span<uint8_t> bytes) = 0;
  // All or nothing: false, and nothing written, if any byte of the range is
  // not writable RAM or a device register (flash is refused).
  virtual bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) = 0;

  // Runs exactly one instruction (entering a pending exception counts as
  // one) and says why it stopped: kSignalTrap, with `watch` if the
  // instruction hit a watchpoint.
  virtual StopEvent step() = 0;
  // Lets the target run from the PC; returns at once. The instruction at
  // the PC runs even if a breakpoint is set there. The owner of the run loop
  // reports the next stop to GdbServer::targetStopped().
  virtual void resume() = 0;
  // Asks a running target to stop at the next instruction boundary; it then
  // stops with kSignalInterrupt. Cheap; may be called from inside the run loop.
  virtual void requestHalt() = 0;
  // The debugger ended the session with 'k': the owner ends the run.
  virtual void kill() = 0;

  // Breakpoints stop the target before the instruction at `address` runs
  // (bit 0 ignored). Any number; the server adds an address once and
  // removes it once. false if the target cannot place it there.
  virtual bool addBreakpoint(uint32_t address) = 0;
  virtual void removeBreakpoint(uint32_t address) = 0;
  // Watchpoints stop the target after the instruction whose access of kind
  // `kind` touches [address, address + length) completes (as the Cortex-M
  // DWT does), reporting the accessed data address. Any number; the server
  // adds each (address, length, kind) once and removes it once.
  virtual bool addWatchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;
  virtual void removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) = 0;

  // Reverse execution over recorded history (GDB's bs and bc), offered
  // when canReverse(): one instruction back, or back to the latest earlier
  // hit of a breakpoint or watchpoint; at the start of the history the
  // event says so (history_begin).
  virtual bool canReverse() const { return false; }
  virtual StopEvent reverseStep() { return StopEvent{}; }
  virtual StopEvent reverseContinue() { return StopEvent{}; }

  // A monitor command from the debugger ("reset", "halt", "time", "stats"),
  // with its output for the debugger's console (lines end in '\n'), or
  // nullopt for a command the target does not know.
  virtual std::optional<std::string> monitor(std::string_view command) = 0;
};

}  // namespace emulator::debug
