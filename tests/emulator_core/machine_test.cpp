// The core on a small image of our own: exception entry and return against
// live registers, nesting and tail-chaining by priority, PRIMASK, SVC,
// SysTick timing across a clock change, accesses nobody models, determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "images/core_test_modes.h"

namespace emulator {
namespace {

using models::kMicrosecond;
using models::kMillisecond;
using models::Picoseconds;

using Mode = CoreTestMode;

// A register the test image writes to change the core clock, standing in
// for the RCC of the real board.
class FakeClock final : public Peripheral {
 public:
  const char* name() const override { return "FAKE_CLOCK"; }
  uint32_t base() const override { return 0x4002'1000; }
  uint32_t size() const override { return 0x400; }
  void reset() override { hz = 16'000'000; }
  uint32_t read(uint32_t offset, int, bool& was_volatile) override {
    was_volatile = false;
    return offset == 0xC ? flag : hz;
  }
  void write(uint32_t offset, uint32_t value, int) override {
    if (offset == 0x10 && board != nullptr) {
      board->setIrqLevel(kLineIrq, value != 0);
    }
    if (offset == 8) {
      hz = value;
      if (board != nullptr) {
        board->clockChanged();
      }
    }
  }
  uint32_t hz = 16'000'000;
  BoardContext* board = nullptr;  // told when hz changes, as the RCC tells the core
  uint32_t flag = 0;  // at 0x0C: changed only by events the test schedules
  static constexpr int kLineIrq = 28;  // its level is written at 0x10
};

class CoreImage : public ::testing::Test {
 protected:
  void start(Mode mode, uint32_t sp_offset = 0) {
    machine_.attach(clock_);
    clock_.board = &machine_;
    machine_.setClockSource({[this] { return clock_.hz; }, [this] { return clock_.hz; },
                             [this] { return clock_.hz; }});
    machine_.writeWord(symbol("mode"), mode);
    machine_.writeWord(symbol("sp_offset"), sp_offset);
  }
  uint32_t symbol(const std::string& name) const {
    const auto address = image_.symbolAddress(name);
    EXPECT_TRUE(address.has_value()) << name;
    return address.value_or(0);
  }
  uint32_t word(const std::string& name, uint32_t index = 0) { return machine_.readWord(symbol(name) + 4 * index); }
  // Runs until the image says it is done, for at most `limit` of board time.
  StopReason runToDone(Picoseconds limit = 50 * kMillisecond) {
    const uint32_t done = symbol("done");
    const uint32_t live_done = symbol("live_done");
    const auto finished = [&] { return machine_.readWord(done) != 0 || machine_.readWord(live_done) != 0; };
    if (slice_ == Picoseconds{0}) {
      return machine_.runUntil(limit, finished);
    }
    StopReason reason = StopReason::kTimeLimit;
    for (Picoseconds until = slice_; until <= limit; until += slice_) {
      reason = machine_.runUntil(until, finished);
      if (reason != StopReason::kTimeLimit) {
        break;
      }
    }
    return reason;
  }
  std::string order() {
    const uint32_t length = word("order_length");
    const auto bytes = machine_.readBytes(symbol("order"), length);
    return {bytes.begin(), bytes.end()};
  }

  Picoseconds slice_{0};  // run in slices of this much board time, if not zero
  ElfImage image_ = ElfImage::load(CORE_TEST_IMAGE);
  Machine machine_{image_};
  FakeClock clock_;
};

// SysTick lands every 997 cycles on every instruction of a loop that keeps
// r0-r3, r12 and both flag polarities live; the handler clobbers them all.
class LiveRegisters : public CoreImage, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LiveRegisters, SurviveInterruptsWithEitherStackAlignment) {
  start(kLiveRegisters, GetParam());
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  EXPECT_EQ(word("live_ticks"), 200u);
  EXPECT_EQ(word("live_errors"), 0u);
  EXPECT_EQ(machine_.currentException(), 0);
  EXPECT_GE(machine_.exceptionsTaken(), 200u);
  // The frame sits 8-byte aligned below the loop's stack pointer.
  const uint32_t loop_sp = word("loop_sp");
  EXPECT_EQ(loop_sp % 8, GetParam());
  EXPECT_EQ(machine_.lowestSp(), (loop_sp - 32) & ~7u);
  EXPECT_TRUE(machine_.reports().empty()) << machine_.reports().front().what;
}

INSTANTIATE_TEST_SUITE_P(StackPointerMod8, LiveRegisters, ::testing::Values(0u, 4u),
                         [](const auto& info) { return "Sp" + std::to_string(info.param) + "Mod8"; });

// An empty read is empty wherever it points (a debugger asks for 0 bytes).
TEST_F(CoreImage, ReadingNoBytesGivesNoneAnywhere) {
  for (const uint32_t address : {kFlashBase, kRamBase, 0u, 0x4002'1000u, 0xFFFF'FFF0u}) {
    EXPECT_TRUE(machine_.readBytes(address, 0).empty()) << std::hex << address;
  }
}

TEST_F(CoreImage, HigherPriorityPreemptsAndLowerTailChains) {
  start(kNesting);
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  // I2C1 (level 0) pends SysTick (level 3), which runs only after I2C1
  // returns; SysTick pends I2C1 again, which preempts it at once.
  EXPECT_EQ(order(), "mABSCsM");
  EXPECT_EQ(word("seen_ipsr", 0), 16u + 23u);
  EXPECT_EQ(word("seen_ipsr", 1), 15u);
  EXPECT_EQ(word("seen_ipsr", 2), 16u + 23u);
  EXPECT_EQ(word("seen_lr", 0), 0xFFFF'FFF9u);  // from thread mode
  EXPECT_EQ(word("seen_lr", 1), 0xFFFF'FFF1u);  // nested in SysTick
  EXPECT_EQ(machine_.exceptionsTaken(), 3u);
  EXPECT_EQ(machine_.currentException(), 0);
}

TEST_F(CoreImage, PrimaskHoldsTheTickBackUntilCleared) {
  start(kPrimask);
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  // SysTick every 100 cycles through 2000 masked loop passes: none taken,
  // then exactly the one pending tick at cpsie.
  EXPECT_EQ(word("ticks_while_masked"), 0u);
  EXPECT_EQ(word("ticks_after_unmask"), 1u);
  EXPECT_FALSE(machine_.primask());
}

TEST_F(CoreImage, SvcReturnsToItsCallerWithRegistersRestored) {
  start(kSvc);
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  EXPECT_EQ(word("svc_calls"), 1u);
  EXPECT_EQ(word("seen_ipsr", 3), 11u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(word("svc_results", i), 0xA0u + i) << "r" << i;
  }
  EXPECT_EQ(word("hard_faults"), 0u);
}

TEST_F(CoreImage, UnmodelledAccessesAreReportedOnceByNameAndFaultsDoNotEndTheRun) {
  machine_.nameRegion("TIM3", 0x4000'0400, 0x400);
  machine_.nameRegion("WWDG", 0x4000'2C00, 0x400);
  start(kBadAccess);
  EXPECT_EQ(runToDone(20 * kMillisecond), StopReason::kTimeLimit);
  // The run ends at the first block boundary at or after its limit.
  EXPECT_GE(machine_.now(), 20 * kMillisecond);
  EXPECT_LT(machine_.now(), 20 * kMillisecond + 1 * kMicrosecond);
  EXPECT_EQ(word("hard_faults"), 1u);
  EXPECT_EQ(word("done"), 0u);
  EXPECT_EQ(machine_.currentException(), 3);
  EXPECT_EQ(machine_.functionAt(machine_.pc()).rfind("HardFault_Handler", 0), 0u);

  std::vector<std::string> texts;
  for (const MachineReport& report : machine_.reports()) {
    texts.push_back(std::string(reportKindName(report.kind)) + ": " + report.what);
  }
  const std::vector<std::string> expected{"model-gap: read of TIM3+0x0", "model-gap: write to WWDG+0x0",
                                          "fault: bus error at reserved 0x60000000 in run_bad_access"};
  ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], expected[0]);
  EXPECT_EQ(texts[1], expected[1]);
  EXPECT_EQ(texts[2].rfind(expected[2], 0), 0u) << texts[2];
  EXPECT_EQ(machine_.reports()[2].address, 0x6000'0000u);
}

// An interrupt line is a level: a handler that returns with its source
// still asserted is entered again at once and the thread never runs again;
// one that clears its source returns to the thread for good.
TEST_F(CoreImage, AHandlerThatLeavesItsLineHighIsEnteredAgainAndStarvesTheThread) {
  start(kLevelHeld);
  machine_.runUntil(1 * kMillisecond);
  EXPECT_GT(word("line_calls"), 100u);
  EXPECT_EQ(word("thread_passes"), 0u);
  EXPECT_NE(machine_.exceptions().lineLevels() & 1u << FakeClock::kLineIrq, 0u);
}

TEST_F(CoreImage, AHandlerThatLowersItsLineRunsOnce) {
  start(kLevelCleared);
  machine_.runUntil(1 * kMillisecond);
  EXPECT_EQ(word("line_calls"), 1u);
  EXPECT_GT(word("thread_passes"), 100u);
  EXPECT_FALSE(machine_.exceptions().pending(kFirstDeviceIrq + FakeClock::kLineIrq));
}

TEST(ExceptionLines, ClearingThePendingBitOfAHighLinePendsItAgain) {
  ExceptionState state;
  const int exception = kFirstDeviceIrq + 3;
  EXPECT_TRUE(state.setLineLevel(3, true));
  state.setPending(exception, false);  // ICPR while the source still asserts
  EXPECT_TRUE(state.pending(exception));
  state.activate(exception);
  EXPECT_FALSE(state.setLineLevel(3, true)) << "not sampled while its handler runs";
  EXPECT_FALSE(state.pending(exception));
  state.deactivate(exception);
  EXPECT_TRUE(state.pending(exception)) << "pended again at exception return";
  state.setLineLevel(3, false);
  state.setPending(exception, false);
  EXPECT_FALSE(state.pending(exception));
}

TEST_F(CoreImage, SysTickPeriodFollowsTheCoreClock) {
  start(kSysTickPeriod);
  std::vector<Picoseconds> entries;
  std::vector<uint64_t> entry_cycles;
  machine_.onExecute(symbol("SysTick_Entry"), [&] {
    entries.push_back(machine_.now());
    entry_cycles.push_back(machine_.cycles());
  });
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  ASSERT_EQ(entries.size(), 20u);
  // Reload 15999 at 16 MHz, then 7999 at 8 MHz: 1 ms either way, give or
  // take the block in which a tick falls due.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (i == 10) {
      continue;  // the tick in progress during the switch
    }
    const Picoseconds period = entries[i] - entries[i - 1];
    const uint64_t cycles = entry_cycles[i] - entry_cycles[i - 1];
    const uint64_t expected_cycles = i < 10 ? 16000 : 8000;
    EXPECT_LE(std::abs((period - kMillisecond).count()), (2 * kMicrosecond).count()) << "tick " << i;
    EXPECT_NEAR(static_cast<double>(cycles), static_cast<double>(expected_cycles), 16) << "tick " << i;
  }
  // First tick: the reload value plus one after enabling.
  EXPECT_GT(entries[0], 1 * kMillisecond);
  EXPECT_LT(entries[0], 1 * kMillisecond + 10 * kMicrosecond);
}

// Stopping inside a block hook can leave Unicorn's PC at the last address it
// was told (an exception return, say) rather than at the chained block where
// the run stopped; runs resume at the block instead. A run cut into slices
// of 1.3 us, so that stops land on every block, must run each block once.
// (The stale PC showed on the firmware image: see board_test.cpp.)
class RunInSlices : public CoreImage {
 protected:
  void SetUp() override { slice_ = 1300 * models::kNanosecond; }
};

TEST_F(RunInSlices, ChainedBlocksRunOnceEach) {
  start(kChainedCounters);
  EXPECT_EQ(runToDone(), StopReason::kStopCondition);
  EXPECT_EQ(word("chain_counts", 0), 20000u);
  EXPECT_EQ(word("chain_counts", 1), 20000u);
  EXPECT_GT(machine_.exceptionsTaken(), 50u);
}

// Events that change nothing the CPU sees (here every 37 us) interrupt the
// skipping of wait loops; the board's timeline must not notice.
TEST_F(CoreImage, SkippedWaitLoopsLeaveNoTraceInTiming) {
  auto tickEntries = [](bool extra_events) {
    const ElfImage image = ElfImage::load(CORE_TEST_IMAGE);
    Machine machine(image);
    machine.writeWord(*image.symbolAddress("mode"), kSysTickPeriod);
    std::vector<uint64_t> cycles;
    machine.onExecute(*image.symbolAddress("SysTick_Entry"), [&] { cycles.push_back(machine.cycles()); });
    std::function<void(Picoseconds)> nothing = [&](Picoseconds) {
      machine.scheduler().scheduleIn(37 * kMicrosecond, nothing);
    };
    if (extra_events) {
      machine.scheduler().schedule(5 * kMicrosecond, nothing);
    }
    machine.runUntil(15 * kMillisecond);
    return std::pair{cycles, machine.instructions()};
  };
  const auto quiet = tickEntries(false);
  EXPECT_GE(quiet.first.size(), 15u);
  EXPECT_EQ(tickEntries(true), quiet);
}

// A loop polling a device register that only an event changes is skipped
// to that event; the loop must still see it on the same cycle as when every
// pass runs, wherever the event falls within a pass, and also when the read
// is in the block that closes the pass.
class DevicePoll : public ::testing::TestWithParam<Mode> {};

TEST_P(DevicePoll, SkippedPassesEndOnTheCycleOfTheEvent) {
  struct Outcome {
    uint64_t cycles_at_exit;
    uint64_t instructions_at_exit;
    Picoseconds skipped;
  };
  auto run = [](bool skipping, Picoseconds flag_at) {
    const ElfImage image = ElfImage::load(CORE_TEST_IMAGE);
    Machine machine(image);
    FakeClock clock;
    machine.attach(clock);
    machine.setLoopSkipping(skipping);
    machine.writeWord(*image.symbolAddress("mode"), GetParam());
    machine.scheduler().schedule(flag_at, [&](Picoseconds) { clock.flag = 1; });
    Outcome outcome{0, 0, Picoseconds{0}};
    machine.onExecute(*image.symbolAddress("poll_finished"), [&] {
      outcome.cycles_at_exit = machine.cycles();
      outcome.instructions_at_exit = machine.instructions();
    });
    machine.runUntil(flag_at + 1 * kMillisecond);
    outcome.skipped = machine.idleSkipped();
    return outcome;
  };
  // One cycle is 62.5 ns at 16 MHz: eight events a cycle apart cover every
  // position within a pass of the loop.
  for (int k = 0; k < 8; ++k) {
    const Picoseconds flag_at = 3 * kMillisecond + k * Picoseconds{62'500};
    const Outcome every_pass = run(false, flag_at);
    const Outcome skipped = run(true, flag_at);
    ASSERT_NE(every_pass.cycles_at_exit, 0u) << "the poll never ended";
    EXPECT_EQ(skipped.cycles_at_exit, every_pass.cycles_at_exit) << "event at +" << k << " cycles";
    EXPECT_EQ(skipped.instructions_at_exit, every_pass.instructions_at_exit) << "event at +" << k << " cycles";
    EXPECT_EQ(every_pass.skipped, Picoseconds{0});
    EXPECT_GT(skipped.skipped, 2 * kMillisecond) << "the poll was not skipped";
  }
}

INSTANTIATE_TEST_SUITE_P(LoopShapes, DevicePoll, ::testing::Values(kPollDevice, kPollDeviceLastRead),
                         [](const auto& info) {
                           return info.param == kPollDevice ? "ReadInTheLoopTest" : "ReadInTheBlockBeforeTheBranchBack";
                         });

TEST_F(CoreImage, SameImageSameRun) {
  auto run = [](Mode mode) {
    const ElfImage image = ElfImage::load(CORE_TEST_IMAGE);
    Machine machine(image);
    machine.writeWord(*image.symbolAddress("mode"), mode);
    machine.runUntil(30 * kMillisecond);
    return std::tuple{machine.instructions(), machine.cycles(), machine.ram(), machine.pc()};
  };
  EXPECT_EQ(run(kLiveRegisters), run(kLiveRegisters));
  EXPECT_EQ(run(kNesting), run(kNesting));
}

}  // namespace
}  // namespace emulator
