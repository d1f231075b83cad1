// Core of the platform on the host: tick, delay, SysTick, NVIC, PRIMASK,
// SYSCFG strobe, bus clock gates, and the weak default hooks.
#include "board_state.h"
#include "stm32g070_registers.h"
#include "platform_tick.h"

extern "C" {

volatile uint32_t uwTick = 0;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
uint32_t uwTickPrio = 1u << __NVIC_PRIO_BITS;

// The application's system file defines it (with the prescaler tables, which
// the backend does not read: its clock tree is models/stm32g070_timing.h);
// the weak copy lets the backend's own tests link without it.
__attribute__((weak)) uint32_t SystemCoreClock = host::kHsiHz;

__attribute__((weak)) void HAL_MspInit(void) {}

}  // extern "C"

namespace {

host::Board::State& board() {
  return host::Board::instance().state();
}

constexpr uint32_t kFlashAcrPrften = chip::flash::kPrefetch;
constexpr uint32_t kStrobeBits = SYSCFG_UCPD1_STROBE | SYSCFG_UCPD2_STROBE;
constexpr uint32_t kSysTickMaxReload = chip::systick::kMaxReload;

}  // namespace

extern "C" HAL_StatusTypeDef HAL_Init(void) {
  auto& s = board();
  return s.call(host::PlatformCall::HalInit, [&] {
    s.flash_acr |= kFlashAcrPrften;
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
      return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
  });
}

extern "C" HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  auto& s = board();
  return s.call(host::PlatformCall::HalInitTick, [&] { return platform_tick::start(TickPriority); });
}

extern "C" void HAL_IncTick(void) {
  uwTick = uwTick + static_cast<uint32_t>(uwTickFreq);
}

extern "C" uint32_t HAL_GetTick(void) {
  return uwTick;
}

extern "C" void HAL_Delay(uint32_t Delay) {
  auto& s = board();
  platform_tick::delay(Delay, [&] { s.spinForTick("HAL_Delay"); });
}

extern "C" void HAL_SYSCFG_StrobeDBattpinsConfig(uint32_t ConfigDeadBattery) {
  auto& s = board();
  s.syscfg_cfgr1 = (s.syscfg_cfgr1 & ~kStrobeBits) | (ConfigDeadBattery & kStrobeBits);
}

extern "C" void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority,
                                     uint32_t SubPriority) {
  (void)SubPriority;  // no sub-priorities on this core
  auto& s = board();
  const auto level = static_cast<uint8_t>(PreemptPriority & ((1u << __NVIC_PRIO_BITS) - 1));
  if (IRQn == SysTick_IRQn) {
    s.systick_priority = level;
  } else if (IRQn >= 0) {
    s.nvic_priority[static_cast<size_t>(IRQn)] = level;
  }
}

extern "C" void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  auto& s = board();
  if (IRQn >= 0) {
    s.nvic_enabled |= 1u << IRQn;
  }
  if (IRQn == I2C1_IRQn) {
    s.i2c_slave->serve(s.now);  // a raised line is taken once enabled
  }
}

extern "C" void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    board().nvic_enabled &= ~(1u << IRQn);
  }
}

extern "C" uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  auto& s = board();
  if (TicksNumb - 1u > kSysTickMaxReload) {
    return 1;
  }
  s.systick_reload = TicksNumb - 1u;
  s.systick_priority = (1u << __NVIC_PRIO_BITS) - 1;
  s.systick_enabled = true;
  s.systick_pending = false;
  // Writing the current value clears it; the first interrupt comes after a
  // full LOAD + 1 cycles.
  s.systick_next = s.now + s.sysTickPeriod();
  return 0;
}

extern "C" void __disable_irq(void) {
  auto& s = board();
  s.primask = true;
  // The firmware masks interrupts only in its fatal trap and then spins.
  // Nothing on the host can reach that thread any more, so instead of
  // spinning for ever the call unwinds to runFirmware().
  throw host::FirmwareStopped{"interrupts masked (__disable_irq)", s.now};
}

extern "C" void __enable_irq(void) {
  auto& s = board();
  s.primask = false;
  if (s.systick_pending) {
    s.systick_pending = false;
    SysTick_Handler();
  }
}

extern "C" void platform_enable_clock(PeripheralClock clock) {
  board().clock_enables |= 1u << static_cast<unsigned>(clock);
}
