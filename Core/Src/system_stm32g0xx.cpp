// Device system file: core clock variable and the RCC prescaler tables.
#include "platform.h"

// HSI16 runs after reset; HAL_RCC_ClockConfig keeps this up to date.
uint32_t SystemCoreClock = 16000000;

// Right shifts per RCC_CFGR HPRE value (/1 .. /512).
const uint32_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right shifts per RCC_CFGR PPRE value (/1 .. /16).
const uint32_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Runs from Reset_Handler before .data and .bss exist, so it must not touch
// any variable; the clock tree is left to SystemClock_Config.
void SystemInit(void) {}
