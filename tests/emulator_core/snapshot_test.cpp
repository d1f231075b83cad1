// Snapshots of the whole board on the firmware image: run A, snapshot, run
// B, restore, run B again, and B must repeat to the byte and the cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "emulator/emulator.h"

namespace emulator {
namespace {

using models::kMillisecond;
using models::Picoseconds;

// Cards entering and leaving, two at once, a key, and host traffic on I2C1,
// all inside run B, so that every model has something to put back.
constexpr const char* kBusyScenario =
    "1200ms card enter blue 04 A3 1B 00\n"
    "1700ms card enter red 04 12 34 56 78 9A BC\n"
    "2300ms card leave blue\n"
    "2800ms card leave red\n"
    "1300ms key press keypad 2 3\n"
    "1400ms key release keypad 2 3\n"
    "1250ms host write 7E 01 02 03\n"
    "1900ms host read 7E 2\n";
constexpr Picoseconds kRunBEnd = 3200 * kMillisecond;

// Everything a run leaves that the firmware or a user could see.
struct Observed {
  std::vector<std::pair<uint8_t, int64_t>> console;
  std::vector<uint32_t> registers;
  std::vector<uint8_t> ram;
  std::size_t spi_bytes;
  std::size_t host_records;
  std::size_t frames_sent;
  int64_t board_time;
  uint64_t instructions;
  uint64_t cycles;
  uint32_t lowest_sp;
  bool operator==(const Observed&) const = default;
};

Observed observe(Emulator& board) {
  Observed seen{};
  for (const auto& byte : board.console().bytes()) {
    seen.console.emplace_back(byte.value, byte.at.count());
  }
  for (int i = 0; i < kCoreRegisterCount; ++i) {
    seen.registers.push_back(board.machine().reg(static_cast<CoreRegister>(i)));
  }
  seen.ram = board.machine().ram();
  seen.spi_bytes = board.peripherals().spiTrace().size();
  seen.host_records = board.busMaster().records().size();
  seen.frames_sent = board.world().reader().framesSent().size();
  seen.board_time = board.now().count();
  seen.instructions = board.machine().instructions();
  seen.cycles = board.machine().cycles();
  seen.lowest_sp = board.machine().lowestSp();
  return seen;
}

std::unique_ptr<Emulator> busyBoard(EngineKind engine = EngineKind::kInterpreter, bool guard = false) {
  auto parsed = models::parseScenario(kBusyScenario);
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.engine = engine;
  options.guard = guard;
  options.scenario = std::get<models::Scenario>(parsed);
  options.run_for = kRunBEnd;
  return std::make_unique<Emulator>(std::move(options));
}

// Where run A stops: a condition on the board, checked as it runs.
struct SnapshotPoint {
  const char* name;
  std::function<bool(Emulator&, const Observed& start)> reached;
};

const SnapshotPoint kPoints[] = {
    {"in the delay between polls", [](Emulator& board, const Observed&) { return board.now() >= 800 * kMillisecond; }},
    // Reader frames on SPI1, a card answer possibly on air.
    {"inside a poll with a card",
     [](Emulator& board, const Observed& start) {
       return board.now() >= 1200 * kMillisecond && board.peripherals().spiTrace().size() > start.spi_bytes + 40;
     }},
    // An identifier line half sent: USART2 shifting, the FIFO part full.
    {"while a line goes out",
     [](Emulator& board, const Observed& start) {
       return board.now() >= 1200 * kMillisecond && board.console().bytes().size() > start.console.size() + 6;
     }},
    // A host transaction on the bus, I2C1 stretching or shifting.
    {"during host traffic",
     [](Emulator& board, const Observed&) { return !board.busMaster().idle() && board.now() > 1250 * kMillisecond; }},
    // In handler mode: an exception active, its frame on the stack.
    {"inside an interrupt handler",
     [](Emulator& board, const Observed&) {
       return board.now() > 1250 * kMillisecond && board.machine().currentException() != 0;
     }},
};

void PrintTo(const SnapshotPoint& point, std::ostream* out) { *out << point.name; }

class BoardSnapshot : public ::testing::TestWithParam<std::tuple<SnapshotPoint, EngineKind>> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(HALYARD_IMAGE)) {
      GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE << " (build the target preset)";
    }
  }
};

TEST_P(BoardSnapshot, RunAfterRestoreRepeatsTheRunAfterSnapshot) {
  const auto& [point, engine] = GetParam();
  auto board = busyBoard(engine);
  const Observed at_start = observe(*board);
  board->runUntil([&] { return point.reached(*board, at_start); }, kRunBEnd);
  ASSERT_LT(board->now(), kRunBEnd) << "run A never reached its point";
  ASSERT_TRUE(point.reached(*board, at_start)) << "run A went past its point";
  const Observed at_snapshot = observe(*board);
  const Emulator::Snapshot snapshot = board->snapshot();

  board->runUntil({}, kRunBEnd);
  const Observed after_b = observe(*board);
  ASSERT_GT(after_b.console.size(), at_snapshot.console.size() + 40) << "run B must print card lines";

  // Twice: a restore must not depend on what the run before it left.
  for (int round = 0; round < 2; ++round) {
    board->restore(snapshot);
    EXPECT_EQ(observe(*board), at_snapshot) << "round " << round;
    board->runUntil({}, kRunBEnd);
    const Observed again = observe(*board);
    EXPECT_EQ(again.console, after_b.console) << "round " << round;
    EXPECT_EQ(again.registers, after_b.registers) << "round " << round;
    EXPECT_EQ(again.ram, after_b.ram) << "round " << round;
    EXPECT_EQ(again, after_b) << "round " << round;
  }
}

// Registers go back through the engine interface: Unicorn, the reference
// engine, must take them as ours does.
INSTANTIATE_TEST_SUITE_P(Points, BoardSnapshot,
                         ::testing::Combine(::testing::ValuesIn(kPoints),
                                            ::testing::Values(EngineKind::kInterpreter, EngineKind::kUnicorn)),
                         [](const auto& info) {
                           return halyard::testing::caseName(std::string(std::get<0>(info.param).name) + " " +
                                                             engineKindName(std::get<1>(info.param)));
                         });

// The memory guard's state is the board's: a violation after the snapshot
// (code run from RAM) is gone with a restore, and the run goes on clean.
TEST(BoardSnapshotGuard, TheGuardGoesBackWithTheBoard) {
  if (!std::filesystem::exists(HALYARD_IMAGE)) {
    GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE;
  }
  auto board = busyBoard(EngineKind::kInterpreter, true);
  board->runUntil({}, 800 * kMillisecond);
  const Emulator::Snapshot snapshot = board->snapshot();
  board->runUntil({}, kRunBEnd);
  ASSERT_TRUE(board->machine().guardViolations().empty());
  const auto clean_console = observe(*board).console;

  board->restore(snapshot);
  board->machine().setReg(CoreRegister::kPc, kRamBase + 0x100);
  EXPECT_EQ(board->runUntil({}, kRunBEnd), StopReason::kGuard);
  ASSERT_EQ(board->machine().guardViolations().size(), 1u);

  board->restore(snapshot);
  EXPECT_TRUE(board->machine().guardViolations().empty());
  board->runUntil({}, kRunBEnd);
  EXPECT_TRUE(board->machine().guardViolations().empty());
  EXPECT_GE(board->now(), kRunBEnd);
  EXPECT_EQ(observe(*board).console, clean_console);
}

TEST(BoardSnapshotOwner, AnotherBoardRefusesTheSnapshot) {
  if (!std::filesystem::exists(HALYARD_IMAGE)) {
    GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE;
  }
  auto first = busyBoard();
  auto second = busyBoard();
  const Emulator::Snapshot snapshot = first->snapshot();
  EXPECT_THROW(second->restore(snapshot), std::invalid_argument);
  EXPECT_THROW(second->machine().restore(snapshot.machine), std::invalid_argument);
}

}  // namespace
}  // namespace emulator
