// Scenario text, the board world that plays it, key matrices and the console.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "models/board_world.h"
#include "models/scenario.h"

namespace models {
namespace {

Scenario parseOk(std::string_view text) {
  auto result = parseScenario(text);
  if (auto* error = std::get_if<ScenarioError>(&result)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->message;
    return {};
  }
  return std::get<Scenario>(result);
}

TEST(Scenario, ParsesEveryEventKindAndSortsByTime) {
  const Scenario scenario = parseOk(
      "# comment line\n"
      "\n"
      "2.5s card leave blue   # trailing comment\n"
      "1200ms card enter blue 04 a3 1B 00\r\n"
      "1500ms card enter long 04 12 34 56 78 9A BC fault long\n"
      "3000ms key press keypad 3 2\n"
      "3000ms key release buttons 3 4\n"
      "0.000001s reader floating\n"
      "7us row4 low\n"
      "6s end\n");
  ASSERT_EQ(scenario.events.size(), 8u);
  const std::vector<Picoseconds> times = {kMicrosecond,        7 * kMicrosecond,   1200 * kMillisecond,
                                          1500 * kMillisecond, 2500 * kMillisecond, 3 * kSecond,
                                          3 * kSecond,         6 * kSecond};
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(scenario.events[i].at, times[i]) << i;
  }
  EXPECT_EQ(std::get<ReaderHealth>(scenario.events[0].action).fault, ReaderFault::kFloating);
  EXPECT_FALSE(std::get<Row4Level>(scenario.events[1].action).high);
  const auto& blue = std::get<CardEnters>(scenario.events[2].action);
  EXPECT_EQ(blue.name, "blue");
  EXPECT_EQ(blue.uid, (std::vector<uint8_t>{0x04, 0xA3, 0x1B, 0x00}));
  EXPECT_EQ(std::get<CardEnters>(scenario.events[3].action).fault, CardFault::kLongAnswer);
  EXPECT_EQ(std::get<CardLeaves>(scenario.events[4].action).name, "blue");
  const auto& press = std::get<KeyChange>(scenario.events[5].action);  // same time: file order kept
  EXPECT_TRUE(press.pressed);
  EXPECT_EQ(press.matrix, Matrix::kKeypad);
  EXPECT_EQ(press.column, 3);
  EXPECT_EQ(press.row, 2);
  EXPECT_EQ(std::get<KeyChange>(scenario.events[6].action).matrix, Matrix::kButtons);
  EXPECT_EQ(scenario.end(), 6 * kSecond);
}

struct ErrorCase {
  std::string text;
  int line;
  std::string message_part;
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << "line " << c.line << ": " << c.message_part; }

class ScenarioErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrors, ReportTheLine) {
  const ErrorCase& c = GetParam();
  const auto result = parseScenario(c.text);
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result)) << c.text;
  const auto& error = std::get<ScenarioError>(result);
  EXPECT_EQ(error.line, c.line);
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioErrors,
    ::testing::Values(ErrorCase{"1s end\n1s explode\n", 2, "unknown event"},
                      ErrorCase{"\n\n1x end\n", 3, "bad time"},
                      ErrorCase{"-1s end\n", 1, "bad time"},
                      ErrorCase{"1.s end\n", 1, "bad time"},
                      ErrorCase{"ms end\n", 1, "bad time"},
                      ErrorCase{"1.0000001us end\n", 1, "finer than a picosecond"},
                      ErrorCase{"99999999999s end\n", 1, "too large"},
                      ErrorCase{"1s\n", 1, "expected an event"},
                      ErrorCase{"1s card enter a 04 A3 1G 00\n", 1, "bad hex"},
                      ErrorCase{"1s card enter a 04A31B00\n", 1, "bad hex"},
                      ErrorCase{"1s card enter a 04 A3 1B\n", 1, "4, 7 or 10"},
                      ErrorCase{"1s card enter a 04 A3 1B 00 fault slow\n", 1, "unknown card fault"},
                      ErrorCase{"1s card enter a 04 A3 1B 00 fault\n", 1, "fault long"},
                      ErrorCase{"1s card wave a\n", 1, "unknown card event"},
                      ErrorCase{"1s card leave a\n", 1, "not in the field"},
                      ErrorCase{"2s card enter a 01 02 03 04\n1s card enter a 01 02 03 04\n3s card enter a 01 02 03 04\n",
                                1, "already in the field"},
                      ErrorCase{"1s key press keypad 5 1\n", 1, "bad column"},
                      ErrorCase{"1s key press buttons 4 1\n", 1, "bad column"},
                      ErrorCase{"1s key press keypad 1 0\n", 1, "bad row"},
                      ErrorCase{"1s key hold keypad 1 1\n", 1, "press or release"},
                      ErrorCase{"1s key press panel 1 1\n", 1, "keypad or buttons"},
                      ErrorCase{"1s reader broken\n", 1, "unknown reader state"},
                      ErrorCase{"1s row4 middle\n", 1, "high or low"},
                      ErrorCase{"1s end now\n", 1, "expected"}),
    [](const auto& info) { return halyard::testing::caseName(info.param.text); });

TEST(Scenario, LoadReportsAMissingFile) {
  const auto result = loadScenario("/nonexistent/halyard.scn");
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  EXPECT_EQ(std::get<ScenarioError>(result).line, 0);
}

TEST(Scenario, DefaultScenarioLoads) {
  const auto result = loadScenario(HALYARD_DEFAULT_SCENARIO);
  ASSERT_TRUE(std::holds_alternative<Scenario>(result)) << std::get<ScenarioError>(result).message;
  const Scenario& scenario = std::get<Scenario>(result);
  ASSERT_TRUE(scenario.end());
  EXPECT_LE(*scenario.end(), 8 * kSecond);
  EXPECT_GE(std::get<CardEnters>(scenario.events.front().action).uid.size(), 4u);
}

TEST(BoardWorld, AppliesEventsUpToTheGivenTime) {
  BoardWorld world(parseOk("1ms card enter a 01 02 03 04\n"
                           "2ms key press buttons 2 4\n"
                           "2ms reader absent\n"
                           "2ms row4 low\n"
                           "3ms card leave a\n"
                           "4ms end\n"));
  world.advanceTo(Picoseconds{999'999'999});
  EXPECT_EQ(world.field().cardCount(), 0u);
  EXPECT_EQ(world.nextEventTime(), kMillisecond);
  world.advanceTo(2 * kMillisecond);
  EXPECT_EQ(world.field().cardCount(), 1u);
  EXPECT_TRUE(world.buttons().pressed(2, 4));
  EXPECT_EQ(world.reader().fault(), ReaderFault::kAbsent);
  EXPECT_FALSE(world.row4High());
  EXPECT_FALSE(world.ended());
  world.advanceTo(4 * kMillisecond);
  EXPECT_EQ(world.field().cardCount(), 0u);
  EXPECT_TRUE(world.ended());
  EXPECT_FALSE(world.nextEventTime());
}

TEST(KeyMatrix, RowIsPulledLowOnlyThroughAPressedKeyOnALowColumn) {
  KeyMatrix keypad(4, 4);
  keypad.setPressed(3, 2, true);
  keypad.setPressed(1, 4, true);
  auto onlyColumn = [](int low) { return [low](int column) { return column == low; }; };
  for (int row = 1; row <= 4; ++row) {
    for (int column = 1; column <= 4; ++column) {
      const bool expected = (column == 3 && row == 2) || (column == 1 && row == 4);
      EXPECT_EQ(keypad.rowPulledLow(row, onlyColumn(column)), expected) << column << "," << row;
    }
  }
  EXPECT_TRUE(keypad.rowPulledLow(2, [](int) { return true; }));
  keypad.releaseAll();
  EXPECT_FALSE(keypad.rowPulledLow(2, [](int) { return true; }));
  EXPECT_THROW(keypad.setPressed(5, 1, true), std::out_of_range);
  KeyMatrix buttons(3, 4);
  EXPECT_THROW(buttons.pressed(4, 1), std::out_of_range);
}

TEST(ConsoleRecorder, SplitsLinesOnLineFeed) {
  ConsoleRecorder console;
  const std::string text = "Hello\r\n0x4 0xa3\nerror\r\npartial";
  for (std::size_t i = 0; i < text.size(); ++i) {
    console.receive(static_cast<uint8_t>(text[i]), Picoseconds{static_cast<int64_t>(i)});
  }
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Hello");
  EXPECT_EQ(lines[0].at, Picoseconds{6});
  EXPECT_EQ(lines[1].text, "0x4 0xa3");
  EXPECT_EQ(lines[2].text, "error");
  EXPECT_EQ(console.text(), text);
}

}  // namespace
}  // namespace models
