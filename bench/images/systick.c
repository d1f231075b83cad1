// SysTick at 10 kHz (16 MHz core clock): a handler that counts and mixes,
// and a main loop that sums while the interrupts come.
#include "common.h"

VECTORS(SysTick_Handler);

#define SYST_CSR (*(volatile uint32_t*)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t*)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t*)0xE000E018u)

static volatile uint32_t ticks;
static uint32_t mix;

void SysTick_Handler(void) {
  ticks = ticks + 1;
  mix = mix * 33u + ticks;
}

void Reset_Handler(void) {
  mix = 1;
  SYST_RVR = 16000000u / 10000u - 1u;
  SYST_CVR = 0;
  SYST_CSR = 7;  // processor clock, interrupt, enable
  uint32_t sum = 0;
  for (uint32_t i = 0;; ++i) {
    sum += i ^ ticks;
    if ((i & 1023u) == 0) {
      sink = sum + mix;
    }
  }
}
