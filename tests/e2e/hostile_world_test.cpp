// The real image against hostile cards and a faulty reader, under the memory
// guard. Every case checks that each poll returns (the poll loop goes on at
// its pace to the end of the run), that the console carries only what it may
// (the greeting, identifier lines, the driver's "error" and four-byte FIFO
// traces, each ended by CR LF), that the guard saw nothing, and what the
// case's own polls must print.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "guarded_board.h"

namespace emulator {
namespace {

using models::kMicrosecond;
using models::kMillisecond;
using models::Picoseconds;

constexpr Picoseconds kRun = 3200 * kMillisecond;  // six polls
constexpr uint8_t kFifoDataReg = 0x09;
constexpr uint8_t kReqa = 0x26;
constexpr const char* kUid = "04 A3 1B 00";
constexpr const char* kIdLine = "0x4 0xa3 0x1b 0x0";

bool imageMissing() { return !std::filesystem::exists(HALYARD_IMAGE); }

std::unique_ptr<Emulator> board(const std::string& scenario_text) {
  EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.scenario = scenario(scenario_text);
  return guardedBoard(std::move(options));
}

std::string at(Picoseconds t) { return std::to_string(t.count()) + "ps "; }

// Each poll begins with the REQA byte written into the reader's FIFO.
std::vector<Picoseconds> pollStarts(Emulator& emulator) {
  std::vector<SpiByte> selected;
  for (const SpiByte& byte : emulator.peripherals().spiTrace()) {
    if (byte.selected) selected.push_back(byte);
  }
  std::vector<Picoseconds> starts;
  for (std::size_t i = 0; i + 1 < selected.size(); i += 2) {
    if (selected[i].mosi == (kFifoDataReg << 1) && selected[i + 1].mosi == kReqa) starts.push_back(selected[i + 1].at);
  }
  return starts;
}

// When the card answers in the second poll of an undisturbed run: its ATQA,
// then its anticollision answer (start and end on air).
struct AnswerTimes {
  Picoseconds atqa_start;
  Picoseconds uid_start;
  Picoseconds uid_end;
};
const AnswerTimes& secondPollAnswers() {
  static const AnswerTimes times = [] {
    auto emulator = board(std::string("0ms card enter c ") + kUid + "\n");
    emulator->runUntil({}, 1300 * kMillisecond);
    const auto& answers = emulator->world().reader().answersOnAir();
    if (answers.size() < 4) throw std::runtime_error("fewer than two polls answered");
    return AnswerTimes{answers[2].first, answers[3].first, answers[3].second};
  }();
  return times;
}

// What the polls that start in [from, to) must print.
enum class Prints { kTheIdentifier, kNoIdentifier, kError };
struct Expectation {
  Prints prints;
  Picoseconds from{0};
  Picoseconds to = Picoseconds::max();
  int errors = 1;  // kError: "error" lines in each poll
};

struct HostileCase {
  std::string name;
  std::function<std::string(const AnswerTimes&)> scenario;
  std::vector<Expectation> expected;
  Picoseconds run = kRun;
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::string cardFor(const std::string& fault) {
  return std::string("0ms card enter c ") + kUid + (fault.empty() ? "" : " fault " + fault) + "\n";
}

HostileCase cardCase(std::string name, std::string fault, Prints prints) {
  return {std::move(name), [fault](const AnswerTimes&) { return cardFor(fault); }, {{prints}}};
}

// Two cards whose identifiers differ first in bit `bit` (0..31, in the
// order they go on air) of the anticollision answer.
HostileCase collisionAt(int bit) {
  uint8_t other[4] = {0x04, 0xA3, 0x1B, 0x00};
  other[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  char text[32];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", other[0], other[1], other[2], other[3]);
  return {"CollisionAtBit" + std::to_string(bit),
          [text = std::string(text)](const AnswerTimes&) { return cardFor("") + "0ms card enter d " + text + "\n"; },
          {{Prints::kError}}};
}

// The card leaves `bits` bit periods (start bit included) into its
// anticollision answer of the second poll, and another comes 100 ms later.
HostileCase leavesDuringAnswer(std::string name, double bits) {
  return {std::move(name),
          [bits](const AnswerTimes& t) {
            const Picoseconds etu = models::carrierCycles(models::kCyclesPerEtu);
            const Picoseconds leave = t.uid_start + Picoseconds{static_cast<int64_t>(bits * etu.count())};
            return cardFor("") + at(leave) + "card leave c\n" + at(leave + 100 * kMillisecond) + "card enter e " +
                   kUid + "\n";
          },
          {{Prints::kTheIdentifier, Picoseconds{0}, 900 * kMillisecond},
           {Prints::kNoIdentifier, 900 * kMillisecond, 1300 * kMillisecond},
           {Prints::kTheIdentifier, 1300 * kMillisecond}}};
}

// The reader fails from 800 ms to 1900 ms with a card in the field all along.
HostileCase readerFails(std::string name, std::string fault, std::vector<Expectation> during) {
  std::vector<Expectation> expected = {{Prints::kTheIdentifier, Picoseconds{0}, 800 * kMillisecond},
                                       {Prints::kTheIdentifier, 1900 * kMillisecond}};
  for (Expectation& e : during) {
    e.from = 800 * kMillisecond;
    e.to = 1900 * kMillisecond;
    expected.push_back(e);
  }
  return {std::move(name),
          [fault](const AnswerTimes&) { return cardFor("") + "800ms reader " + fault + "\n1900ms reader present\n"; },
          std::move(expected)};
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases = {
      // 64 bytes, the FIFO's size, take 5.5 ms on air: longer than the
      // driver's 100 reads of ComIrqReg (3.2 ms), so the exchange times out.
      cardCase("LongestFrameTheFifoTakes", "long", Prints::kNoIdentifier),
      cardCase("WrongCheckByte", "wrong-bcc", Prints::kNoIdentifier),
      cardCase("PartialLastByte", "partial", Prints::kNoIdentifier),
      cardCase("AnswersAfterTheReaderTimerExpired", "late", Prints::kNoIdentifier),
      leavesDuringAnswer("LeavesInItsStartBit", 0.5),
      leavesDuringAnswer("LeavesInByte0", 1 + 4.5),
      leavesDuringAnswer("LeavesInByte1", 1 + 9 + 4.5),
      leavesDuringAnswer("LeavesInByte3", 1 + 27 + 4.5),
      leavesDuringAnswer("LeavesInTheCheckByte", 1 + 36 + 4.5),
      readerFails("ReaderAbsent", "absent", {{Prints::kNoIdentifier}}),
      // ComIrqReg and ErrorReg read 0xFF: the request and the halt each end in "error".
      readerFails("ReaderFloating", "floating", {{Prints::kError, {}, {}, 2}}),
      readerFails("ReaderRandom", "random", {}),
      // Noise on MISO reaches every branch of the exchange: random FIFO
      // levels (clamped to the 16-byte buffers), errors, timeouts.
      {"ReaderRandomForFortyPolls", [](const AnswerTimes&) { return cardFor("") + "0ms reader random\n"; }, {},
       20 * models::kSecond},
      readerFails("MisoStuckLow", "miso-low", {{Prints::kNoIdentifier}}),
      readerFails("MisoStuckHigh", "miso-high", {{Prints::kError, {}, {}, 2}}),
      // Nothing sets the reader up again after its reset: the antenna stays
      // off, and no card answers for the rest of the run.
      {"ReaderResetDuringAnticollision",
       [](const AnswerTimes& t) { return cardFor("") + at(t.uid_start - 20 * kMicrosecond) + "reader reset\n"; },
       {{Prints::kTheIdentifier, Picoseconds{0}, 900 * kMillisecond},
        {Prints::kNoIdentifier, 900 * kMillisecond}}},
  };
  for (int bit = 0; bit < 32; ++bit) cases.push_back(collisionAt(bit));
  return cases;
}

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "0x4 0xa3 0x1b 0x0": four bytes as printf's %x writes them.
bool identifierLine(const std::string& line) {
  std::size_t at = 0;
  for (int byte = 0; byte < 4; ++byte) {
    if (byte > 0 && (at >= line.size() || line[at++] != ' ')) return false;
    if (line.compare(at, 2, "0x") != 0) return false;
    at += 2;
    std::size_t digits = 0;
    for (; at < line.size() && lowerHex(line[at]); ++at) ++digits;
    if (digits < 1 || digits > 2) return false;
  }
  return at == line.size();
}

// The driver's trace of a four-byte FIFO: "0a 1b 2c 3d ".
bool fifoTraceLine(const std::string& line) {
  if (line.size() != 12) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i % 3 == 2 ? line[i] != ' ' : !lowerHex(line[i])) return false;
  }
  return true;
}

bool allowedLine(const std::string& line) { return line == "error" || identifierLine(line) || fifoTraceLine(line); }

class HostileWorld : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileWorld, EveryPollReturnsAndPrintsOnlyAllowedLines) {
  if (imageMissing()) GTEST_SKIP() << "firmware image " << HALYARD_IMAGE << " not built";
  const HostileCase& c = GetParam();
  const std::string text = c.scenario(secondPollAnswers());
  SCOPED_TRACE(text);
  auto emulator = board(text);
  const StopReason stop = emulator->runUntil({}, c.run);
  EXPECT_EQ(stop, StopReason::kTimeLimit);
  EXPECT_TRUE(emulator->machine().guardViolations().empty());
  EXPECT_FALSE(emulator->trap()) << emulator->trap()->handler;

  // The loop polls every 500 ms or so to the end of the run.
  const std::vector<Picoseconds> starts = pollStarts(*emulator);
  ASSERT_GE(starts.size(), 5u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_LT(starts[i] - starts[i - 1], 520 * kMillisecond) << "poll " << i;
  }
  EXPECT_GT(starts.back(), c.run - 520 * kMillisecond) << "the last poll never returned";

  // Lines: the greeting first and once, then only allowed lines, each ended by CR LF.
  const std::string console = emulator->console().text();
  ASSERT_EQ(console.rfind("Hello, world!\r\n", 0), 0u) << console;
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < console.size();) {
    const std::size_t end = console.find("\r\n", from);
    ASSERT_NE(end, std::string::npos) << "unfinished line: " << console.substr(from);
    lines.push_back(console.substr(from, end - from));
    from = end + 2;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(allowedLine(lines[i])) << "line " << i << ": '" << lines[i] << "'";
  }

  // What each poll printed, by the lines that ended before the next began.
  const auto console_lines = emulator->console().lines();
  for (std::size_t poll = 0; poll < starts.size(); ++poll) {
    const Picoseconds begin = starts[poll];
    const Picoseconds end = poll + 1 < starts.size() ? starts[poll + 1] : c.run;
    int identifiers = 0, ours = 0, errors = 0;
    for (const auto& line : console_lines) {
      if (line.at < begin || line.at >= end) continue;
      identifiers += line.text.rfind("0x", 0) == 0 ? 1 : 0;
      ours += line.text == kIdLine ? 1 : 0;
      errors += line.text == "error" ? 1 : 0;
    }
    for (const Expectation& e : c.expected) {
      if (begin < e.from || begin >= e.to || end == c.run) continue;  // the last poll may be cut by the run's end
      SCOPED_TRACE("poll at " + std::to_string(begin.count() / 1'000'000'000) + " ms");
      switch (e.prints) {
        case Prints::kTheIdentifier:
          EXPECT_EQ(ours, 1);
          EXPECT_EQ(identifiers, 1);
          break;
        case Prints::kNoIdentifier:
          EXPECT_EQ(identifiers, 0);
          break;
        case Prints::kError:
          EXPECT_EQ(identifiers, 0);
          EXPECT_EQ(errors, e.errors);
          break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileWorld, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace emulator
