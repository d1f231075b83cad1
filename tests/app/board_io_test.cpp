// Matrix scanners, the host-link counter and interrupt routing, the
// diagnostic printer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "firmware_harness.h"
#include "main.h"
#include "stm32g0xx_it.h"

namespace app_test {
namespace {

// One board instance serves all tests in the process, so the fixtures below boot the firmware
// before each test instead of relying on what the last one left.
host::Board& board() { return host::Board::instance(); }
models::BoardWorld& world() { return board().world(); }

struct PinRef {
  char port;
  int number;
};
const std::vector<PinRef> kKeypadColumns = {{'D', 3}, {'B', 3}, {'B', 4}, {'B', 5}};
const std::vector<PinRef> kButtonColumns = {{'B', 15}, {'A', 8}, {'D', 1}};

class MatrixScanTest : public ::testing::Test {
 protected:
  // A fatal failure while booting is passed on to SetUp, and the test body is then not run on a
  // half-started board.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(bootFirmware()); }

  // A column counts as released when its output is high. The checks are non-fatal, so one run
  // names every column that was left low.
  static void expectReleased(const std::vector<PinRef>& columns) {
    for (const auto& column : columns) {
      EXPECT_TRUE(board().pin(column.port, column.number).output_level)
          << "column P" << column.port << column.number << " left selected";
    }
  }
};

TEST_F(MatrixScanTest, EveryKeyHasItsOwnBit) {
  for (int column = 1; column <= 4; ++column) {
    for (int row = 1; row <= 4; ++row) {
      // Without this the key from the previous pass would stay down and add its bit to the word.
      world().keypad().releaseAll();
      world().keypad().setPressed(column, row, true);
      scan_keypad();
      // Each column takes four bits, with row 1 lowest: column 3, row 2 gives bit 4 * 2 + 1 = 9,
      // or 0x0200.
      EXPECT_EQ(keypad_state, 1u << (4 * (column - 1) + (row - 1)))
          << "KP_C" << column << " x KP_R" << row;
      expectReleased(kKeypadColumns);
    }
  }
}

TEST_F(MatrixScanTest, EveryButtonHasItsOwnBit) {
  for (int column = 1; column <= 3; ++column) {
    for (int row = 1; row <= 4; ++row) {
      world().buttons().releaseAll();
      world().buttons().setPressed(column, row, true);
      scan_buttons();
      EXPECT_EQ(button_state, 1u << (4 * (column - 1) + (row - 1)))
          << "COL" << column << " x ROW" << row;
      expectReleased(kButtonColumns);
    }
  }
}

struct MatrixCase {
  const char* name;
  bool keypad;
  std::vector<std::pair<int, int>> pressed;
  uint16_t word;
};

// Inherits the booted fixture and its release check, and adds the parameter, so one test body
// covers both matrices.
class MatrixWord : public MatrixScanTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(MatrixWord, ScanGivesWordAndKeepsPreviousOne) {
  const MatrixCase& c = GetParam();
  auto& matrix = c.keypad ? world().keypad() : world().buttons();
  void (*scan)() = c.keypad ? scan_keypad : scan_buttons;
  // These are references, not copies: every scan below changes the firmware's globals, and the
  // checks must see the new values.
  uint16_t& state = c.keypad ? keypad_state : button_state;
  uint16_t& old_state = c.keypad ? old_keypad_state : old_button_state;

  // The first scan puts a known word, 0x0001, in the state. After the next scan that word must
  // turn up in the old state, which shows that the previous result is saved before it is
  // overwritten.
  matrix.setPressed(1, 1, true);
  scan();
  const uint16_t first = state;
  ASSERT_EQ(first, 0x0001);

  // The key at 1,1 must go up first, or bit 0 would remain in every expected word.
  matrix.releaseAll();
  for (const auto& [column, row] : c.pressed) {
    matrix.setPressed(column, row, true);
  }
  scan();
  EXPECT_EQ(state, c.word);
  EXPECT_EQ(old_state, first);
  // Nothing changed between the two scans, so the old word catches up with the current one. Code
  // that looks for changes by comparing both words then sees none.
  scan();
  EXPECT_EQ(old_state, c.word) << "same keys held: both words equal";
  expectReleased(c.keypad ? kKeypadColumns : kButtonColumns);
}

std::vector<std::pair<int, int>> allKeys(int columns) {
  std::vector<std::pair<int, int>> keys;
  for (int c = 1; c <= columns; ++c) {
    for (int r = 1; r <= 4; ++r) keys.push_back({c, r});
  }
  return keys;
}

// The words follow from 4 * (column - 1) + (row - 1): button column 2, row 4 is bit 7, or 0x0080.
// Three button columns fill only twelve bits, hence 0x0FFF for all of them.
INSTANTIATE_TEST_SUITE_P(
    Words, MatrixWord,
    ::testing::Values(MatrixCase{"KeypadNothing", true, {}, 0x0000},
                      MatrixCase{"KeypadC3R2", true, {{3, 2}}, 0x0200},
                      MatrixCase{"KeypadAll", true, allKeys(4), 0xFFFF},
                      MatrixCase{"ButtonsNothing", false, {}, 0x0000},
                      MatrixCase{"ButtonsCol2Row4", false, {{2, 4}}, 0x0080},
                      MatrixCase{"ButtonsAll", false, allKeys(3), 0x0FFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MatrixScanTest, Row4HasNoPullAndReadsWhatTheBoardHolds) {
  world().setRow4High(false);
  scan_buttons();
  // Row 4 owns the top bit of each group of four, so bits 3, 7 and 11 are set: 0x008 + 0x080 +
  // 0x800.
  EXPECT_EQ(button_state, 0x0888) << "a low ROW4 looks pressed in every column";
}

TEST_F(MatrixScanTest, StartUpLeavesEveryColumnReleased) {
  expectReleased(kKeypadColumns);
  expectReleased(kButtonColumns);
  EXPECT_EQ(keypad_state, 0);
  EXPECT_EQ(button_state, 0);
}

// --- Host link ------------------------------------------------------------------

TEST(HostLink, ReceiveCounterWrapsAt65536) {
  recv_cnt = 0;
  // Stops one short of the wrap, so that the maximum is checked before a single further call takes
  // the counter to 0.
  for (int i = 0; i < 65535; ++i) {
    HAL_I2C_SlaveRxCpltCallback(&hi2c1);
  }
  EXPECT_EQ(recv_cnt, 65535);
  // The null handle also shows that counting does not depend on which handle is passed.
  HAL_I2C_SlaveRxCpltCallback(nullptr);
  EXPECT_EQ(recv_cnt, 0);
}

struct RoutingCase {
  const char* name;
  uint32_t isr;
  host::I2cHandler handler;
};

class I2cRouting : public ::testing::TestWithParam<RoutingCase> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(bootFirmware()); }
};

TEST_P(I2cRouting, ExactlyOneHandlerPerEntry) {
  const RoutingCase& c = GetParam();
  // Runs are counted relative to this point, so handler runs recorded earlier do not matter.
  const std::size_t before = board().i2cHandlerRuns().size();
  board().i2c1Registers().ISR = c.isr;
  // The handler is called directly after the flags are set, so the test does not depend on
  // interrupt delivery.
  I2C1_IRQHandler();
  const auto& runs = board().i2cHandlerRuns();
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back().handler, c.handler);
  EXPECT_EQ(runs.back().isr, c.isr);
}

// Any of the bits 0x0100, 0x0200 and 0x0400 selects the error handler; everything else, even no
// flag at all, goes to the event handler. 0x072C holds all three error bits plus the event bits
// 0x002C, and must still cause just one run, of the error handler.
INSTANTIATE_TEST_SUITE_P(
    Flags, I2cRouting,
    ::testing::Values(RoutingCase{"Nothing", 0x0000, host::I2cHandler::Event},
                      RoutingCase{"AddressMatch", 0x0008, host::I2cHandler::Event},
                      RoutingCase{"ReceiveAndStop", 0x0024, host::I2cHandler::Event},
                      RoutingCase{"PecErrorIsNotInTheMask", 0x0800, host::I2cHandler::Event},
                      RoutingCase{"BusError", 0x0100, host::I2cHandler::Error},
                      RoutingCase{"ArbitrationLost", 0x0200, host::I2cHandler::Error},
                      RoutingCase{"Overrun", 0x0400, host::I2cHandler::Error},
                      RoutingCase{"ErrorWinsOverEvents", 0x072C, host::I2cHandler::Error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostLink, InterruptEnabledAtHighestPriorityAfterStartUp) {
  ASSERT_NO_FATAL_FAILURE(bootFirmware());
  EXPECT_TRUE(board().irqEnabled(I2C1_IRQn));
  // On Cortex-M a lower number is more urgent, so the I2C interrupt at 0 can preempt the SysTick
  // handler at 3.
  EXPECT_EQ(board().irqPriority(I2C1_IRQn), 0);
  EXPECT_EQ(board().irqPriority(SysTick_IRQn), 3);
  EXPECT_EQ(hi2c1.Init.OwnAddress1, 0xFCu);
}

// --- Diagnostic printer ---------------------------------------------------------

struct BinaryCase {
  uint16_t value;
  const char* text;
};

class PrintBinary : public ::testing::TestWithParam<BinaryCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bootFirmware());
    // Drops whatever start-up printed, so the comparison sees only the text from printBinary.
    world().console().clear();
  }
};

TEST_P(PrintBinary, SixteenDigitsMsbFirstThenCrLf) {
  printBinary(GetParam().value);
  EXPECT_EQ(consoleText(), GetParam().text);
}

// 0x8001 reads the same in both directions, so it checks only that the end digits are there.
// 0x1234 is the value that would reveal a reversed bit order.
INSTANTIATE_TEST_SUITE_P(Values, PrintBinary,
                         ::testing::Values(BinaryCase{0x8001, "1000000000000001\r\n"},
                                           BinaryCase{0x0000, "0000000000000000\r\n"},
                                           BinaryCase{0xFFFF, "1111111111111111\r\n"},
                                           BinaryCase{0x1234, "0001001000110100\r\n"}),
                         [](const auto& info) { return "Value" + halyard::testing::hexName(info.param.value, 4); });

}  // namespace
}  // namespace app_test
