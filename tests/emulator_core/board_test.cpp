// The whole board on the firmware image, when it has been built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "emulator/emulator.h"

namespace emulator {
namespace {

using models::kMillisecond;
using models::kSecond;

class FirmwareImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(HALYARD_IMAGE)) {
      GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE << " (build the target preset)";
    }
  }
  static models::Scenario defaultScenario() {
    auto loaded = models::loadScenario(DEFAULT_SCENARIO);
    if (auto* scenario = std::get_if<models::Scenario>(&loaded)) {
      return *scenario;
    }
    ADD_FAILURE() << "default scenario does not parse";
    return {};
  }
};

TEST_F(FirmwareImage, TwoRunsGiveTheSameConsoleBytesAndInstructionCounts) {
  auto run = [] {
    EmulatorOptions options;
    options.image_path = HALYARD_IMAGE;
    options.scenario = defaultScenario();
    options.run_for = 3 * kSecond;
    Emulator board(options);
    const RunSummary summary = board.run();
    std::vector<std::pair<uint8_t, int64_t>> bytes;
    for (const auto& byte : board.console().bytes()) {
      bytes.emplace_back(byte.value, byte.at.count());
    }
    return std::tuple{bytes, summary.instructions, summary.board_time.count(), summary.lowest_sp,
                      board.machine().cycles()};
  };
  const auto first = run();
  const auto second = run();
  EXPECT_FALSE(std::get<0>(first).empty());
  EXPECT_EQ(first, second);
}

// Wait loops skipped to their next event (the delay loop, SPI and USART
// flag polls) must leave the run exactly as if every pass had run.
TEST_F(FirmwareImage, SkippingWaitLoopsChangesNothingTheBoardDoes) {
  auto run = [](bool skipping) {
    EmulatorOptions options;
    options.image_path = HALYARD_IMAGE;
    options.scenario = defaultScenario();
    options.run_for = 2500 * kMillisecond;  // boot, quiet polls and a card's lines
    Emulator board(options);
    board.machine().setLoopSkipping(skipping);
    const RunSummary summary = board.run();
    std::vector<std::pair<uint8_t, int64_t>> console;
    for (const auto& byte : board.console().bytes()) {
      console.emplace_back(byte.value, byte.at.count());
    }
    std::vector<std::tuple<int64_t, uint8_t, uint8_t>> wire;
    for (const auto& byte : board.peripherals().spiTrace()) {
      wire.emplace_back(byte.at.count(), byte.mosi, byte.miso);
    }
    return std::pair{std::tuple{console, wire, summary.instructions, board.machine().cycles(), summary.lowest_sp},
                     board.machine().idleSkipped()};
  };
  const auto skipped = run(true);
  const auto every_pass = run(false);
  EXPECT_NE(std::get<0>(skipped.first).size(), 0u);
  EXPECT_GT(skipped.second, 2 * kSecond);
  EXPECT_EQ(every_pass.second, models::Picoseconds{0});
  EXPECT_TRUE(skipped.first == every_pass.first);
}

// Unicorn's PC after a stop in a block hook can be that of an earlier
// block; resuming there once ran the firmware's SPI transmit off its stack.
TEST_F(FirmwareImage, RunInSlicesPrintsWhatOneRunPrints) {
  auto run = [](models::Picoseconds slice) {
    EmulatorOptions options;
    options.image_path = HALYARD_IMAGE;
    options.scenario = defaultScenario();
    Emulator board(options);
    for (auto until = slice; until <= 6 * kSecond; until += slice) {
      board.runUntil({}, until);
    }
    return board.console().text();
  };
  const std::string whole = run(6 * kSecond);
  EXPECT_NE(whole.find("0x4 0xa3 0x1b 0x0\r\n"), std::string::npos) << whole;
  EXPECT_EQ(run(10 * kMillisecond), whole);
  EXPECT_EQ(run(333 * models::kMicrosecond), whole);
}

TEST_F(FirmwareImage, BootsToTheGreetingAndPollsWithTheTickRunning) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.run_for = 2 * kSecond;
  Emulator board(options);
  const auto greeted = [&] { return board.console().text().find("Hello, world!\r\n") != std::string::npos; };
  EXPECT_EQ(board.runUntil(greeted, 1 * kSecond), StopReason::kStopCondition);
  EXPECT_FALSE(board.ramAtMainEntry().empty());
  board.runUntil({}, 2 * kSecond);
  const auto tick = board.symbolAddress("uwTick");
  ASSERT_TRUE(tick.has_value());
  // 1 ms tick: within a few ticks of the board time.
  EXPECT_NEAR(static_cast<double>(board.readWord(*tick)), 2000.0, 3.0);
  EXPECT_FALSE(board.primask());
  EXPECT_TRUE(board.machine().reports().empty()) << board.machine().reports().front().what;
}

// An event the world cannot apply (a uid no card can have, which only a
// scenario built in code can hold) throws inside the engine's hook. It
// once unwound through Unicorn's C frames and aborted the process; now the
// run stops and runUntil reports it.
// Observers see the wires: SCK makes two edges a bit, eight bits a byte,
// only while RFID_CS (PA4) is low, in time order; CS changes as often as
// the reader is selected and released.
TEST_F(FirmwareImage, PinAndBusLineObserversSeeEveryEdgeInTime) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.scenario = defaultScenario();
  options.run_for = 700 * kMillisecond;  // the boot and the first poll
  Emulator board(options);
  board.peripherals().setSpiTraceRecording(true);
  models::Signal& cs = board.peripherals().pinSignal('A', 4);
  bool cs_low = !cs.level();
  size_t cs_rises = 0, sck_edges = 0, sck_edges_outside_cs = 0;
  Picoseconds last_sck{0};
  bool in_order = true;
  cs.listen([&](bool level, Picoseconds) {
    cs_low = !level;
    cs_rises += level ? 1 : 0;
  });
  board.peripherals().spi1().sckLine().listen([&](bool, Picoseconds at) {
    ++sck_edges;
    sck_edges_outside_cs += cs_low ? 0 : 1;
    in_order = in_order && at >= last_sck;
    last_sck = at;
  });
  board.run();
  EXPECT_GT(sck_edges, 0u);
  EXPECT_EQ(sck_edges, 16 * board.peripherals().spiTrace().size());
  EXPECT_EQ(sck_edges_outside_cs, 0u);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(cs_rises, board.peripherals().spiFrames());
}

// SysTick's request rises at each wrap and falls when its handler is
// entered; the active exception follows entry and return. With the 1 ms
// tick, a second brings about a thousand of each, every request taken
// within the handler's reach and the core back in thread mode between.
TEST_F(FirmwareImage, SysTickRequestAndActiveExceptionFollowEachTick) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.run_for = 1 * kSecond;
  Emulator board(options);
  size_t requests = 0, entries = 0, returns_to_thread = 0;
  Picoseconds raised{0}, longest_wait{0};
  board.machine().sysTickLine().listen([&](bool level, Picoseconds at) {
    if (level) {
      ++requests;
      raised = at;
    } else {
      longest_wait = std::max(longest_wait, at - raised);
    }
  });
  board.machine().activeException().listen([&](uint32_t number, Picoseconds) {
    entries += number == 15 ? 1 : 0;
    returns_to_thread += number == 0 ? 1 : 0;
  });
  board.run();
  EXPECT_NEAR(static_cast<double>(requests), 1000.0, 5.0);
  EXPECT_EQ(entries, requests - (board.machine().sysTickLine().level() ? 1 : 0));
  EXPECT_GE(returns_to_thread + 1, entries);
  EXPECT_LT(longest_wait, 100 * models::kMicrosecond) << "a tick waited long for its handler";
}

TEST_F(FirmwareImage, AFailingHookStopsTheRunWithAnErrorInsteadOfAborting) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.scenario.events.push_back({500 * kMillisecond, models::CardEnters{"bad", {0x01, 0x02, 0x03}}});
  Emulator board(options);
  try {
    board.runUntil({}, 1 * kSecond);
    FAIL() << "the run went on";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("4, 7 or 10 bytes"), std::string::npos) << error.what();
  }
  EXPECT_LT(board.now(), 1 * kSecond);
}

// Traps and symbol values as the tools report them.
TEST_F(FirmwareImage, TellsTheFirstTrapAndWhetherSymbolValuesWereWritten) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.symbol_values = {{"uwTick", 0xFFFF'F000u}};
  options.pend_irq = {{300 * kMillisecond, 16}};
  Emulator board(options);
  EXPECT_FALSE(board.symbolValuesWritten());
  board.runUntil({}, 200 * kMillisecond);
  EXPECT_TRUE(board.symbolValuesWritten());
  EXPECT_FALSE(board.trap());
  board.runUntil({}, 400 * kMillisecond);
  ASSERT_TRUE(board.trap());
  EXPECT_EQ(board.trap()->handler, "Default_Handler");
  EXPECT_GE(board.trap()->at, 300 * kMillisecond);
  EXPECT_LT(board.trap()->at, 301 * kMillisecond);
}

struct RefusedOptions {
  std::string name;
  std::function<void(EmulatorOptions&)> apply;
  std::string message_part;
};
void PrintTo(const RefusedOptions& c, std::ostream* out) { *out << c.name; }

class RefusedEmulatorOptions : public FirmwareImage, public ::testing::WithParamInterface<RefusedOptions> {};

TEST_P(RefusedEmulatorOptions, AreInputErrorsBeforeAnythingRuns) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  GetParam().apply(options);
  try {
    Emulator board(options);
    FAIL() << "accepted";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedEmulatorOptions,
    ::testing::Values(
        RefusedOptions{"SymbolPastRam", [](EmulatorOptions& o) { o.symbol_values = {{"_estack", 1}}; },
                       "not the start of 4 bytes of RAM"},
        RefusedOptions{"SymbolInFlash", [](EmulatorOptions& o) { o.symbol_values = {{"AHBPrescTable", 1}}; },
                       "read-only"},
        RefusedOptions{"UnknownSymbol", [](EmulatorOptions& o) { o.symbol_values = {{"no_such_thing", 1}}; },
                       "no such symbol"},
        RefusedOptions{"InterruptPastTheLast", [](EmulatorOptions& o) { o.pend_irq = {{kSecond, 32}}; },
                       "does not exist"},
        RefusedOptions{"NegativeInterrupt", [](EmulatorOptions& o) { o.pend_irq = {{kSecond, -1}}; },
                       "does not exist"}),
    [](const ::testing::TestParamInfo<RefusedOptions>& info) { return info.param.name; });

// SEV pulses the core's event output, which reaches PA1 only while the pin
// is on EVENTOUT (AF7): one HCLK cycle high per SEV, and two SEVs back to
// back as two pulses.
TEST(EventOutput, SevPulsesPa1OnlyWhileItIsOnEventout) {
  EmulatorOptions options;
  options.image_path = SEV_TEST_IMAGE;
  Emulator board(options);
  std::vector<std::pair<bool, models::Picoseconds>> edges;
  board.peripherals().pinSignal('A', 1).listen([&](bool level, models::Picoseconds at) { edges.emplace_back(level, at); });
  board.runUntil({}, models::kMillisecond);
  EXPECT_EQ(board.peripherals().eventOutPulses(), 4u) << "every SEV pulses the core's output";
  ASSERT_EQ(edges.size(), 6u) << "the three SEVs after PA1 went to EVENTOUT";
  const models::Picoseconds cycle = models::clockCycles(1, board.peripherals().hclkHz());
  for (std::size_t pulse = 0; pulse < 3; ++pulse) {
    EXPECT_TRUE(edges[2 * pulse].first) << "pulse " << pulse;
    EXPECT_FALSE(edges[2 * pulse + 1].first) << "pulse " << pulse;
    EXPECT_EQ(edges[2 * pulse + 1].second - edges[2 * pulse].second, cycle) << "pulse " << pulse;
  }
  EXPECT_EQ(edges[2].second - edges[0].second, 5 * cycle) << "SEV, four NOPs, SEV";
  EXPECT_EQ(edges[4].second, edges[3].second) << "back to back";
  EXPECT_FALSE(board.peripherals().pinLevel('A', 1));
}

}  // namespace
}  // namespace emulator
