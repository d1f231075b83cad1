/*
 * Turns raw clock, USART and SPI register values into frequencies, dividers and durations. The
 * clock functions chain, each taking the frequency the previous stage produced. The time functions
 * build an exact cycle count in 128 bits and pass it with the clock rate to clockCycles, so no
 * precision is lost in between. A zero clock gives a zero duration instead of a division by zero,
 * and nothing here keeps state.
 */
#include "models/stm32g070_timing.h"

namespace models::stm32g070 {

namespace {

// CR1
constexpr uint32_t kM0 = 1u << 12;
constexpr uint32_t kOver8 = 1u << 15;
constexpr uint32_t kM1 = 1u << 28;
// CR2 STOP[1:0]: 00 1 bit, 01 0.5, 10 2, 11 1.5; in half bits.
constexpr unsigned kStopShift = 12;
constexpr int kStopHalfBits[4] = {2, 1, 4, 3};

constexpr uint32_t kPrescalerDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

constexpr unsigned kSpiBrShift = 3;
constexpr unsigned kSpiDsShift = 8;

}  // namespace

uint32_t hsiSysHz(uint32_t hsidiv) { return kHsi16Hz >> (hsidiv & 0x7u); }

uint32_t ahbClockHz(uint32_t sysclk_hz, uint32_t hpre) {
  // The table skips 5 because there is no divide by 32: hpre 0xB shifts by 4 (16), 0xC by 6 (64).
  static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  hpre &= 0xFu;
  return hpre < 8 ? sysclk_hz : sysclk_hz >> kShift[hpre - 8];
}

uint32_t apbClockHz(uint32_t hclk_hz, uint32_t ppre) {
  ppre &= 0x7u;
  return ppre < 4 ? hclk_hz : hclk_hz >> (ppre - 3);
}

uint32_t usartPrescalerDivider(uint32_t presc) {
  presc &= 0xFu;
  // Values 12 to 15 lie past the table and are read as its last entry, 256.
  return kPrescalerDividers[presc < 12 ? presc : 11];
}

// M1:M0 = 10 is 7 bits, 01 is 9, 00 is 8 (11 is reserved; M1 wins here).
int usartWordBits(uint32_t cr1) { return (cr1 & kM1) != 0 ? 7 : (cr1 & kM0) != 0 ? 9 : 8; }

int usartCharacterHalfBits(uint32_t cr1, uint32_t cr2) {
  // Half bits keep 0.5 and 1.5 stop bits whole: start, 8 data and 1 stop give 2 * 9 + 2 = 20.
  return 2 * (1 + usartWordBits(cr1)) + kStopHalfBits[(cr2 >> kStopShift) & 0x3u];
}

uint32_t usartDividerFromBrr(uint32_t brr, bool over8) {
  brr &= 0xFFFFu;
  // With 8x oversampling the low three bits hold divider bits 3 to 1, so 0x13 means 0x16.
  return over8 ? (brr & 0xFFF0u) | ((brr & 0x7u) << 1) : brr;
}

uint32_t usartBrrFromDivider(uint32_t usartdiv, bool over8) {
  usartdiv &= 0xFFFFu;
  // The lowest divider bit is dropped with 8x oversampling: 0x17 and 0x16 both give 0x13.
  return over8 ? (usartdiv & 0xFFF0u) | ((usartdiv & 0xFu) >> 1) : usartdiv;
}

Picoseconds usartCharacterTime(const UsartFrameRegisters& usart, uint32_t kernel_hz) {
  const bool over8 = (usart.cr1 & kOver8) != 0;
  const uint32_t usartdiv = usartDividerFromBrr(usart.brr, over8);
  if (kernel_hz == 0 || usartdiv < 16) return Picoseconds{0};
  // A bit is USARTDIV prescaled kernel clocks, half that with 8x oversampling.
  const unsigned __int128 half_bit_clocks = static_cast<unsigned __int128>(usartCharacterHalfBits(usart.cr1, usart.cr2)) *
                                            usartdiv * usartPrescalerDivider(usart.presc);
  return clockCycles(half_bit_clocks, uint64_t{2} * kernel_hz * (over8 ? 2 : 1));
}

Picoseconds usartBitTime(const UsartFrameRegisters& usart, uint32_t kernel_hz) {
  const bool over8 = (usart.cr1 & kOver8) != 0;
  const uint32_t usartdiv = usartDividerFromBrr(usart.brr, over8);
  if (kernel_hz == 0 || usartdiv < 16) return Picoseconds{0};
  return clockCycles(static_cast<unsigned __int128>(usartdiv) * usartPrescalerDivider(usart.presc),
                     uint64_t{kernel_hz} * (over8 ? 2 : 1));
}

uint32_t spiBaudDivider(uint32_t cr1) { return 2u << ((cr1 >> kSpiBrShift) & 0x7u); }

int spiDataBits(uint32_t cr2) {
  const uint32_t ds = (cr2 >> kSpiDsShift) & 0xFu;
  return ds < 3 ? 8 : static_cast<int>(ds) + 1;
}

Picoseconds spiFrameTime(uint32_t cr1, int bits, uint32_t pclk_hz) {
  if (pclk_hz == 0) return Picoseconds{0};
  return clockCycles(static_cast<unsigned __int128>(bits) * spiBaudDivider(cr1), pclk_hz);
}

}  // namespace models::stm32g070
