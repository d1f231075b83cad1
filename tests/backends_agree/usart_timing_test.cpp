// The same USART2 set-up takes the same time per character on the host
// backend and in the emulator: the host programs the registers through
// HAL_UART_Init and times two characters on its console; the emulator's
// USART gets the host's register values and its kernel clock.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "emulator/peripherals/usart.h"
#include "fake_board.h"
#include "firmware_stand_ins.h"

namespace {

using models::Picoseconds;

// Init fields as USART_CR1/CR2 bits (the platform names only the ones the
// firmware uses).
constexpr uint32_t kWord9 = 1u << 12;       // M0
constexpr uint32_t kWord7 = 1u << 28;       // M1
constexpr uint32_t kEvenParity = 1u << 10;  // PCE
constexpr uint32_t kOver8 = 1u << 15;
constexpr uint32_t kTwoStopBits = 2u << 12;
constexpr uint32_t kOneAndAHalfStopBits = 3u << 12;

struct UsartSetup {
  std::string name;
  uint32_t baud;
  uint32_t word_length;
  uint32_t stop_bits;
  uint32_t parity;
  uint32_t oversampling;
  uint32_t prescaler;
};
void PrintTo(const UsartSetup& c, std::ostream* out) { *out << c.name; }

class UsartTimingAgrees : public ::testing::TestWithParam<UsartSetup> {};

TEST_P(UsartTimingAgrees, HostConsoleTimesMatchTheEmulatorsCharacterTime) {
  const UsartSetup& c = GetParam();
  stand_in::reset();
  host::Board& host = host::Board::instance();
  host.reset();
  stand_in::startClocks();
  UART_HandleTypeDef uart{};
  uart.Instance = USART2;
  uart.Init.BaudRate = c.baud;
  uart.Init.WordLength = c.word_length;
  uart.Init.StopBits = c.stop_bits;
  uart.Init.Parity = c.parity;
  uart.Init.Mode = UART_MODE_TX_RX;
  uart.Init.OverSampling = c.oversampling;
  uart.Init.ClockPrescaler = c.prescaler;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  const uint8_t text[] = {'a', 'b'};
  ASSERT_EQ(HAL_UART_Transmit(&uart, text, 2, 0xFFFF), HAL_OK);
  const auto& bytes = host.world().console().bytes();
  ASSERT_EQ(bytes.size(), 2u);
  const Picoseconds host_character = bytes[1].at - bytes[0].at;

  emulator::testing::FakeBoard board;
  models::ConsoleRecorder console;
  const uint32_t kernel_hz = HAL_RCC_GetPCLK1Freq();  // USART2SEL as reset: PCLK
  emulator::Usart usart(board, console, [kernel_hz] { return kernel_hz; }, false);
  usart.reset();
  usart.write(0x04, USART2->CR2, 4);
  usart.write(0x0C, USART2->BRR, 4);
  usart.write(0x2C, USART2->PRESC, 4);
  usart.write(0x00, USART2->CR1, 4);
  EXPECT_EQ(host_character, usart.characterTime());
  EXPECT_GT(host_character, Picoseconds{0});
}

INSTANTIATE_TEST_SUITE_P(
    Setups, UsartTimingAgrees,
    ::testing::Values(UsartSetup{"TheFirmwares115200_8N1", 115200, 0, 0, 0, 0, 0},
                      UsartSetup{"Oversampling8", 115200, 0, 0, 0, kOver8, 0},
                      UsartSetup{"NineBitWordsTwoStopBits", 115200, kWord9, kTwoStopBits, 0, 0, 0},
                      UsartSetup{"SevenBitWordsWithParityOver8", 57600, kWord7, 0, kEvenParity, kOver8, 0},
                      UsartSetup{"OneAndAHalfStopBitsPrescaledBy6", 9600, 0, kOneAndAHalfStopBits, 0, 0, 3}),
    [](const ::testing::TestParamInfo<UsartSetup>& info) { return info.param.name; });

}  // namespace
