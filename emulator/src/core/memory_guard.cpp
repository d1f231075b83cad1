/*
 * Checks a running image's loads, stores, stack pointer and fetch addresses against limits taken
 * from its link symbols. GuardLimits::fromImage reads and validates the limits, and a MemoryGuard
 * built from them keeps one mark per RAM byte up to the stack top. Stores set the marks and loads
 * consult them, so accesses have to reach checkAccess in the order they happen. checkStack shares
 * its rule with stores near the stack through stackFinding, while checkExecution depends on the
 * limits alone.
 */
#include "emulator/memory_guard.h"
#include "emulator/hex_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emulator {
namespace {

bool inside(uint32_t address, uint32_t begin, uint32_t end) { return address >= begin && address < end; }

// The ARMv6-M memory map's Code and SRAM regions (ARMv6-M ARM, B3.1).
constexpr uint32_t kCodeRegionEnd = 0x2000'0000;
constexpr uint32_t kSramRegionEnd = 0x4000'0000;

// A push writes below the stack pointer before the instruction lowers it
// (nine words at most); a store that far below SP is the stack's own.
constexpr uint32_t kPushReach = 64;

}  // namespace

GuardLimits GuardLimits::fromImage(const ElfImage& image) {
  GuardLimits limits;
  std::string missing;
  // Gathers the absent names instead of throwing at the first, so one error lists them all. A link
  // symbol carries its value as its address, which is why the size _Min_Stack_Size is read like
  // the locations.
  const auto take = [&](const char* name, uint32_t& value) {
    if (const auto address = image.symbolAddress(name)) {
      value = *address;
    } else {
      missing += missing.empty() ? name : std::string(", ") + name;
    }
  };
  take("_sdata", limits.data_begin);
  take("_edata", limits.data_end);
  take("_sbss", limits.bss_begin);
  take("_ebss", limits.bss_end);
  take("_end", limits.heap_begin);
  take("_estack", limits.stack_top);
  take("_Min_Stack_Size", limits.stack_reserve);
  take("__sbrk_heap_end", limits.heap_break_variable);
  if (!missing.empty()) {
    throw InputError("the memory guard takes its limits from the image's link symbols, and " +
                     std::string(image.hasSymbols() ? "the image lacks " + missing
                                                    : std::string("the image has no symbol table")));
  }
  // Equal neighbours pass, so an empty .data, .bss or heap is accepted. The final subtraction
  // cannot wrap, because the test before it has shown heap_begin <= stack_top. With _end
  // 0x20001000 and _estack 0x20005000, a reserve of up to 0x4000 is accepted.
  if (!(limits.data_begin <= limits.data_end && limits.data_end <= limits.bss_begin &&
        limits.bss_begin <= limits.bss_end && limits.bss_end <= limits.heap_begin &&
        limits.heap_begin <= limits.stack_top && limits.stack_reserve <= limits.stack_top - limits.heap_begin)) {
    throw InputError("the memory guard cannot use the image's link symbols: _sdata " + hexWord(limits.data_begin) +
                     ", _edata " + hexWord(limits.data_end) + ", _sbss " + hexWord(limits.bss_begin) + ", _ebss " +
                     hexWord(limits.bss_end) + ", _end " + hexWord(limits.heap_begin) + ", _estack " +
                     hexWord(limits.stack_top) + ", _Min_Stack_Size " + hexWord(limits.stack_reserve) +
                     " are not in link order");
  }
  for (const LoadSegment& segment : image.segments()) {
    // Code region only: the image's RAM segments are .data, which is not code.
    if (segment.address < kCodeRegionEnd) {
      limits.code.emplace_back(segment.address, segment.address + static_cast<uint32_t>(segment.bytes.size()));
    }
  }
  return limits;
}

const char* guardRuleName(GuardRule rule) {
  switch (rule) {
    case GuardRule::kWriteOutside:
      return "write outside the image's RAM";
    case GuardRule::kStackIntoHeap:
      return "stack crossed into the heap";
    case GuardRule::kStackBelowReserve:
      return "stack below its reserve";
    case GuardRule::kUninitialisedRead:
      return "read of RAM never written";
    case GuardRule::kExecuteFromRam:
      return "execution from RAM";
    case GuardRule::kExecuteOutsideImage:
      return "execution outside the image";
    case GuardRule::kFault:
      return "fault";
    case GuardRule::kLockup:
      return "lockup";
  }
  return "?";
}

std::string describe(const GuardViolation& violation) {
  return std::string("guard") + (violation.stops ? "" : " (warning)") + ": " + guardRuleName(violation.rule) +
         " at " + hexWord(violation.address) + " by " + violation.instruction + " (pc " + hexWord(violation.pc) +
         "): " + violation.detail;
}

MemoryGuard::MemoryGuard(GuardLimits limits)
    : limits_(std::move(limits)),
      ram_base_(std::min(limits_.data_begin, limits_.bss_begin)),
      written_(limits_.stack_top - ram_base_, 0) {}

// Clips the span to the marked RAM, so a store partly outside it marks just the bytes inside. The
// end is computed in 64 bits because address + bytes could wrap in 32.
void MemoryGuard::noteWritten(uint32_t address, uint32_t bytes) {
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + bytes, limits_.stack_top);
  const uint32_t begin = std::max(address, ram_base_);
  if (begin < end) std::memset(written_.data() + (begin - ram_base_), 1, static_cast<std::size_t>(end - begin));
}

// Bytes outside the marked RAM count as written, so a load from flash passes.
bool MemoryGuard::written(uint32_t address, uint32_t bytes) const {
  for (uint64_t at = address; at < uint64_t{address} + bytes; ++at) {
    if (at >= ram_base_ && at < limits_.stack_top && written_[at - ram_base_] == 0) {
      return false;
    }
  }
  return true;
}

std::optional<GuardFinding> MemoryGuard::checkAccess(uint32_t address, uint32_t bytes, bool is_write, uint32_t sp,
                                                     uint32_t heap_break) {
  if (!is_write) {
    if (written(address, bytes)) {
      return std::nullopt;
    }
    uint32_t first = address;
    // Ends inside the load, since written() has just found an unmarked byte there. A 4-byte load
    // at 0x20000100 with its first two bytes written reports 0x20000102.
    while (written(first, 1)) {
      ++first;
    }
    return GuardFinding{GuardRule::kUninitialisedRead, first,
                        std::to_string(bytes) + "-byte load of " + hexWord(address) + ", not written since reset"};
  }
  // Marked before the store is judged, so a store that breaks a rule does not also turn a later
  // load of the same bytes into an uninitialised read.
  noteWritten(address, bytes);
  // A break of 0 means the heap is not in use: its range becomes empty and stores there are
  // refused.
  const uint32_t heap_end = heap_break == 0 ? limits_.heap_begin : heap_break;
  const uint32_t last = address + bytes - 1;
  const auto allowed = [&](uint32_t at) {
    return inside(at, limits_.data_begin, limits_.data_end) || inside(at, limits_.bss_begin, limits_.bss_end) ||
           inside(at, limits_.heap_begin, heap_end) || inside(at, limits_.stackLimit(), limits_.stack_top);
  };
  // Accesses are aligned to their size and the regions' bounds to 4 bytes:
  // each word's first byte and the last byte decide.
  uint32_t offending = address;
  bool fine = true;
  // An 8-byte store at 0x20000100 tests 0x20000100 and 0x20000104 here, then 0x20000107 below.
  for (uint64_t at = address; fine && at <= last; at += 4) {
    offending = static_cast<uint32_t>(at);
    fine = allowed(offending);
  }
  if (fine && !allowed(last)) {
    offending = last;
    fine = false;
  }
  if (fine) {
    return std::nullopt;
  }
  // The store may be the stack's if it lies no more than 64 bytes below SP, or if SP is already
  // under its reserve. With SP at 0x20004000, 0x20003FC0 qualifies and 0x20003FBC does not. The
  // lower of SP and the address is judged, because a push has not lowered SP yet.
  if (offending + kPushReach >= sp || sp < limits_.stackLimit()) {
    if (auto stack = stackFinding(offending, std::min(sp, offending), heap_break)) {
      return stack;
    }
  }
  std::string where;
  if (offending >= limits_.stack_top) {
    where = "above the stack top _estack " + hexWord(limits_.stack_top);
  } else if (offending < ram_base_) {
    where = "below .data (_sdata " + hexWord(limits_.data_begin) + ")";
  } else if (offending < limits_.heap_begin) {
    where = "between the static data and the heap (_edata " + hexWord(limits_.data_end) + ", _ebss " +
            hexWord(limits_.bss_end) + ", _end " + hexWord(limits_.heap_begin) + ")";
  } else if (heap_break == 0) {
    where = "in the heap, which is not in use (__sbrk_heap_end is null; _end " + hexWord(limits_.heap_begin) + ")";
  } else {
    where = "between the heap break " + hexWord(heap_break) + " and the stack reserve " + hexWord(limits_.stackLimit());
  }
  return GuardFinding{GuardRule::kWriteOutside, offending, std::to_string(bytes) + "-byte store " + where};
}

std::optional<GuardFinding> MemoryGuard::stackFinding(uint32_t address, uint32_t sp, uint32_t heap_break) const {
  // Tested first, so an SP below both the heap break and the reserve is reported as crossing into
  // the heap. An SP under heap_begin falls to the reserve rule instead.
  if (heap_break != 0 && sp < heap_break && sp >= limits_.heap_begin) {
    return GuardFinding{GuardRule::kStackIntoHeap, address,
                        "SP " + hexWord(sp) + " below the heap break " + hexWord(heap_break)};
  }
  if (sp < limits_.stackLimit()) {
    return GuardFinding{GuardRule::kStackBelowReserve, address,
                        "SP " + hexWord(sp) + " below _estack - _Min_Stack_Size = " + hexWord(limits_.stackLimit())};
  }
  return std::nullopt;
}

std::optional<GuardFinding> MemoryGuard::checkStack(uint32_t sp, uint32_t heap_break) const {
  return stackFinding(sp, sp, heap_break);
}

std::optional<GuardFinding> MemoryGuard::checkExecution(uint32_t address) const {
  for (const auto& [begin, end] : limits_.code) {
    if (inside(address, begin, end)) {
      return std::nullopt;
    }
  }
  // The whole SRAM region counts as RAM here, not just the part the image uses. An unloaded
  // address in the Code region falls through to the last rule.
  if (address >= kCodeRegionEnd && address < kSramRegionEnd) {
    return GuardFinding{GuardRule::kExecuteFromRam, address, "code fetched from RAM"};
  }
  std::string loaded;
  for (const auto& [begin, end] : limits_.code) {
    loaded += (loaded.empty() ? "" : ", ") + hexWord(begin) + ".." + hexWord(end);
  }
  return GuardFinding{GuardRule::kExecuteOutsideImage, address, "the image loads flash at " + loaded + " only"};
}

}  // namespace emulator
