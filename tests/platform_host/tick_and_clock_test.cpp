// Tick, delay, SysTick and the clock tree.
#include <gtest/gtest.h>

#include "case_name.h"
#include "firmware_stand_ins.h"

namespace {

using models::kMillisecond;
using models::Picoseconds;

class HostTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.reset();
    stand_in::reset();
  }
  host::Board& board = host::Board::instance();
};

struct DelayCase {
  uint32_t start_tick;
  uint32_t delay;
  uint32_t increments;  // tick increments the delay must wait for
};

// Combines the shared fixture with a parameter. TestWithParam would bring in a second
// ::testing::Test base, so WithParamInterface is used instead.
class HostDelayTest : public HostTickTest, public ::testing::WithParamInterface<DelayCase> {};

// A delay of n waits for n + 1 increments, so more than n and at most n + 1
// ms pass, also when the tick wraps past 0xFFFFFFFF.
TEST_P(HostDelayTest, WaitsForDelayPlusOneIncrements) {
  const DelayCase& c = GetParam();
  ASSERT_EQ(HAL_Init(), HAL_OK);
  // The 0.3 ms shift puts the first increment 0.7 ms away, so a delay of 0 lasts 0.7 ms and one of
  // 500 lasts 500.7 ms. On a tick boundary the upper bound below would be met exactly and the
  // lower one hardly tested. uwTick is set after HAL_Init, once the tick is running.
  board.advance(Picoseconds{300'000'000});  // start off a tick boundary
  uwTick = c.start_tick;
  const Picoseconds begin = board.now();

  HAL_Delay(c.delay);

  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFFF two increments end at 1, and
  // 1 - 0xFFFFFFFF is 2.
  EXPECT_EQ(uwTick - c.start_tick, c.increments);
  const Picoseconds waited = board.now() - begin;
  EXPECT_GT(waited, c.delay * kMillisecond);
  EXPECT_LE(waited, (c.delay + 1) * kMillisecond);
}

// With a start of 0xFFFFFF00 the tick reaches 0 after 256 increments and the wait ends at 0xF5, so
// the wrap falls in the middle of the delay.
INSTANTIATE_TEST_SUITE_P(HostDelays, HostDelayTest,
                         ::testing::Values(DelayCase{0, 0, 1}, DelayCase{0, 500, 501},
                                           DelayCase{0xFFFFFF00u, 500, 501},
                                           DelayCase{0xFFFFFFFFu, 1, 2}),
                         [](const auto& info) {
                           return "Tick" + halyard::testing::hexName(info.param.start_tick, 8) + "Delay" +
                                  std::to_string(info.param.delay);
                         });

// HAL_MAX_DELAY is not extended (that would wrap it to no wait at all): it
// waits for 0xFFFFFFFF increments. The stand-in tick jumps most of them.
TEST_F(HostTickTest, MaxDelayWaitsForAllIncrementsAndNoMore) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  uwTick = 0x1234;
  // The jump comes on top of the tick's own increment: 0xFFFFFFF0 have elapsed after 1 ms, and 15
  // ordinary ticks bring the count to 0xFFFFFFFF at 16 ms.
  stand_in::tick_jump = 0xFFFFFFF0u - 1u;  // the first tick lands 16 short of the end
  HAL_Delay(HAL_MAX_DELAY);
  EXPECT_EQ(uwTick - 0x1234u, 0xFFFFFFFFu);
  EXPECT_EQ(board.now(), 16 * kMillisecond);
}

TEST_F(HostTickTest, MaxDelayDoesNotReturnEarly) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  board.setTimeLimit(50 * kMillisecond);
  EXPECT_THROW(HAL_Delay(HAL_MAX_DELAY), host::RunEnded);
  EXPECT_EQ(uwTick, 49u);  // the tick due at the very end of the run is not taken
}

TEST_F(HostTickTest, DelayWithTheTickStoppedEndsTheRunAtItsLimit) {
  board.setTimeLimit(20 * kMillisecond);
  // Board time moves on while the delay polls a tick that stays at 0, so the time limit is what
  // ends the wait, by an exception.
  EXPECT_THROW(HAL_Delay(5), host::RunEnded);  // SysTick never started
  EXPECT_EQ(board.now(), 20 * kMillisecond);
  EXPECT_EQ(uwTick, 0u);
}

TEST_F(HostTickTest, MaskedInterruptsStopTheTickUntilUnmasked) {
  ASSERT_EQ(HAL_Init(), HAL_OK);
  // The call throws, yet the mask is already set when it does, as the next line checks.
  EXPECT_THROW(__disable_irq(), host::FirmwareStopped);
  EXPECT_TRUE(board.interruptsMasked());
  // Five tick periods pass while masked, but a pending interrupt is remembered once, not counted.
  // Unmasking therefore yields one increment and the other four are lost.
  board.advance(5 * kMillisecond);
  EXPECT_EQ(uwTick, 0u);
  __enable_irq();  // the pending SysTick is taken once
  EXPECT_EQ(uwTick, 1u);
}

TEST_F(HostTickTest, InitStartsTheTickAtPriority3AndCallsTheMspHook) {
  EXPECT_EQ(SystemCoreClock, 16'000'000u);
  EXPECT_EQ(uwTickPrio, 4u);
  ASSERT_EQ(HAL_Init(), HAL_OK);
  // 16,000,000 / 1000 - 1: the counter runs from the reload value down to 0, which takes 16,000
  // cycles.
  EXPECT_EQ(board.sysTickReload(), 15'999u);
  EXPECT_EQ(board.irqPriority(SysTick_IRQn), 3);
  EXPECT_EQ(uwTickPrio, 3u);
  EXPECT_EQ(stand_in::msp_init_calls, 1);
  EXPECT_NE(board.flashAcr() & (1u << 8), 0u);  // prefetch on
  board.advance(10 * kMillisecond);
  EXPECT_EQ(uwTick, 10u);
}

TEST_F(HostTickTest, FailingTickStartSkipsTheMspHook) {
  board.failCall(host::PlatformCall::HalInitTick, HAL_ERROR);
  EXPECT_EQ(HAL_Init(), HAL_ERROR);
  EXPECT_EQ(stand_in::msp_init_calls, 0);
  // A call is logged with its result, so the inner tick start stands before the HAL_Init that it
  // made fail.
  ASSERT_EQ(board.calls().size(), 2u);
  EXPECT_TRUE(board.calls()[0].injected);
  EXPECT_EQ(board.calls()[1].call, host::PlatformCall::HalInit);
  EXPECT_EQ(board.calls()[1].result, HAL_ERROR);
}

TEST_F(HostTickTest, InjectedFailureHitsTheNthCallOnly) {
  // The last argument counts calls from 1. The failure is used up by the second call, and the
  // third succeeds again.
  board.failCall(host::PlatformCall::PwrVoltageScaling, HAL_TIMEOUT, 2);
  EXPECT_EQ(HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1), HAL_OK);
  EXPECT_EQ(HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1), HAL_TIMEOUT);
  EXPECT_EQ(HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1), HAL_OK);
}

TEST_F(HostTickTest, SysTickConfigRejectsReloadsBeyond24Bits) {
  // The reload is the argument less 1: 0x1000000 gives 0xFFFFFF, the largest 24-bit value, while
  // 0x1000001 needs a 25th bit. An argument of 0 has no valid reload. A result of 1 means refused.
  EXPECT_EQ(HAL_SYSTICK_Config(0x1000000), 0u);
  EXPECT_EQ(board.sysTickReload(), 0xFFFFFFu);
  EXPECT_EQ(HAL_SYSTICK_Config(0x1000001), 1u);
  EXPECT_EQ(HAL_SYSTICK_Config(0), 1u);
}

TEST_F(HostTickTest, SwitchToTheCrystalHalvesTheReloadAndKeepsTheMillisecond) {
  stand_in::startClocks();
  EXPECT_EQ(SystemCoreClock, 8'000'000u);
  // At 8 MHz, 8,000 cycles make 1 ms. With the old reload of 15,999 each tick would last 2 ms and
  // all HAL timeouts would double.
  EXPECT_EQ(board.sysTickReload(), 7'999u);
  EXPECT_EQ(board.hclkHz(), 8'000'000u);
  EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 8'000'000u);
  EXPECT_EQ(HAL_RCC_GetHCLKFreq(), 8'000'000u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 8'000'000u);
  const uint32_t tick = uwTick;
  const Picoseconds begin = board.now();
  board.advance(100 * kMillisecond);
  EXPECT_EQ(uwTick - tick, 100u);
  EXPECT_EQ(board.now() - begin, 100 * kMillisecond);
}

TEST_F(HostTickTest, WithoutTheCrystalTheOscillatorTimesOutAfter100Ticks) {
  board.setCrystalPresent(false);
  // The timeout is measured in uwTick, so the tick must run before the oscillator is configured.
  ASSERT_EQ(HAL_Init(), HAL_OK);
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  const uint32_t start = uwTick;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_EQ(uwTick - start, HSE_STARTUP_TIMEOUT);

  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_SYSCLK;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
  // The switch to an oscillator that never became ready is refused, and the core clock stays at 16
  // MHz.
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_ERROR);
  EXPECT_EQ(SystemCoreClock, 16'000'000u);
}

// The strobe replaces bits 9 and 10 of SYSCFG_CFGR1 and no other bit.
TEST_F(HostTickTest, StrobeWritesOnlyBits9And10) {
  board.syscfgCfgr1() = ~0x600u;
  HAL_SYSCFG_StrobeDBattpinsConfig(SYSCFG_UCPD1_STROBE | SYSCFG_UCPD2_STROBE);
  EXPECT_EQ(board.syscfgCfgr1(), 0xFFFFFFFFu);

  board.syscfgCfgr1() = 0;
  HAL_SYSCFG_StrobeDBattpinsConfig(0xFFFFFFFFu);
  EXPECT_EQ(board.syscfgCfgr1(), 0x600u);

  // Starting from all ones shows that the two bits are replaced, not ORed in: the strobe left out
  // of the argument is cleared.
  board.syscfgCfgr1() = 0xFFFFFFFFu;
  HAL_SYSCFG_StrobeDBattpinsConfig(SYSCFG_UCPD1_STROBE);
  EXPECT_EQ(board.syscfgCfgr1(), ~SYSCFG_UCPD2_STROBE);
}

TEST_F(HostTickTest, NvicKeepsEnableAndPriorityLevel) {
  HAL_NVIC_SetPriority(I2C1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(I2C1_IRQn);
  // 6 is binary 110, and its low two bits give level 2. Setting a priority does not enable the
  // interrupt.
  HAL_NVIC_SetPriority(USART2_IRQn, 6, 3);  // only the two level bits count
  EXPECT_TRUE(board.irqEnabled(I2C1_IRQn));
  EXPECT_FALSE(board.irqEnabled(USART2_IRQn));
  EXPECT_EQ(board.irqPriority(I2C1_IRQn), 0);
  EXPECT_EQ(board.irqPriority(USART2_IRQn), 2);
  HAL_NVIC_DisableIRQ(I2C1_IRQn);
  EXPECT_FALSE(board.irqEnabled(I2C1_IRQn));
}

}  // namespace
