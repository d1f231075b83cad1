// The recorded history on the real image, on both engines: going back and
// forward again lands on the very state the run went through, recording
// and stopping change nothing the run does, and a search back finds the
// latest store to a watched variable.
//
// HALYARD_HISTORY_SECONDS sets the board time of the identity run (default
// 60 s; 600 by hand for the long run).
#include "emulator/history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace emulator {
namespace {

using models::kMillisecond;
using models::kSecond;
using models::Picoseconds;

constexpr const char* kScenario = "100ms card enter blue 04 A3 1B 00\n2s card leave blue\n5s card enter blue 04 A3 1B 00\n";
constexpr Picoseconds kSlice = 2 * kMillisecond;

std::unique_ptr<Emulator> makeBoard(EngineKind engine) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.engine = engine;
  options.scenario = std::get<models::Scenario>(models::parseScenario(kScenario));
  options.run_for = 3600 * kSecond;
  auto board = std::make_unique<Emulator>(std::move(options));
  board->peripherals().setSpiTraceRecording(false);  // as halyard-emu without --trace-spi
  return board;
}

// Everything the run can see: registers, RAM, every device word a debugger
// reads, counts and board time.
struct BoardState {
  std::vector<uint32_t> registers;
  uint64_t instructions = 0, exceptions = 0, cycles = 0;
  int64_t time_ps = 0;
  uint64_t hash = 0;
  std::size_t console_bytes = 0;
  bool operator==(const BoardState&) const = default;
};

BoardState stateOf(Emulator& board) {
  Machine& machine = board.machine();
  BoardState state;
  for (int i = 0; i < kCoreRegisterCount; ++i) state.registers.push_back(machine.reg(static_cast<CoreRegister>(i)));
  state.instructions = machine.instructionsRetired();
  state.exceptions = machine.exceptionsTaken();
  state.cycles = machine.cycles();
  state.time_ps = machine.now().count();
  state.console_bytes = board.console().bytes().size();
  uint64_t hash = 1469598103934665603ull;
  const auto mix = [&](uint32_t word) { hash = (hash ^ word) * 1099511628211ull; };
  for (const uint8_t byte : machine.ram()) mix(byte);
  for (const auto& [base, size] : {std::pair{0x4000'0000u, 0x3'0000u}, {0x5000'0000u, 0x2000u}, {0xE000'E000u, 0x1000u}}) {
    for (uint32_t at = base; at < base + size; at += 4) mix(machine.debugReadDevice(at).value_or(0xDEAD'BEEF));
  }
  state.hash = hash;
  return state;
}

std::string describe(const BoardState& state) {
  return "instructions " + std::to_string(state.instructions) + ", exceptions " + std::to_string(state.exceptions) +
         ", time " + std::to_string(state.time_ps) + " ps, pc " + std::to_string(state.registers[15]);
}

Picoseconds identityRunLength() {
  const char* seconds = std::getenv("HALYARD_HISTORY_SECONDS");
  return (seconds != nullptr ? std::atoll(seconds) : 60) * kSecond;
}

class HistoryTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(HALYARD_IMAGE)) GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE;
  }
};

// From random stop points (some inside a block, reached by single steps),
// back N instructions and forward N again: the same state, to the bit.
// A line typed during the run is replayed where it came. The run goes on
// from each stop and ends as a run that never stopped nor recorded ends.
TEST_P(HistoryTest, BackAndForwardAgainLandOnTheSameState) {
  const Picoseconds length = identityRunLength() / (GetParam() == EngineKind::kUnicorn ? 4 : 1);
  const Picoseconds typed_at = length / 3;
  const std::vector<uint8_t> typed{'s', 't', 'a', 't', 'u', 's', '\r'};

  auto plain = makeBoard(GetParam());
  bool plain_typed = false;
  while (plain->now() < length) {
    plain->runUntil({}, std::min(length, plain->now() + kSlice));
    if (!plain_typed && plain->now() >= typed_at) {
      plain->peripherals().usart2().injectReceived(typed, plain->now());
      plain_typed = true;
    }
  }

  auto board = makeBoard(GetParam());
  History history(*board, HistoryOptions{50 * kMillisecond, std::size_t{64} << 20});
  std::mt19937_64 random(21);
  std::vector<Picoseconds> stops;
  for (int i = 0; i < 8; ++i) stops.push_back(Picoseconds{static_cast<int64_t>(random() % length.count())});
  std::sort(stops.begin(), stops.end());
  std::size_t next_stop = 0;
  bool typed_in = false;
  int checked = 0;
  while (board->now() < length) {
    board->runUntil({}, std::min(length, board->now() + kSlice));
    history.checkpointIfDue();
    if (!typed_in && board->now() >= typed_at) {
      const Picoseconds start = board->now();
      board->peripherals().usart2().injectReceived(typed, start);
      history.record({{}, InputSource::kConsole, "typed", [typed, start](Emulator& replayed) {
                        replayed.peripherals().usart2().injectReceived(typed, start);
                      }});
      typed_in = true;
    }
    if (next_stop < stops.size() && board->now() >= stops[next_stop]) {
      ++next_stop;
      for (uint64_t steps = random() % 40; steps > 0; --steps) ASSERT_TRUE(history.stepForward());
      const BoardState here = stateOf(*board);
      const HistoryPosition at = history.position();
      const uint64_t back = 1 + random() % 200'000;
      history.goTo({at.instructions > back ? at.instructions - back : 0, 0, Picoseconds{0}});
      EXPECT_LT(history.position(), at);
      history.goTo(at);
      EXPECT_EQ(stateOf(*board), here) << "after going back " << back << " instructions from " << describe(here)
                                       << ", forward again to " << describe(stateOf(*board));
      HistoryPosition previous = history.position();
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(history.stepBack());
        EXPECT_LT(history.position(), previous);
        previous = history.position();
      }
      history.goTo(at);
      EXPECT_EQ(stateOf(*board), here) << "three steps back and forward again from " << describe(here);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 8);
  EXPECT_EQ(board->machine().instructionsRetired(), plain->machine().instructions());
  EXPECT_EQ(board->console().text(), plain->console().text());
  EXPECT_NE(board->console().text().find("\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, HistoryTest, ::testing::Values(EngineKind::kInterpreter, EngineKind::kUnicorn),
                         [](const auto& info) { return std::string(engineKindName(info.param)); });

class HistorySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(HALYARD_IMAGE)) GTEST_SKIP() << "no firmware image at " << HALYARD_IMAGE;
    board_ = makeBoard(EngineKind::kInterpreter);
    history_ = std::make_unique<History>(*board_, HistoryOptions{100 * kMillisecond, std::size_t{64} << 20});
    while (board_->now() < 1500 * kMillisecond) {
      board_->runUntil({}, board_->now() + kSlice);
      history_->checkpointIfDue();
    }
  }
  std::unique_ptr<Emulator> board_;
  std::unique_ptr<History> history_;
};

// The latest store to uwTick before now, found backwards, is where a run
// from before it with a write watchpoint stops, and the latest write of a
// byte is that store.
TEST_F(HistorySearchTest, SearchBackLandsWhereTheForwardRunStops) {
  const uint32_t tick = board_->symbolAddress("uwTick").value();
  const uint32_t value_now = board_->readWord(tick);
  const HistoryPoints points{{}, {MemoryWatch{tick, 4, false, true}}};
  const auto hit = history_->searchBack(points);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->data_address, tick);
  EXPECT_TRUE(hit->is_write);
  EXPECT_EQ(board_->readWord(tick), value_now);  // the latest store wrote today's value
  const BoardState at_hit = stateOf(*board_);
  const std::vector<ByteWriter> writers = history_->lastWriters(tick, 4);
  EXPECT_EQ(stateOf(*board_), at_hit) << "last-writer moved the board";
  ASSERT_TRUE(writers[0].found);
  EXPECT_EQ(writers[0].at, hit->at);
  // HAL_IncTick, inlined into the handler.
  EXPECT_EQ(board_->functionAt(writers[0].pc).rfind("SysTick_Handler", 0), 0u) << board_->functionAt(writers[0].pc);

  ASSERT_TRUE(history_->stepBack());
  EXPECT_EQ(board_->readWord(tick), value_now - 1);  // before the store
  const auto again = history_->searchBack(points);  // the tick before
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(board_->readWord(tick), value_now - 1);
  const auto forward = history_->searchForward(points);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->at, hit->at);
  EXPECT_EQ(stateOf(*board_), at_hit);

  // The board's own watchpoint, live from the state before the store, stops at the same place.
  ASSERT_TRUE(history_->stepBack());
  board_->machine().addWatchpoint(tick, 4, false, true);
  EXPECT_EQ(board_->runUntil({}, board_->now() + kSecond), StopReason::kWatchpoint);
  EXPECT_EQ(stateOf(*board_), at_hit);
}

TEST_F(HistorySearchTest, BackPastTheStartStopsThereAndForwardPastTheEndStopsAtTheEnd) {
  const HistoryPoints nothing{{0x0800'0000}, {}};
  EXPECT_FALSE(history_->searchBack(nothing).has_value());
  EXPECT_EQ(history_->position(), history_->begin());
  EXPECT_FALSE(history_->stepBack());
  EXPECT_FALSE(history_->searchForward(nothing).has_value());
  EXPECT_EQ(history_->position(), history_->end());
}

}  // namespace
}  // namespace emulator
