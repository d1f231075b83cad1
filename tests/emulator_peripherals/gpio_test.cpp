// GPIO ports with the board around them: set/reset registers, open-drain
// outputs, pulls, the key matrices and the reader's control lines.
#include <gtest/gtest.h>

#include "emulator/stm32g070.h"
#include "fake_board.h"

namespace emulator {
namespace {

// Byte offsets inside one port's register window. They serve every port, because the tests go
// through a GpioPort object and not through absolute addresses.
constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14, kBsrr = 0x18,
                   kBrr = 0x28;

// Builds the chip on a fake board and a simulated world. Tests set a pin up with configure(), set
// its output latch with drive() and read the resulting line level back through idr().
class BoardGpio : public ::testing::Test {
 protected:
  BoardGpio() : chip(board, world, {}) {
    chip.reset();
    // 0x2F sets bits 0 to 3 and 5. It must come before any port access: with its clock off a port
    // drops writes and reads 0, so configure() would have no effect.
    chip.rcc().write(0x34, 0x2F, 4);  // all port clocks
  }
  // Pull codes are 0b01 for up, 0b10 for down and 0b00 for none. Each write keeps the other pins'
  // fields; for pin 6 the two-bit fields sit at bit 12, so the mask is 0x3000. The mode goes last,
  // so that the pin never drives with the previous output type or pull.
  void configure(BoardPin line, PinMode mode, bool open_drain, uint32_t pull) {
    GpioPort& port = chip.gpio(line.port);
    const int pin = line.pin;
    port.write(kOtyper, (port.read(kOtyper, 4) & ~(1u << pin)) | (open_drain ? 1u << pin : 0u), 4);
    port.write(kPupdr, (port.read(kPupdr, 4) & ~(3u << 2 * pin)) | (pull << 2 * pin), 4);
    port.write(kModer, (port.read(kModer, 4) & ~(3u << 2 * pin)) | (static_cast<uint32_t>(mode) << 2 * pin), 4);
  }
  // Changes only the output latch, so it also works before the pin is an output and can preset the
  // level it will start with.
  void drive(BoardPin line, bool high) { chip.gpio(line.port).write(high ? kBsrr : kBrr, 1u << line.pin, 4); }
  bool idr(BoardPin line) { return ((chip.gpio(line.port).read(kIdr, 4) >> line.pin) & 1) != 0; }

  // The chip is built from the board and the world, so both must stay declared before it.
  testing::FakeBoard board;
  models::BoardWorld world;
  Stm32g070Peripherals chip;
};

TEST_F(BoardGpio, BsrrSetWinsOverResetAndBrrClears) {
  GpioPort& port = chip.gpio('C');
  port.write(kBsrr, 0x0000'00F0, 4);
  port.write(kBsrr, 0x0030'0000, 4);  // reset pins 4, 5
  EXPECT_EQ(port.read(kOdr, 4), 0x00C0u);
  port.write(kBsrr, 0x0080'0080, 4);  // set and reset pin 7: set wins
  EXPECT_EQ(port.read(kOdr, 4), 0x00C0u);
  // 0x1A is BSRR + 2, so bit 6 of the halfword is bit 22 of the register and resets pin 6: 0xC0
  // becomes 0x80.
  port.write(0x1A, 0x0040, 2);        // halfword into the reset half
  EXPECT_EQ(port.read(kOdr, 4), 0x0080u);
  port.write(kBrr, 0x0080, 4);
  EXPECT_EQ(port.read(kOdr, 4), 0u);
  EXPECT_EQ(port.read(kBsrr, 4), 0u) << "write-only";
}

TEST_F(BoardGpio, PinLevelsFromDriversPullsAndOpenDrain) {
  const BoardPin pin{'C', 6};
  configure(pin, PinMode::kInput, false, 0b01);
  EXPECT_TRUE(idr(pin)) << "pull-up, nothing driving";
  configure(pin, PinMode::kInput, false, 0b10);
  EXPECT_FALSE(idr(pin)) << "pull-down";
  configure(pin, PinMode::kOutput, true, 0b01);
  drive(pin, true);
  EXPECT_TRUE(idr(pin)) << "open-drain released, pulled up";
  drive(pin, false);
  EXPECT_FALSE(idr(pin)) << "open-drain low drives low";
  configure(pin, PinMode::kOutput, true, 0b00);
  drive(pin, true);
  // With no pull the released line floats, so the test asks the port what it drives and not what
  // level it reads.
  EXPECT_FALSE(chip.gpio('C').drivesHigh(6)) << "open-drain never drives high";
  configure(pin, PinMode::kOutput, false, 0b10);
  drive(pin, true);
  EXPECT_TRUE(idr(pin)) << "push-pull high beats the pull-down";
  configure(pin, PinMode::kAnalog, false, 0b01);
  EXPECT_FALSE(idr(pin)) << "analog pins read 0";
}

TEST_F(BoardGpio, KeypadRowFollowsPressedKeyOnALowColumn) {
  const BoardPin column = kKeypadColumns[2];  // KP_C3
  const BoardPin row = kKeypadRows[1];        // KP_R2
  configure(row, PinMode::kInput, false, 0b01);
  configure(kKeypadRows[0], PinMode::kInput, false, 0b01);
  // Latching high first lets the open-drain column start released.
  drive(column, true);
  configure(column, PinMode::kOutput, true, 0b00);
  // setPressed() counts columns and rows from 1, while the pin arrays count from 0: (3, 2) joins
  // kKeypadColumns[2] and kKeypadRows[1].
  world.keypad().setPressed(3, 2, true);
  EXPECT_TRUE(idr(row)) << "column released";
  drive(column, false);
  EXPECT_FALSE(idr(row));
  EXPECT_TRUE(idr(kKeypadRows[0])) << "other rows stay high";
  world.keypad().setPressed(3, 2, false);
  EXPECT_TRUE(idr(row));
}

TEST_F(BoardGpio, ButtonRowsAndRow4) {
  const BoardPin column = kButtonColumns[1];  // COL2, PA8
  configure(kButtonRows[0], PinMode::kInput, false, 0b01);
  configure(kButtonRows[3], PinMode::kInput, false, 0b00);  // ROW4: no pull
  configure(column, PinMode::kOutput, true, 0b00);
  drive(column, false);
  world.buttons().setPressed(2, 1, true);
  EXPECT_FALSE(idr(kButtonRows[0]));
  world.setRow4High(true);
  EXPECT_TRUE(idr(kButtonRows[3]));
  world.setRow4High(false);
  EXPECT_FALSE(idr(kButtonRows[3]));
  world.setRow4High(true);
  world.buttons().setPressed(2, 4, true);
  EXPECT_FALSE(idr(kButtonRows[3])) << "a pressed key on a low column pulls ROW4 down";
}

TEST_F(BoardGpio, ChipSelectWindowsAreCountedAndTheResetLineReachesTheReader) {
  // The reader answers only while its reset line is high.
  chip.rcc().write(0x40, 1u << 12, 4);  // SPI1 clock
  // The output latches are still 0, so both lines go low here: a select window opens and the
  // reader is held in reset. A window counts once chip select rises, hence 0 and then 1 below.
  configure(kRfidCs, PinMode::kOutput, false, 0);
  configure(kRfidRst, PinMode::kOutput, false, 0);
  EXPECT_EQ(chip.spiFrames(), 0u);
  drive(kRfidCs, true);
  EXPECT_EQ(chip.spiFrames(), 1u);
  auto read_version = [&] {
    drive(kRfidCs, false);
    Spi& spi = chip.spi1();
    spi.write(0x04, 0x1700, 4);   // 8-bit frames, FRXTH
    spi.write(0x00, 0x0344, 4);   // master, SSM+SSI, SPE, BR /2
    // A read address is the register shifted left by one with bit 7 set: 0x37 gives 0x6E, then
    // 0xEE. The second byte only supplies clocks for the answer.
    spi.write(0x0C, 0xEE, 1);     // read register 0x37
    spi.write(0x0C, 0x00, 1);
    board.advance(10 * models::kMicrosecond);
    // Discards the byte received while the address went out; the version is the second one.
    spi.read(0x0C, 1);
    const uint32_t value = spi.read(0x0C, 1);
    drive(kRfidCs, true);
    return value;
  };
  EXPECT_EQ(read_version(), 0x00u) << "held in power-down";
  drive(kRfidRst, true);
  board.advance(models::kMillisecond);
  EXPECT_NE(read_version(), 0x00u);
  EXPECT_EQ(chip.spiFrames(), 3u);
  EXPECT_TRUE(chip.pinLevel('B', 2));
}

TEST_F(BoardGpio, AccessWithThePortClockOffIsDroppedAndReported) {
  chip.rcc().write(0x34, 0x0, 4);
  chip.gpio('B').write(kBsrr, 0x4, 4);
  // peek() looks past the clock gate and shows the latch unchanged, while read() answers 0 because
  // of the gate.
  EXPECT_EQ(chip.gpio('B').peek(kOdr), 0u);
  EXPECT_EQ(chip.gpio('B').read(kModer, 4), 0u);
  EXPECT_TRUE(board.reported(ReportKind::kFirmwareMistake));
}

TEST_F(BoardGpio, RccResetBitReturnsThePortToItsResetState) {
  configure(kRfidCs, PinMode::kOutput, false, 0);
  EXPECT_FALSE(chip.pinLevel('A', 4));
  // The reset returns pin 4 to analog mode, so it stops driving chip select low. The line rises
  // and closes the window that configure() opened, which makes the count 1.
  chip.rcc().write(0x24, 0x1, 4);  // IOPRSTR: GPIOARST
  chip.rcc().write(0x24, 0x0, 4);
  EXPECT_EQ(chip.gpio('A').read(kModer, 4), 0xEBFF'FFFFu);
  EXPECT_EQ(chip.spiFrames(), 1u) << "the chip select was released";
}

}  // namespace
}  // namespace emulator
