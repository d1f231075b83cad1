// The device side of the STM32G070CB on the halyard board: every register
// block the firmware uses (the core's SysTick, NVIC and SCB excepted), wired
// to the world outside the chip, plus a table of the blocks not modelled.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emulator/peripheral.h"
#include "emulator/peripherals/flash.h"
#include "emulator/peripherals/gpio.h"
#include "emulator/peripherals/i2c.h"
#include "emulator/peripherals/pwr.h"
#include "emulator/peripherals/rcc.h"
#include "emulator/peripherals/spi.h"
#include "emulator/peripherals/syscfg.h"
#include "emulator/peripherals/usart.h"
#include "models/board_wiring.h"
#include "models/board_world.h"

namespace emulator {

struct FaultOptions {
  bool no_crystal = false;      // HSE never becomes ready
  bool usart_tx_stuck = false;  // USART2 never finishes a character
};

// A block of the device that has no model: accesses are reported by name.
struct UnmodelledBlock {
  const char* name;
  uint32_t base;
  uint32_t size;
  int irq;  // -1: none of its own
};
// The STM32G070's other peripheral blocks (datasheet memory map).
std::span<const UnmodelledBlock> unmodelledBlocks();
// The unmodelled block at `address`, if any.
std::optional<UnmodelledBlock> unmodelledBlockAt(uint32_t address);

// Board wiring of the lines the models care about.
using models::BoardPin;
using models::kButtonColumns;
using models::kButtonRows;
using models::kKeypadColumns;
using models::kKeypadRows;
using models::kRfidCs;
using models::kRfidRst;

class Stm32g070Peripherals {
 public:
  using SpiByte = emulator::SpiByte;

  Stm32g070Peripherals(BoardContext& context, models::BoardWorld& world, FaultOptions faults);
  Stm32g070Peripherals(const Stm32g070Peripherals&) = delete;
  Stm32g070Peripherals& operator=(const Stm32g070Peripherals&) = delete;

  // RCC, PWR, FLASH, SYSCFG, GPIOA-D, GPIOF, SPI1, USART2, I2C1.
  std::vector<Peripheral*> all();
  void reset();

  uint32_t sysclkHz() const { return rcc_.sysclkHz(); }
  uint32_t hclkHz() const { return rcc_.hclkHz(); }
  uint32_t pclkHz() const { return rcc_.pclkHz(); }

  // Observability for tests and reports.
  const std::vector<SpiByte>& spiTrace() const { return spi_.trace(); }
  void setSpiTraceRecording(bool on) { spi_.setTraceRecording(on); }
  uint64_t spiFrames() const { return spi_frames_; }  // RFID_CS low->high windows
  bool pinLevel(char port, int pin) const;

  Rcc& rcc() { return rcc_; }
  Pwr& pwr() { return pwr_; }
  FlashInterface& flash() { return flash_; }
  Syscfg& syscfg() { return syscfg_; }
  GpioPort& gpio(char port);
  const GpioPort& gpio(char port) const;
  Spi& spi1() { return spi_; }
  Usart& usart2() { return usart_; }
  I2c& i2c1() { return i2c_; }

 private:
  LineDrive outsideDrive(char port, int pin) const;
  bool readerSelected() const;
  bool readerResetHigh() const;
  void portOutputsChanged();
  bool resetBlock(uint32_t rcc_reset_offset, int bit);

  BoardContext& context_;
  models::BoardWorld& world_;
  Rcc rcc_;
  Pwr pwr_;
  FlashInterface flash_;
  Syscfg syscfg_;
  std::array<std::unique_ptr<GpioPort>, 5> ports_;  // A, B, C, D, F
  Spi spi_;
  Usart usart_;
  I2c i2c_;
  bool reader_selected_ = false;
  bool reader_reset_high_ = false;
  uint64_t spi_frames_ = 0;
};

}  // namespace emulator
