// MachineTarget on the real image: memory as a debugger sees it, the kind
// of watchpoint a hit reports, and resuming from a breakpoint.
#include "emulator/debug/machine_target.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

namespace emulator::debug {
namespace {

class MachineTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(HALYARD_IMAGE)) GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE;
    EmulatorOptions options;
    options.image_path = HALYARD_IMAGE;
    board_ = std::make_unique<Emulator>(std::move(options));
    target_ = std::make_unique<MachineTarget>(*board_);
  }

  uint32_t symbol(const char* name) const { return board_->symbolAddress(name).value(); }

  // Runs slices of board time, as halyard-emu --gdb does, until a stop is
  // reported; nullopt if none within `limit`.
  std::optional<StopEvent> runToStop(models::Picoseconds limit) {
    // Resuming comes first, and a stop already waiting is taken before any slice runs, so that no
    // board time passes ahead of it.
    target_->resume();
    if (auto event = target_->takePendingStop()) return event;
    // The limit is an absolute board time, not a duration: a second call with the same limit has
    // only the remainder left.
    while (board_->now() < limit) {
      const StopReason reason = board_->runUntil({}, std::min(limit, board_->now() + 10 * models::kMillisecond));
      // A slice that merely reached its deadline gives no event, and the loop goes on with the
      // next one.
      if (auto event = target_->stopEvent(reason)) return event;
    }
    return std::nullopt;
  }

  // The target is built on a reference to the board, so the board is declared first and destroyed
  // last.
  std::unique_ptr<Emulator> board_;
  std::unique_ptr<MachineTarget> target_;
};

TEST_F(MachineTargetTest, MemoryReadsCrossDeviceWordsAndStopWhereNothingAnswers) {
  ASSERT_TRUE(runToStop(50 * models::kMillisecond) == std::nullopt);  // let the firmware set up RCC
  constexpr uint32_t kRcc = 0x4002'1000;
  std::array<uint8_t, 7> bytes{};
  // Seven bytes from offset 1 take three from the first word and four from the second: i = 2 is
  // bits 24 to 31 of the word at offset 0, i = 3 is bits 0 to 7 of the word at offset 4.
  ASSERT_EQ(target_->readMemory(kRcc + 1, bytes), bytes.size());
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = kRcc + 1 + i;
    const uint32_t word = board_->machine().debugReadDevice(at & ~3u).value();
    EXPECT_EQ(bytes[i], static_cast<uint8_t>(word >> (8 * (at & 3u)))) << "byte " << i;
  }
  std::array<uint8_t, 8> tail{};
  // Only three of the eight bytes lie inside RAM; the read returns that shorter count instead of
  // failing.
  EXPECT_EQ(target_->readMemory(kRamBase + kRamSize - 3, tail), 3u);
  const uint32_t tick = symbol("uwTick");
  std::array<uint8_t, 4> value{};
  ASSERT_EQ(target_->readMemory(tick, value), 4u);
  // The top byte is widened to unsigned before the shift, since as an int a value of 0x80 or more
  // would be shifted into the sign bit.
  EXPECT_EQ(value[0] | value[1] << 8 | value[2] << 16 | uint32_t{value[3]} << 24, board_->readWord(tick));
}

TEST_F(MachineTargetTest, WritesReachRamOnly) {
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_TRUE(target_->writeMemory(symbol("uwTick"), bytes));
  EXPECT_EQ(board_->readWord(symbol("uwTick")), 0x0403'0201u);
  EXPECT_FALSE(target_->writeMemory(kFlashBase + 0x100, bytes));
  EXPECT_FALSE(target_->writeMemory(0x100, bytes));  // the flash alias
  // The first two bytes would fit in RAM, but a range that runs past the end is refused as a
  // whole.
  EXPECT_FALSE(target_->writeMemory(kRamBase + kRamSize - 2, bytes));
  EXPECT_FALSE(target_->writeMemory(0x4002'1000, bytes));
}

// `set` lists the kinds in the order they are added, all on the same four bytes; `reported` is the
// one the stop must name.
struct WatchCase {
  const char* name;
  std::vector<WatchKind> set;
  WatchKind reported;
};

class WatchKindTest : public MachineTargetTest, public ::testing::WithParamInterface<WatchCase> {};

// The startup code's clearing of .bss writes uwTick before anything reads
// it: the exact kind wins over an access watchpoint on the same bytes.
TEST_P(WatchKindTest, HitReportsTheWatchpointThatMatched) {
  const uint32_t tick = symbol("uwTick");
  // AccessAndWrite adds the access watchpoint first and still expects the write, so order does not
  // decide. In ReadAndAccess the first hit is a write, which the read watchpoint does not match,
  // leaving access to be reported.
  for (const WatchKind kind : GetParam().set) ASSERT_TRUE(target_->addWatchpoint(tick, 4, kind));
  const std::optional<StopEvent> event = runToStop(20 * models::kMillisecond);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->watch.has_value());
  EXPECT_EQ(event->watch->kind, GetParam().reported);
  EXPECT_EQ(event->watch->address, tick);
  EXPECT_FALSE(target_->running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchKindTest,
                         ::testing::Values(WatchCase{"Write", {WatchKind::kWrite}, WatchKind::kWrite},
                                           WatchCase{"Read", {WatchKind::kRead}, WatchKind::kRead},
                                           WatchCase{"Access", {WatchKind::kAccess}, WatchKind::kAccess},
                                           WatchCase{"AccessAndWrite", {WatchKind::kAccess, WatchKind::kWrite},
                                                     WatchKind::kWrite},
                                           WatchCase{"ReadAndAccess", {WatchKind::kRead, WatchKind::kAccess},
                                                     WatchKind::kAccess}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachineTargetTest, ResumeFromABreakpointRunsItsInstruction) {
  // A Thumb function's symbol has bit 0 set, while the pc it is compared with does not.
  const uint32_t handler = symbol("SysTick_Handler") & ~1u;
  ASSERT_TRUE(target_->addBreakpoint(handler));
  ASSERT_TRUE(runToStop(models::kSecond).has_value());
  EXPECT_EQ(board_->pc(), handler);
  // Read at the handler's first instruction, before this tick is counted. If resuming stopped on
  // the same breakpoint again, the value would not have moved; one more shows that the handler ran
  // through once.
  const uint64_t first = board_->readWord(symbol("uwTick"));
  // The tick is 1 ms: the next stop is the next tick's handler, not this one again.
  ASSERT_TRUE(runToStop(models::kSecond).has_value());
  EXPECT_EQ(board_->pc(), handler);
  EXPECT_EQ(board_->readWord(symbol("uwTick")), first + 1);
}

// A step that takes an exception stops at the handler's first instruction,
// and stepping through the handler comes back to the interrupted one.
TEST_F(MachineTargetTest, StepsIntoAndOutOfAnException) {
  // Five milliseconds take the firmware past its startup. The checks below rely on the board being
  // in thread mode on the main stack here.
  board_->runUntil({}, 5 * models::kMillisecond);
  const uint32_t interrupted = board_->pc();
  const uint32_t tick = board_->readWord(symbol("uwTick"));
  // The pended exception is taken by the next step, ahead of the instruction at `interrupted`,
  // which is why that address is the one stacked.
  board_->machine().pendException(15);  // SysTick
  EXPECT_EQ(target_->step().signal, kSignalTrap);
  EXPECT_EQ(board_->pc(), symbol("SysTick_Handler") & ~1u);
  // This EXC_RETURN value means a return to thread mode on the main stack.
  EXPECT_EQ(target_->readRegister(CoreRegister::kLr), 0xFFFF'FFF9u);
  // The exception frame holds r0 to r3, r12, lr, pc and xpsr, so the return address is the seventh
  // word, at 6 * 4 = 24. This holds only at the handler's first instruction, before it pushes
  // anything itself.
  EXPECT_EQ(board_->readWord(target_->readRegister(CoreRegister::kSp) + 24), interrupted);
  int steps = 0;
  // The cap turns a handler that never returns into a failed check instead of an endless loop.
  while (board_->pc() != interrupted && steps < 1000) {
    target_->step();
    ++steps;
  }
  EXPECT_EQ(board_->pc(), interrupted) << "after " << steps << " steps";
  EXPECT_EQ(board_->readWord(symbol("uwTick")), tick + 1);
  // The low six bits of xPSR hold the exception number, which is zero outside a handler.
  EXPECT_EQ(target_->readRegister(CoreRegister::kXpsr) & 0x3F, 0u) << "back in thread mode";
}

TEST_F(MachineTargetTest, WatchpointsAndBreakpointsOutsideMemoryAreRefused) {
  EXPECT_FALSE(target_->addWatchpoint(0x4002'1000, 4, WatchKind::kWrite));
  // The start is in RAM but the last two bytes are not, so checking the start address alone would
  // let this through.
  EXPECT_FALSE(target_->addWatchpoint(kRamBase + kRamSize - 2, 4, WatchKind::kWrite));
  EXPECT_FALSE(target_->addBreakpoint(0x4002'1000));
}

TEST_F(MachineTargetTest, HaltRequestStopsBeforeTheNextSlice) {
  target_->resume();
  target_->requestHalt();
  // No slice is run between the request and this call, so the halt has to be reported from here,
  // with the interrupt signal rather than the trap of a step, and board time stays at zero.
  const std::optional<StopEvent> event = target_->takePendingStop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->signal, kSignalInterrupt);
  EXPECT_FALSE(target_->running());
  EXPECT_EQ(board_->now(), models::Picoseconds{0});
}

}  // namespace
}  // namespace emulator::debug
