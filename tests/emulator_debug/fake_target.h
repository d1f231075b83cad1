// A DebugTarget with a little flash and RAM, a register file where sp is
// msp (thread mode, SPSEL clear), and a record of what the server asked.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "emulator/debug/debug_target.h"

namespace emulator::debug {

// Stands in for a real target by keeping memory and registers in plain containers and recording
// each control call in public fields, which tests read and preset directly. Register access goes
// through alias(), and memory reads go through at(), which covers flash and RAM, while writes
// reach RAM alone. Execution is only simulated: step() hands out results queued beforehand, and
// resume() and requestHalt() just note that they were called.
class FakeTarget : public DebugTarget {
 public:
  static constexpr uint32_t kFlashBase = 0x0800'0000;
  static constexpr uint32_t kRamBase = 0x2000'0000;

  FakeTarget() : flash(256, 0xFF), ram(256, 0) {}

  uint32_t readRegister(CoreRegister reg) override {
    return registers[static_cast<std::size_t>(alias(reg))];
  }
  void writeRegister(CoreRegister reg, uint32_t value) override {
    registers[static_cast<std::size_t>(alias(reg))] = value;
  }
  // Stops at the first unmapped byte and returns the count so far: 4 bytes asked at 0x200000FE
  // give 2.
  std::size_t readMemory(uint32_t address, std::span<uint8_t> bytes) override {
    std::size_t n = 0;
    for (; n < bytes.size(); ++n) {
      const uint8_t* byte = at(address + static_cast<uint32_t>(n));
      if (byte == nullptr) break;
      bytes[n] = *byte;
    }
    return n;
  }
  bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) override {
    // All or nothing, unlike reads: 2 bytes at 0x200000FE fit exactly, 3 are refused with nothing
    // written. Flash addresses fall below kRamBase, so they fail too.
    if (address < kRamBase || address + bytes.size() > kRamBase + ram.size()) return false;
    std::memcpy(&ram[address - kRamBase], bytes.data(), bytes.size());
    return true;
  }
  StopEvent step() override {
    ++steps;
    // Moves pc by 2 whatever the opcode, even when a queued result follows.
    registers[static_cast<std::size_t>(CoreRegister::kPc)] += 2;
    if (step_results.empty()) return {};
    const StopEvent next = step_results.front();
    step_results.pop_front();
    return next;
  }
  void resume() override {
    ++resumes;
    running = true;
  }
  void requestHalt() override { ++halt_requests; }
  void kill() override { killed = true; }
  bool addBreakpoint(uint32_t address) override { return breakpoints.insert(address).second; }
  void removeBreakpoint(uint32_t address) override { breakpoints.erase(address); }
  bool addWatchpoint(uint32_t address, uint32_t length, WatchKind kind) override {
    // The whole triple is the key, so one address may hold several kinds or lengths; an exact
    // repeat returns false.
    return watchpoints.insert({address, length, kind}).second;
  }
  void removeWatchpoint(uint32_t address, uint32_t length, WatchKind kind) override {
    watchpoints.erase({address, length, kind});
  }
  std::optional<std::string> monitor(std::string_view command) override {
    if (command == "time") return "board time 1.500000 s\n";
    return std::nullopt;
  }

  // Code indexing this directly must use kMsp, since the kSp slot is bypassed by the accessors.
  std::array<uint32_t, kCoreRegisterCount> registers{};
  std::vector<uint8_t> flash;
  std::vector<uint8_t> ram;
  std::deque<StopEvent> step_results;
  std::set<uint32_t> breakpoints;
  std::set<std::tuple<uint32_t, uint32_t, WatchKind>> watchpoints;
  int steps = 0;
  int resumes = 0;
  int halt_requests = 0;
  bool running = false;
  bool killed = false;

 private:
  static CoreRegister alias(CoreRegister reg) { return reg == CoreRegister::kSp ? CoreRegister::kMsp : reg; }
  uint8_t* at(uint32_t address) {
    // The lower bound is tested first so the unsigned subtraction cannot wrap.
    if (address >= kFlashBase && address - kFlashBase < flash.size()) return &flash[address - kFlashBase];
    if (address >= kRamBase && address - kRamBase < ram.size()) return &ram[address - kRamBase];
    return nullptr;
  }
};

}  // namespace emulator::debug
