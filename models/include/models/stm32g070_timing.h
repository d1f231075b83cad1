// How long things take on the STM32G070 (RM0454 and the data sheet): its
// oscillators, the clock tree's dividers, a USART character and an SPI frame.
// The host backend and the emulator both time their peripherals with these,
// so the two cannot disagree about the chip.
#pragma once

#include <cstdint>

#include "models/sim_time.h"

namespace models::stm32g070 {

// --- Oscillators

inline constexpr uint32_t kHsi16Hz = 16'000'000;
inline constexpr uint32_t kLsiHz = 32'000;
inline constexpr uint32_t kLseHz = 32'768;

// From the enable bit to the ready flag. HSE: data sheet tSU(HSE), typical
// 2 ms for an 8 MHz crystal. HSI16, LSI and the PLL lock: round figures of
// the data sheet's order (microseconds, a hundred, tens).
inline constexpr Picoseconds kHseStartup = 2 * kMillisecond;
inline constexpr Picoseconds kHsiStartup = 4 * kMicrosecond;
inline constexpr Picoseconds kLsiStartup = 100 * kMicrosecond;
inline constexpr Picoseconds kPllLock = 40 * kMicrosecond;

// --- Clock tree (RM0454, RCC_CR HSIDIV and RCC_CFGR HPRE, PPRE)

// HSISYS: HSI16 divided by 2^HSIDIV (field value 0..7).
uint32_t hsiSysHz(uint32_t hsidiv);
// HCLK from SYSCLK: HPRE 0xxx /1, then /2 /4 /8 /16 /64 /128 /256 /512
// (there is no /32).
uint32_t ahbClockHz(uint32_t sysclk_hz, uint32_t hpre);
// PCLK from HCLK: PPRE 0xx /1, then /2 /4 /8 /16.
uint32_t apbClockHz(uint32_t hclk_hz, uint32_t ppre);

// --- USART (RM0454, USART baud rate generation and character description)

// The registers that decide how long a character is on the wire.
struct UsartFrameRegisters {
  uint32_t cr1 = 0;    // M1:M0 word length, PCE, OVER8
  uint32_t cr2 = 0;    // STOP[1:0]
  uint32_t brr = 0;
  uint32_t presc = 0;  // PRESCALER[3:0]
};

// The kernel clock divider of PRESC: 1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128,
// 256; the reserved codes above 1011 divide by 256.
uint32_t usartPrescalerDivider(uint32_t presc);
// Half bit periods of one character: start bit, the M1:M0 word of 7, 8 or 9
// bits (the parity bit, with PCE, is the word's top bit, not an extra one)
// and 0.5, 1, 1.5 or 2 stop bits.
int usartCharacterHalfBits(uint32_t cr1, uint32_t cr2);
// The M1:M0 word length, 7, 8 or 9 bits (the parity bit included).
int usartWordBits(uint32_t cr1);
// USARTDIV from BRR. With 8x oversampling BRR[2:0] holds USARTDIV[3:1] and
// BRR[3] must be 0, so it is ignored.
uint32_t usartDividerFromBrr(uint32_t brr, bool over8);
// BRR for a USARTDIV: the inverse of usartDividerFromBrr.
uint32_t usartBrrFromDivider(uint32_t usartdiv, bool over8);
// One character at `kernel_hz` (before PRESC). A bit lasts USARTDIV kernel
// clocks with 16x oversampling and USARTDIV / 2 with 8x (baud = 2 fck /
// USARTDIV). Zero when no character can be sent: no kernel clock, or a
// USARTDIV below 16.
Picoseconds usartCharacterTime(const UsartFrameRegisters& usart, uint32_t kernel_hz);
// One bit of that character; zero where usartCharacterTime is.
Picoseconds usartBitTime(const UsartFrameRegisters& usart, uint32_t kernel_hz);

// --- SPI (RM0454, SPI_CR1 BR and SPI_CR2 DS)

// SCK = fPCLK / (2 << BR): 2, 4, ..., 256.
uint32_t spiBaudDivider(uint32_t cr1);
// Bits of a data frame, DS + 1 (4..16). The unused codes 0000..0010 cannot be
// written: the hardware forces them to 0111, 8 bits.
int spiDataBits(uint32_t cr2);
// `bits` SCK periods at fPCLK / (2 << BR); zero without a bus clock.
Picoseconds spiFrameTime(uint32_t cr1, int bits, uint32_t pclk_hz);

}  // namespace models::stm32g070
