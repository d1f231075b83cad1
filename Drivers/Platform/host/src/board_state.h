// Internal state of the host board, shared by the sources of the backend.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host_board.h"
#include "i2c_slave.h"
#include "models/i2c_bus.h"
#include "models/board_lines.h"
#include "models/board_wiring.h"
#include "models/stm32g070_reset_values.h"
#include "models/stm32g070_timing.h"
#include "stm32g070_registers.h"

namespace host {

// Frequencies the RCC model runs on: the chip's HSI16 and the board's crystal,
// whatever the firmware's configuration believes them to be.
inline constexpr uint32_t kHsiHz = models::stm32g070::kHsi16Hz;
inline constexpr uint32_t kHseHz = models::kCrystalHz;

// The firmware's RAM as linked (0x20000000..0x20009000), mapped at the same
// address on the host so that _sbrk's addresses and limits are the chip's.
// The first kStaticDataSize bytes stand for .data/.bss (which live elsewhere
// on the host); the heap starts behind them.
inline constexpr uintptr_t kRamBase = 0x20000000;
inline constexpr uintptr_t kRamSize = 0x9000;
inline constexpr uintptr_t kStaticDataSize = 0x400;

struct ConsoleByte {
  uint8_t value;
  Picoseconds at;  // end of its stop bit
};

struct Board::State {
  // --- time and the world
  Picoseconds now{0};
  std::optional<Picoseconds> scenario_end;
  std::optional<Picoseconds> time_limit;
  std::function<bool()> stop_request;  // asked at each advance of time: end the run here?
  std::unique_ptr<models::BoardWorld> world;

  // --- core: PRIMASK, SysTick, NVIC
  bool primask = false;
  bool systick_enabled = false;
  bool systick_pending = false;
  uint32_t systick_reload = 0;
  Picoseconds systick_next{0};     // next tick boundary while enabled
  uint8_t systick_priority = 0;
  uint32_t nvic_enabled = 0;       // bit per device IRQ
  std::array<uint8_t, 32> nvic_priority{};
  uint32_t flash_acr = models::stm32g070::reset::kFlashAcr;  // PRFTEN is bit 8
  uint32_t syscfg_cfgr1 = 0;
  uint32_t clock_enables = 0;

  // --- RCC / PWR
  bool crystal_present = true;
  bool hse_on = false;
  std::optional<Picoseconds> hse_ready_at;  // empty: never ready
  bool hsi_on = (models::stm32g070::reset::kRccCr & chip::rcc::kHsiReady) != 0;
  uint32_t hsi_div = chip::rcc::kHsiDivider.read(models::stm32g070::reset::kRccCr);  // HSI16 / 2^hsi_div
  uint32_t sysclk_source = RCC_SYSCLKSOURCE_HSI;
  uint32_t hpre = 0;               // RCC_CFGR HPRE field value
  uint32_t ppre = 0;               // RCC_CFGR PPRE field value
  uint32_t usart2_clock = RCC_USART2CLKSOURCE_PCLK1;
  uint32_t i2c1_clock = RCC_I2C1CLKSOURCE_PCLK1;
  uint32_t pwr_vos = models::stm32g070::reset::kPwrCr1 & chip::pwr::kVoltageRange.mask();

  // --- SPI1 and the reader's lines
  models::SpiDevice* spi_device_override = nullptr;
  bool cs_selected = false;        // RFID_CS line low
  bool rst_high = false;           // RFID_RST line high
  std::optional<SpiFrame> open_frame;

  // --- USART2
  bool uart_stuck = false;
  Picoseconds uart_line_free_at{0};  // end of the character on the wire
  std::deque<ConsoleByte> uart_in_flight;

  // --- I2C1's bus: the host controller outside the board and I2C1's slave
  // side, on timers that advanceTo() runs at their times (in the order they
  // were asked for when several fall together).
  std::map<std::pair<Picoseconds, uint64_t>, std::function<void(Picoseconds)>> timers;
  uint64_t timers_asked = 0;
  std::unique_ptr<I2cSlave> i2c_slave;
  std::unique_ptr<models::I2cBusMaster> bus_master;

  // --- traces and fault injection
  std::vector<PinWrite> pin_writes;
  std::vector<PinSetup> pin_setups;
  std::vector<SpiFrame> spi_frames;
  std::vector<CallRecord> calls;
  std::vector<I2cHandlerRun> i2c_handler_runs;
  std::map<PlatformCall, std::vector<std::pair<int, HAL_StatusTypeDef>>> injected;
  std::function<void(uint8_t, Picoseconds)> console_listener;
  std::ostream* trace = nullptr;

  // Parts of the backend that keep state of their own register here to be
  // reset with the board (the C library's stdout model).
  std::vector<std::function<void()>> reset_hooks;

  // --- operations shared by the peripheral models
  models::BoardWorld& theWorld() { return *world; }
  models::SpiDevice& spiDevice();
  uint32_t sysclkHz() const;
  uint32_t hclkHz() const;
  uint32_t pclkHz() const;
  Picoseconds cycles(uint32_t count) const;  // core cycles at HCLK
  Picoseconds sysTickPeriod() const;
  void clockChanged(uint32_t old_hclk);

  // Runs `work` unless a failure is injected for this call; records the call.
  template <typename Work>
  HAL_StatusTypeDef call(PlatformCall which, Work&& work);

  // Advances to `until` (absolute); the rules of Board::advance.
  void advanceTo(Picoseconds until);
  // Spins like a polling loop until `ready_at` (empty: never) or until
  // `timeout` ticks have passed since `tickstart` (HAL_MAX_DELAY: no limit).
  // The wait gives up at the timeout-th tick increment after it began.
  HAL_StatusTypeDef waitUntil(std::optional<Picoseconds> ready_at, uint32_t tickstart,
                              uint32_t timeout);
  // One step of a loop that waits for the tick: to the next tick boundary,
  // or, if the tick cannot advance, to the end of the run.
  void spinForTick(const char* waiter);

  // I2C1's bus (i2c.cpp)
  void buildI2cBus();
  bool i2cInterruptDeliverable() const;

  // GPIO wiring
  void updateReaderLines();
  void refreshInputs();
  models::PinConfig pinConfig(char port, int pin) const;
  models::LineDrive outsideDrive(char port, int pin) const;
  bool inputLevel(char port, int pin) const;

  void deliverConsoleBytes();
  void traceLine(const std::string& text) const;
};

template <typename Work>
HAL_StatusTypeDef Board::State::call(PlatformCall which, Work&& work) {
  auto found = injected.find(which);
  if (found != injected.end() && !found->second.empty()) {
    auto& pending = found->second;
    for (auto& entry : pending) {
      --entry.first;
    }
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first == 0) {
        const HAL_StatusTypeDef status = it->second;
        pending.erase(it);
        calls.push_back({now, which, status, true});
        return status;
      }
    }
  }
  const HAL_StatusTypeDef status = work();
  calls.push_back({now, which, status, false});
  return status;
}

GPIO_TypeDef& gpioPort(char port);
char portLetter(const GPIO_TypeDef* port);  // 0 for an unknown block

// Resets the register blocks to their reference-manual values.
void resetGpioRegisters();
void resetPeripheralRegisters();

}  // namespace host
