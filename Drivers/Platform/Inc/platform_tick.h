// Tick rules that both backends of the platform share: how the tick is
// started and how long a delay waits. Only the backends include this.
#pragma once

#include "platform.h"

namespace platform_tick {

// One SysTick interrupt per tick period at the current SystemCoreClock, at
// `priority`, which is recorded in uwTickPrio. HAL_ERROR for a reload that
// does not fit the counter or a priority the core does not have.
inline HAL_StatusTypeDef start(uint32_t priority) {
  if (uwTickFreq == 0 || HAL_SYSTICK_Config(SystemCoreClock / (1000u / uwTickFreq)) != 0) {
    return HAL_ERROR;
  }
  if (priority >= (1u << __NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, priority, 0);
  uwTickPrio = priority;
  return HAL_OK;
}

// Returns once `delay` whole tick periods have passed, calling `spin` while
// it waits. The tick in progress is partly gone already, so a finite delay
// waits for one increment more; HAL_MAX_DELAY means "for ever" and must not
// wrap to a short wait. Unsigned differences keep it right across the wrap.
template <typename Spin>
inline void delay(uint32_t delay, Spin spin) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = delay;
  if (wait < HAL_MAX_DELAY) {
    wait += uwTickFreq;
  }
  while (HAL_GetTick() - start < wait) {
    spin();
  }
}

}  // namespace platform_tick
