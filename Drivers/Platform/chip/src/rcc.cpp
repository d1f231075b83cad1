// Clock tree (RCC), regulator range (PWR), dead-battery strobes (SYSCFG) and
// the bus clock gates.
#include "platform.h"
#include "stm32g070_registers.h"
#include "wait.h"

namespace {

namespace rcc = chip::rcc;

// RCC_OscConfig's waits for an oscillator to stop; starting one is bounded
// by the crystal's own HSE_STARTUP_TIMEOUT.
constexpr uint32_t kOscillatorStopTimeoutMs = HSE_STARTUP_TIMEOUT;
// PWR_SR2.VOSF after a range change: RM0454 gives a few microseconds; 50 us
// worth of loop turns is a generous bound at any clock.
constexpr uint32_t kRegulatorSettleMicroseconds = 50;

HAL_StatusTypeDef configure_hse(uint32_t state) {
  auto &regs = chip::rcc_block();
  // The HSE cannot be reconfigured while it feeds SYSCLK.
  if (rcc::kSysclkStatus.read(regs.CFGR) == rcc::kSysclkHse) {
    return state == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
  }
  if (state == RCC_HSE_OFF) {
    regs.CR &= ~(rcc::kHseOn | rcc::kHseBypass);
    return chip::wait_until([&] { return (regs.CR & rcc::kHseReady) == 0; }, HAL_GetTick(),
                            kOscillatorStopTimeoutMs)
               ? HAL_OK
               : HAL_TIMEOUT;
  }
  if (state != RCC_HSE_ON && state != RCC_HSE_BYPASS) {
    return HAL_ERROR;
  }
  if ((regs.CR & rcc::kHseOn) == 0) {
    // HSEBYP is writable only while the oscillator is off: crystal or clock
    // input is chosen before it starts.
    if (state == RCC_HSE_BYPASS) {
      regs.CR |= rcc::kHseBypass;
    } else {
      regs.CR &= ~rcc::kHseBypass;
    }
  }
  regs.CR |= rcc::kHseOn;
  return chip::wait_until([&] { return (regs.CR & rcc::kHseReady) != 0; }, HAL_GetTick(),
                          HSE_STARTUP_TIMEOUT)
             ? HAL_OK
             : HAL_TIMEOUT;
}

bool source_ready(uint32_t source) {
  const uint32_t cr = chip::rcc_block().CR;
  switch (source) {
    case RCC_SYSCLKSOURCE_HSI:
      return (cr & rcc::kHsiReady) != 0;
    case RCC_SYSCLKSOURCE_HSE:
      return (cr & rcc::kHseReady) != 0;
    default:
      return false;  // this backend never starts the PLL, LSI or LSE
  }
}

HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
  auto &acr = chip::flash_block().ACR;
  acr = chip::flash::kLatency.replace(acr, latency);
  // The new wait states apply only once they read back.
  return chip::flash::kLatency.read(acr) == latency ? HAL_OK : HAL_ERROR;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  // This backend starts and stops the HSE only; the board has no other use
  // for the oscillator set-up, so any other request is refused, not ignored.
  if ((RCC_OscInitStruct->OscillatorType & ~RCC_OSCILLATORTYPE_HSE) != 0 ||
      RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0) {
    return configure_hse(RCC_OscInitStruct->HSEState);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > chip::flash::kLatency.mask()) {
    return HAL_ERROR;
  }
  auto &regs = chip::rcc_block();
  // More wait states before the clock gets faster, fewer only after it slowed.
  if (FLatency > chip::flash::kLatency.read(chip::flash_block().ACR) && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_HCLK) != 0) {
    regs.CFGR = rcc::kAhbPrescaler.replace(regs.CFGR, RCC_ClkInitStruct->AHBCLKDivider);
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0) {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    if (!source_ready(source)) {
      return HAL_ERROR;
    }
    regs.CFGR = rcc::kSysclkSwitch.replace(regs.CFGR, source);
    if (!chip::wait_until([&] { return rcc::kSysclkStatus.read(regs.CFGR) == source; }, HAL_GetTick(),
                          CLOCKSWITCH_TIMEOUT_VALUE)) {
      return HAL_TIMEOUT;
    }
  }
  if (FLatency < chip::flash::kLatency.read(chip::flash_block().ACR) && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_PCLK1) != 0) {
    regs.CFGR = rcc::kApbPrescaler.replace(regs.CFGR, RCC_ClkInitStruct->APB1CLKDivider);
  }
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[rcc::kAhbPrescaler.read(regs.CFGR)];
  return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  // SYSCLK runs from HSI16 (after reset) or the HSE: HAL_RCC_ClockConfig
  // switches to nothing else.
  auto &regs = chip::rcc_block();
  if (rcc::kSysclkStatus.read(regs.CFGR) == rcc::kSysclkHse) {
    return HSE_VALUE;
  }
  return HSI_VALUE >> rcc::kHsiDivider.read(regs.CR);
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[rcc::kApbPrescaler.read(chip::rcc_block().CFGR)];
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  constexpr uint32_t kSupported = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_USART2 | RCC_PERIPHCLK_I2C1;
  if (PeriphClkInit == nullptr || (PeriphClkInit->PeriphClockSelection & ~kSupported) != 0) {
    return HAL_ERROR;
  }
  const uint32_t selection = PeriphClkInit->PeriphClockSelection;
  auto &ccipr = chip::rcc_block().CCIPR;
  if ((selection & RCC_PERIPHCLK_USART1) != 0) {
    ccipr = rcc::kUsart1Kernel.replace(ccipr, PeriphClkInit->Usart1ClockSelection);
  }
  if ((selection & RCC_PERIPHCLK_USART2) != 0) {
    ccipr = rcc::kUsart2Kernel.replace(ccipr, PeriphClkInit->Usart2ClockSelection);
  }
  if ((selection & RCC_PERIPHCLK_I2C1) != 0) {
    ccipr = rcc::kI2c1Kernel.replace(ccipr, PeriphClkInit->I2c1ClockSelection);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 && VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  auto &pwr = chip::pwr_block();
  const uint32_t field = chip::pwr::kVoltageRange.mask();
  pwr.CR1 = (pwr.CR1 & ~field) | (VoltageScaling & field);
  if (VoltageScaling == PWR_REGULATOR_VOLTAGE_SCALE1) {
    // Counted in loop turns, not ticks: the wait is far below one tick.
    uint32_t turns = kRegulatorSettleMicroseconds * (SystemCoreClock / 1000000u) + 1u;
    while ((pwr.SR2 & chip::pwr::kVoltageChanging) != 0 && turns != 0) {
      --turns;
    }
    if ((pwr.SR2 & chip::pwr::kVoltageChanging) != 0) {
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

void HAL_SYSCFG_StrobeDBattpinsConfig(uint32_t ConfigDeadBattery) {
  constexpr uint32_t kStrobes = chip::syscfg::kUcpd1Strobe | chip::syscfg::kUcpd2Strobe;
  auto &cfgr1 = chip::syscfg_block().CFGR1;
  cfgr1 = (cfgr1 & ~kStrobes) | (ConfigDeadBattery & kStrobes);
}

void platform_enable_clock(PeripheralClock clock) {
  auto &regs = chip::rcc_block();
  volatile uint32_t *enable = &regs.IOPENR;
  uint32_t mask = 0;
  switch (clock) {
    case PeripheralClock::GpioA: mask = rcc::kGpioAClock; break;
    case PeripheralClock::GpioB: mask = rcc::kGpioBClock; break;
    case PeripheralClock::GpioC: mask = rcc::kGpioCClock; break;
    case PeripheralClock::GpioD: mask = rcc::kGpioDClock; break;
    case PeripheralClock::GpioF: mask = rcc::kGpioFClock; break;
    case PeripheralClock::Syscfg: enable = &regs.APBENR2; mask = rcc::kSyscfgClock; break;
    case PeripheralClock::Spi1: enable = &regs.APBENR2; mask = rcc::kSpi1Clock; break;
    case PeripheralClock::Pwr: enable = &regs.APBENR1; mask = rcc::kPwrClock; break;
    case PeripheralClock::Usart2: enable = &regs.APBENR1; mask = rcc::kUsart2Clock; break;
    case PeripheralClock::I2c1: enable = &regs.APBENR1; mask = rcc::kI2c1Clock; break;
  }
  *enable |= mask;
  // The read-back delays the next access until the clock really runs
  // (RM0454: a bus clock takes effect a couple of cycles after the write).
  [[maybe_unused]] const uint32_t settled = *enable & mask;
}

}  // extern "C"
