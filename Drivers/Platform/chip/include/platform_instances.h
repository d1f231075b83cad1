// Where the peripheral blocks live on the STM32G070: fixed addresses of the
// memory map. Included by platform.h after the register-block structs.
#pragma once

#include "stm32g070_registers.h"

#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(::chip::kGpioABase))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(::chip::kGpioBBase))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(::chip::kGpioCBase))
#define GPIOD (reinterpret_cast<GPIO_TypeDef *>(::chip::kGpioDBase))
#define GPIOF (reinterpret_cast<GPIO_TypeDef *>(::chip::kGpioFBase))
#define SPI1 (reinterpret_cast<SPI_TypeDef *>(::chip::kSpi1Base))
#define USART2 (reinterpret_cast<USART_TypeDef *>(::chip::kUsart2Base))
#define I2C1 (reinterpret_cast<I2C_TypeDef *>(::chip::kI2c1Base))
