// The real firmware image on the emulated board: console output, reader
// traffic, start-up state, clock and tick, and the fatal paths. Every wait is
// in board time. Every case runs on both CPU engines, ours and Unicorn
// (named Interpreter_... and Unicorn_...): the machine around the engine is
// the same, so the firmware must behave the same, to the picosecond. No case
// is left out on Unicorn: its departures from ARMv6-M (docs/emulator.md)
// are all in code the firmware never runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/emulator.h"
#include "guarded_board.h"

namespace emulator {
namespace {

using models::kMicrosecond;
using models::kMillisecond;
using models::kSecond;
using models::Picoseconds;

constexpr uint8_t kFifoDataReg = 0x09;
constexpr uint8_t kReqa = 0x26;
constexpr int kTim3Irq = 16;
constexpr Picoseconds kPollRun = 2600 * kMillisecond;  // greeting plus five polls

bool imageMissing() { return !std::filesystem::exists(HALYARD_IMAGE); }

#define SKIP_WITHOUT_IMAGE()                                                                             \
  if (imageMissing()) GTEST_SKIP() << "firmware image " << HALYARD_IMAGE                                 \
                                   << " not built (cmake --preset target && cmake --build --preset target)"

std::unique_ptr<Emulator> board(EngineKind engine, const std::string& scenario_text = "", FaultOptions faults = {},
                                std::vector<std::pair<std::string, uint32_t>> symbols = {}) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.engine = engine;
  options.scenario = scenario(scenario_text);
  options.faults = faults;
  options.symbol_values = std::move(symbols);
  return guardedBoard(std::move(options));
}

constexpr EngineKind kEngines[] = {EngineKind::kInterpreter, EngineKind::kUnicorn};

std::string engineName(EngineKind engine) { return engine == EngineKind::kUnicorn ? "Unicorn" : "Interpreter"; }

// A case on each engine.
class OnEngine : public ::testing::TestWithParam<EngineKind> {};
std::string engineCaseName(const ::testing::TestParamInfo<EngineKind>& info) { return engineName(info.param); }

// A table of cases on each engine.
template <typename Case>
class OnEngineTable : public ::testing::TestWithParam<std::tuple<EngineKind, Case>> {
 protected:
  EngineKind engine() const { return std::get<0>(this->GetParam()); }
  const Case& param() const { return std::get<1>(this->GetParam()); }
};
template <typename Case>
std::string tableCaseName(const ::testing::TestParamInfo<std::tuple<EngineKind, Case>>& info) {
  return engineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

uint32_t symbol(const Emulator& emulator, const std::string& name) {
  const auto address = emulator.symbolAddress(name);
  if (!address) throw std::runtime_error("no symbol " + name + " in the image");
  return *address;
}

// The function containing `address`, without the offset functionAt adds.
std::string functionOf(const Emulator& emulator, uint32_t address) {
  const std::string where = emulator.functionAt(address);
  return where.substr(0, where.find('+'));
}

struct RegisterWrite {
  Picoseconds at;
  uint8_t value;
};

// Writes to one reader register, from the SPI1 bytes inside chip-select
// windows. Every register frame of the driver is two bytes long.
std::vector<RegisterWrite> registerWrites(Emulator& emulator, uint8_t reg) {
  std::vector<SpiByte> selected;
  for (const SpiByte& byte : emulator.peripherals().spiTrace()) {
    if (byte.selected) selected.push_back(byte);
  }
  std::vector<RegisterWrite> writes;
  for (std::size_t i = 0; i + 1 < selected.size(); i += 2) {
    const uint8_t address = selected[i].mosi;
    if ((address & 0x80) == 0 && (address >> 1) == reg) writes.push_back({selected[i + 1].at, selected[i + 1].mosi});
  }
  return writes;
}

// Start of each poll: the REQA byte going into the reader's FIFO.
std::vector<Picoseconds> pollStarts(Emulator& emulator) {
  std::vector<Picoseconds> starts;
  for (const RegisterWrite& write : registerWrites(emulator, kFifoDataReg)) {
    if (write.value == kReqa) starts.push_back(write.at);
  }
  return starts;
}

// SPI1 activity in bursts: reader bring-up, then one burst per poll.
struct Burst {
  Picoseconds first;
  Picoseconds last;
};
std::vector<Burst> spiBursts(Emulator& emulator) {
  std::vector<Burst> bursts;
  for (const SpiByte& byte : emulator.peripherals().spiTrace()) {
    if (bursts.empty() || byte.at - bursts.back().last > 100 * kMillisecond) {
      bursts.push_back({byte.at, byte.at});
    } else {
      bursts.back().last = byte.at;
    }
  }
  return bursts;
}

// HAL_Delay(500) waits for 501 tick increments: more than 500 ms, at most
// 501 ms, plus the few instructions around it.
void expectPollPause(Picoseconds pause, const std::string& which) {
  EXPECT_GE(pause, 500 * kMillisecond) << which;
  EXPECT_LE(pause, 501 * kMillisecond + 50 * kMicrosecond) << which;
}

void expectPollPauses(Emulator& emulator, std::size_t polls) {
  const auto bursts = spiBursts(emulator);
  ASSERT_EQ(bursts.size(), polls + 1) << "reader bring-up and one burst per poll";
  for (std::size_t i = 2; i < bursts.size(); ++i) {
    expectPollPause(bursts[i].first - bursts[i - 1].last, "pause before poll " + std::to_string(i));
  }
}

std::vector<std::string> identifierLines(const Emulator& emulator) {
  std::vector<std::string> lines;
  for (const auto& line : emulator.console().lines()) {
    if (line.text.rfind("0x", 0) == 0) lines.push_back(line.text);
  }
  return lines;
}

double ms(Picoseconds t) { return static_cast<double>(t.count()) / 1e9; }

// ---------------------------------------------------------------------------
// A board with no card: one run, inspected from several sides.

class QuietBoard : public OnEngine {
 protected:
  struct Tick {
    Picoseconds at;
    uint32_t sysclk;
  };
  // One run on each engine, made by the first case that needs it.
  struct Run {
    std::unique_ptr<Emulator> emulator;
    std::vector<Tick> ticks;
  };
  void SetUp() override {
    if (imageMissing()) return;
    Run& run = runs_[GetParam()];
    if (!run.emulator) {
      run.emulator = board(GetParam());
      const uint32_t systick = symbol(*run.emulator, "SysTick_Handler") & ~1u;
      run.emulator->machine().onExecute(systick, [&run] {
        run.ticks.push_back({run.emulator->now(), run.emulator->peripherals().sysclkHz()});
      });
      run.emulator->runUntil({}, kPollRun);
    }
    emulator_ = run.emulator.get();
    ticks_ = run.ticks;
  }
  static void TearDownTestSuite() { runs_.clear(); }
  Picoseconds greetingEnd() const { return emulator_->console().lines().at(0).at; }

  static inline std::map<EngineKind, Run> runs_;
  Emulator* emulator_ = nullptr;
  std::vector<Tick> ticks_;
};

TEST_P(QuietBoard, GreetsExactlyOnceWithCrLfAndPrintsNothingElse) {
  SKIP_WITHOUT_IMAGE();
  EXPECT_EQ(emulator_->console().text(), "Hello, world!\r\n");
}

TEST_P(QuietBoard, PollsTheReaderAboutTwiceASecond) {
  SKIP_WITHOUT_IMAGE();
  EXPECT_EQ(pollStarts(*emulator_).size(), 5u);
  expectPollPauses(*emulator_, 5);
}

TEST_P(QuietBoard, FirstPollStartsNoEarlierThan500MillisecondsAfterTheGreeting) {
  SKIP_WITHOUT_IMAGE();
  Picoseconds first_after_greeting = Picoseconds::max();
  for (const SpiByte& byte : emulator_->peripherals().spiTrace()) {
    if (byte.at > greetingEnd()) first_after_greeting = std::min(first_after_greeting, byte.at);
  }
  ASSERT_NE(first_after_greeting, Picoseconds::max());
  expectPollPause(first_after_greeting - greetingEnd(), "after the greeting");
}

TEST_P(QuietBoard, MainStartsWithBssClearedAndDataInitialised) {
  SKIP_WITHOUT_IMAGE();
  const std::vector<uint8_t>& ram = emulator_->ramAtMainEntry();
  ASSERT_FALSE(ram.empty()) << "main was never entered";
  auto word = [&](uint32_t address) {
    const std::size_t at = address - kRamBase;
    return static_cast<uint32_t>(ram.at(at) | ram.at(at + 1) << 8 | ram.at(at + 2) << 16 | ram.at(at + 3) << 24);
  };
  const uint32_t sbss = symbol(*emulator_, "_sbss");
  const uint32_t ebss = symbol(*emulator_, "_ebss");
  for (uint32_t address = sbss; address < ebss; ++address) {
    ASSERT_EQ(ram.at(address - kRamBase), 0) << "bss byte at " << std::hex << address;
  }
  const uint32_t sdata = symbol(*emulator_, "_sdata");
  const uint32_t edata = symbol(*emulator_, "_edata");
  const std::vector<uint8_t> image = emulator_->machine().readBytes(symbol(*emulator_, "_sidata"), edata - sdata);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), ram.begin() + (sdata - kRamBase))) << ".data differs from its image";
  EXPECT_EQ(word(symbol(*emulator_, "SystemCoreClock")), 16'000'000u);
  EXPECT_EQ(word(symbol(*emulator_, "uwTickPrio")), 4u);
  EXPECT_EQ(ram.at(symbol(*emulator_, "uwTickFreq") - kRamBase), 1u);
}

TEST_P(QuietBoard, StdoutBufferIsTakenFromTheHeapOnce) {
  SKIP_WITHOUT_IMAGE();
  const uint32_t heap_start = symbol(*emulator_, "_end");
  std::vector<uint32_t> moves;
  for (uint32_t value : emulator_->heapBreakHistory()) {
    if (value != heap_start) moves.push_back(value);
  }
  // newlib-nano allocates its three stream records (436 bytes) on first use
  // of stdio, just before the stdout buffer; nothing else may move the break.
  ASSERT_GE(moves.size(), 1u);
  ASSERT_LE(moves.size(), 2u) << "only the stream records and the stdout buffer";
  const uint32_t before_buffer = moves.size() == 2 ? moves[0] : heap_start;
  if (moves.size() == 2) {
    EXPECT_LT(moves[0] - heap_start, 512u) << "stream records";
  }
  EXPECT_GE(moves.back() - before_buffer, 1024u);
  EXPECT_LE(moves.back() - before_buffer, 1024u + 16u) << "the 1 KiB buffer and its allocation header";
  EXPECT_EQ(emulator_->heapBreak(), moves.back());
}

TEST_P(QuietBoard, TickIsOneMillisecondBeforeAndAfterTheClockSwitch) {
  SKIP_WITHOUT_IMAGE();
  int before = 0;
  int after = 0;
  for (std::size_t i = 1; i < ticks_.size(); ++i) {
    if (ticks_[i].sysclk != ticks_[i - 1].sysclk) continue;  // the tick that spans the switch
    const Picoseconds period = ticks_[i].at - ticks_[i - 1].at;
    EXPECT_NEAR(ms(period), 1.0, 0.01) << "tick " << i << " at " << ms(ticks_[i].at) << " ms";
    (ticks_[i].sysclk == 16'000'000 ? before : after) += 1;
  }
  EXPECT_GE(before, 1) << "no tick ran on HSI16";
  EXPECT_GE(after, 2000);
  EXPECT_EQ(emulator_->peripherals().sysclkHz(), 8'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Engines, QuietBoard, ::testing::ValuesIn(kEngines), engineCaseName);

// ---------------------------------------------------------------------------
// Cards in the field.

class Cards : public OnEngine {};
INSTANTIATE_TEST_SUITE_P(Engines, Cards, ::testing::ValuesIn(kEngines), engineCaseName);

TEST_P(Cards, FourByteCardIsPrintedOncePerPollWhileItStays) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam(), "0ms card enter blue 04 A3 1B 00\n");
  emulator->runUntil({}, kPollRun);
  const auto lines = identifierLines(*emulator);
  EXPECT_EQ(lines.size(), pollStarts(*emulator).size());
  EXPECT_EQ(lines, std::vector<std::string>(lines.size(), "0x4 0xa3 0x1b 0x0"));
  EXPECT_NE(emulator->console().text().find("Hello, world!\r\n0x4 0xa3 0x1b 0x0\r\n0x4 0xa3"), std::string::npos)
      << "lines must end in CR LF";
}

TEST_P(Cards, HaltFrameOnTheWireIs50005Fcd) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam(), "0ms card enter blue 04 A3 1B 00\n");
  emulator->runUntil({}, 1100 * kMillisecond);
  std::vector<uint8_t> fifo;
  for (const RegisterWrite& write : registerWrites(*emulator, kFifoDataReg)) fifo.push_back(write.value);
  // One poll: REQA, anticollision, the CRC of the halt command, then the halt itself.
  const std::vector<uint8_t> poll = {0x26, 0x93, 0x20, 0x50, 0x00, 0x50, 0x00, 0x57, 0xCD};
  EXPECT_TRUE(std::search(fifo.begin(), fifo.end(), poll.begin(), poll.end()) != fifo.end());
  const auto& frames = emulator->world().reader().framesSent();
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const models::RfFrame& frame) {
    return frame.bytes == std::vector<uint8_t>{0x50, 0x00, 0x57, 0xCD} && frame.last_bits == 0;
  }));
}

TEST_P(Cards, SevenByteCardShowsTheCascadeTag) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam(), "0ms card enter tag7 04 12 34 56 78 9A BC\n");
  emulator->runUntil({}, 1100 * kMillisecond);
  const auto lines = identifierLines(*emulator);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines, std::vector<std::string>(2, "0x88 0x4 0x12 0x34"));
}

TEST_P(Cards, TwoCardsCollideIntoTheErrorTraceAndNoIdentifier) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam(), "0ms card enter a 04 A3 1B 00\n0ms card enter b 08 11 22 33\n");
  emulator->runUntil({}, 1600 * kMillisecond);
  EXPECT_TRUE(identifierLines(*emulator).empty());
  int errors = 0;
  for (const auto& line : emulator->console().lines()) errors += line.text == "error" ? 1 : 0;
  EXPECT_EQ(errors, static_cast<int>(pollStarts(*emulator).size()));
  EXPECT_NE(emulator->console().text().find("error\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Fatal paths.

class Faults : public OnEngine {};
INSTANTIATE_TEST_SUITE_P(Engines, Faults, ::testing::ValuesIn(kEngines), engineCaseName);

TEST_P(Faults, MissingCrystalEndsInErrorHandlerAbout100MillisecondsIntoClockSetUp) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam(), "", FaultOptions{.no_crystal = true});
  Picoseconds trapped{-1};
  uint32_t tick_when_trapped = 0;
  const uint32_t tick = symbol(*emulator, "uwTick");
  emulator->machine().onExecute(symbol(*emulator, "Error_Handler") & ~1u, [&] {
    if (trapped < Picoseconds{0}) {
      trapped = emulator->now();
      tick_when_trapped = emulator->readWord(tick);
    }
  });
  emulator->runUntil({}, 400 * kMillisecond);
  // The clock set-up starts the crystal a few microseconds after it begins
  // and waits 100 ms (HSE_STARTUP_TIMEOUT) for it.
  const auto crystal_started = emulator->peripherals().rcc().hseEnabledAt();
  ASSERT_TRUE(crystal_started.has_value()) << "HSEON never set";
  ASSERT_GE(trapped, Picoseconds{0}) << "never reached Error_Handler";
  EXPECT_GE(ms(trapped - *crystal_started), 99.0);
  EXPECT_LE(ms(trapped - *crystal_started), 102.0);
  EXPECT_EQ(functionOf(*emulator, emulator->pc()), "Error_Handler");
  EXPECT_TRUE(emulator->primask());
  EXPECT_EQ(emulator->readWord(tick), tick_when_trapped) << "the tick must stop";
  EXPECT_TRUE(emulator->console().bytes().empty());
}

TEST_P(Faults, UnexpectedInterruptEndsInDefaultHandler) {
  SKIP_WITHOUT_IMAGE();
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.engine = GetParam();
  // The firmware enables no TIM3 interrupt; the option enables and pends it,
  // as a faulty set-up would.
  options.pend_irq = {{800 * kMillisecond, kTim3Irq}};
  const auto board = guardedBoard(std::move(options));
  Emulator& emulator = *board;
  emulator.runUntil({}, 1200 * kMillisecond);
  // The unhandled vectors are aliases of Default_Handler: compare by address.
  const std::string default_handler = functionOf(emulator, symbol(emulator, "Default_Handler") & ~1u);
  EXPECT_EQ(functionOf(emulator, emulator.pc()), default_handler);
  const auto polls = pollStarts(emulator);
  ASSERT_FALSE(polls.empty());
  EXPECT_LT(polls.back(), 800 * kMillisecond) << "no poll after the interrupt";
  emulator.runUntil({}, 1500 * kMillisecond);
  EXPECT_EQ(functionOf(emulator, emulator.pc()), default_handler) << "for good";
}

// ---------------------------------------------------------------------------
// Time base across the tick counter's wrap.

class Tick : public OnEngine {};
INSTANTIATE_TEST_SUITE_P(Engines, Tick, ::testing::ValuesIn(kEngines), engineCaseName);

TEST_P(Tick, PollSpacingStaysTheSameAcrossTheWrapOfUwTick) {
  SKIP_WITHOUT_IMAGE();
  // Wraps about 1.2 s after main starts, between the second and third poll.
  auto emulator = board(GetParam(), "", {}, {{"uwTick", 0xFFFF'FFFFu - 1200}});
  emulator->runUntil({}, kPollRun);
  EXPECT_LT(emulator->readWord(symbol(*emulator, "uwTick")), 2000u) << "uwTick did not wrap";
  expectPollPauses(*emulator, 5);
}

// ---------------------------------------------------------------------------
// Inputs the firmware never reads change nothing on the console.

struct Disturbance {
  const char* name;
  std::function<void(Emulator&)> apply;
  std::function<bool(Emulator&)> reached_the_chip;
  // A disturbance that runs an interrupt handler moves the later bytes by
  // the cycles it took: the wait loops see their tick a few cycles later.
  Picoseconds time_tolerance{0};
};

class IgnoredInputs : public OnEngineTable<Disturbance> {
 protected:
  static constexpr const char* kScenario = "0ms card enter blue 04 A3 1B 00\n";
  // The undisturbed run on the case's engine, made once.
  const std::vector<models::TimedByte>& baseline() const {
    auto [it, first] = baselines_.try_emplace(engine());
    if (first) {
      auto emulator = board(engine(), kScenario);
      emulator->runUntil({}, kPollRun);
      it->second = emulator->console().bytes();
    }
    return it->second;
  }
  static inline std::map<EngineKind, std::vector<models::TimedByte>> baselines_;
};

TEST_P(IgnoredInputs, ConsoleOutputIsIdenticalToAnUndisturbedRun) {
  SKIP_WITHOUT_IMAGE();
  const std::vector<models::TimedByte>& undisturbed = baseline();
  auto emulator = board(engine(), kScenario);
  param().apply(*emulator);
  emulator->runUntil({}, kPollRun);
  EXPECT_TRUE(param().reached_the_chip(*emulator)) << "the disturbance never arrived";
  const auto& bytes = emulator->console().bytes();
  ASSERT_EQ(bytes.size(), undisturbed.size());
  ASSERT_GT(bytes.size(), 15u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i].value, undisturbed[i].value) << "byte " << i;
    ASSERT_LE(abs(bytes[i].at - undisturbed[i].at), param().time_tolerance) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredInputs,
    ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(
        Disturbance{"FloodIntoUsart2Receiver",
                    [](Emulator& emulator) {
                      // Back-to-back characters from power-up through the greeting and three polls.
                      emulator.peripherals().usart2().injectReceived(std::vector<uint8_t>(20'000, 0x55), Picoseconds{0});
                    },
                    [](Emulator& emulator) {
                      constexpr uint32_t kIsr = 0x1C, kOverrun = 1u << 3;
                      return (emulator.peripherals().usart2().read(kIsr, 4) & kOverrun) != 0;
                    }},
        Disturbance{"HostAddressesTheI2cSlave",
                    [](Emulator& emulator) {
                      emulator.busMaster().submit(models::I2cTransaction::writeTo(0x7E, {1, 2}), 700 * kMillisecond);
                      emulator.busMaster().submit(models::I2cTransaction::readFrom(0x7E, 2), 700 * kMillisecond);
                    },
                    [](Emulator& emulator) {
                      const auto& records = emulator.busMaster().records();
                      return records.size() == 2 && records[0].sent.at(0).acked && records[1].sent.at(0).acked;
                    },
                    10 * kMicrosecond},
        Disturbance{"KeysAndButtonsPressed",
                    [](Emulator& emulator) {
                      emulator.world().keypad().setPressed(2, 3, true);
                      emulator.world().buttons().setPressed(1, 1, true);
                      emulator.world().setRow4High(false);
                    },
                    [](Emulator& emulator) { return !emulator.peripherals().pinLevel('D', 0); }})),
    tableCaseName<Disturbance>);

// The front panel as the firmware leaves it: the scenario's key and ROW4
// events reach the pins through the matrix models, and with every column
// released (open drain at its high level) no key can pull a row down: the
// rows stay at their pull-ups. ROW4 has no pull and follows the board.
TEST(FrontPanel, ColumnsReleasedRowsPulledUpAndRow4FollowsTheBoard) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(EngineKind::kInterpreter,
      "300ms key press keypad 3 2\n"
      "300ms key press buttons 1 1\n"
      "300ms key press buttons 2 4\n"
      "400ms row4 low\n"
      "500ms row4 high\n"
      "600ms row4 low\n");
  std::vector<std::pair<bool, Picoseconds>> row4;
  emulator->peripherals().pinSignal(models::kRow4.port, models::kRow4.pin).listen([&](bool level, Picoseconds at) {
    if (at >= 300 * kMillisecond) row4.emplace_back(level, at);
  });
  emulator->runUntil({}, 700 * kMillisecond);
  auto& chip = emulator->peripherals();
  const auto name = [](models::BoardPin pin) { return std::string("P") + pin.port + std::to_string(pin.pin); };

  std::vector<models::BoardPin> columns(models::kKeypadColumns.begin(), models::kKeypadColumns.end());
  columns.insert(columns.end(), models::kButtonColumns.begin(), models::kButtonColumns.end());
  for (const models::BoardPin column : columns) {
    const models::PinConfig config = chip.gpio(column.port).config(column.pin);
    EXPECT_EQ(config.mode, models::PinMode::kOutput) << name(column);
    EXPECT_TRUE(config.open_drain && config.output_high) << name(column) << " released";
    EXPECT_FALSE(chip.gpio(column.port).drivesLow(column.pin)) << name(column);
  }
  std::vector<models::BoardPin> rows(models::kKeypadRows.begin(), models::kKeypadRows.end());
  rows.insert(rows.end(), models::kButtonRows.begin(), models::kButtonRows.end() - 1);
  for (const models::BoardPin row : rows) {
    const models::PinConfig config = chip.gpio(row.port).config(row.pin);
    EXPECT_EQ(config.mode, models::PinMode::kInput) << name(row);
    EXPECT_EQ(config.pull, models::PinPull::kUp) << name(row);
    EXPECT_TRUE(chip.pinLevel(row.port, row.pin)) << name(row) << " high although keys are pressed";
  }
  const models::PinConfig row4_config = chip.gpio(models::kRow4.port).config(models::kRow4.pin);
  EXPECT_EQ(row4_config.mode, models::PinMode::kInput);
  EXPECT_EQ(row4_config.pull, models::PinPull::kNone);
  const std::vector<std::pair<bool, Picoseconds>> board_levels = {
      {false, 400 * kMillisecond}, {true, 500 * kMillisecond}, {false, 600 * kMillisecond}};
  EXPECT_EQ(row4, board_levels);

  // The keys did reach the matrix: selecting KP_C3 as a scan would pulls
  // KP_R2 down through the pressed key.
  constexpr uint32_t kBrr = 0x28;
  const models::BoardPin kp_c3 = models::kKeypadColumns[2];
  const models::BoardPin kp_r2 = models::kKeypadRows[1];
  chip.gpio(kp_c3.port).write(kBrr, 1u << kp_c3.pin, 4);
  EXPECT_FALSE(chip.pinLevel(kp_r2.port, kp_r2.pin));
  EXPECT_TRUE(chip.pinLevel(models::kKeypadRows[0].port, models::kKeypadRows[0].pin));
}

// The host link with nothing armed: a host that addresses 0x7E is refused
// (a write has its first data byte NACKed, a read gets 0xFF until the host
// NACKs), SCL is never held for as long as a byte takes at the host's rate,
// and nothing is received. Other addresses and the general call are NACKed
// at the address.
constexpr Picoseconds kHostAt = 200 * kMillisecond;  // after the set-up, before the first poll

// The firmware's recv_cnt and data must stay zero. The linker drops both
// while nothing arms a reception (nothing can reach them then); where they
// are in the image, they are read from RAM.
void expectNothingReceived(const Emulator& emulator) {
  const auto byteAt = [&](uint32_t at) { return static_cast<uint8_t>(emulator.readWord(at & ~3u) >> (8 * (at & 3))); };
  if (const auto count = emulator.symbolAddress("recv_cnt")) {
    EXPECT_EQ(byteAt(*count) | byteAt(*count + 1) << 8, 0);
  }
  if (const auto data = emulator.symbolAddress("data")) {
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(byteAt(*data + i), 0) << "data[" << i << "]";
  }
}

// Runs the queued host transactions to their end, and a little beyond for
// the handler that serves the STOP.
void runHost(Emulator& emulator, std::size_t records) {
  auto& host = emulator.busMaster();
  emulator.runUntil([&] { return host.records().size() >= records; }, kHostAt + 200 * kMillisecond);
  emulator.runUntil({}, emulator.now() + kMillisecond);
}

// I2C1 afterwards: SCL free, no flag left for a handler, the bus idle.
void expectBusReleased(Emulator& emulator) {
  constexpr uint32_t kIsr = 0x18;
  constexpr uint32_t kPending = 0x7FFE;  // TXIS .. BUSY, TXE aside
  auto& i2c = emulator.peripherals().i2c1();
  EXPECT_FALSE(i2c.holdsScl());
  EXPECT_EQ(i2c.read(kIsr, 4) & kPending, 0u);
}

struct HostExchange {
  const char* name;
  uint32_t scl_hz;
  models::I2cTransaction transaction;
  models::I2cOutcome outcome;
  std::vector<bool> acks;  // of each byte the host sent
  std::vector<uint8_t> read;
};

void PrintTo(const HostExchange& exchange, std::ostream* out) { *out << exchange.name; }

class HostLink : public OnEngineTable<HostExchange> {};

TEST_P(HostLink, HostIsRefusedCleanlyAndNothingIsReceived) {
  SKIP_WITHOUT_IMAGE();
  const HostExchange& c = param();
  auto emulator = board(engine());
  auto& host = emulator->busMaster();
  host.setSettings({c.scl_hz, 25 * kMillisecond});
  // Twice: the second must find nothing left over from the first.
  host.submit(c.transaction, kHostAt);
  host.submit(c.transaction, kHostAt + kMillisecond);
  runHost(*emulator, 2);
  ASSERT_EQ(host.records().size(), 2u);
  for (const models::I2cRecord& record : host.records()) {
    SCOPED_TRACE(describe(record));
    EXPECT_EQ(record.outcome, c.outcome);
    std::vector<bool> acks;
    for (const auto& byte : record.sent) acks.push_back(byte.acked);
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(record.read, c.read);
    EXPECT_LT(record.longest_stretch, 9 * host.bitTime()) << "SCL held for a byte time or more";
  }
  expectNothingReceived(*emulator);
  expectBusReleased(*emulator);
}

using models::I2cOutcome;
using models::I2cTransaction;

INSTANTIATE_TEST_SUITE_P(
    Table, HostLink,
    ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(
        HostExchange{"Write7E", 100'000, I2cTransaction::writeTo(0x7E, {1, 2}), I2cOutcome::kDataNacked,
                     {true, false}, {}},
        HostExchange{"Write7EAt400k", 400'000, I2cTransaction::writeTo(0x7E, {1, 2}), I2cOutcome::kDataNacked,
                     {true, false}, {}},
        HostExchange{"Read7E", 100'000, I2cTransaction::readFrom(0x7E, 4), I2cOutcome::kCompleted, {true},
                     {0xFF, 0xFF, 0xFF, 0xFF}},
        HostExchange{"Read7EAt400k", 400'000, I2cTransaction::readFrom(0x7E, 4), I2cOutcome::kCompleted, {true},
                     {0xFF, 0xFF, 0xFF, 0xFF}},
        HostExchange{"WriteThenRead7EStopsAtTheNack", 400'000, I2cTransaction::writeThenRead(0x7E, {0x10}, 2),
                     I2cOutcome::kDataNacked, {true, false}, {}},
        HostExchange{"Address3F", 100'000, I2cTransaction::writeTo(0x3F, {1}), I2cOutcome::kAddressNacked, {false}, {}},
        HostExchange{"Address3FAt400k", 400'000, I2cTransaction::readFrom(0x3F, 1), I2cOutcome::kAddressNacked,
                     {false}, {}},
        HostExchange{"GeneralCall", 100'000, I2cTransaction::generalCall({6}), I2cOutcome::kAddressNacked, {false}, {}},
        HostExchange{"GeneralCallAt400k", 400'000, I2cTransaction::generalCall({6}), I2cOutcome::kAddressNacked,
                     {false}, {}})),
    tableCaseName<HostExchange>);

class HostLinkErrors : public OnEngine {};
INSTANTIATE_TEST_SUITE_P(Engines, HostLinkErrors, ::testing::ValuesIn(kEngines), engineCaseName);

// A misplaced STOP inside a data byte: BERR goes to the error handler, which
// clears it and records the bus error; nothing is counted, and the next host
// is refused as usual.
TEST_P(HostLinkErrors, BusErrorTakesTheErrorPathOnly) {
  SKIP_WITHOUT_IMAGE();
  auto emulator = board(GetParam());
  auto& host = emulator->busMaster();
  I2cTransaction broken = I2cTransaction::writeTo(0x7E, {0xC3});
  broken.stop_after_bits = 3;
  host.submit(broken, kHostAt);
  host.submit(I2cTransaction::writeTo(0x7E, {1}), kHostAt + kMillisecond);
  runHost(*emulator, 2);
  ASSERT_EQ(host.records().size(), 2u);
  EXPECT_EQ(host.records()[0].outcome, I2cOutcome::kBusError);
  EXPECT_EQ(host.records()[1].outcome, I2cOutcome::kDataNacked);
  // I2C_HandleTypeDef.ErrorCode on the 32-bit target: after Instance, the
  // eight Init words, pBuffPtr, XferSize, XferCount, XferISR, Lock, State.
  constexpr uint32_t kErrorCodeOffset = 52;
  constexpr uint32_t kErrorBus = 0x01;
  EXPECT_EQ(emulator->readWord(symbol(*emulator, "hi2c1") + kErrorCodeOffset), kErrorBus);
  expectNothingReceived(*emulator);
  expectBusReleased(*emulator);
}


// INT (PA1) is on the core's event output, which only SEV pulses; the
// firmware never executes one, so through host traffic of every kind and
// card polls the line stays low.
TEST(HostLinkInt, IntNeverPulsesThroughHostTrafficAndCardPolls) {
  SKIP_WITHOUT_IMAGE();
  std::string text = "0ms card enter blue 04 A3 1B 00\n";
  const char* kEvents[] = {"host write 7E 01 02", "host read 7E 4", "host write-read 7E 00 / 2",
                           "host general-call 06", "host write 3F 01", "host glitch"};
  std::size_t sent = 0;
  for (Picoseconds at = kHostAt; at < 1100 * kMillisecond; at += kMillisecond, ++sent) {
    text += std::to_string(at.count()) + "ps " + kEvents[sent % std::size(kEvents)] + "\n";
  }
  auto emulator = board(EngineKind::kInterpreter, text);
  std::vector<std::pair<bool, Picoseconds>> edges;
  emulator->peripherals().pinSignal('A', 1).listen([&](bool level, Picoseconds at) { edges.emplace_back(level, at); });
  emulator->runUntil({}, 1100 * kMillisecond);

  const models::PinConfig int_pin = emulator->peripherals().gpio('A').config(1);
  ASSERT_EQ(int_pin.mode, models::PinMode::kAlternate);
  ASSERT_EQ(emulator->peripherals().gpio('A').alternateFunction(1), 7u) << "INT on EVENTOUT, where a SEV would show";
  EXPECT_EQ(emulator->busMaster().records().size(), sent);
  EXPECT_EQ(identifierLines(*emulator).size(), 2u) << "two polls found the card";
  EXPECT_EQ(emulator->peripherals().eventOutPulses(), 0u);
  EXPECT_TRUE(edges.empty()) << edges.size() << " edges on INT, the first at " << ms(edges.front().second) << " ms";
  EXPECT_FALSE(emulator->peripherals().pinLevel('A', 1));
}

// A host that keeps addressing the board while it polls for cards: the
// scenario's host events, one every millisecond through three polls. The
// host is refused every time, and the card lines are the same bytes as
// without it, late by no more than the I2C interrupts of one poll period.
constexpr Picoseconds kBusyHostUntil = 1600 * kMillisecond;  // past the third poll's line
constexpr const char* kCard = "0ms card enter blue 04 A3 1B 00\n";

struct Timed {
  std::vector<std::string> text;
  std::vector<Picoseconds> at;
};
Timed timedIdentifierLines(const Emulator& emulator) {
  Timed lines;
  for (const auto& line : emulator.console().lines()) {
    if (line.text.rfind("0x", 0) != 0) continue;
    lines.text.push_back(line.text);
    lines.at.push_back(line.at);
  }
  return lines;
}

// Spans of board time spent in I2C1_IRQHandler, from its entry to each of
// its returns (bx lr, pop {.., pc}).
std::shared_ptr<std::vector<std::pair<Picoseconds, Picoseconds>>> watchI2cInterrupts(Emulator& emulator) {
  auto spans = std::make_shared<std::vector<std::pair<Picoseconds, Picoseconds>>>();
  const Symbol* handler = emulator.image().functionSymbolAt(symbol(emulator, "I2C1_IRQHandler") & ~1u);
  if (handler == nullptr) throw std::runtime_error("no function symbol for I2C1_IRQHandler");
  Emulator* board = &emulator;
  emulator.machine().onExecute(handler->address, [spans, board] { spans->emplace_back(board->now(), board->now()); });
  const std::vector<uint8_t> code = emulator.machine().readBytes(handler->address, handler->size);
  for (size_t at = 0; at + 1 < code.size(); at += 2) {
    const uint32_t halfword = code[at] | code[at + 1] << 8;
    if (halfword == 0x4770 || (halfword & 0xFF00) == 0xBD00) {
      emulator.machine().onExecute(handler->address + static_cast<uint32_t>(at), [spans, board] {
        if (!spans->empty()) spans->back().second = board->now();
      });
    }
  }
  return spans;
}

Picoseconds timeWithin(const std::vector<std::pair<Picoseconds, Picoseconds>>& spans, Picoseconds from,
                       Picoseconds to) {
  Picoseconds total{0};
  for (const auto& [entry, exit] : spans) {
    const Picoseconds begin = std::max(entry, from);
    const Picoseconds end = std::min(exit, to);
    if (end > begin) total += end - begin;
  }
  return total;
}

struct BusyHost {
  const char* name;
  std::string speed;  // the scenario's host speed line, or empty for 100 kHz
  std::string event;  // one host event, repeated every millisecond
  models::I2cOutcome outcome;
  std::vector<bool> acks;
  std::vector<uint8_t> read;
  bool interrupts = true;  // the board takes an interrupt for it (not for a NACKed address)
};
void PrintTo(const BusyHost& c, std::ostream* out) { *out << c.name; }

class HostDuringPolls : public OnEngineTable<BusyHost> {
 protected:
  // The run without the host on the case's engine, made once.
  struct Quiet {
    Timed lines;
    Picoseconds poll_period{0};
  };
  const Quiet& quiet() const {
    auto [it, first] = quiet_runs_.try_emplace(engine());
    if (first) {
      auto quiet = board(engine(), kCard);
      quiet->runUntil({}, kBusyHostUntil);
      it->second.lines = timedIdentifierLines(*quiet);
      const auto starts = pollStarts(*quiet);
      it->second.poll_period = starts.at(1) - starts.at(0);
    }
    return it->second;
  }
  static inline std::map<EngineKind, Quiet> quiet_runs_;
};

TEST_P(HostDuringPolls, CardLinesKeepTheirBytesAndHostIsRefusedEachTime) {
  SKIP_WITHOUT_IMAGE();
  const BusyHost& c = param();
  const Timed& undisturbed = quiet().lines;
  const Picoseconds poll_period = quiet().poll_period;
  ASSERT_EQ(undisturbed.text.size(), 3u) << "three polls before the host stops";
  std::string text = kCard + c.speed;
  std::size_t sent = 0;
  for (Picoseconds at = kHostAt; at < kBusyHostUntil - 10 * kMillisecond; at += kMillisecond, ++sent) {
    text += std::to_string(at.count()) + "ps " + c.event + "\n";
  }
  auto emulator = board(engine(), text);
  const auto interrupts = watchI2cInterrupts(*emulator);
  emulator->runUntil({}, kBusyHostUntil);

  const auto& records = emulator->busMaster().records();
  ASSERT_EQ(records.size(), sent);
  for (const models::I2cRecord& record : records) {
    SCOPED_TRACE(describe(record));
    ASSERT_EQ(record.outcome, c.outcome);
    std::vector<bool> acks;
    for (const auto& byte : record.sent) acks.push_back(byte.acked);
    ASSERT_EQ(acks, c.acks);
    ASSERT_EQ(record.read, c.read);
  }
  expectNothingReceived(*emulator);

  const Timed lines = timedIdentifierLines(*emulator);
  EXPECT_EQ(lines.text, undisturbed.text);
  ASSERT_EQ(lines.at.size(), undisturbed.at.size());
  for (std::size_t i = 0; i < lines.at.size(); ++i) {
    const Picoseconds late = lines.at[i] - undisturbed.at[i];
    const Picoseconds allowed = timeWithin(*interrupts, lines.at[i] - poll_period, lines.at[i]);
    EXPECT_GE(late, Picoseconds{0}) << "line " << i;
    EXPECT_LE(late, allowed) << "line " << i << ": " << ms(late) << " ms late, I2C interrupts of one poll "
                             << ms(allowed) << " ms";
    EXPECT_EQ(allowed > Picoseconds{0}, c.interrupts) << "I2C interrupts of one poll: " << ms(allowed) << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostDuringPolls,
    ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(BusyHost{"Write", "", "host write 7E 01 02", I2cOutcome::kDataNacked, {true, false}, {}},
                      BusyHost{"ReadAt400k", "0ms host speed 400kHz\n", "host read 7E 4", I2cOutcome::kCompleted,
                               {true}, {0xFF, 0xFF, 0xFF, 0xFF}},
                      BusyHost{"WriteThenRead", "", "host write-read 7E 00 / 2", I2cOutcome::kDataNacked,
                               {true, false}, {}},
                      BusyHost{"GeneralCall", "", "host general-call 06", I2cOutcome::kAddressNacked, {false}, {},
                               false},
                      BusyHost{"Glitch", "", "host glitch", I2cOutcome::kBusError, {true, false}, {}})),
    tableCaseName<BusyHost>);

}  // namespace
}  // namespace emulator
