// How a board line settles: the chip's driver, then the devices outside, then
// the pull; what IDR shows of it; and the reader's two input lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "models/board_lines.h"
#include "models/board_world.h"

namespace models {
namespace {

// Checks how a pin's level follows from its configuration and from what the rest of the board puts
// on the line. Small builders make the configurations for two tables, one put to lineLevel and
// inputDataBit, the other to readerSelected and readerPowered, while pinConfig is tested on raw
// register words. The last tests ask outsideDrive what a BoardWorld does to a line. It learns
// through a callback which lines the chip pulls low, so a test can play the chip's part itself.
constexpr PinConfig input(PinPull pull) { return {PinMode::kInput, false, false, pull}; }
constexpr PinConfig pushPull(bool high) { return {PinMode::kOutput, false, high, PinPull::kNone}; }
// Set high, the pin lets go of the line and leaves it to the outside or the pull; only a low is
// driven.
constexpr PinConfig openDrain(bool high, PinPull pull) { return {PinMode::kOutput, true, high, pull}; }

struct LineCase {
  std::string name;
  PinConfig config;
  LineDrive outside;
  bool level;
  // Kept apart from level because an analog pin's line can be high while its input bit reads 0.
  bool idr;
};
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineResolution : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineResolution, LevelAndInputDataBit) {
  const LineCase& c = GetParam();
  EXPECT_EQ(lineLevel(c.config, c.outside), c.level);
  EXPECT_EQ(inputDataBit(c.config, c.outside), c.idr);
}

// Rows where two sources disagree fix the order: a released open drain with a pull-up and an
// outside low gives low, so the outside wins over the pull. With no source at all the level is
// low.
INSTANTIATE_TEST_SUITE_P(
    Drivers, LineResolution,
    ::testing::Values(
        LineCase{"PushPullHighBeatsAnOutsideLow", pushPull(true), LineDrive::kLow, true, true},
        LineCase{"PushPullLowBeatsAnOutsideHigh", pushPull(false), LineDrive::kHigh, false, false},
        LineCase{"OpenDrainLowBeatsThePullUp", openDrain(false, PinPull::kUp), LineDrive::kNone, false, false},
        LineCase{"ReleasedOpenDrainFollowsThePullUp", openDrain(true, PinPull::kUp), LineDrive::kNone, true, true},
        LineCase{"ReleasedOpenDrainFollowsTheOutside", openDrain(true, PinPull::kUp), LineDrive::kLow, false, false},
        LineCase{"ReleasedOpenDrainWithoutPullReadsLow", openDrain(true, PinPull::kNone), LineDrive::kNone, false,
                 false},
        LineCase{"InputFollowsThePullUp", input(PinPull::kUp), LineDrive::kNone, true, true},
        LineCase{"InputFollowsThePullDown", input(PinPull::kDown), LineDrive::kNone, false, false},
        LineCase{"OutsideHighBeatsThePullDown", input(PinPull::kDown), LineDrive::kHigh, true, true},
        LineCase{"FloatingInputReadsLow", input(PinPull::kNone), LineDrive::kNone, false, false},
        LineCase{"AlternateFunctionDrivesNothingHere", {PinMode::kAlternate, false, true, PinPull::kUp},
                 LineDrive::kNone, true, true},
        LineCase{"AnalogPinHasALineButNoInputBit", {PinMode::kAnalog, false, false, PinPull::kUp}, LineDrive::kNone,
                 true, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// MODER and PUPDR hold two bits per pin, so pin 5 starts at bit 10; the output type and ODR words
// hold one, so there it is bit 5.
TEST(PinConfig, ReadsThePinsFieldsOfThePortRegisters) {
  // Pin 5: output (MODER 01), open drain, ODR 1, pull-down (PUPDR 10).
  const PinConfig config = pinConfig(0x1u << 10, 1u << 5, 1u << 5, 0x2u << 10, 5);
  EXPECT_EQ(config.mode, PinMode::kOutput);
  EXPECT_TRUE(config.open_drain);
  EXPECT_TRUE(config.output_high);
  EXPECT_EQ(config.pull, PinPull::kDown);
  // PUPDR 11 is reserved: no pull.
  EXPECT_EQ(pinConfig(0, 0, 0, 0x3u << 10, 5).pull, PinPull::kNone);
  // Pin 15 has the top two bits of the word, 30 and 31.
  EXPECT_EQ(pinConfig(0xFFFF'FFFF, 0, 0, 0, 15).mode, PinMode::kAnalog);
}

// The two flags are not opposites: a line that is low without being driven leaves the reader
// neither selected nor powered.
struct ReaderCase {
  std::string name;
  PinConfig config;
  bool selected;  // as RFID_CS
  bool powered;   // as RFID_RST
};
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class ReaderLines : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderLines, SelectOnlyWhenDrivenLowPowerWhenTheLineIsHigh) {
  const ReaderCase& c = GetParam();
  EXPECT_EQ(readerSelected(c.config), c.selected);
  EXPECT_EQ(readerPowered(c.config), c.powered);
}

// A pull-down makes the line low but does not select, since that takes a low driven by the chip; a
// pull-up alone is enough for power.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderLines,
    ::testing::Values(ReaderCase{"ResetStateAnalog", {}, false, false},
                      ReaderCase{"DrivenLow", pushPull(false), true, false},
                      ReaderCase{"DrivenHigh", pushPull(true), false, true},
                      ReaderCase{"InputWithPullUp", input(PinPull::kUp), false, true},
                      ReaderCase{"InputWithPullDown", input(PinPull::kDown), false, false},
                      ReaderCase{"OpenDrainLow", openDrain(false, PinPull::kNone), true, false},
                      ReaderCase{"ReleasedOpenDrainWithPullUp", openDrain(true, PinPull::kUp), false, true},
                      ReaderCase{"ReleasedOpenDrainWithoutPull", openDrain(true, PinPull::kNone), false, false}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// Keys count from 1 and the pin arrays from 0, so key (2, 3) joins kKeypadColumns[1] and
// kKeypadRows[2].
TEST(OutsideDrive, APressedKeyPullsItsRowOnlyWhileItsColumnIsDrivenLow) {
  BoardWorld world;
  world.keypad().setPressed(2, 3, true);  // KP_C2 to KP_R3
  const BoardPin row = kKeypadRows[2];
  // Matches no real line, so at first the chip drives nothing low.
  BoardPin driven_low{'-', -1};
  // Captures by reference: each new value of driven_low changes the answer of the same callback.
  const auto chip_drives_low = [&](BoardPin line) { return line.port == driven_low.port && line.pin == driven_low.pin; };
  EXPECT_EQ(outsideDrive(world, row, chip_drives_low), LineDrive::kNone);
  driven_low = kKeypadColumns[0];  // another column
  EXPECT_EQ(outsideDrive(world, row, chip_drives_low), LineDrive::kNone);
  driven_low = kKeypadColumns[1];
  EXPECT_EQ(outsideDrive(world, row, chip_drives_low), LineDrive::kLow);
  EXPECT_EQ(outsideDrive(world, kKeypadRows[0], chip_drives_low), LineDrive::kNone);
  EXPECT_EQ(outsideDrive(world, kKeypadColumns[1], chip_drives_low), LineDrive::kNone);  // columns are the chip's
}

// Unlike the keypad rows, this line is driven by the board both ways, so at rest it is kHigh and
// not kNone.
TEST(OutsideDrive, TheBoardHoldsRow4UnlessAKeyPullsItLow) {
  BoardWorld world;
  bool column1_low = false;
  const auto chip_drives_low = [&](BoardPin line) {
    return column1_low && line.port == kButtonColumns[0].port && line.pin == kButtonColumns[0].pin;
  };
  EXPECT_EQ(outsideDrive(world, kRow4, chip_drives_low), LineDrive::kHigh);
  world.setRow4High(false);
  EXPECT_EQ(outsideDrive(world, kRow4, chip_drives_low), LineDrive::kLow);
  // Back to high first, so that the low expected below can come only from the key, which wins over
  // the board's high.
  world.setRow4High(true);
  world.buttons().setPressed(1, 4, true);
  column1_low = true;
  EXPECT_EQ(outsideDrive(world, kRow4, chip_drives_low), LineDrive::kLow);
  // ROW1..ROW3 have pulls of their own: the board leaves them alone.
  EXPECT_EQ(outsideDrive(world, kButtonRows[0], chip_drives_low), LineDrive::kNone);
}

}  // namespace
}  // namespace models
