// The DebugTarget of the emulated board: GDB's view of an Emulator.
//
// Memory: flash, its alias at 0 and RAM as the CPU sees them; the device
// windows through Machine::debugReadDevice, which reads a register without
// its side effects (reading a data register does not pop a FIFO nor clear a
// flag), so examining a device never changes the run. Words the model does
// not answer (a block without a model, the core's own registers at
// 0xE000E000) end the readable range. Writes go to RAM only: flash is
// refused (the image is what was built), and so are device registers, which
// the models take from the CPU alone.
//
// Running: the owner of the run loop runs the board while running() holds,
// in slices of GdbServer::kPollInterval, and hands each stop of the machine
// to stopEvent(). A halt request is kept here and honoured between slices,
// at an instruction boundary; board time does not move while halted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/debug/debug_target.h"
#include "emulator/emulator.h"
#include "emulator/history.h"

namespace emulator::debug {

class MachineTarget final : public DebugTarget {
 public:
  explicit MachineTarget(Emulator& board);

  uint32_t readRegister(CoreRegister reg) override;
  void writeRegister(CoreRegister reg, uint32_t value) override;
  std::size_t readMemory(uint32_t address, std::span<uint8_t> bytes) override;
  bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) override;
  StopEvent step() override;
  void resume() override;
  void requestHalt() override;
  void kill() override { killed_ = true; }
  bool addBreakpoint(uint32_t address) override;
  void removeBreakpoint(uint32_t address) override;
  bool addWatchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
  void removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) override;
  std::optional<std::string> monitor(std::string_view command) override;
  bool canReverse() const override { return history_ != nullptr; }
  StopEvent reverseStep() override;
  StopEvent reverseContinue() override;

  // Runs over recorded history: reverse execution, `monitor goto`,
  // `goto-instruction`, `history` and `last-writer`; steps and continues
  // from a point in the past replay the recording up to its end. Debugger
  // writes are logged in it. `describe_code` names an instruction address
  // (function and source line) for last-writer.
  void attachHistory(History& history, std::function<std::string(uint32_t)> describe_code);

  // For the owner of the run loop.
  bool running() const { return running_; }
  bool killed() const { return killed_; }
  // A stop that is due before the board runs again: the step off a
  // breakpoint at resume() hit a watchpoint or locked the core, or a halt
  // was requested. Clears it and marks the target halted.
  std::optional<StopEvent> takePendingStop();
  // The event to report for a run that stopped for `reason`, or nullopt if
  // the board should run on (a time slice or a condition of the owner's).
  // Marks the target halted when there is one.
  std::optional<StopEvent> stopEvent(StopReason reason);

 private:
  StopEvent watchEvent(const Machine::WatchHit& hit) const;
  // The EXC_RETURN value the instruction at the PC branches to, if it is
  // an exception return (BX or POP of PC).
  std::optional<uint32_t> returnTarget() const;
  HistoryPoints points() const;
  StopEvent hitEvent(const std::optional<HistoryHit>& hit) const;
  std::optional<std::string> historyMonitor(std::string_view command);

  Emulator& board_;
  Machine& machine_;
  std::vector<uint32_t> breakpoints_;
  std::vector<uint32_t> return_breakpoints_;  // at EXC_RETURN values
  std::vector<std::tuple<uint32_t, uint32_t, WatchKind>> watchpoints_;
  std::optional<StopEvent> pending_stop_;
  bool running_ = false;
  bool halt_requested_ = false;
  bool killed_ = false;
  History* history_ = nullptr;
  std::function<std::string(uint32_t)> describe_code_;
};

}  // namespace emulator::debug
