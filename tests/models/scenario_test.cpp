// Scenario text, the board world that plays it, key matrices and the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <random>
#include <string>

#include "case_name.h"
#include "models/board_world.h"
#include "models/scenario.h"

namespace models {
namespace {

// On refused text this records a failure without stopping the test and hands back an empty
// scenario, so a test that indexes the events has to assert their count first.
Scenario parseOk(std::string_view text) {
  auto result = parseScenario(text);
  if (auto* error = std::get_if<ScenarioError>(&result)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->message;
    return {};
  }
  return std::get<Scenario>(result);
}

// The lines are deliberately out of time order and mix the spellings the parser takes: a
// whole-line and a trailing comment, a blank line, a CRLF ending, hex digits in both cases, and
// times in s, ms and us.
TEST(Scenario, ParsesEveryEventKindAndSortsByTime) {
  const Scenario scenario = parseOk(
      "# comment line\n"
      "\n"
      "2.5s card leave blue   # trailing comment\n"
      "1200ms card enter blue 04 a3 1B 00\r\n"
      "1500ms card enter long 04 12 34 56 78 9A BC fault long\n"
      "1600ms card enter slow 04 12 34 56 fault late\n"
      "1700ms reader miso-high\n"
      "1800ms reader reset\n"
      "3000ms key press keypad 3 2\n"
      "3000ms key release buttons 3 4\n"
      "0.000001s reader floating\n"
      "7us row4 low\n"
      "6s end\n");
  // Thirteen lines of text, less the comment and the blank one, leave 11 events; the end counts as
  // one of them. Stopping here on a mismatch keeps the indexing below in range.
  ASSERT_EQ(scenario.events.size(), 11u);
  // Expected times in sorted order, not file order: 0.000001s is exactly one microsecond, so the
  // tenth event in the text comes first, followed by the 7us one written after it.
  const std::vector<Picoseconds> times = {kMicrosecond,        7 * kMicrosecond,    1200 * kMillisecond,
                                          1500 * kMillisecond, 1600 * kMillisecond, 1700 * kMillisecond,
                                          1800 * kMillisecond, 2500 * kMillisecond, 3 * kSecond,
                                          3 * kSecond,         6 * kSecond};
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(scenario.events[i].at, times[i]) << i;
  }
  // Indices from here on are positions after sorting. std::get throws when the event holds another
  // kind, so each of these lines checks the kind of the event as well as its value.
  EXPECT_EQ(std::get<ReaderHealth>(scenario.events[0].action).fault, ReaderFault::kFloating);
  EXPECT_FALSE(std::get<Row4Level>(scenario.events[1].action).high);
  const auto& blue = std::get<CardEnters>(scenario.events[2].action);
  EXPECT_EQ(blue.name, "blue");
  // The text has "a3" in lower case, and its line ends in CRLF: neither the case nor the carriage
  // return may change the four bytes.
  EXPECT_EQ(blue.uid, (std::vector<uint8_t>{0x04, 0xA3, 0x1B, 0x00}));
  EXPECT_EQ(std::get<CardEnters>(scenario.events[3].action).fault, CardFault::kLongAnswer);
  EXPECT_EQ(std::get<CardEnters>(scenario.events[4].action).fault, CardFault::kLateAnswer);
  EXPECT_EQ(std::get<ReaderHealth>(scenario.events[5].action).fault, ReaderFault::kMisoHigh);
  EXPECT_TRUE(std::holds_alternative<ReaderReset>(scenario.events[6].action));
  EXPECT_EQ(std::get<CardLeaves>(scenario.events[7].action).name, "blue");
  const auto& press = std::get<KeyChange>(scenario.events[8].action);  // same time: file order kept
  EXPECT_TRUE(press.pressed);
  EXPECT_EQ(press.matrix, Matrix::kKeypad);
  EXPECT_EQ(press.column, 3);
  EXPECT_EQ(press.row, 2);
  // The release shares the time of the press and follows it in the text, so it has to land at
  // index 9; a sort that is not stable could swap the two.
  EXPECT_EQ(std::get<KeyChange>(scenario.events[9].action).matrix, Matrix::kButtons);
  EXPECT_EQ(scenario.end(), 6 * kSecond);
}

struct ErrorCase {
  std::string name;
  std::string text;
  int line;
  std::string message_part;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. It leaves out the text, which in some cases holds NUL bytes or thousands of
// characters.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << "line " << c.line << ": " << c.message_part; }

class ScenarioErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioErrors, ReportTheLine) {
  const ErrorCase& c = GetParam();
  const auto result = parseScenario(c.text);
  // Fatal, because the std::get below would throw if the text had been accepted.
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result)) << c.text;
  const auto& error = std::get<ScenarioError>(result);
  EXPECT_EQ(error.line, c.line);
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioErrors,
    ::testing::Values(ErrorCase{"UnknownEvent", "1s end\n1s explode\n", 2, "unknown event"},
                      ErrorCase{"BadUnit", "\n\n1x end\n", 3, "bad time"},
                      ErrorCase{"NegativeTime", "-1s end\n", 1, "bad time"},
                      ErrorCase{"DotWithoutFraction", "1.s end\n", 1, "bad time"},
                      ErrorCase{"UnitWithoutNumber", "ms end\n", 1, "bad time"},
                      ErrorCase{"FinerThanAPicosecond", "1.0000001us end\n", 1, "finer than a picosecond"},
                      ErrorCase{"TooLarge", "99999999999s end\n", 1, "too large"},
                      ErrorCase{"NoEvent", "1s\n", 1, "expected an event"},
                      ErrorCase{"BadHexDigit", "1s card enter a 04 A3 1G 00\n", 1, "bad hex"},
                      ErrorCase{"UidWithoutSpaces", "1s card enter a 04A31B00\n", 1, "bad hex"},
                      ErrorCase{"UidOfThreeBytes", "1s card enter a 04 A3 1B\n", 1, "4, 7 or 10"},
                      ErrorCase{"UnknownCardFault", "1s card enter a 04 A3 1B 00 fault slow\n", 1, "unknown card fault"},
                      ErrorCase{"CardFaultWithoutKind", "1s card enter a 04 A3 1B 00 fault\n", 1, "fault long"},
                      ErrorCase{"UnknownCardEvent", "1s card wave a\n", 1, "unknown card event"},
                      ErrorCase{"LeaveWithoutEnter", "1s card leave a\n", 1, "not in the field"},
                      ErrorCase{"EnterTwice", "2s card enter a 01 02 03 04\n1s card enter a 01 02 03 04\n3s card enter a 01 02 03 04\n",
                                1, "already in the field"},
                      ErrorCase{"KeypadColumnFive", "1s key press keypad 5 1\n", 1, "bad column"},
                      ErrorCase{"ButtonColumnFour", "1s key press buttons 4 1\n", 1, "bad column"},
                      ErrorCase{"RowZero", "1s key press keypad 1 0\n", 1, "bad row"},
                      ErrorCase{"UnknownKeyEvent", "1s key hold keypad 1 1\n", 1, "press or release"},
                      ErrorCase{"UnknownMatrix", "1s key press panel 1 1\n", 1, "keypad or buttons"},
                      ErrorCase{"UnknownReaderState", "1s reader broken\n", 1, "unknown reader state"},
                      ErrorCase{"UnknownRow4Level", "1s row4 middle\n", 1, "high or low"},
                      ErrorCase{"EndWithArguments", "1s end now\n", 1, "expected"},
                      ErrorCase{"ExponentTime", "1e12s end\n", 1, "exponents are not accepted"},
                      ErrorCase{"TimeOverflowingInt64", "1s end\n9223372.036854775s row4 low\n", 2, "too large"},
                      ErrorCase{"TimeOverflowingDigits", "99999999999999999999ms end\n", 1, "too large"},
                      ErrorCase{"NanTime", "nans end\n", 1, "bad time"},
                      ErrorCase{"UidOfFiveBytes", "1s card enter a 01 02 03 04 05\n", 1, "4, 7 or 10"},
                      ErrorCase{"UidOfElevenBytes", "1s card enter a 01 02 03 04 05 06 07 08 09 0A 0B\n", 1,
                                "4, 7 or 10"},
                      ErrorCase{"UidWithoutBytes", "1s card enter a\n", 1, "4, 7 or 10"},
                      ErrorCase{"HugeColumn", "1s key press keypad 99999999999 1\n", 1, "bad column"},
                      ErrorCase{"NegativeRow", "1s key press keypad 1 -1\n", 1, "bad row"},
                      ErrorCase{"ColumnWithGarbage", "1s key press keypad 1x 1\n", 1, "bad column"},
                      ErrorCase{"UnknownEventListsTheKinds", "1s explode\n", 1, "(card, key, reader, row4, end, host)"},
                      ErrorCase{"HostWithoutKind", "1s end\n2s host\n", 2, "expected: <time> host write"},
                      ErrorCase{"HostUnknownKind", "1s host poke 7E\n", 1, "unknown host event"},
                      ErrorCase{"HostAddressOver7F", "1s host write 80 01\n", 1, "7-bit address"},
                      ErrorCase{"HostAddressOneDigit", "1s host read 7 1\n", 1, "bad hex"},
                      ErrorCase{"HostWriteWithoutBytes", "1s host write 7E\n", 1, "host write <address>"},
                      ErrorCase{"HostWriteBadByte", "1s host write 7E 01 0x02\n", 1, "bad hex"},
                      ErrorCase{"HostReadZero", "1s host read 7E 0\n", 1, "bad byte count"},
                      ErrorCase{"HostReadTooMany", "1s host read 7E 256\n", 1, "bad byte count"},
                      ErrorCase{"HostReadExtraWord", "1s host read 7E 4 5\n", 1, "host read <address> <count>"},
                      ErrorCase{"HostWriteReadWithoutSlash", "1s host write-read 7E 00 2\n", 1, "/ <count>"},
                      ErrorCase{"HostWriteReadWithoutBytes", "1s host write-read 7E / 2\n", 1, "no bytes to write"},
                      ErrorCase{"HostWriteReadTwoCounts", "1s host write-read 7E 00 / 2 3\n", 1, "/ <count>"},
                      ErrorCase{"HostWriteReadBadCount", "1s host write-read 7E 00 / x\n", 1, "bad byte count"},
                      ErrorCase{"HostGeneralCallWithoutBytes", "1s host general-call\n", 1, "general-call <bytes"},
                      ErrorCase{"HostSpeedOther", "1s host speed 1MHz\n", 1, "100kHz or 400kHz"},
                      ErrorCase{"HostSpeedMissing", "1s host speed\n", 1, "host speed 100kHz|400kHz"},
                      ErrorCase{"HostGlitchExtraWords", "1s host glitch 7E 01\n", 1, "host glitch [<address>]"},
                      ErrorCase{"BinaryGarbage", std::string("1s end\n\x7f" "ELF\x01\x01\x01\0\0", 16), 2,
                                "control character 0x7f"},
                      ErrorCase{"NulInAComment", std::string("1s end # \0\n", 11), 1, "control character 0x00"},
                      ErrorCase{"VeryLongLine", "1s end\n# " + std::string(5000, 'x') + "\n", 2,
                                "the longest allowed is 4096"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// The line carries no time, because the test puts "3ms " in front of it; expected is the
// transaction that line must turn into.
struct HostCase {
  std::string name;
  std::string line;
  I2cTransaction expected;
};
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.line; }

class HostEvents : public ::testing::TestWithParam<HostCase> {};

// Compares the transaction field by field, so a field added to I2cTransaction goes unchecked until
// it gets a line here.
TEST_P(HostEvents, BecomeTheTransactionTheBusMasterRuns) {
  const HostCase& c = GetParam();
  const Scenario scenario = parseOk("3ms " + c.line + "\n");
  ASSERT_EQ(scenario.events.size(), 1u);
  EXPECT_EQ(scenario.events[0].at, 3 * kMillisecond);
  const auto* transfer = std::get_if<BusMasterTransfer>(&scenario.events[0].action);
  // Fatal, because the checks below dereference the pointer, which is null when the line became
  // another kind of event.
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->transaction.address.value, c.expected.address.value);
  EXPECT_FALSE(transfer->transaction.address.ten_bit);
  EXPECT_EQ(transfer->transaction.write, c.expected.write);
  EXPECT_EQ(transfer->transaction.read_count, c.expected.read_count);
  EXPECT_EQ(transfer->transaction.stop_after_bits, c.expected.stop_after_bits);
}

// The transaction expected of a glitch: a write of one 0x00 byte, cut short by a non-zero
// stop_after_bits. The listener test further down tells a glitch from a plain read by that same
// field.
I2cTransaction glitchAt(uint16_t address) {
  I2cTransaction glitch = I2cTransaction::writeTo(address, {0x00});
  glitch.stop_after_bits = kGlitchStopAfterBits;
  return glitch;
}

// Addresses and data bytes are hex while counts are decimal: "10 20 / 1" writes 0x10 and 0x20 and
// reads one byte. A count of 255 is the largest taken, as 256 is among the refused texts above. A
// glitch without an address goes to 0x7E.
INSTANTIATE_TEST_SUITE_P(
    Table, HostEvents,
    ::testing::Values(HostCase{"Write", "host write 7E 01 02", I2cTransaction::writeTo(0x7E, {1, 2})},
                      HostCase{"WriteLowerCaseHex", "host write 3f ab", I2cTransaction::writeTo(0x3F, {0xAB})},
                      HostCase{"Read", "host read 7E 4", I2cTransaction::readFrom(0x7E, 4)},
                      HostCase{"ReadLongest", "host read 00 255", I2cTransaction::readFrom(0x00, 255)},
                      HostCase{"WriteRead", "host write-read 7E 00 / 2", I2cTransaction::writeThenRead(0x7E, {0}, 2)},
                      HostCase{"WriteReadTwoBytes", "host write-read 7F 10 20 / 1",
                               I2cTransaction::writeThenRead(0x7F, {0x10, 0x20}, 1)},
                      HostCase{"GeneralCall", "host general-call 06", I2cTransaction::generalCall({0x06})},
                      HostCase{"GlitchAtTheBoard", "host glitch", glitchAt(0x7E)},
                      HostCase{"GlitchElsewhere", "host glitch 3F", glitchAt(0x3F)}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST(Scenario, HostSpeedIsOneOfTheTwoBusRates) {
  const Scenario scenario = parseOk("1ms host speed 400kHz\n2ms host speed 100kHz\n");
  ASSERT_EQ(scenario.events.size(), 2u);
  EXPECT_EQ(std::get<BusMasterSpeed>(scenario.events[0].action).scl_hz, 400'000u);
  EXPECT_EQ(std::get<BusMasterSpeed>(scenario.events[1].action).scl_hz, 100'000u);
}

TEST(Scenario, LoadReportsAMissingFile) {
  const auto result = loadScenario("/nonexistent/halyard.scn");
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  // Lines of text count from 1, so 0 marks a failure that belongs to the file as a whole.
  EXPECT_EQ(std::get<ScenarioError>(result).line, 0);
}

TEST(Scenario, LoadRefusesADirectory) {
  const auto result = loadScenario(std::filesystem::temp_directory_path().string());
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(result));
  // The message is checked because on some platforms a directory opens like a file and fails only
  // when read, which could otherwise pass for an empty scenario or a vague read error.
  EXPECT_NE(std::get<ScenarioError>(result).message.find("is a directory"), std::string::npos);
}

// --time when given (the end then ends nothing), else the end, else the default.
TEST(Scenario, RunLengthIsTheTimeGivenElseTheEndElseTheDefault) {
  // The last event lies after the end, so the expected 6s can only come from the end and not from
  // the last event.
  Scenario scenario = parseOk("1s row4 low\n6s end\n8s row4 high\n");
  EXPECT_EQ(runLength(scenario, std::nullopt), 6 * kSecond);
  // A given time wins in both directions, whether longer than the end (20s) or shorter (2s).
  EXPECT_EQ(runLength(scenario, 20 * kSecond), 20 * kSecond);
  EXPECT_EQ(runLength(scenario, 2 * kSecond), 2 * kSecond);
  // Only the end goes; both row4 events stay, including the one at 8s that lay behind it.
  scenario.dropEnd();
  EXPECT_EQ(scenario.events.size(), 2u);
  EXPECT_FALSE(scenario.end());
  // Without an end the default applies, even though an event is still left at 8s.
  EXPECT_EQ(runLength(scenario, std::nullopt), kDefaultRunTime);
  EXPECT_EQ(runLength(Scenario{}, std::nullopt), kDefaultRunTime);
}

TEST(Scenario, DefaultScenarioLoads) {
  const auto result = loadScenario(HALYARD_DEFAULT_SCENARIO);
  // The std::get in the message runs only when the assertion fails, so it does not throw for a
  // scenario that loaded.
  ASSERT_TRUE(std::holds_alternative<Scenario>(result)) << std::get<ScenarioError>(result).message;
  const Scenario& scenario = std::get<Scenario>(result);
  // Fatal, because the next line dereferences the end. An end also means there is at least one
  // event, which front() below relies on.
  ASSERT_TRUE(scenario.end());
  EXPECT_LE(*scenario.end(), 8 * kSecond);
  // The default scenario has to open with a card entering: any other first event makes std::get
  // throw here.
  EXPECT_GE(std::get<CardEnters>(scenario.events.front().action).uid.size(), 4u);
}

TEST(BoardWorld, AppliesEventsUpToTheGivenTime) {
  BoardWorld world(parseOk("1ms card enter a 01 02 03 04\n"
                           "2ms key press buttons 2 4\n"
                           "2ms reader absent\n"
                           "2ms row4 low\n"
                           "3ms card leave a\n"
                           "4ms end\n"));
  // One picosecond short of 1ms, so nothing may have been applied yet.
  world.advanceTo(Picoseconds{999'999'999});
  EXPECT_EQ(world.field().cardCount(), 0u);
  EXPECT_EQ(world.nextEventTime(), kMillisecond);
  // The bound is inclusive: this one call applies the enter at 1ms and all three events at exactly
  // 2ms.
  world.advanceTo(2 * kMillisecond);
  EXPECT_EQ(world.field().cardCount(), 1u);
  // Column first, then row, the same order as in the text "buttons 2 4".
  EXPECT_TRUE(world.buttons().pressed(2, 4));
  EXPECT_EQ(world.reader().fault(), ReaderFault::kAbsent);
  EXPECT_FALSE(world.row4High());
  EXPECT_FALSE(world.ended());
  // Steps over 3ms, so the leave and the end are both applied in one call.
  world.advanceTo(4 * kMillisecond);
  EXPECT_EQ(world.field().cardCount(), 0u);
  EXPECT_TRUE(world.ended());
  EXPECT_FALSE(world.nextEventTime());
}

// The listener gets each host event once, in order, with its scenario time
// (not the later time the world was advanced to).
TEST(BoardWorld, HandsHostEventsToTheListenerWithTheirTime) {
  // Sorted by time, the speed change comes first, then the read and the glitch in file order, then
  // the write.
  BoardWorld world(parseOk("2ms host read 7E 1\n1ms host speed 400kHz\n2ms host glitch\n5ms host write 7E 01\n"));
  // The speed change is used up here and not kept for later: a listener set afterwards must not
  // see it.
  world.advanceTo(kMillisecond);  // dropped: no listener yet
  std::vector<std::pair<std::string, Picoseconds>> seen;
  world.setBusMasterListener([&](const BoardWorld::BusMasterAction& action, Picoseconds at) {
    if (const auto* transfer = std::get_if<BusMasterTransfer>(&action)) {
      seen.emplace_back(transfer->transaction.stop_after_bits != 0 ? "glitch" : "read", at);
    } else {
      // Reached only if the speed change were replayed to the new listener, which would then show
      // up as an extra entry in seen.
      seen.emplace_back("speed", at);
    }
  });
  // Goes 2ms past the two events, so a listener given the time advanced to would record 4ms
  // instead of 2ms.
  world.advanceTo(4 * kMillisecond);
  const std::vector<std::pair<std::string, Picoseconds>> expected = {{"read", 2 * kMillisecond},
                                                                     {"glitch", 2 * kMillisecond}};
  EXPECT_EQ(seen, expected);
  // The write at 5ms is still waiting, neither delivered nor dropped.
  EXPECT_EQ(world.nextEventTime(), 5 * kMillisecond);
}

TEST(KeyMatrix, RowIsPulledLowOnlyThroughAPressedKeyOnALowColumn) {
  KeyMatrix keypad(4, 4);
  keypad.setPressed(3, 2, true);
  keypad.setPressed(1, 4, true);
  // Builds the test for which columns are driven low. The inner lambda copies low, because it is
  // called after the outer one has returned and a reference would dangle.
  auto onlyColumn = [](int low) { return [low](int column) { return column == low; }; };
  for (int row = 1; row <= 4; ++row) {
    for (int column = 1; column <= 4; ++column) {
      // Both the key and its column have to match: with only column 1 low, row 2 stays high
      // although column 1 has a key down, since that key sits in row 4.
      const bool expected = (column == 3 && row == 2) || (column == 1 && row == 4);
      EXPECT_EQ(keypad.rowPulledLow(row, onlyColumn(column)), expected) << column << "," << row;
    }
  }
  EXPECT_TRUE(keypad.rowPulledLow(2, [](int) { return true; }));
  keypad.releaseAll();
  // The same question as before the release, with every column still low, so only the released key
  // can change the answer.
  EXPECT_FALSE(keypad.rowPulledLow(2, [](int) { return true; }));
  // Columns count from 1, so 5 is the first one past the end of a matrix with four.
  EXPECT_THROW(keypad.setPressed(5, 1, true), std::out_of_range);
  KeyMatrix buttons(3, 4);
  // Four is a valid row but not a valid column in this matrix of 3 columns by 4 rows, so swapped
  // arguments or bounds would be noticed.
  EXPECT_THROW(buttons.pressed(4, 1), std::out_of_range);
}

TEST(ConsoleRecorder, SplitsLinesOnLineFeed) {
  ConsoleRecorder console;
  const std::string text = "Hello\r\n0x4 0xa3\nerror\r\npartial";
  // Each byte's index serves as its arrival time, so a line's time tells which byte completed it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    console.receive(static_cast<uint8_t>(text[i]), Picoseconds{static_cast<int64_t>(i)});
  }
  const auto lines = console.lines();
  // "partial" has no line feed yet, so it does not count as a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Hello");
  // "Hello" takes times 0 to 4, the carriage return 5 and the line feed 6: a line is stamped when
  // its line feed arrives, and the carriage return is left out of its text.
  EXPECT_EQ(lines[0].at, Picoseconds{6});
  EXPECT_EQ(lines[1].text, "0x4 0xa3");
  EXPECT_EQ(lines[2].text, "error");
  // The raw text keeps everything that lines() leaves out: carriage returns, line feeds and the
  // unfinished last line.
  EXPECT_EQ(console.text(), text);
}

}  // namespace
}  // namespace models
