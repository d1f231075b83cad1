// The value change dump's format as readers need it: the header with its
// scopes, every value at the start, time stamps in order however the
// changes arrive, and the window of board time.
#include "emulator/trace/vcd_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace emulator {
namespace {

using models::kMillisecond;
using models::kNanosecond;
using models::Picoseconds;

// The dump's lines after $enddefinitions.
std::vector<std::string> body(const std::string& dump) {
  const std::string marker = "$enddefinitions $end\n";
  std::istringstream lines(dump.substr(dump.find(marker) + marker.size()));
  std::vector<std::string> result;
  for (std::string line; std::getline(lines, line);) result.push_back(line);
  return result;
}

TEST(VcdWriter, DeclaresEveryWireInItsScopeAndStartsWithAllValuesAtTimeZero) {
  std::ostringstream out;
  VcdWriter writer(out);
  writer.addWire("board", "SPI1_SCK", 0);
  writer.addWire("internal", "EXCEPTION", 15, 6);
  writer.addWire("board", "USART2_TX", 1);
  writer.finish(5 * kNanosecond);

  const std::string dump = out.str();
  EXPECT_NE(dump.find("$timescale 1 ns $end"), std::string::npos);
  // Wires of one scope together, scopes in the order first named.
  EXPECT_NE(dump.find("$scope module board $end\n$var wire 1 ! SPI1_SCK $end\n$var wire 1 # USART2_TX $end\n"
                      "$upscope $end\n$scope module internal $end\n$var wire 6 \" EXCEPTION $end\n$upscope $end\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(body(dump), (std::vector<std::string>{"#0", "$dumpvars", "0!", "b1111 \"", "1#", "$end", "#5"}));
}

// A pin nobody drives is neither level: `z`, from the start and later.
TEST(VcdWriter, AFloatingWireIsWrittenAsHighImpedance) {
  std::ostringstream out;
  VcdWriter writer(out);
  const auto select = writer.addWire("board", "RFID_CS", VcdWriter::kFloating);
  writer.change(select, 1, 10 * kNanosecond);
  writer.change(select, VcdWriter::kFloating, 20 * kNanosecond);
  writer.change(select, 0, 30 * kNanosecond);
  writer.finish(30 * kNanosecond);

  EXPECT_EQ(body(out.str()),
            (std::vector<std::string>{"#0", "$dumpvars", "z!", "$end", "#10", "1!", "#20", "z!", "#30", "0!"}));
}

TEST(VcdWriter, WritesChangesInTimeOrderWhateverOrderTheyArriveIn) {
  std::ostringstream out;
  VcdWriter writer(out);
  const auto clock = writer.addWire("board", "SCK", 0);
  const auto data = writer.addWire("board", "MOSI", 0);
  // A frame drawn when it ends, then a line that changed in between.
  writer.change(data, 1, 100 * kNanosecond);
  writer.change(clock, 1, 150 * kNanosecond);
  writer.change(clock, 0, 200 * kNanosecond);
  writer.change(data, 0, 120'999 * Picoseconds{1});  // 120.999 ns: written at 120
  writer.finish(300 * kNanosecond);

  EXPECT_EQ(body(out.str()), (std::vector<std::string>{"#0", "$dumpvars", "0!", "0\"", "$end", "#100", "1\"",
                                                       "#120", "0\"", "#150", "1!", "#200", "0!", "#300"}));
  EXPECT_EQ(writer.lateChanges(), 0u);
}

TEST(VcdWriter, KeepsTheLastChangeWithinANanosecondAndDropsChangesToTheSameValue) {
  std::ostringstream out;
  VcdWriter writer(out);
  const auto line = writer.addWire("board", "RFID_CS", 1);
  const auto other = writer.addWire("board", "INT", 0);
  writer.change(line, 0, 10 * kNanosecond);
  writer.change(line, 1, 10 * kNanosecond + Picoseconds{400});  // a glitch shorter than the timescale
  writer.change(other, 0, 20 * kNanosecond);                    // no change at all
  writer.change(line, 0, 30 * kNanosecond);
  writer.change(line, 1, 30 * kNanosecond);
  writer.change(line, 0, 30 * kNanosecond);
  writer.finish(30 * kNanosecond);

  EXPECT_EQ(body(out.str()), (std::vector<std::string>{"#0", "$dumpvars", "1!", "0\"", "$end", "#30", "0!"}));
}

TEST(VcdWriter, AWindowStartsWithTheValuesAtItsStartAndDropsWhatFollowsItsEnd) {
  std::ostringstream out;
  VcdWriter writer(out, {2 * kMillisecond, 3 * kMillisecond});
  const auto line = writer.addWire("board", "USART2_TX", 1);
  writer.change(line, 0, 1 * kMillisecond);  // before the window: only its value counts
  writer.change(line, 1, 2500 * models::kMicrosecond);
  writer.change(line, 0, 3 * kMillisecond);  // the end is part of the window
  writer.change(line, 1, 4 * kMillisecond);
  writer.finish(10 * kMillisecond);

  EXPECT_EQ(body(out.str()), (std::vector<std::string>{"#2000000", "$dumpvars", "0!", "$end", "#2500000", "1!",
                                                       "#3000000", "0!"}));
}

TEST(VcdWriter, AChangeOlderThanTheReorderWindowIsWrittenAtTheOldestOpenTimeAndCounted) {
  std::ostringstream out;
  VcdWriter writer(out);
  const auto fast = writer.addWire("board", "SCK", 0);
  const auto slow = writer.addWire("board", "TX", 1);
  // Enough changes, far enough apart, that the early ones must be written.
  Picoseconds at{0};
  for (int i = 0; i < 40'000; ++i) {
    at += 10 * models::kMicrosecond;
    writer.change(fast, static_cast<uint32_t>(i & 1), at);
  }
  writer.change(slow, 0, 1 * kMillisecond);
  writer.finish(at);

  EXPECT_EQ(writer.lateChanges(), 1u);
  const std::vector<std::string> lines = body(out.str());
  long previous = -1;
  for (const std::string& line : lines) {
    if (line.front() != '#') continue;
    const long stamp = std::stol(line.substr(1));
    ASSERT_GT(stamp, previous) << "time stamps out of order";
    previous = stamp;
  }
}

TEST(VcdWriter, RefusesWhatReadersCannotTellApart) {
  std::ostringstream out;
  VcdWriter writer(out);
  writer.addWire("board", "SDA", 1);
  EXPECT_THROW(writer.addWire("internal", "SDA", 1), std::invalid_argument);
  EXPECT_THROW(writer.addWire("internal", "WIDE", 0, 33), std::invalid_argument);
  EXPECT_THROW(VcdWriter(out, {3 * kMillisecond, 2 * kMillisecond}), std::invalid_argument);
  writer.finish(kMillisecond);
  EXPECT_THROW(writer.addWire("board", "LATE", 0), std::logic_error);
}

}  // namespace
}  // namespace emulator
