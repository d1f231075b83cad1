// Where the peripheral blocks live in the host backend: plain register-block
// objects owned by the backend (Drivers/Platform/host/src). The backend keeps
// the state it models in them (GPIO set-up and levels, UART divider, I2C
// flags), so tests can inspect them as the chip's registers would be.
#pragma once

namespace host::registers {
extern GPIO_TypeDef gpio_a;
extern GPIO_TypeDef gpio_b;
extern GPIO_TypeDef gpio_c;
extern GPIO_TypeDef gpio_d;
extern GPIO_TypeDef gpio_f;
extern SPI_TypeDef spi1;
extern USART_TypeDef usart2;
extern I2C_TypeDef i2c1;
}  // namespace host::registers

#define GPIOA (&::host::registers::gpio_a)
#define GPIOB (&::host::registers::gpio_b)
#define GPIOC (&::host::registers::gpio_c)
#define GPIOD (&::host::registers::gpio_d)
#define GPIOF (&::host::registers::gpio_f)
#define SPI1 (&::host::registers::spi1)
#define USART2 (&::host::registers::usart2)
#define I2C1 (&::host::registers::i2c1)
