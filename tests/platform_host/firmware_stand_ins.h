// What the application provides to the backend, played by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_board.h"

namespace stand_in {

// Calls of HAL_MspInit since the last reset().
extern int msp_init_calls;
// Calls of the I2C receive-complete and error hooks.
extern int i2c_rx_complete_calls;
extern int i2c_error_calls;
// Every _write call of the stdout model, one string per call.
extern std::vector<std::string> writes;
// When false, _sbrk refuses every request that grows the heap.
extern bool heap_available;
// The break of the stand-in _sbrk.
extern uintptr_t heap_break;

// The handle I2C1_IRQHandler() serves, as the firmware's serves hi2c1;
// none: the handler returns at once, leaving every flag raised.
extern I2C_HandleTypeDef* i2c_handle;

// Added to uwTick by the next SysTick_Handler() (once), so that tests can
// reach far ticks without millions of interrupts.
extern uint32_t tick_jump;

void reset();

// Brings the board up as the firmware does before its peripherals: tick on
// HSI16, then the switch to the 8 MHz crystal.
void startClocks();

}  // namespace stand_in
