// USART2: divider, character time, busy handle, stuck transmitter, the
// shared deadline of one transmit call.
#include <gtest/gtest.h>

#include "firmware_stand_ins.h"

namespace {

using models::kMicrosecond;
using models::kMillisecond;
using models::Picoseconds;

constexpr Picoseconds kCharacter115200{86'250'000};  // 10 bits x 69 / 8 MHz

class HostUartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset();
    stand_in::startClocks();
    uart.Instance = USART2;
    uart.Init.BaudRate = 115200;
    uart.Init.Mode = UART_MODE_TX_RX;
  }

  HAL_StatusTypeDef send(const char* text, uint16_t size, uint32_t timeout) {
    return HAL_UART_Transmit(&uart, reinterpret_cast<const uint8_t*>(text), size, timeout);
  }

  host::Board& board = host::Board::instance();
  UART_HandleTypeDef uart{};
};

TEST_F(HostUartTest, CharactersReachTheConsoleAtTheEndOfTheirStopBits) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  EXPECT_EQ(USART2->BRR, 69u);  // (8000000 + 57600) / 115200
  const Picoseconds begin = board.now();
  ASSERT_EQ(send("AB", 2, 0xFFFF), HAL_OK);
  const auto& bytes = board.world().console().bytes();
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[0].value, 'A');
  EXPECT_EQ(bytes[0].at, begin + kCharacter115200);
  EXPECT_EQ(bytes[1].at, begin + 2 * kCharacter115200);
  EXPECT_EQ(board.now(), bytes[1].at);  // returns once the stop bit is out
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
}

// With 8x oversampling the divider doubles and a bit lasts USARTDIV / 2
// kernel clocks, so a character takes about as long as with 16x. BRR keeps
// only USARTDIV[3:1]: the 139 the divider rounds to runs as 138.
TEST_F(HostUartTest, Oversampling8KeepsTheCharacterTime) {
  uart.Init.OverSampling = 1u << 15;  // OVER8
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  EXPECT_EQ(USART2->BRR, 0x85u);  // USARTDIV 139 = 0x8B, BRR[2:0] = 0xB >> 1
  const Picoseconds begin = board.now();
  ASSERT_EQ(send("A", 1, 0xFFFF), HAL_OK);
  ASSERT_EQ(board.world().console().bytes().size(), 1u);
  EXPECT_EQ(board.world().console().bytes()[0].at - begin, Picoseconds{86'250'000});  // 10 x 138 / 16 MHz
}

TEST_F(HostUartTest, NotReadyHandleIsBusyAtOnceAndSendsNothing) {
  EXPECT_EQ(send("A", 1, 0xFFFF), HAL_BUSY);  // never initialised
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  uart.gState = HAL_UART_STATE_BUSY_TX;  // another transmit running
  const Picoseconds begin = board.now();
  EXPECT_EQ(send("A", 1, 0xFFFF), HAL_BUSY);
  EXPECT_EQ(board.now(), begin);
  EXPECT_TRUE(board.world().console().bytes().empty());
}

TEST_F(HostUartTest, DividerOutOfRangeFailsInit) {
  uart.Init.BaudRate = 100;  // 80000 > 0xFFFF
  EXPECT_EQ(HAL_UART_Init(&uart), HAL_ERROR);
}

TEST_F(HostUartTest, StuckTransmitterTimesOutAtTheDeadlineAndLeavesTheHandleReady) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  board.setUartStuck(true);
  const uint32_t start = uwTick;
  const Picoseconds begin = board.now();
  EXPECT_EQ(send("A", 1, 0xFFFF), HAL_TIMEOUT);
  EXPECT_EQ(uwTick - start, 0xFFFFu);
  EXPECT_LE(board.now() - begin, 65'535 * kMillisecond);
  EXPECT_GT(board.now() - begin, 65'534 * kMillisecond);
  EXPECT_EQ(uart.gState, HAL_UART_STATE_READY);
  EXPECT_TRUE(board.world().console().bytes().empty());
}

// At 1200 baud a character takes 8.33 ms. Three of them need 25 ms; each
// single wait is shorter than 20 ms, but all waits of the call share one
// deadline 20 ms after it began.
TEST_F(HostUartTest, AllWaitsOfACallShareOneDeadline) {
  uart.Init.BaudRate = 1200;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  const uint32_t start = uwTick;
  EXPECT_EQ(send("abc", 3, 20), HAL_TIMEOUT);
  EXPECT_EQ(uwTick - start, 20u);
  board.advance(10 * kMillisecond);  // the characters already written finish
  EXPECT_EQ(send("abc", 3, 30), HAL_OK);
}

TEST_F(HostUartTest, FifoCallsRestoreTheControlRegisterAndRefuseALockedHandle) {
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  const uint32_t cr1 = USART2->CR1;
  EXPECT_EQ(HAL_UARTEx_SetTxFifoThreshold(&uart, UART_TXFIFO_THRESHOLD_1_8), HAL_OK);
  EXPECT_EQ(HAL_UARTEx_DisableFifoMode(&uart), HAL_OK);
  EXPECT_EQ(USART2->CR1, cr1);
  EXPECT_NE(USART2->CR1 & 1u, 0u);  // UE: enabled again
  uart.Lock = HAL_LOCKED;
  EXPECT_EQ(HAL_UARTEx_SetRxFifoThreshold(&uart, UART_RXFIFO_THRESHOLD_1_8), HAL_BUSY);
}

}  // namespace
