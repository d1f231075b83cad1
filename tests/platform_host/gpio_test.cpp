// Pins: set-up order, open-drain columns, pulls, the key matrices and ROW4.
#include <gtest/gtest.h>

#include "firmware_stand_ins.h"

namespace {

struct Group {
  GPIO_TypeDef* port;
  uint16_t mask;
  uint32_t mode;
  uint32_t pull;
};

// The matrix lines as the firmware sets them up: columns open-drain released
// high, rows pulled up, ROW4 without pull.
const Group kMatrixSetup[] = {
    {GPIOB, 0x8038, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL},  // COL1, KP_C2..KP_C4
    {GPIOA, 0x0100, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL},  // COL2
    {GPIOD, 0x000A, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL},  // COL3, KP_C1
    {GPIOA, 0x9800, GPIO_MODE_INPUT, GPIO_PULLUP},      // ROW1..ROW3
    {GPIOD, 0x0001, GPIO_MODE_INPUT, GPIO_NOPULL},      // ROW4
    {GPIOB, 0x03C0, GPIO_MODE_INPUT, GPIO_PULLUP},      // KP_R1..KP_R4
};

struct Line {
  GPIO_TypeDef* port;
  uint16_t pin;
};
const Line kKeypadColumns[] = {{GPIOD, GPIO_PIN_3}, {GPIOB, GPIO_PIN_3}, {GPIOB, GPIO_PIN_4},
                               {GPIOB, GPIO_PIN_5}};
const Line kKeypadRows[] = {{GPIOB, GPIO_PIN_6}, {GPIOB, GPIO_PIN_7}, {GPIOB, GPIO_PIN_8},
                            {GPIOB, GPIO_PIN_9}};
const Line kButtonColumns[] = {{GPIOB, GPIO_PIN_15}, {GPIOA, GPIO_PIN_8}, {GPIOD, GPIO_PIN_1}};
const Line kButtonRows[] = {{GPIOA, GPIO_PIN_11}, {GPIOA, GPIO_PIN_12}, {GPIOA, GPIO_PIN_15},
                            {GPIOD, GPIO_PIN_0}};

class HostGpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset();
    for (GPIO_TypeDef* port : {GPIOB, GPIOA, GPIOD}) {
      HAL_GPIO_WritePin(port, 0xFFFF, GPIO_PIN_SET);
    }
    for (const Group& group : kMatrixSetup) {
      GPIO_InitTypeDef init{};
      init.Pin = group.mask;
      init.Mode = group.mode;
      init.Pull = group.pull;
      HAL_GPIO_Init(group.port, &init);
    }
  }

  // Reads every row with one column selected, as a scan does: bit
  // 4 * column + row for each row that reads low.
  template <size_t C, size_t R>
  static uint16_t scan(const Line (&columns)[C], const Line (&rows)[R]) {
    uint16_t word = 0;
    for (size_t c = 0; c < C; ++c) {
      HAL_GPIO_WritePin(columns[c].port, columns[c].pin, GPIO_PIN_RESET);
      for (size_t r = 0; r < R; ++r) {
        if (HAL_GPIO_ReadPin(rows[r].port, rows[r].pin) == GPIO_PIN_RESET) {
          word = static_cast<uint16_t>(word | (1u << (4 * c + r)));
        }
      }
      HAL_GPIO_WritePin(columns[c].port, columns[c].pin, GPIO_PIN_SET);
    }
    return word;
  }

  host::Board& board = host::Board::instance();
};

TEST_F(HostGpioTest, IdleRowsReadHighThroughTheirPullUps) {
  for (const Line& row : kKeypadRows) {
    EXPECT_EQ(HAL_GPIO_ReadPin(row.port, row.pin), GPIO_PIN_SET);
  }
  for (const Line& row : kButtonRows) {
    EXPECT_EQ(HAL_GPIO_ReadPin(row.port, row.pin), GPIO_PIN_SET);
  }
  EXPECT_EQ(scan(kKeypadColumns, kKeypadRows), 0);
  EXPECT_EQ(scan(kButtonColumns, kButtonRows), 0);
}

// A pressed key pulls its row low only while its column is driven low; a
// released open-drain column drives nothing.
TEST_F(HostGpioTest, PressedKeyReadsLowOnlyWithItsColumnSelected) {
  board.world().keypad().setPressed(3, 2, true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_7), GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_4, GPIO_PIN_RESET);  // KP_C3 selected
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_7), GPIO_PIN_RESET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_6), GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_4, GPIO_PIN_SET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_7), GPIO_PIN_SET);
  EXPECT_EQ(scan(kKeypadColumns, kKeypadRows), 0x0200);
}

TEST_F(HostGpioTest, ButtonMatrixFollowsTheWorld) {
  board.world().buttons().setPressed(2, 4, true);
  EXPECT_EQ(scan(kButtonColumns, kButtonRows), 0x0080);
  for (int column = 1; column <= 3; ++column) {
    for (int row = 1; row <= 4; ++row) {
      board.world().buttons().setPressed(column, row, true);
    }
  }
  EXPECT_EQ(scan(kButtonColumns, kButtonRows), 0x0FFF);
}

// ROW4 has no pull: the board decides its level; a pressed key still pulls
// it low while its column is selected.
TEST_F(HostGpioTest, Row4ReadsTheBoardLevel) {
  board.world().setRow4High(false);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_0), GPIO_PIN_RESET);
  EXPECT_EQ(scan(kButtonColumns, kButtonRows), 0x0888);  // reads as pressed everywhere
  board.world().setRow4High(true);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_0), GPIO_PIN_SET);
  board.world().buttons().setPressed(1, 4, true);
  EXPECT_EQ(scan(kButtonColumns, kButtonRows), 0x0008);
}

// A released open-drain line reads the outside (here nothing: a floating
// line reads low); a push-pull output reads its own level.
TEST_F(HostGpioTest, ReleasedOpenDrainReadsTheLinePushPullItsOwnLevel) {
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_3), GPIO_PIN_RESET);
  GPIO_InitTypeDef init{};
  init.Pin = GPIO_PIN_3;
  init.Mode = GPIO_MODE_OUTPUT_PP;
  HAL_GPIO_Init(GPIOB, &init);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_3), GPIO_PIN_SET);
}

// The level written before the set-up is the pin's first level: the column
// never shows low, and its set-up is recorded with the record's fields.
TEST_F(HostGpioTest, OutputEntersItsModeAtThePreviouslyWrittenLevel) {
  const host::PinState column = board.pin('B', 15);
  EXPECT_EQ(column.mode, GPIO_MODE_OUTPUT_OD);
  EXPECT_TRUE(column.output_level);
  EXPECT_EQ(GPIOB->OTYPER & (1u << 15), 1u << 15);
  const host::PinState row4 = board.pin('D', 0);
  EXPECT_EQ(row4.mode, GPIO_MODE_INPUT);
  EXPECT_EQ(row4.pull, GPIO_NOPULL);
  ASSERT_EQ(board.pinSetups().size(), std::size(kMatrixSetup));
  EXPECT_EQ(board.pinSetups()[3].port, 'A');
  EXPECT_EQ(board.pinSetups()[3].mask, 0x9800);
  EXPECT_EQ(board.pinSetups()[3].pull, GPIO_PULLUP);
}

TEST_F(HostGpioTest, ResetStateIsAnalogAndReadsLow) {
  const host::PinState pin = board.pin('C', 6);
  EXPECT_EQ(pin.mode, GPIO_MODE_ANALOG);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_6), GPIO_PIN_RESET);
  const host::PinState swdio = board.pin('A', 13);  // kept for the debugger after reset
  EXPECT_EQ(swdio.mode, GPIO_MODE_AF_PP);
  EXPECT_EQ(swdio.pull, GPIO_PULLUP);
}

}  // namespace
