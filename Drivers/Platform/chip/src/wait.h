// Bounded polling on the millisecond tick, shared by the backend's drivers.
#pragma once

#include <cstdint>

#include "platform.h"

namespace chip {

// True once `timeout` ms have passed since `start` (unsigned, so right across
// the tick's wrap). HAL_MAX_DELAY never expires.
inline bool timed_out(uint32_t start, uint32_t timeout) {
  return timeout != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout;
}

// Spins until `done()` holds; false if the deadline passed first.
template <typename Condition>
bool wait_until(Condition done, uint32_t start, uint32_t timeout) {
  while (!done()) {
    if (timed_out(start, timeout)) {
      return false;
    }
  }
  return true;
}

}  // namespace chip
