// I2C1: set-up and handle states, and the slave reception served from the
// event handler while the test plays the peripheral's flags.
#include <gtest/gtest.h>

#include "firmware_stand_ins.h"

namespace {

constexpr uint32_t kIsrTxis = 1u << 1;
constexpr uint32_t kIsrRxne = 1u << 2;
constexpr uint32_t kIsrAddr = 1u << 3;
constexpr uint32_t kIsrStopf = 1u << 5;
constexpr uint32_t kIsrDir = 1u << 16;
constexpr uint32_t kCr2Nack = 1u << 15;
constexpr uint32_t kCr1Pe = 1u << 0;
constexpr uint32_t kCr1InterruptEnables = 0xFEu;
// ADDRIE, TXIE, RXIE, STOPIE, NACKIE, ERRIE: everything a stretching slave must serve.
constexpr uint32_t kCr1Served = 0xBEu;

class HostI2cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset();
    stand_in::reset();
    i2c.Instance = I2C1;
    i2c.Init.Timing = 0x2000090E;
    i2c.Init.OwnAddress1 = 0x7E << 1;
    i2c.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
    ASSERT_EQ(HAL_I2C_Init(&i2c), HAL_OK);
  }

  // One interrupt with `flags` raised, as the peripheral would signal it.
  void interrupt(uint32_t flags, uint8_t data = 0) {
    I2C1->RXDR = data;
    I2C1->ISR = I2C1->ISR | flags;
    if ((I2C1->ISR & (I2C_FLAG_BERR | I2C_FLAG_ARLO | I2C_FLAG_OVR)) != 0) {
      HAL_I2C_ER_IRQHandler(&i2c);
    } else {
      HAL_I2C_EV_IRQHandler(&i2c);
    }
  }

  host::Board& board = host::Board::instance();
  I2C_HandleTypeDef i2c{};
};

TEST_F(HostI2cTest, InitEnablesTheOwnAddressAndTheSourcesAStretchingSlaveNeeds) {
  EXPECT_EQ(i2c.State, HAL_I2C_STATE_READY);
  EXPECT_EQ(I2C1->OAR1, (1u << 15) | 0xFCu);
  EXPECT_EQ(I2C1->TIMINGR, 0x2000090Eu);
  EXPECT_EQ(I2C1->CR1 & kCr1InterruptEnables, kCr1Served);
  EXPECT_NE(I2C1->CR1 & kCr1Pe, 0u);
  EXPECT_EQ(HAL_I2CEx_ConfigAnalogFilter(&i2c, I2C_ANALOGFILTER_ENABLE), HAL_OK);
  EXPECT_EQ(HAL_I2CEx_ConfigDigitalFilter(&i2c, 3), HAL_OK);
  EXPECT_EQ((I2C1->CR1 >> 8) & 0xFu, 3u);
  EXPECT_NE(I2C1->CR1 & kCr1Pe, 0u);  // enabled again after the change
  EXPECT_EQ(HAL_I2C_Init(nullptr), HAL_ERROR);
}

TEST_F(HostI2cTest, FiltersAreRefusedUnlessTheHandleIsReady) {
  uint8_t buffer[2] = {};
  ASSERT_EQ(HAL_I2C_Slave_Receive_IT(&i2c, buffer, 2), HAL_OK);
  EXPECT_EQ(HAL_I2CEx_ConfigAnalogFilter(&i2c, I2C_ANALOGFILTER_DISABLE), HAL_BUSY);
  EXPECT_EQ(HAL_I2CEx_ConfigDigitalFilter(&i2c, 0), HAL_BUSY);
  EXPECT_EQ(HAL_I2C_Slave_Receive_IT(&i2c, buffer, 2), HAL_BUSY);
}

TEST_F(HostI2cTest, ArmedReceptionCompletesAtTheStopAndCallsTheHookOnce) {
  uint8_t buffer[2] = {};
  ASSERT_EQ(HAL_I2C_Slave_Receive_IT(&i2c, buffer, 2), HAL_OK);
  interrupt(kIsrAddr);
  interrupt(kIsrRxne, 0x12);
  interrupt(kIsrRxne, 0x34);
  EXPECT_EQ(stand_in::i2c_rx_complete_calls, 0);
  interrupt(kIsrStopf);
  EXPECT_EQ(stand_in::i2c_rx_complete_calls, 1);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x34);
  EXPECT_EQ(i2c.State, HAL_I2C_STATE_READY);
  EXPECT_EQ(I2C1->CR1 & kCr1InterruptEnables, kCr1Served) << "the sources stay on for the next host";
  EXPECT_NE(I2C1->CR2 & kCr2Nack, 0u) << "a host before the next arming is refused";
  ASSERT_EQ(board.i2cHandlerRuns().size(), 4u);
  EXPECT_EQ(board.i2cHandlerRuns()[3].handler, host::I2cHandler::Event);
}

TEST_F(HostI2cTest, StopBeforeTheBufferIsFullIsAnErrorNotACompletion) {
  uint8_t buffer[2] = {};
  ASSERT_EQ(HAL_I2C_Slave_Receive_IT(&i2c, buffer, 2), HAL_OK);
  interrupt(kIsrRxne, 0x12);
  interrupt(kIsrStopf);
  EXPECT_EQ(stand_in::i2c_rx_complete_calls, 0);
  EXPECT_EQ(stand_in::i2c_error_calls, 1);
  EXPECT_EQ(i2c.State, HAL_I2C_STATE_READY);
}

// With nothing armed a writing host has its first data byte NACKed, a
// reading host gets 0xFF, and every flag is cleared so SCL never stays held;
// a bus error takes the error path.
TEST_F(HostI2cTest, UnarmedHostIsRefusedAndEveryFlagServed) {
  interrupt(kIsrAddr);
  EXPECT_NE(I2C1->CR2 & kCr2Nack, 0u);
  interrupt(kIsrRxne, 0x42);
  interrupt(kIsrStopf);
  interrupt(kIsrAddr | kIsrDir);
  EXPECT_EQ(I2C1->TXDR, 0xFFu);
  I2C1->TXDR = 0;
  interrupt(kIsrTxis);
  EXPECT_EQ(I2C1->TXDR, 0xFFu);
  EXPECT_EQ(I2C1->ISR & (kIsrAddr | kIsrTxis | kIsrRxne | kIsrStopf), 0u);
  EXPECT_EQ(stand_in::i2c_rx_complete_calls, 0);
  EXPECT_EQ(stand_in::i2c_error_calls, 0);
  EXPECT_EQ(i2c.State, HAL_I2C_STATE_READY);

  interrupt(I2C_FLAG_BERR);
  EXPECT_EQ(stand_in::i2c_error_calls, 1);
  EXPECT_EQ(i2c.ErrorCode, 0x01u);
  EXPECT_EQ(I2C1->ISR & I2C_FLAG_BERR, 0u);
  ASSERT_EQ(board.i2cHandlerRuns().size(), 6u);
  EXPECT_EQ(board.i2cHandlerRuns()[0].handler, host::I2cHandler::Event);
  EXPECT_EQ(board.i2cHandlerRuns()[5].handler, host::I2cHandler::Error);
  EXPECT_NE(board.i2cHandlerRuns()[5].isr & I2C_FLAG_BERR, 0u);
}

TEST_F(HostI2cTest, BusErrorDuringAnArmedReceptionEndsItThroughTheErrorHook) {
  uint8_t buffer[2] = {};
  ASSERT_EQ(HAL_I2C_Slave_Receive_IT(&i2c, buffer, 2), HAL_OK);
  interrupt(I2C_FLAG_BERR | kIsrRxne, 0x55);
  EXPECT_EQ(stand_in::i2c_error_calls, 1);
  EXPECT_EQ(i2c.State, HAL_I2C_STATE_READY);
  EXPECT_EQ(I2C1->ISR & I2C_FLAG_BERR, 0u);
  EXPECT_EQ(i2c.XferISR, nullptr);
}

// The bus to the host controller: the master model drives I2C1's slave side,
// which calls I2C1_IRQHandler() at the bus time of each flag, but only while
// the core would take the interrupt.
class HostI2cBus : public HostI2cTest {
 protected:
  void SetUp() override {
    HostI2cTest::SetUp();
    stand_in::i2c_handle = &i2c;
  }
  models::I2cBusMaster& host() { return board.busMaster(); }
  static constexpr models::Picoseconds kMs = models::kMillisecond;
};

TEST_F(HostI2cBus, SclIsHeldFromTheAddressUntilTheInterruptIsEnabled) {
  host().submit(models::I2cTransaction::writeTo(0x7E, {1}), kMs);
  board.advance(3 * kMs);
  EXPECT_TRUE(host().records().empty()) << "ADDR waits for a handler";
  HAL_NVIC_EnableIRQ(I2C1_IRQn);
  board.advance(kMs);
  ASSERT_EQ(host().records().size(), 1u);
  const models::I2cRecord& record = host().records()[0];
  EXPECT_EQ(record.outcome, models::I2cOutcome::kDataNacked);
  // Held after the address's ACK bit (START, 8 bits, ACK) until the enable.
  EXPECT_EQ(record.longest_stretch, 3 * kMs - (kMs + 10 * host().bitTime()));
  EXPECT_EQ(board.i2cHandlerRuns().front().at, 3 * kMs);
}

TEST_F(HostI2cBus, HostGivesUpWhenTheInterruptNeverComes) {
  host().submit(models::I2cTransaction::readFrom(0x7E, 1), kMs);
  board.advance(30 * kMs);
  ASSERT_EQ(host().records().size(), 1u);
  EXPECT_EQ(host().records()[0].outcome, models::I2cOutcome::kBusHeld);
  EXPECT_EQ(host().records()[0].longest_stretch, host().settings().stretch_timeout);
  EXPECT_TRUE(board.i2cHandlerRuns().empty());
}

TEST_F(HostI2cBus, HandlerThatLeavesItsInterruptRaisedStopsTheRun) {
  stand_in::i2c_handle = nullptr;
  HAL_NVIC_EnableIRQ(I2C1_IRQn);
  host().submit(models::I2cTransaction::writeTo(0x7E, {1}), kMs);
  EXPECT_THROW(board.advance(2 * kMs), host::FirmwareStopped);
}

TEST_F(HostI2cBus, DisabledPeripheralLeavesEveryAddressUnanswered) {
  HAL_NVIC_EnableIRQ(I2C1_IRQn);
  I2C1->CR1 = I2C1->CR1 & ~kCr1Pe;
  host().submit(models::I2cTransaction::writeTo(0x7E, {1}), kMs);
  board.advance(2 * kMs);
  ASSERT_EQ(host().records().size(), 1u);
  EXPECT_EQ(host().records()[0].outcome, models::I2cOutcome::kAddressNacked);
  EXPECT_TRUE(board.i2cHandlerRuns().empty());
}

}  // namespace
