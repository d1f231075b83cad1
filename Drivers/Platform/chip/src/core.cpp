// Tick, delay, interrupt priorities and PRIMASK on the Cortex-M0+.
#include "platform.h"
#include "platform_tick.h"
#include "stm32g070_registers.h"

extern "C" {

volatile uint32_t uwTick;
// Kept in the image although nothing writes it: it is part of the tick's
// state that a debugger (or the emulator) reads by name.
[[gnu::used]] HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
uint32_t uwTickPrio = 1u << __NVIC_PRIO_BITS;  // an impossible level: none set yet

HAL_StatusTypeDef HAL_Init(void) {
  chip::flash_block().ACR |= chip::flash::kPrefetch;
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) { return platform_tick::start(TickPriority); }

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  // TicksNumb 0 wraps to a huge reload and is refused with the rest.
  const uint32_t reload = TicksNumb - 1u;
  if (reload > chip::systick::kMaxReload) {
    return 1;
  }
  auto &systick = chip::systick_block();
  systick.RVR = reload;
  systick.CVR = 0;  // any write clears the counter, so the first period is whole
  systick.CSR = chip::systick::kProcessorClock | chip::systick::kInterrupt | chip::systick::kEnable;
  return 0;
}

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_Delay(uint32_t Delay) {
  platform_tick::delay(Delay, [] {});
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t /*SubPriority*/) {
  const uint32_t level = (PreemptPriority << chip::nvic::kPriorityShift) & 0xFFu;
  const int number = IRQn;
  volatile uint32_t *word;
  unsigned shift;
  if (number >= 0) {
    word = &chip::nvic_block().IPR[number >> 2];
    shift = (number & 3) * 8u;
  } else {
    // System handlers: exception number = IRQn + 16; only SVCall, PendSV and
    // SysTick have a settable priority on ARMv6-M.
    const int exception = number + 16;
    if (exception < 11) {
      return;
    }
    word = &chip::scb_block().SHPR[(exception - chip::nvic::kFirstShprException) >> 2];
    shift = (exception & 3) * 8u;
  }
  // Priority registers take word accesses only on this core.
  *word = (*word & ~(0xFFu << shift)) | (level << shift);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    chip::nvic_block().ISER = 1u << (IRQn & 31);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (IRQn >= 0) {
    chip::nvic_block().ICER = 1u << (IRQn & 31);
    // The disable must take effect before the caller touches what the
    // handler shares with it.
    asm volatile("dsb 0xF\n\tisb 0xF" ::: "memory");
  }
}

void __disable_irq(void) { asm volatile("cpsid i" ::: "memory"); }

void __enable_irq(void) { asm volatile("cpsie i" ::: "memory"); }

}  // extern "C"
