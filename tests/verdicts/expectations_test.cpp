// Expect lines: how the scenario parser reads them, and how the checker
// judges them against console lines, host records and where the core is.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "case_name.h"
#include "verdicts/exit_status.h"
#include "verdicts/expectations.h"
#include "verdicts/junit_report.h"
#include "models/scenario.h"

namespace models {
namespace {

// ---------------------------------------------------------------- the parser

struct GoodLine {
  std::string line;
  Picoseconds at;
  ExpectWhat what;
  std::string written;  // how reports quote it
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodLine. A failing case then shows its scenario line instead of the raw bytes of the struct.
void PrintTo(const GoodLine& c, std::ostream* out) { *out << c.line; }

// Compares two expectations field by field. Once the indexes agree, std::get on `b` cannot throw
// for the alternative found in `a`. The code after the last `if` takes whatever remains to be an
// ExpectBusMaster, so a new alternative needs its own branch before it, or std::get throws
// std::bad_variant_access.
bool sameWhat(const ExpectWhat& a, const ExpectWhat& b) {
  if (a.index() != b.index()) return false;
  if (const auto* line = std::get_if<ExpectLine>(&a)) {
    const auto& other = std::get<ExpectLine>(b);
    return line->text == other.text && line->within == other.within;
  }
  if (const auto* none = std::get_if<ExpectNoLine>(&a)) return none->during == std::get<ExpectNoLine>(b).during;
  if (const auto* stopped = std::get_if<ExpectStopped>(&a)) {
    const auto& other = std::get<ExpectStopped>(b);
    return stopped->function == other.function && stopped->within == other.within;
  }
  const auto& host = std::get<ExpectBusMaster>(a);
  const auto& other = std::get<ExpectBusMaster>(b);
  return host.check == other.check && host.address == other.address && host.read == other.read &&
         host.within == other.within;
}

class ExpectParses : public ::testing::TestWithParam<GoodLine> {};

TEST_P(ExpectParses, IntoTheExpectationWithItsLineAndText) {
  const GoodLine& c = GetParam();
  const auto parsed = parseScenario("1s end\n" + c.line + "\n");
  ASSERT_TRUE(std::holds_alternative<Scenario>(parsed)) << std::get<ScenarioError>(parsed).message;
  const Scenario& scenario = std::get<Scenario>(parsed);
  ASSERT_EQ(scenario.expectations.size(), 1u);
  EXPECT_EQ(scenario.events.size(), 1u) << "an expectation is no event";
  const Expectation& expectation = scenario.expectations.front();
  EXPECT_EQ(expectation.line, 2);
  EXPECT_EQ(expectation.at, c.at);
  EXPECT_TRUE(sameWhat(expectation.what, c.what));
  EXPECT_EQ(expectation.text, c.written);
}

// The quoted text in reports is normalised: runs of blanks and tabs between words become one blank
// and a trailing comment is dropped, while text inside quotes stays as it is, including its double
// blanks and `#`. Escapes are resolved for the comparison text but kept in the report, so `\"hi\"`
// matches a console line with plain quotes. Hex digits may be of either case and are quoted as
// written. A host expectation without `within` holds std::nullopt, not a zero window.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpectParses,
    ::testing::Values(
        GoodLine{"1200ms expect line \"0x4 0xa3 0x1b 0x0\" within 600ms", 1200 * kMillisecond,
                 ExpectLine{"0x4 0xa3 0x1b 0x0", 600 * kMillisecond},
                 "1200ms expect line \"0x4 0xa3 0x1b 0x0\" within 600ms"},
        GoodLine{"0s   expect  line \"a  # b\"\twithin 1s   # the comment goes", Picoseconds{0},
                 ExpectLine{"a  # b", kSecond}, "0s expect line \"a  # b\" within 1s"},
        GoodLine{"0s expect line \"say \\\"hi\\\" \\\\ bye\" within 1s", Picoseconds{0},
                 ExpectLine{"say \"hi\" \\ bye", kSecond}, "0s expect line \"say \\\"hi\\\" \\\\ bye\" within 1s"},
        GoodLine{"0s expect line \"\" within 1s", Picoseconds{0}, ExpectLine{"", kSecond},
                 "0s expect line \"\" within 1s"},
        GoodLine{"2s expect no line for 2s", 2 * kSecond, ExpectNoLine{2 * kSecond}, "2s expect no line for 2s"},
        GoodLine{"0s expect stopped in Error_Handler within 1s", Picoseconds{0},
                 ExpectStopped{"Error_Handler", kSecond}, "0s expect stopped in Error_Handler within 1s"},
        GoodLine{"5ms expect host ack 7e", 5 * kMillisecond, ExpectBusMaster{BusMasterCheck::kAck, 0x7E, {}, std::nullopt},
                 "5ms expect host ack 7e"},
        GoodLine{"5ms expect host nack 00 within 1ms", 5 * kMillisecond,
                 ExpectBusMaster{BusMasterCheck::kNack, 0x00, {}, kMillisecond}, "5ms expect host nack 00 within 1ms"},
        GoodLine{"5ms expect host read 7E ff 00 within 2ms", 5 * kMillisecond,
                 ExpectBusMaster{BusMasterCheck::kRead, 0x7E, {0xFF, 0x00}, 2 * kMillisecond},
                 "5ms expect host read 7E ff 00 within 2ms"}),
    [](const auto& info) { return halyard::testing::caseName(info.param.line); });

// A line the parser must refuse. message_part is just a piece of the error, so the wording around
// it may change without touching the table.
struct BadLine {
  std::string name;
  std::string line;
  std::string message_part;
};
void PrintTo(const BadLine& c, std::ostream* out) { *out << c.line; }

class ExpectRefused : public ::testing::TestWithParam<BadLine> {};

TEST_P(ExpectRefused, WithItsLineNumber) {
  const BadLine& c = GetParam();
  // The comment line counts too: with one comment and one event before it, the bad line is number
  // 3.
  const auto parsed = parseScenario("# first\n1s end\n" + c.line + "\n");
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(parsed)) << c.line;
  const auto& error = std::get<ScenarioError>(parsed);
  EXPECT_EQ(error.line, 3);
  EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
}

// The cases come in groups: a missing or unknown kind, the quoting rules, then the form of each
// kind. `expect no "line"` is refused because a quoted word does not stand for a keyword. An
// address of 80 is one past the 7-bit range. The byte `F` is refused although `00` is fine, since
// a byte needs two digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ExpectRefused,
    ::testing::Values(
        BadLine{"NothingExpected", "1s expect", "expected: <time> expect line|no line|stopped|host"},
        BadLine{"UnknownKind", "1s expect beep", "unknown expectation 'beep'"},
        BadLine{"LineWithoutQuotes", "1s expect line hello within 1s", "expect line \"<text>\" within"},
        BadLine{"LineWithoutWindow", "1s expect line \"hello\"", "expect line \"<text>\" within"},
        BadLine{"LineWindowNotADuration", "1s expect line \"hello\" within soon", "bad time"},
        BadLine{"LineWordAfterWindow", "1s expect line \"hello\" within 1s now", "expect line \"<text>\" within"},
        BadLine{"UnclosedQuote", "1s expect line \"hello within 1s", "no closing '\"'"},
        BadLine{"QuoteGluedToWord", "1s expect line \"hello\"within 1s", "a blank must follow"},
        BadLine{"QuoteInsideWord", "1s expect line he\"llo within 1s", "a '\"' inside a word"},
        BadLine{"UnknownEscape", "1s expect line \"a\\nb\" within 1s", "'\\' stands before"},
        BadLine{"NoLineWithoutFor", "1s expect no line 2s", "expect no line for <duration>"},
        BadLine{"NoLineQuoted", "1s expect no \"line\" for 2s", "expect no line for <duration>"},
        BadLine{"StoppedWithoutIn", "1s expect stopped Error_Handler within 1s", "expect stopped in <function>"},
        BadLine{"StoppedWithoutWindow", "1s expect stopped in Error_Handler", "expect stopped in <function>"},
        BadLine{"HostUnknownCheck", "1s expect host poke 7E", "unknown host expectation 'poke'"},
        BadLine{"HostAddressPast7F", "1s expect host ack 80", "bad address '80'"},
        BadLine{"HostWithoutAddress", "1s expect host ack", "expect host ack|nack <address>"},
        BadLine{"HostReadNoBytes", "1s expect host read 7E", "1..255 bytes read, not 0"},
        BadLine{"HostReadBadByte", "1s expect host read 7E F", "bad hex byte 'F'"},
        BadLine{"HostWithinTwice", "1s expect host ack 7E within 1ms within 2ms", "expect host ack|nack"},
        BadLine{"BadTime", "soon expect no line for 1s", "bad time"}),
    [](const auto& info) { return info.param.name; });

TEST(ExpectParses, UnknownEventListsExpect) {
  const auto parsed = parseScenario("1s explode\n");
  ASSERT_TRUE(std::holds_alternative<ScenarioError>(parsed));
  EXPECT_NE(std::get<ScenarioError>(parsed).message.find("nor an expectation (expect)"), std::string::npos);
}

// ---------------------------------------------------------------- the checker

Scenario scenario(const std::string& text) {
  // Parses a scenario for the checker tests. A parse error is reported with ADD_FAILURE because
  // the ASSERT macros return without a value and so cannot be used in a function that returns one.
  // The empty scenario that follows has no expectations, so a caller must not count on results
  // being there.
  auto parsed = parseScenario(text);
  if (auto* error = std::get_if<ScenarioError>(&parsed)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->message;
    return {};
  }
  return std::get<Scenario>(std::move(parsed));
}

// The core sits in Error_Handler from `trapped_at` on, in main before.
ExpectationChecker checker(const std::string& text, Picoseconds trapped_at = kLongestDuration) {
  // The lambda captures trapped_at by value, since the checker keeps it and calls it after this
  // function has returned. Location pairs the answer to "is the core in this function" with the
  // words that a miss report puts after "the core is". With the default time the core stays in
  // main for the whole of any test here.
  return ExpectationChecker(scenario(text).expectations, [trapped_at](const std::string& function, Picoseconds at) {
    const std::string here = at >= trapped_at ? "Error_Handler" : "main";
    return ExpectationChecker::Location{function == here, "in " + here};
  });
}

// Sends a whole line with its CR LF, all bytes at the same board time, so the line's time is `at`.
// Reports show the text without the line ending.
void print(ExpectationChecker& checks, const std::string& line, Picoseconds at) {
  for (const char c : line + "\r\n") checks.consoleByte(static_cast<uint8_t>(c), at);
}

// Builds the record of a one-address transaction that starts at `at` and ends 300 us later;
// windows are judged against that end as well.
I2cRecord busMasterRecord(uint16_t address, bool acked, std::vector<uint8_t> read, Picoseconds at) {
  I2cRecord record;
  record.at = at;
  record.duration = 300 * kMicrosecond;
  record.address.value = address;
  // The first byte on the bus is the 7-bit address shifted left with the read bit below it: 0x7E
  // goes out as 0xFC for a write and 0xFD for a read. `read` is tested here before it is moved
  // from below; the other way round the read bit would be lost.
  record.sent.push_back(I2cSentByte{static_cast<uint8_t>(address << 1 | (read.empty() ? 0 : 1)), acked, true});
  record.read = std::move(read);
  return record;
}

TEST(ExpectationChecker, LineMetInsideItsWindowOnlyWithTheSameText) {
  // Both windows run from 1.0 s to 1.6 s and the texts differ in their last character. The line at
  // 1.51 s meets the first expectation at once, while the second stays open, since a later line
  // could still match it, and is missed when its window closes.
  auto checks = checker(
      "1s expect line \"0x4 0xa3 0x1b 0x0\" within 600ms\n"
      "1s expect line \"0x4 0xa3 0x1b 0x1\" within 600ms\n");
  print(checks, "0x4 0xa3 0x1b 0x0", 900 * kMillisecond);  // before the window: counts for nothing
  print(checks, "0x4 0xa3 0x1b 0x0", 1510 * kMillisecond);
  checks.advanceTo(1600 * kMillisecond);
  const auto& results = checks.results();
  EXPECT_EQ(results[0].verdict, Verdict::kMet);
  EXPECT_EQ(results[0].decided_at, 1510 * kMillisecond);
  ASSERT_EQ(results[1].verdict, Verdict::kMissed);
  EXPECT_EQ(results[1].decided_at, 1600 * kMillisecond) << "a miss is dated at the window's end";
  EXPECT_EQ(results[1].report, "the console printed \"0x4 0xa3 0x1b 0x0\" at 1.510000 s");
  // firstMiss points into results() and is no copy, so the addresses can be compared.
  EXPECT_EQ(checks.firstMiss(), &results[1]);
}

TEST(ExpectationChecker, LineMissedWithNothingInTheWindowNamesTheLastLineBefore) {
  auto checks = checker("1s expect line \"x\" within 100ms\n");
  // The window runs from 1000 ms to 1100 ms. "Hello, world!" comes before it and the matching "x"
  // 1 ms after it, so neither counts, and the report quotes the line before the window rather than
  // the late one.
  print(checks, "Hello, world!", 7 * kMillisecond);
  print(checks, "x", 1101 * kMillisecond);  // a picosecond late would do
  checks.advanceTo(1100 * kMillisecond);
  EXPECT_EQ(checks.results()[0].verdict, Verdict::kMissed);
  EXPECT_EQ(checks.results()[0].report, "no console line in its window; the last one: \"Hello, world!\" at 0.007000 s");
}

TEST(ExpectationChecker, NoLineMissedByTheFirstLineInItsWindowAndMetWhenItCloses) {
  // The windows are 20 ms to 1.02 s and 2 s to 3 s. The line at 7 ms falls before the first. The
  // one at 2.5 s breaks the second at that moment, so the miss carries the time of the line and
  // not that of the window's end.
  auto checks = checker("20ms expect no line for 1s\n2s expect no line for 1s\n");
  print(checks, "Hello, world!", 7 * kMillisecond);
  print(checks, "error", 2500 * kMillisecond);
  checks.advanceTo(3 * kSecond);
  EXPECT_EQ(checks.results()[0].verdict, Verdict::kMet);
  EXPECT_EQ(checks.results()[1].verdict, Verdict::kMissed);
  EXPECT_EQ(checks.results()[1].decided_at, 2500 * kMillisecond);
  EXPECT_EQ(checks.results()[1].report, "the line \"error\" came at 2.500000 s");
}

TEST(ExpectationChecker, StoppedInIsJudgedAtTheWindowsEnd) {
  // The core is trapped at 100 ms and the windows end at 200 ms and 50 ms. A single step to 300 ms
  // passes both ends, yet the location is asked for at each window's own end: at 50 ms the core is
  // still in main. Asking at 300 ms would wrongly meet both.
  auto checks = checker("0s expect stopped in Error_Handler within 200ms\n0s expect stopped in Error_Handler within 50ms\n",
                        100 * kMillisecond);
  checks.advanceTo(300 * kMillisecond);
  EXPECT_EQ(checks.results()[0].verdict, Verdict::kMet);
  EXPECT_TRUE(checks.metStoppedIn("Error_Handler"));
  EXPECT_EQ(checks.results()[1].verdict, Verdict::kMissed);
  EXPECT_EQ(checks.results()[1].report, "the core is in main");
}

TEST(ExpectationChecker, HostExpectationTakesTheFirstTransactionToItsAddressFromItsTime) {
  auto checks = checker(
      "10ms expect host ack 7E\n"
      "10ms expect host nack 3F within 1ms\n"
      "20ms expect host read 7E FF FF\n"
      "30ms expect host read 7E FF FF\n"
      "40ms expect host ack 7E within 100us\n");
  checks.busMasterRecord(busMasterRecord(0x7E, false, {}, 5 * kMillisecond));  // before every window
  checks.busMasterRecord(busMasterRecord(0x3F, false, {}, 10 * kMillisecond));
  checks.busMasterRecord(busMasterRecord(0x7E, true, {}, 11 * kMillisecond));
  checks.busMasterRecord(busMasterRecord(0x7E, true, {0xFF, 0xFF}, 20 * kMillisecond));
  // The first transaction to the address decides. FF 00 instead of FF FF is a miss at once, and
  // the checker does not wait for a better one.
  checks.busMasterRecord(busMasterRecord(0x7E, true, {0xFF, 0x00}, 30 * kMillisecond));
  checks.busMasterRecord(busMasterRecord(0x7E, true, {}, 40 * kMillisecond));  // 300 us long: ends after its window
  const auto& results = checks.results();
  EXPECT_EQ(results[0].verdict, Verdict::kMet);
  // The transaction starts at 10 ms and ends at 10.3 ms, inside the window that closes at 11 ms.
  EXPECT_EQ(results[1].verdict, Verdict::kMet);
  EXPECT_EQ(results[2].verdict, Verdict::kMet);
  EXPECT_EQ(results[3].verdict, Verdict::kMissed);
  EXPECT_NE(results[3].report.find("the host saw"), std::string::npos) << results[3].report;
  EXPECT_NE(results[3].report.find("read FF 00"), std::string::npos) << results[3].report;
  EXPECT_EQ(results[4].verdict, Verdict::kMissed);
  // The transaction starts in the window but ends at 40.3 ms, after the close at 40.1 ms. The miss
  // is dated at the close, not at the end of the transaction.
  EXPECT_EQ(results[4].decided_at, 40 * kMillisecond + 100 * kMicrosecond);
  EXPECT_NE(results[4].report.find("after the window closed"), std::string::npos) << results[4].report;
}

TEST(ExpectationChecker, WindowsOpenAtTheEndStayUnjudgedAndHostWindowsCloseThere) {
  // A window from 1 s to 3 s in a run that ends at 2 s proves nothing either way, so the
  // expectation stays pending and does not count as a miss.
  auto short_run = checker("1s expect no line for 2s\n");
  short_run.finish(2 * kSecond);
  EXPECT_FALSE(short_run.missed());
  EXPECT_EQ(short_run.results()[0].verdict, Verdict::kPending);
  EXPECT_EQ(short_run.results()[0].report,
            "not judged: the run ended at 2.000000 s, before the window closed at 3.000000 s");
  // A host expectation without `within` has a window that lasts until the run ends. The first is
  // therefore missed at 2 s. The second would open at 3 s and stays pending.
  auto host_run = checker("1s expect host ack 7E\n3s expect host ack 7E\n");
  host_run.finish(2 * kSecond);
  EXPECT_EQ(host_run.results()[0].verdict, Verdict::kMissed);
  EXPECT_EQ(host_run.results()[0].report,
            "no transaction to 7E started and ended in its window; none before it either (the run ended at 2.000000 s)");
  EXPECT_EQ(host_run.results()[1].verdict, Verdict::kPending) << "its window never opened";

  // The line at 1 ms breaks the first expectation, and the run is finished at that same time. The
  // second had 5 s to go, and its report gives the miss as the reason instead of the end of the
  // run.
  auto cut = checker("0s expect no line for 1s\n0s expect line \"later\" within 5s\n");
  print(cut, "early", kMillisecond);
  cut.finish(kMillisecond);
  EXPECT_EQ(cut.results()[0].verdict, Verdict::kMissed);
  EXPECT_EQ(cut.results()[1].verdict, Verdict::kPending);
  EXPECT_EQ(cut.results()[1].report, "not tried: an earlier miss ended the run");
}

// The checker looks only at the windows an event can touch, whatever order
// they open and close in; of misses at one board time, the file's first
// line is the first miss.
TEST(ExpectationChecker, WindowsListedOutOfTimeOrderAreJudgedAsInTime) {
  auto lines = checker(
      "100ms expect no line for 900ms\n"  // opens after the next one, missed by the same line
      "50ms expect no line for 950ms\n"
      "0s expect line \"a\" within 2s\n"  // closes after the next one
      "0s expect line \"b\" within 1500ms\n"
      "600ms expect line \"b\" within 1s\n");
  // At 500 ms both "no line" windows are open, so one line misses two expectations at the same
  // time. The first listed is the first miss although its window opened later, at 100 ms against
  // 50 ms.
  print(lines, "x", 500 * kMillisecond);
  // One line can meet several expectations: at 1.2 s the windows of both "b" lines are open,
  // ending at 1.5 s and 1.6 s.
  print(lines, "b", 1200 * kMillisecond);
  lines.advanceTo(3 * kSecond);
  const auto& results = lines.results();
  EXPECT_EQ(results[0].verdict, Verdict::kMissed);
  EXPECT_EQ(results[1].verdict, Verdict::kMissed);
  EXPECT_EQ(lines.firstMiss(), &results[0]);
  EXPECT_EQ(results[2].verdict, Verdict::kMissed);
  EXPECT_EQ(results[2].decided_at, 2 * kSecond);
  EXPECT_EQ(results[3].verdict, Verdict::kMet);
  EXPECT_EQ(results[4].verdict, Verdict::kMet);

  auto ends = checker(
      "0s expect line \"a\" within 2s\n0s expect line \"b\" within 1s\n0s expect line \"c\" within 1s\n");
  ends.advanceTo(500 * kMillisecond);
  EXPECT_FALSE(ends.missed());
  // One step passes three window ends, two at 1 s and one at 2 s. Misses must be ordered by time
  // first and by place in the file second, so the first miss is index 1 and not index 0.
  ends.advanceTo(3 * kSecond);
  EXPECT_EQ(ends.firstMiss(), &ends.results()[1]) << "the earliest miss, and of two at 1 s the first listed";

  auto host = checker("20ms expect host ack 7E\n10ms expect host nack 7E\n30ms expect host ack 7E\n");
  // One transaction settles two expectations. At 25 ms both the 20 ms and the 10 ms window are
  // open; the acknowledged address meets the first and contradicts the `nack` of the second. The
  // third opens at 30 ms and has to wait for the next transaction, whose end at 35.3 ms is its
  // decision time.
  host.busMasterRecord(busMasterRecord(0x7E, true, {}, 25 * kMillisecond));
  host.busMasterRecord(busMasterRecord(0x7E, true, {}, 35 * kMillisecond));
  EXPECT_EQ(host.results()[0].verdict, Verdict::kMet);
  EXPECT_EQ(host.results()[1].verdict, Verdict::kMissed);
  EXPECT_EQ(host.results()[2].verdict, Verdict::kMet);
  EXPECT_EQ(host.results()[2].decided_at, 35 * kMillisecond + 300 * kMicrosecond);
}

TEST(ExpectationChecker, DeadlinesAreTheWindowEndsOnceEach) {
  const auto checks = checker(
      "1s expect no line for 1s\n0s expect line \"a\" within 2s\n0s expect host ack 7E\n"
      "0s expect host ack 7E within 3s\n");
  // The first two windows both end at 2 s and give one entry. The host expectation without
  // `within` gives none, because its window closes when the run ends and that time is not known
  // beforehand.
  EXPECT_EQ(checks.deadlines(), (std::vector<Picoseconds>{2 * kSecond, 3 * kSecond}));
}

TEST(ExpectationChecker, MissReportNamesFileLineTimeAndWhatCame) {
  auto checks = checker("# c\n1200ms expect line \"0x4 0xa3 0x1b 0x0\"   within 600ms  # blue\n");
  // Stepping to 2 s does not move the miss: it is dated at 1200 ms + 600 ms = 1.8 s. The line
  // number is 2 because the comment line is counted, and the quoted expectation has lost its extra
  // blanks and its comment.
  checks.advanceTo(2 * kSecond);
  EXPECT_EQ(describeMiss("default.scn", *checks.firstMiss()),
            "default.scn:2: expectation missed at 1.800000 s: 1200ms expect line \"0x4 0xa3 0x1b 0x0\" within 600ms\n"
            "  no console line in its window; none before it either");
}

// The end of a run: a stop of the firmware outranks a miss and carries it
// along; a miss silences the pending notes.
TEST(ExpectationChecker, RunJudgementAndNotes) {
  // A pending expectation leaves the run completed with an empty detail; it shows up only as a
  // note.
  auto passed = checker("1s expect no line for 2s\n");
  passed.finish(2 * kSecond);
  const RunJudgement clean = judgeRun("", passed, "a.scn");
  EXPECT_EQ(clean.exit_status, kExitRunCompleted);
  EXPECT_EQ(clean.detail, "");
  EXPECT_EQ(expectationNotes(passed, "a.scn"),
            (std::vector<std::string>{"note: a.scn:1: not judged: the run ended at 2.000000 s, before the window "
                                      "closed at 3.000000 s"}));
  // The first argument is the text of a firmware stop and is empty when there was none. Any stop
  // sets the exit status, even when no expectation was missed.
  const RunJudgement stopped = judgeRun("the core locked up at 1.000000 s", passed, "a.scn");
  EXPECT_EQ(stopped.exit_status, kExitFirmwareTrapped);
  EXPECT_EQ(stopped.detail, "the core locked up at 1.000000 s");

  // The first expectation is missed at 1 s. The second, from 3 s to 5 s, is still open when the
  // run ends at 4 s and would give a note if there were no miss.
  auto missed = checker("0s expect line \"a\" within 1s\n3s expect no line for 2s\n");
  missed.finish(4 * kSecond);
  const std::string miss = describeMiss("b.scn", *missed.firstMiss());
  EXPECT_EQ(expectationNotes(missed, "b.scn"), std::vector<std::string>{miss}) << "no note beside a miss";
  const RunJudgement judged = judgeRun("", missed, "b.scn");
  EXPECT_EQ(judged.exit_status, kExitExpectationMissed);
  EXPECT_EQ(judged.detail, miss);
  const RunJudgement both = judgeRun("main returned", missed, "b.scn");
  EXPECT_EQ(both.exit_status, kExitFirmwareTrapped) << "the stop is the cause of the miss after it";
  EXPECT_EQ(both.detail, "main returned\n" + miss);
}

// ---------------------------------------------------------------- JUnit text

TEST(JunitXml, EscapesMarkupAndWhatXmlCannotCarry) {
  EXPECT_EQ(xmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  // Line feed and tab become character references, because an XML parser turns the plain
  // characters into blanks inside an attribute value. Carriage return is written as visible text
  // instead, like the control characters in the next check.
  EXPECT_EQ(xmlEscape("x\ny\tz\r"), "x&#10;y&#9;z\\x0D");
  EXPECT_EQ(xmlEscape(std::string("\x01\x7F", 2)), "\\x01\\x7F");
  EXPECT_EQ(xmlEscape("\xC3\xA9"), "\xC3\xA9") << "UTF-8 stays";
  // Just the broken lead byte is escaped. The character after it is ordinary text and must not be
  // swallowed as if it were a continuation byte.
  EXPECT_EQ(xmlEscape("\xC3("), "\\xC3(") << "a lead byte without its continuation";
  // C0 AF would be a two-byte form of `/`, which UTF-8 forbids. Surrogates and U+FFFE have
  // well-formed bit patterns but are not characters XML allows, so their bytes are escaped one by
  // one too.
  EXPECT_EQ(xmlEscape("\xC0\xAF"), "\\xC0\\xAF") << "overlong";
  EXPECT_EQ(xmlEscape("\xED\xA0\x80"), "\\xED\\xA0\\x80") << "a surrogate";
  EXPECT_EQ(xmlEscape("\xEF\xBF\xBE"), "\\xEF\\xBF\\xBE") << "U+FFFE";
}

}  // namespace
}  // namespace models
