// Core exception handlers and the I2C1 interrupt.
#include "stm32g0xx_it.h"

#include "main.h"

namespace {
// I2C_ISR BERR | ARLO | OVR: the error half of the shared I2C1 vector.
constexpr uint32_t kI2cErrorFlags = I2C_FLAG_BERR | I2C_FLAG_ARLO | I2C_FLAG_OVR;
}  // namespace

// NMI and HardFault stop for good; only a reset gets out. The empty asm keeps
// the loops, which C++ would otherwise let the compiler drop.
void NMI_Handler(void) {
  while (true) {
    __asm__ volatile("");
  }
}

void HardFault_Handler(void) {
  while (true) {
    __asm__ volatile("");
  }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  HAL_IncTick();
}

void I2C1_IRQHandler(void) {
  if ((hi2c1.Instance->ISR & kI2cErrorFlags) != 0) {
    HAL_I2C_ER_IRQHandler(&hi2c1);
  } else {
    HAL_I2C_EV_IRQHandler(&hi2c1);
  }
}
