/*
 * Plays the application's side of the HAL and C library: interrupt handlers, callbacks and system
 * calls that count, record or steer through shared globals. Those globals outlive a test, so
 * reset() must run before counts are compared; it leaves uwTick and the board alone.
 */
#include "firmware_stand_ins.h"

#include <sys/stat.h>

#include <cstddef>

namespace stand_in {

int msp_init_calls = 0;
int i2c_rx_complete_calls = 0;
int i2c_error_calls = 0;
uint32_t tick_jump = 0;
uintptr_t heap_break = 0x20000400;
std::vector<std::string> writes;
bool heap_available = true;
I2C_HandleTypeDef* i2c_handle = nullptr;

void reset() {
  msp_init_calls = 0;
  i2c_rx_complete_calls = 0;
  i2c_error_calls = 0;
  writes.clear();
  heap_available = true;
  i2c_handle = nullptr;
  tick_jump = 0;
  heap_break = 0x20000400;  // the arena's heap start, as the link options place it
}

void startClocks() {
  HAL_Init();
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.PLL.PLLState = RCC_PLL_NONE;
  // The crystal must run before SYSCLK can switch to it.
  HAL_RCC_OscConfig(&osc);
  // Zeroed divider fields mean divide by 1, so HCLK and PCLK1 also run at 8 MHz.
  RCC_ClkInitTypeDef clk{};
  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSE;
  HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0);
}

}  // namespace stand_in

extern "C" {

void SysTick_Handler(void) {
  HAL_IncTick();
  // With uwTick 5, a 1 ms tick step and a jump of 100, this interrupt gives 106 and the next 107.
  uwTick = uwTick + stand_in::tick_jump;
  stand_in::tick_jump = 0;
}

void I2C1_IRQHandler(void) {
  if (stand_in::i2c_handle == nullptr) return;
  // Error flags win: BERR raised together with RXNE goes to the error handler alone.
  if ((stand_in::i2c_handle->Instance->ISR & (I2C_FLAG_BERR | I2C_FLAG_ARLO | I2C_FLAG_OVR)) != 0) {
    HAL_I2C_ER_IRQHandler(stand_in::i2c_handle);
  } else {
    HAL_I2C_EV_IRQHandler(stand_in::i2c_handle);
  }
}

void HAL_MspInit(void) {
  ++stand_in::msp_init_calls;
}

void HAL_I2C_SlaveRxCpltCallback(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
  ++stand_in::i2c_rx_complete_calls;
}

void HAL_I2C_ErrorCallback(I2C_HandleTypeDef* hi2c) {
  (void)hi2c;
  ++stand_in::i2c_error_calls;
}

int _write(int file, char* ptr, int len) {
  (void)file;
  stand_in::writes.emplace_back(ptr, static_cast<size_t>(len));
  // A smaller count would make stdio send the rest again.
  return len;
}

int _fstat(int file, struct stat* st) {
  (void)file;
  st->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int file) {
  (void)file;
  return 1;
}

// A heap in the board's RAM arena, refusing to grow when told to.
void* _sbrk(ptrdiff_t incr) {
  // Zero and negative requests still pass, so the break can be queried or lowered.
  if (incr > 0 && !stand_in::heap_available) {
    return reinterpret_cast<void*>(-1);
  }
  const uintptr_t old = stand_in::heap_break;
  // Unsigned wrap-around makes a negative incr subtract: -16 takes 0x20000410 to 0x20000400.
  stand_in::heap_break += static_cast<uintptr_t>(incr);
  return reinterpret_cast<void*>(old);
}

}  // extern "C"
