// The memory guard: rules for how a firmware image may use RAM and where it
// may run, checked as the emulated core runs it. The limits come from the
// image's own link symbols, never from constants, so the guard follows the
// link map when it changes.
//
// Rules (GuardRule):
//  - a store lands outside .data, .bss, the heap below the current break and
//    the stack reserve ([_estack - _Min_Stack_Size, _estack));
//  - the stack pointer crosses into the heap (below the break) or below the
//    stack reserve;
//  - a load reads RAM that nothing wrote since the guard was enabled (the
//    CPU, exception stacking or a debugger's write all count as writes);
//  - code runs from RAM or from flash the image does not load;
//  - the core faults (the machine would enter HardFault) or locks up.
//
// Use from a Machine (the whole API):
//   machine.enableGuard(GuardLimits::fromImage(image));   // before the first run
//   machine.runUntil(...);                                 // StopReason::kGuard on a violation that stops
//   for (const GuardViolation& v : machine.guardViolations()) puts(describe(v).c_str());
// Emulator does this when EmulatorOptions::guard is set (halyard-emu --guard).
// Each violation is also a Machine report (kFirmwareMistake for the memory
// rules, kFault for faults and lockup). A violation that stops ends the run
// once the offending instruction has completed (a fault: before HardFault is
// entered); a warning lets it go on.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emulator/elf_image.h"
#include "models/sim_time.h"

namespace emulator {

struct GuardLimits {
  uint32_t data_begin = 0, data_end = 0;  // _sdata, _edata
  uint32_t bss_begin = 0, bss_end = 0;    // _sbss, _ebss
  uint32_t heap_begin = 0;                // _end: the heap grows up from here
  uint32_t stack_top = 0;                 // _estack: the stack grows down from here
  uint32_t stack_reserve = 0;             // _Min_Stack_Size (the symbol's address is the value)
  uint32_t heap_break_variable = 0;       // &__sbrk_heap_end: the break, null until the heap is first used
  // Flash the image loads, [begin, end): where code may run.
  std::vector<std::pair<uint32_t, uint32_t>> code;
  // Functions whose loads of unwritten RAM are warnings, not stops (a
  // library that does so by design; see the README).
  std::set<std::string> tolerated_readers;

  uint32_t stackLimit() const { return stack_top - stack_reserve; }
  // From the image's symbols. Throws InputError naming every symbol the image
  // lacks (or that is out of order, such as a reserve larger than the RAM).
  static GuardLimits fromImage(const ElfImage& image);
};

enum class GuardRule : uint8_t {
  kWriteOutside,        // a store outside .data, .bss, the heap below the break and the stack reserve
  kStackIntoHeap,       // the stack reached below the heap break
  kStackBelowReserve,   // the stack reached below _estack - _Min_Stack_Size
  kUninitialisedRead,   // a load of RAM nothing wrote
  kExecuteFromRam,
  kExecuteOutsideImage,
  kFault,               // the core faulted: HardFault would be entered
  kLockup,
};
const char* guardRuleName(GuardRule rule);

struct GuardViolation {
  GuardRule rule;
  bool stops = true;  // false: a warning, the run goes on
  uint32_t pc = 0;    // the offending instruction
  std::string instruction;  // "function+0xoffset" of pc, from the image's symbols
  uint32_t address = 0;     // the address accessed, run or faulted on
  std::string detail;       // which limit, with its value
  models::Picoseconds at{0};
};
// One line: "guard: <rule> at 0x... by <instruction> (pc 0x...): <detail>".
std::string describe(const GuardViolation& violation);

// The rules without the machine: what a check finds, or nothing.
struct GuardFinding {
  GuardRule rule;
  uint32_t address;
  std::string detail;
};

class MemoryGuard {
 public:
  explicit MemoryGuard(GuardLimits limits);
  const GuardLimits& limits() const { return limits_; }

  // `bytes` of RAM at `address` now hold something written.
  void noteWritten(uint32_t address, uint32_t bytes);
  // A CPU load or store of `bytes` at `address` in RAM, with the stack
  // pointer and the heap break (0: never used) as they are at the access. A
  // store is marked written whatever the finding.
  std::optional<GuardFinding> checkAccess(uint32_t address, uint32_t bytes, bool is_write, uint32_t sp,
                                          uint32_t heap_break);
  // What nearly every access is, decided without the stack pointer: a load
  // of written RAM, or a store into .data, .bss, the stack reserve or the
  // heap below the break (`heap_break()`, asked only for a store there; 0:
  // no heap yet), then marked written. False means "ask checkAccess", not
  // that the access breaks a rule.
  template <class HeapBreak>
  bool plainlyFine(uint32_t address, uint32_t bytes, bool is_write, const HeapBreak& heap_break) {
    const uint64_t end = uint64_t{address} + bytes;
    if (is_write) {
      if (!((address >= limits_.data_begin && end <= limits_.data_end) ||
            (address >= limits_.bss_begin && end <= limits_.bss_end) ||
            (address >= limits_.stackLimit() && end <= limits_.stack_top) ||
            (address >= limits_.heap_begin && end <= heap_break()))) {
        return false;
      }
      std::memset(written_.data() + (address - ram_base_), 1, bytes);
      return true;
    }
    if (address < ram_base_ || end > limits_.stack_top) return false;
    const uint8_t* flags = written_.data() + (address - ram_base_);
    if (bytes == 4) {
      uint32_t all;
      std::memcpy(&all, flags, 4);
      return all == 0x01010101u;
    }
    return std::memchr(flags, 0, bytes) == nullptr;
  }
  // The stack pointer after it moved down (a block that lowered it, an
  // exception frame).
  std::optional<GuardFinding> checkStack(uint32_t sp, uint32_t heap_break) const;
  std::optional<GuardFinding> checkExecution(uint32_t address) const;

 private:
  bool written(uint32_t address, uint32_t bytes) const;
  std::optional<GuardFinding> stackFinding(uint32_t address, uint32_t sp, uint32_t heap_break) const;

  GuardLimits limits_;
  uint32_t ram_base_;
  std::vector<uint8_t> written_;  // one flag per byte of RAM the guard covers
};

}  // namespace emulator
