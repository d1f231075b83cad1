// The vector table and a sink every image writes its results to, so that
// the compiler keeps the work.
#include <stdint.h>

extern uint32_t _estack;
void Reset_Handler(void);
void SysTick_Handler(void);

volatile uint32_t sink;

#define VECTORS(systick)                                                                          \
  __attribute__((section(".isr_vector"), used)) const void* const vectors[16] = {                \
      &_estack, Reset_Handler, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (systick)}
