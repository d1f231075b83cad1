// The memory guard on images/guard.S: one routine per rule, started at its
// label on a machine with nothing in RAM written, on both engines. Each case
// says which rule the guard must name, at which address and instruction, or
// that it must find nothing (routines that touch every limit from inside).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "case_name.h"
#include "emulator/elf_image.h"
#include "emulator/machine.h"
#include "emulator/memory_guard.h"

namespace emulator {
namespace {

using models::kMillisecond;

// A symbol's address plus an offset.
struct Where {
  const char* symbol;
  int32_t offset = 0;
};

struct GuardCase {
  const char* name;
  const char* routine;
  std::optional<GuardRule> rule;  // none: the routine breaks no rule
  Where address{};
  Where pc{};  // the instruction named
  bool stops = true;
  // Unicorn 2.0.1 raises no fault for an unaligned access or UDF (it ends
  // the run instead): such cases run on the interpreter only.
  bool unicorn_agrees = true;
};

constexpr GuardRule kWrite = GuardRule::kWriteOutside;
constexpr GuardRule kBelowReserve = GuardRule::kStackBelowReserve;
constexpr GuardRule kUnwritten = GuardRule::kUninitialisedRead;

const GuardCase kCases[] = {
    {"StoresAtEveryLimitFromInside", "fine_stores", std::nullopt},
    {"LoadsOfWrittenBytes", "fine_loads", std::nullopt},
    {"StoreIntoHeapNeverUsed", "store_in_unused_heap", kWrite, {"_end"}, {"store_in_unused_heap_at"}},
    {"StoreAtHeapBreak", "store_at_heap_break", kWrite, {"_end", 16}, {"store_at_heap_break_at"}},
    {"StoreIntoGapBeforeHeap", "store_in_bss_gap", kWrite, {"bss_last", 8}, {"store_in_bss_gap_at"}},
    {"StoreAboveStackTop", "store_above_stack_top", kWrite, {"_estack"}, {"store_above_stack_top_at"}},
    {"StoreMultipleIntoGap", "store_multiple_into_gap", kWrite, {"bss_last", 8}, {"store_multiple_into_gap_at"}},
    {"PushBelowStackReserve", "push_below_reserve", kBelowReserve, {"_estack", -0x400 - 12},
     {"push_below_reserve_at"}},
    {"SpLoweredBelowReserve", "sub_sp_below_reserve", kBelowReserve, {"_estack", -0x400 - 8},
     {"sub_sp_below_reserve"}},
    {"StackIntoHeap", "stack_into_heap", GuardRule::kStackIntoHeap, {"_end", 0xFC}, {"stack_into_heap"}},
    {"ExceptionFrameBelowReserve", "frame_below_reserve", kBelowReserve, {"_estack", -0x400 - 24},
     {"frame_below_reserve_at", 2}},
    {"LoadOfBssNeverWritten", "load_unwritten_bss", kUnwritten, {"bss_word"}, {"load_unwritten_bss_at"}},
    {"LoadOfWordWithOneByteWritten", "load_half_written_word", kUnwritten, {"bss_word", 1},
     {"load_half_written_word_at"}},
    {"PopOfStackNeverWritten", "pop_unwritten_stack", kUnwritten, {"_estack", -4}, {"pop_unwritten_stack_at"}},
    {"ToleratedReaderOnlyWarns", "tolerated_reader", kUnwritten, {"bss_word"}, {"tolerated_reader_at"}, false},
    {"RunFromRam", "run_from_ram", GuardRule::kExecuteFromRam, {"bss_word"}, {"bss_word"}},
    {"RunFromErasedFlash", "run_past_image", GuardRule::kExecuteOutsideImage, {nullptr, 0x0801'F000},
     {nullptr, 0x0801'F000}},
    {"RunFromFlashAlias", "run_from_flash_alias", GuardRule::kExecuteOutsideImage, {"done", -0x0800'0000},
     {"done", -0x0800'0000}},
    {"UnalignedLoadFaults", "unaligned_load", GuardRule::kFault, {"data_word", 1}, {"unaligned_load_at"}, true,
     false},
    {"UndefinedInstructionFaults", "undefined_instruction", GuardRule::kFault, {"undefined_instruction_at"},
     {"undefined_instruction_at"}, true},
    {"StackingOutsideRamLocksUp", "stacking_outside_ram", GuardRule::kLockup, {"stacking_outside_ram_at", 2},
     {"stacking_outside_ram_at", 2}},
};

// Found at a load or store (the others at a block, an exception or a fault).
bool memoryAccessRule(GuardRule rule) {
  return rule == GuardRule::kWriteOutside || rule == GuardRule::kUninitialisedRead ||
         rule == GuardRule::kStackBelowReserve;
}

class Guard : public testing::TestWithParam<std::tuple<GuardCase, EngineKind>> {
 protected:
  uint32_t resolve(const Where& where) const {
    if (where.symbol == nullptr) return static_cast<uint32_t>(where.offset);
    const auto address = image_.symbolAddress(where.symbol);
    if (!address) throw std::runtime_error(std::string("no symbol ") + where.symbol);
    return (*address & ~1u) + static_cast<uint32_t>(where.offset);
  }
  ElfImage image_ = ElfImage::load(GUARD_IMAGE);
};

TEST_P(Guard, NamesTheRuleTheAddressAndTheInstruction) {
  const auto& [c, engine] = GetParam();
  if (engine == EngineKind::kUnicorn && !c.unicorn_agrees) GTEST_SKIP() << "Unicorn raises no such fault";
  Machine machine(image_, engine);
  GuardLimits limits = GuardLimits::fromImage(image_);
  limits.tolerated_readers = {"tolerated_reader"};
  machine.enableGuard(std::move(limits));
  machine.setPc(resolve({c.routine}));
  const StopReason stop = machine.runUntil(models::Picoseconds{kMillisecond});

  const auto& found = machine.guardViolations();
  if (!c.rule) {
    EXPECT_EQ(stop, StopReason::kTimeLimit);
    for (const GuardViolation& violation : found) ADD_FAILURE() << describe(violation);
    return;
  }
  ASSERT_EQ(found.size(), 1u) << (found.empty() ? std::string("nothing found") : describe(found.back()));
  const GuardViolation& violation = found.front();
  SCOPED_TRACE(describe(violation));
  EXPECT_EQ(violation.rule, *c.rule) << guardRuleName(violation.rule);
  EXPECT_EQ(violation.address, resolve(c.address));
  if (engine == EngineKind::kUnicorn && memoryAccessRule(*c.rule)) {
    // Unicorn's memory hooks see the PC of the block's first instruction.
    EXPECT_LE(violation.pc, resolve(c.pc));
    EXPECT_GE(violation.pc, resolve({c.routine}));
  } else {
    EXPECT_EQ(violation.pc, resolve(c.pc));
    EXPECT_EQ(violation.instruction, image_.functionAt(resolve(c.pc)));
  }
  EXPECT_EQ(violation.stops, c.stops);
  EXPECT_EQ(stop, c.stops ? StopReason::kGuard : StopReason::kTimeLimit);
  // The run stays stopped; a warning is given once however often it happens.
  EXPECT_EQ(machine.runUntil(models::Picoseconds{2 * kMillisecond}), c.stops ? StopReason::kGuard : StopReason::kTimeLimit);
  EXPECT_EQ(machine.guardViolations().size(), 1u);
  const bool memory_rule = *c.rule != GuardRule::kFault && *c.rule != GuardRule::kLockup;
  bool reported = false;
  for (const MachineReport& report : machine.reports()) {
    reported = reported || (report.what == describe(violation) &&
                            report.kind == (memory_rule ? ReportKind::kFirmwareMistake : ReportKind::kFault));
  }
  EXPECT_TRUE(reported) << "no machine report of the violation";
}

INSTANTIATE_TEST_SUITE_P(Table, Guard,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(EngineKind::kInterpreter, EngineKind::kUnicorn)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  halyard::testing::caseName(engineKindName(std::get<1>(info.param)));
                         });

TEST(GuardLimitsFromImage, ComeFromTheLinkSymbols) {
  const ElfImage image = ElfImage::load(GUARD_IMAGE);
  const GuardLimits limits = GuardLimits::fromImage(image);
  EXPECT_EQ(limits.stack_top, 0x2000'8000u);
  EXPECT_EQ(limits.stackLimit(), 0x2000'7C00u);
  EXPECT_EQ(limits.heap_begin, *image.symbolAddress("_end"));
  EXPECT_EQ(limits.bss_end + 4, limits.heap_begin);
  EXPECT_EQ(limits.heap_break_variable, *image.symbolAddress("__sbrk_heap_end"));
  ASSERT_FALSE(limits.code.empty());
  EXPECT_EQ(limits.code.front().first, 0x0800'0000u);
}

TEST(GuardLimitsFromImage, AnImageWithoutThemIsRefusedByName) {
  const ElfImage image = ElfImage::load(HOSTILE_IMAGE);
  try {
    GuardLimits::fromImage(image);
    FAIL() << "no error";
  } catch (const InputError& error) {
    const std::string message = error.what();
    for (const char* name : {"_sdata", "_edata", "_sbss", "_ebss", "_end", "_Min_Stack_Size", "__sbrk_heap_end"}) {
      EXPECT_NE(message.find(name), std::string::npos) << name << " not named in: " << message;
    }
    EXPECT_EQ(message.find("_estack"), std::string::npos) << "the image has _estack: " << message;
  }
}

// images/skip_faults.S faults on nearly every store and steps over each
// fault: the machine keeps the first reports and counts the rest, so such
// a run costs neither memory nor output as it goes on. The guard stops it
// at the first fault instead.
TEST(FaultFlood, KeepsTheFirstReportsAndCountsTheRest) {
  const ElfImage image = ElfImage::load(SKIP_FAULTS_IMAGE);
  Machine machine(image);
  std::size_t sunk = 0;
  machine.setReportSink([&sunk](const MachineReport&) { ++sunk; });
  EXPECT_EQ(machine.runUntil(models::Picoseconds{50 * kMillisecond}), StopReason::kTimeLimit);
  ASSERT_EQ(machine.reports().size(), Machine::kReportsKept);
  EXPECT_EQ(sunk, Machine::kReportsKept);
  const uint64_t not_kept = machine.reportsNotKept();
  EXPECT_GT(not_kept, 1000u);
  EXPECT_NE(machine.reportsNotKeptNote().find(std::to_string(not_kept) + " more reports after the first 256"),
            std::string::npos)
      << machine.reportsNotKeptNote();
  EXPECT_NE(machine.reportsNotKeptNote().find(" fault"), std::string::npos) << machine.reportsNotKeptNote();
  // Still stepping over faults, still counting.
  EXPECT_EQ(machine.runUntil(models::Picoseconds{60 * kMillisecond}), StopReason::kTimeLimit);
  EXPECT_GT(machine.reportsNotKept(), not_kept);
  EXPECT_EQ(machine.reports().size(), Machine::kReportsKept);
}

TEST(FaultFlood, TheGuardStopsAtTheFirstFault) {
  const ElfImage image = ElfImage::load(SKIP_FAULTS_IMAGE);
  Machine machine(image);
  machine.enableGuard(GuardLimits::fromImage(image));
  EXPECT_EQ(machine.runUntil(models::Picoseconds{50 * kMillisecond}), StopReason::kGuard);
  ASSERT_EQ(machine.guardViolations().size(), 1u);
  EXPECT_EQ(machine.guardViolations().front().rule, GuardRule::kFault);
  EXPECT_EQ(machine.guardViolations().front().pc, *image.symbolAddress("flood_store_at"));
}

}  // namespace
}  // namespace emulator
