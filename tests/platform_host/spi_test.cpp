// SPI1 with RFID_CS framing, against a scripted device.
#include <gtest/gtest.h>

#include <deque>

#include "firmware_stand_ins.h"

namespace {

using models::kMicrosecond;
using models::Picoseconds;

// Answers each byte with the next scripted one and remembers what it saw.
class ScriptedDevice : public models::SpiDevice {
 public:
  void select(bool selected, Picoseconds) override { selects.push_back(selected); }
  uint8_t transfer(uint8_t mosi, Picoseconds) override {
    seen.push_back(mosi);
    if (answers.empty()) {
      return 0x00;
    }
    const uint8_t answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<uint8_t> answers;
  std::vector<uint8_t> seen;
  std::vector<bool> selects;
};

class HostSpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset();
    board.setSpiDevice(&device);
    stand_in::startClocks();
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
    GPIO_InitTypeDef cs{};
    cs.Pin = GPIO_PIN_4;
    cs.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(GPIOA, &cs);
    spi.Instance = SPI1;
    spi.Init.Mode = SPI_MODE_MASTER;
    spi.Init.DataSize = SPI_DATASIZE_8BIT;
    spi.Init.NSS = SPI_NSS_SOFT;
    spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_2;
    spi.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
    ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
  }
  void TearDown() override { board.setSpiDevice(nullptr); }

  // One register read as the driver frames it.
  uint8_t readRegister(uint8_t address, uint8_t preset = 0x00) {
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
    HAL_SPI_Transmit(&spi, &address, 1, 1000);
    uint8_t value = preset;
    HAL_SPI_Receive(&spi, &value, 1, 1000);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_SET);
    return value;
  }

  host::Board& board = host::Board::instance();
  ScriptedDevice device;
  SPI_HandleTypeDef spi{};
};

// Receive clocks out the buffer's prior content and stores the answer over
// it; the window's bytes land in one frame.
TEST_F(HostSpiTest, ReceiveExchangesThePriorContentOfTheBuffer) {
  device.answers = {0xAA, 0x5A};
  EXPECT_EQ(readRegister(0xEE, 0x37), 0x5A);
  EXPECT_EQ(device.seen, (std::vector<uint8_t>{0xEE, 0x37}));
  EXPECT_EQ(device.selects, (std::vector<bool>{true, false}));
  ASSERT_EQ(board.spiFrames().size(), 1u);
  const host::SpiFrame& frame = board.spiFrames()[0];
  EXPECT_TRUE(frame.chip_selected);
  EXPECT_EQ(frame.mosi, (std::vector<uint8_t>{0xEE, 0x37}));
  EXPECT_EQ(frame.miso, (std::vector<uint8_t>{0xAA, 0x5A}));
  EXPECT_LT(frame.start, frame.end);
}

// Two bytes of 8 SCK periods at 4 MHz plus the per-call CPU estimate: a
// register read costs about 20 us at 8 MHz, and the wire part follows the
// prescaler.
TEST_F(HostSpiTest, ByteTimeFollowsTheProgrammedClock) {
  readRegister(0x80);
  const Picoseconds fast = board.spiFrames()[0].end - board.spiFrames()[0].start;
  // Two one-byte calls at 8 MHz: about 2 x 12.125 us of CPU and wire time.
  EXPECT_GE(fast, 22 * kMicrosecond);
  EXPECT_LE(fast, 27 * kMicrosecond);

  spi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_8;  // 1 MHz: 8 us a byte
  ASSERT_EQ(HAL_SPI_Init(&spi), HAL_OK);
  readRegister(0x80);
  const Picoseconds slow = board.spiFrames()[1].end - board.spiFrames()[1].start;
  EXPECT_EQ(slow - fast, 2 * 6 * kMicrosecond);
}

TEST_F(HostSpiTest, InjectedFailureLeavesTheBufferAndTheWireAlone) {
  board.failCall(host::PlatformCall::SpiReceive, HAL_TIMEOUT);
  device.answers = {0xAA, 0x5A};
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_4, GPIO_PIN_RESET);
  uint8_t value = 0x42;
  EXPECT_EQ(HAL_SPI_Receive(&spi, &value, 1, 1000), HAL_TIMEOUT);
  EXPECT_EQ(value, 0x42);
  EXPECT_TRUE(device.seen.empty());
  EXPECT_EQ(HAL_SPI_Receive(&spi, &value, 1, 1000), HAL_OK);  // only the next call failed
  EXPECT_EQ(value, 0xAA);
  ASSERT_GE(board.calls().size(), 2u);
  const host::CallRecord& failed = board.calls()[board.calls().size() - 2];
  EXPECT_EQ(failed.call, host::PlatformCall::SpiReceive);
  EXPECT_EQ(failed.result, HAL_TIMEOUT);
  EXPECT_TRUE(failed.injected);
}

TEST_F(HostSpiTest, BytesWithTheChipDeselectedReachNoDevice) {
  uint8_t byte = 0x12;
  EXPECT_EQ(HAL_SPI_Transmit(&spi, &byte, 1, 1000), HAL_OK);
  EXPECT_TRUE(device.seen.empty());
  ASSERT_EQ(board.spiFrames().size(), 1u);
  EXPECT_FALSE(board.spiFrames()[0].chip_selected);
  EXPECT_EQ(board.spiFrames()[0].miso, (std::vector<uint8_t>{0xFF}));
}

TEST_F(HostSpiTest, ResetLineReachesTheWorldsReader) {
  // The world's reader stays in power-down (MISO 0x00) until RFID_RST goes
  // high, then answers with its reset values (VersionReg 0x37 is non-zero).
  board.setSpiDevice(nullptr);
  GPIO_InitTypeDef rst{};
  rst.Pin = GPIO_PIN_2;
  rst.Mode = GPIO_MODE_OUTPUT_PP;
  HAL_GPIO_Init(GPIOB, &rst);
  EXPECT_EQ(readRegister(0x80 | (0x37 << 1)), 0x00);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2, GPIO_PIN_SET);
  board.advance(100 * kMicrosecond);
  EXPECT_NE(readRegister(0x80 | (0x37 << 1)), 0x00);
}

// RFID_RST powers the reader whenever the line is high, not only while the
// pin drives it: a released line follows its pull.
TEST_F(HostSpiTest, ResetLineFollowsItsPullWhenNothingDrivesIt) {
  board.setSpiDevice(nullptr);
  GPIO_InitTypeDef rst{};
  rst.Pin = GPIO_PIN_2;
  rst.Mode = GPIO_MODE_INPUT;
  rst.Pull = GPIO_PULLUP;
  HAL_GPIO_Init(GPIOB, &rst);
  board.advance(100 * kMicrosecond);
  EXPECT_NE(readRegister(0x80 | (0x37 << 1)), 0x00);
  rst.Mode = GPIO_MODE_OUTPUT_OD;  // ODR still 0: pulls the line down
  HAL_GPIO_Init(GPIOB, &rst);
  EXPECT_EQ(readRegister(0x80 | (0x37 << 1)), 0x00);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2, GPIO_PIN_SET);  // released: the pull-up again
  board.advance(100 * kMicrosecond);
  EXPECT_NE(readRegister(0x80 | (0x37 << 1)), 0x00);
  rst.Pull = GPIO_NOPULL;  // released with nothing to hold it: low
  HAL_GPIO_Init(GPIOB, &rst);
  EXPECT_EQ(readRegister(0x80 | (0x37 << 1)), 0x00);
}

}  // namespace
