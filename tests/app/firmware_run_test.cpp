// The firmware's main on the host board: start-up, greeting, poll loop,
// identifier lines and every set-up failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware_harness.h"

namespace app_test {
namespace {

host::Board& board() { return host::Board::instance(); }

// Start times of the polls: the first frame after a quiet spell (the loop's
// delay) is the request's BitFramingReg <- 7.
std::vector<Picoseconds> pollStarts() {
  std::vector<Picoseconds> starts;
  const auto& frames = board().spiFrames();
  // Starts at 1 because a gap needs a frame before it. The reader's start-up traffic provides that
  // for the first poll.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // The 100 ms threshold lies well below the loop's delay of about 500 ms, so pauses inside a
    // poll are not taken for a new one as long as they stay shorter.
    if (frames[i].start - frames[i - 1].end > 100 * kMillisecond) {
      EXPECT_EQ(frames[i].mosi, (std::vector<uint8_t>{0x1A, 0x07})) << "poll starts with a request";
      starts.push_back(frames[i].start);
    }
  }
  return starts;
}

TEST(FirmwareRun, GreetsOnceThenPollsEveryHalfSecond) {
  // Long enough for the greeting and four polls at roughly 500, 1000, 1500 and 2000 ms after it,
  // with some room for start-up.
  const host::RunResult result = runFirmwareFor(2300 * kMillisecond);
  ASSERT_TRUE(result.ended);
  // A run that reaches its time limit has ended set and stopped empty; the set-up failures further
  // down give the reverse.
  ASSERT_FALSE(result.stopped.has_value());

  EXPECT_EQ(consoleText(), "Hello, world!\r\n");
  const auto lines = board().world().console().lines();
  ASSERT_EQ(lines.size(), 1u);
  const Picoseconds greeted = lines[0].at;

  const auto polls = pollStarts();
  ASSERT_GE(polls.size(), 4u);
  EXPECT_GE(polls[0] - greeted, 500 * kMillisecond);
  // The lower bound is the delay itself, and the upper one leaves 10 ms of slack. Between polls
  // the slack is 20 ms, because that interval also contains the work of the poll.
  EXPECT_LT(polls[0] - greeted, 510 * kMillisecond);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i] - polls[i - 1], 500 * kMillisecond) << "poll " << i;
    EXPECT_LT(polls[i] - polls[i - 1], 520 * kMillisecond) << "poll " << i;
  }
}

TEST(FirmwareRun, ReaderIsQuietBetweenGreetingAndFirstPoll) {
  // The run is cut off inside the first delay, before any poll can begin, so every frame recorded
  // must belong to start-up.
  runFirmwareFor(300 * kMillisecond);
  const auto lines = board().world().console().lines();
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& frame : board().spiFrames()) {
    EXPECT_LT(frame.end, lines[0].at) << "only rc522_init talks to the reader before the greeting";
  }
}

struct IdCase {
  const char* name;
  std::vector<uint8_t> uid;
  std::string line;
};

class IdentifierLine : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdentifierLine, OneLinePerSuccessfulPoll) {
  const IdCase& c = GetParam();
  const host::RunResult result = runFirmwareFor(1600 * kMillisecond, cardsInField({{"card", c.uid}}));
  ASSERT_TRUE(result.ended);

  const auto lines = board().world().console().lines();
  const std::size_t polls = pollStarts().size();
  ASSERT_GE(polls, 2u);
  // One line for the greeting and one per poll. A poll that printed nothing, or printed twice,
  // would break the count.
  ASSERT_EQ(lines.size(), 1 + polls);
  EXPECT_EQ(lines[0].text, "Hello, world!");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, c.line) << "line " << i;
  }
  // The line records hold text without its ending, so the whole output is rebuilt and compared to
  // check each CR LF as well.
  const std::string expected_text = "Hello, world!\r\n" + [&] {
    std::string all;
    for (std::size_t i = 0; i < polls; ++i) all += c.line + "\r\n";
    return all;
  }();
  EXPECT_EQ(consoleText(), expected_text);
}

// Bytes are printed in hex without padding, so 0x04 appears as 0x4 and 0x00 as 0x0. For the
// seven-byte card the line shows the cascade tag and the first three identifier bytes, not the
// full identifier.
INSTANTIATE_TEST_SUITE_P(
    Cards, IdentifierLine,
    ::testing::Values(IdCase{"NoLeadingZeros", {0x04, 0xA3, 0x1B, 0x00}, "0x4 0xa3 0x1b 0x0"},
                      IdCase{"LongestLine", {0xFF, 0xFF, 0xFF, 0xFF}, "0xff 0xff 0xff 0xff"},
                      IdCase{"SevenByteUidShowsCascadeTag",
                             {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
                             "0x88 0x4 0x11 0x22"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareRun, LongestIdentifierLineIs21Characters) {
  // 700 ms leaves room for just one poll, so the text after the greeting is a single line.
  runFirmwareFor(700 * kMillisecond, cardsInField({{"card", {0xFF, 0xFF, 0xFF, 0xFF}}}));
  const std::string text = consoleText();
  const std::string greeting = "Hello, world!\r\n";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // must hold before the sizes are subtracted.
  ASSERT_EQ(text.rfind(greeting, 0), 0u);
  // Four times "0xff" is 16, three spaces make 19, and CR LF brings it to 21.
  EXPECT_EQ(text.size() - greeting.size(), 21u);
}

TEST(FirmwareRun, KeysAndButtonsChangeNothing) {
  runFirmwareFor(1600 * kMillisecond, cardsInField({{"card", {0x04, 0xA3, 0x1B, 0x00}}}));
  // The results of the quiet run are copied out now, because the second run uses the same board.
  const std::string quiet = consoleText();
  const std::size_t quiet_frames = board().spiFrames().size();

  models::Scenario busy = cardsInField({{"card", {0x04, 0xA3, 0x1B, 0x00}}});
  // Presses one key per column along the diagonal, at 100, 200, 300 and 400 ms. They are never
  // released, so they stay down during the polls that follow.
  for (int c = 1; c <= 4; ++c) {
    busy.events.push_back({c * 100 * kMillisecond, models::KeyChange{models::Matrix::kKeypad, c, c, true}});
  }
  busy.events.push_back({250 * kMillisecond, models::KeyChange{models::Matrix::kButtons, 2, 4, true}});
  runFirmwareFor(1600 * kMillisecond, busy);
  EXPECT_EQ(consoleText(), quiet);
  EXPECT_EQ(board().spiFrames().size(), quiet_frames);
}

// --- Set-up failures -----------------------------------------------------------

struct FailureCase {
  const char* name;
  host::PlatformCall call;
  int nth;
  HAL_StatusTypeDef status;
};

class SetupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailure, StopsWithInterruptsMaskedAndNothingPrinted) {
  const FailureCase& c = GetParam();
  resetBoardAndFirmware();
  // The failure has to be set up after the reset and before the run, since the calls under test
  // happen during start-up.
  board().failCall(c.call, c.status, c.nth);
  board().setTimeLimit(2 * kSecond);
  const host::RunResult result = host::runFirmware();
  // Lifts the limit so that it plays no part when time is advanced by hand below.
  board().setTimeLimit(std::nullopt);

  ASSERT_TRUE(result.stopped.has_value()) << "firmware went on after the failure";
  EXPECT_FALSE(result.ended);
  EXPECT_TRUE(board().interruptsMasked());
  EXPECT_EQ(consoleText(), "");
  const uint32_t tick = uwTick;
  // With the tick interrupt still running, these 10 ms would move uwTick on; masked interrupts
  // leave it where it was.
  board().advance(10 * kMillisecond);
  EXPECT_EQ(uwTick, tick) << "the tick stops with the interrupts";
  // The failing call is the last status call the firmware made.
  ASSERT_FALSE(board().calls().empty());
  // If the firmware had carried on past the failure, a later call would be last in the record and
  // these checks would fail.
  const host::CallRecord& last = board().calls().back();
  EXPECT_EQ(last.call, c.call);
  EXPECT_TRUE(last.injected);
  EXPECT_EQ(last.result, c.status);
}

// The kernel clock call is made once for I2C and again for the UART, so the UART case fails the
// second one. The statuses vary between error, busy and time-out, because anything other than
// HAL_OK must stop the firmware.
INSTANTIATE_TEST_SUITE_P(
    ErrorHandlerSites, SetupFailure,
    ::testing::Values(
        FailureCase{"OscConfig", host::PlatformCall::RccOscConfig, 1, HAL_TIMEOUT},
        FailureCase{"ClockConfig", host::PlatformCall::RccClockConfig, 1, HAL_ERROR},
        FailureCase{"I2cInit", host::PlatformCall::I2cInit, 1, HAL_ERROR},
        FailureCase{"I2cAnalogFilter", host::PlatformCall::I2cAnalogFilter, 1, HAL_BUSY},
        FailureCase{"I2cDigitalFilter", host::PlatformCall::I2cDigitalFilter, 1, HAL_BUSY},
        FailureCase{"I2cKernelClock", host::PlatformCall::RccPeriphClkConfig, 1, HAL_ERROR},
        FailureCase{"SpiInit", host::PlatformCall::SpiInit, 1, HAL_ERROR},
        FailureCase{"UartInit", host::PlatformCall::UartInit, 1, HAL_ERROR},
        FailureCase{"UartTxFifoThreshold", host::PlatformCall::UartSetTxFifoThreshold, 1, HAL_BUSY},
        FailureCase{"UartRxFifoThreshold", host::PlatformCall::UartSetRxFifoThreshold, 1, HAL_BUSY},
        FailureCase{"UartDisableFifo", host::PlatformCall::UartDisableFifoMode, 1, HAL_TIMEOUT},
        FailureCase{"UartKernelClock", host::PlatformCall::RccPeriphClkConfig, 2, HAL_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareRun, MissingCrystalStopsAbout100msIntoClockSetUp) {
  resetBoardAndFirmware();
  board().setCrystalPresent(false);
  board().setTimeLimit(2 * kSecond);
  const host::RunResult result = host::runFirmware();
  ASSERT_TRUE(result.stopped.has_value());
  EXPECT_TRUE(board().interruptsMasked());
  EXPECT_EQ(consoleText(), "");
  // Nothing is injected here: the clock set-up waits for the crystal until its own time-out of 100
  // ms. The time is measured from the start of the run, so the upper bound also covers the code
  // before the wait.
  EXPECT_GE(result.stopped->at, 100 * kMillisecond);
  EXPECT_LT(result.stopped->at, 110 * kMillisecond);
}

TEST(FirmwareRun, StatusOfHalInitAndVoltageScalingIsIgnored) {
  resetBoardAndFirmware();
  board().failCall(host::PlatformCall::PwrVoltageScaling, HAL_TIMEOUT);
  // 300 ms is enough to reach the greeting, which proves that start-up went on, and too short for
  // a poll.
  board().setTimeLimit(300 * kMillisecond);
  const host::RunResult result = host::runFirmware();
  EXPECT_FALSE(result.stopped.has_value());
  EXPECT_EQ(consoleText(), "Hello, world!\r\n");
}

}  // namespace
}  // namespace app_test
