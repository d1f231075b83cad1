// The whole board on the firmware image, when it has been built.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace emulator
