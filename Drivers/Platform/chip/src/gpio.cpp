// GPIO ports: pin set-up, levels.
#include "platform.h"
#include "stm32g070_registers.h"

namespace {

constexpr uint32_t kModeField = 0x3;       // GPIO_MODE_*: MODER value in bits 1..0
constexpr uint32_t kOpenDrainFlag = 0x10;  // GPIO_MODE_*: OTYPER in bit 4

// Replaces the `bits`-wide slot of `pin` in `reg` by `value`.
void put_slot(volatile uint32_t &reg, unsigned pin, unsigned bits, uint32_t value) {
  const chip::Field slot{pin * bits, bits};
  reg = slot.replace(reg, value);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  constexpr unsigned kModeBits = chip::gpio::kModeBitsPerPin;
  const uint32_t mode = GPIO_Init->Mode & kModeField;
  for (unsigned pin = 0; pin < 16; ++pin) {
    if ((GPIO_Init->Pin & (1u << pin)) == 0) {
      continue;
    }
    if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
      put_slot(GPIOx->OSPEEDR, pin, kModeBits, GPIO_Init->Speed);
      put_slot(GPIOx->OTYPER, pin, 1, (GPIO_Init->Mode & kOpenDrainFlag) != 0 ? 1u : 0u);
    }
    if (mode != GPIO_MODE_ANALOG) {
      put_slot(GPIOx->PUPDR, pin, kModeBits, GPIO_Init->Pull);
    }
    if (mode == GPIO_MODE_AF_PP) {
      put_slot(GPIOx->AFR[pin / chip::gpio::kPinsPerAlternateRegister],
               pin % chip::gpio::kPinsPerAlternateRegister, chip::gpio::kAlternateBitsPerPin,
               GPIO_Init->Alternate);
    }
    // Mode last: an output starts driving only once type, speed, pull and
    // alternate function are in place, at the level already in ODR.
    put_slot(GPIOx->MODER, pin, kModeBits, mode);
  }
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // BSRR and BRR change only the named pins, with no read-modify-write that
  // an interrupt could tear.
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
