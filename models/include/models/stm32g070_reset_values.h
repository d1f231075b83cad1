// Reset values (RM0454) of the STM32G070's registers that both the emulator's
// blocks and the host backend hold, where they are not 0. Both load their
// registers from here; registers only the emulator models keep theirs in its
// register tables.
#pragma once

#include <cstdint>

namespace models::stm32g070::reset {

// GPIO: every pin analog, except PA13 (SWDIO: alternate function, pull-up,
// very high speed) and PA14 (SWCLK: alternate function, pull-down).
inline constexpr uint32_t kGpioModer = 0xFFFF'FFFF;
inline constexpr uint32_t kGpioAModer = 0xEBFF'FFFF;
inline constexpr uint32_t kGpioAOspeedr = 0x0C00'0000;
inline constexpr uint32_t kGpioAPupdr = 0x2400'0000;

// SPI: DS = 0111 (8-bit frames), TXE set, CRC polynomial 7, I2SDIV = 2.
inline constexpr uint32_t kSpiCr2 = 0x0000'0700;
inline constexpr uint32_t kSpiSr = 0x0000'0002;
inline constexpr uint32_t kSpiCrcpr = 0x0000'0007;
inline constexpr uint32_t kSpiI2spr = 0x0000'0002;

// USART: TXE and TC set (FIFO off).
inline constexpr uint32_t kUsartIsr = 0x0000'00C0;

// I2C: TXE set.
inline constexpr uint32_t kI2cIsr = 0x0000'0001;

// FLASH_ACR: ICEN and DBG_SWEN set, no wait state, prefetch off.
inline constexpr uint32_t kFlashAcr = 0x0000'0600;

// RCC_CR: HSION and HSIRDY (HSI16 runs the core), HSIDIV = 1. The host
// backend keeps RCC as clock state and starts it from this value.
inline constexpr uint32_t kRccCr = 0x0000'0500;

// PWR_CR1: range 1 (VOS = 01) with FPD_STOP.
inline constexpr uint32_t kPwrCr1 = 0x0000'0208;

}  // namespace models::stm32g070::reset
