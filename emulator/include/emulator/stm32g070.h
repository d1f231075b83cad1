// The device side of the STM32G070CB on the halyard board: the chip's table
// of device blocks, the models of the blocks the firmware uses (the core's
// SysTick, NVIC and SCB excepted), and their wiring to the world outside.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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
#include "models/signal.h"

namespace emulator {

class Machine;
class Stm32g070Peripherals;

struct FaultOptions {
  bool no_crystal = false;      // HSE never becomes ready
  bool usart_tx_stuck = false;  // USART2 never finishes a character
};

// Builds a block's model inside the chip, wired to what it needs there.
using ModelMaker = std::unique_ptr<RegisterBlock> (*)(Stm32g070Peripherals& chip);

// One device block of the STM32G070 (RM0454 memory map and RCC registers).
struct DeviceBlock {
  const char* name;
  uint32_t base;
  uint32_t size;
  int irq;                       // its interrupt line (the first, where it has several); -1: none
  std::optional<RccBit> enable;  // its bus clock; none: always clocked
  std::optional<RccBit> reset;   // its RCC reset bit; none: it has no reset of its own
  ModelMaker model;              // nullptr: not modelled, accesses are reported by name
};

// Every block this part has, in address order within each bus (the table in
// stm32g070.cpp). Adding a modelled peripheral is one class and one row; a
// model that needs more than the board context also gets its maker there.
std::span<const DeviceBlock> stm32g070Blocks();
// The block at `address`, or nullptr where the part has none.
const DeviceBlock* stm32g070BlockAt(uint32_t address);

// Stands in for the addresses of the device buses where this part has no
// block (a block of a larger G0, or nothing): every access is reported as
// the firmware's mistake, reads give 0 and writes are dropped.
class NoSuchBlock final : public Peripheral {
 public:
  NoSuchBlock(BoardContext& context, uint32_t base, uint32_t size) : context_(context), base_(base), size_(size) {}
  const char* name() const override { return "no block"; }
  uint32_t base() const override { return base_; }
  uint32_t size() const override { return size_; }
  void reset() override {}
  uint32_t read(uint32_t offset, int bytes, bool& was_volatile) override;
  void write(uint32_t offset, uint32_t value, int bytes) override;

 private:
  BoardContext& context_;
  uint32_t base_;
  uint32_t size_;
};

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

  // Builds the model of every modelled row of stm32g070Blocks(), gated by
  // its RCC enable bit and reset by its RCC reset bit.
  Stm32g070Peripherals(BoardContext& context, models::BoardWorld& world, FaultOptions faults);
  Stm32g070Peripherals(const Stm32g070Peripherals&) = delete;
  Stm32g070Peripherals& operator=(const Stm32g070Peripherals&) = delete;

  // The memory map: names every block of the part, attaches the models, and
  // attaches a NoSuchBlock over each stretch of the device buses where the
  // part has no block. Blocks without a model stay unattached, so the
  // machine reports an access to one as a gap of the model, by name.
  void mapInto(Machine& machine);
  // What mapInto attaches at `address`: a model, a NoSuchBlock, or nullptr
  // (a block without a model, or outside the device buses).
  Peripheral* deviceAt(uint32_t address);

  // The models, in table order: RCC, PWR, FLASH, SYSCFG, GPIOA-D and F,
  // SPI1, USART2 and I2C1, by address.
  std::vector<Peripheral*> all();
  // The model of the block called `name`, or nullptr.
  RegisterBlock* model(std::string_view name) const;
  void reset();

  uint32_t sysclkHz() const { return rcc_->sysclkHz(); }
  uint32_t hclkHz() const { return rcc_->hclkHz(); }
  uint32_t pclkHz() const { return rcc_->pclkHz(); }

  // Observability for tests and reports.
  const std::vector<SpiByte>& spiTrace() const { return spi1().trace(); }
  void setSpiTraceRecording(bool on) { spi1().setTraceRecording(on); }
  uint64_t spiFrames() const { return spi_frames_; }  // RFID_CS low->high windows
  bool pinLevel(char port, int pin) const;
  // A board pin as a wire for observers (traces, tests): its level as it
  // resolves from the chip's driver, the pulls and what is outside, told at
  // each change. A pin is followed from the first call on.
  models::Signal& pinSignal(char port, int pin);
  // High while nothing drives or pulls the pin's line (pinSignal then reads
  // low), told at each change as pinSignal is.
  models::Signal& pinFloatingSignal(char port, int pin);
  // Brings every followed pin up to date (after the world outside changed).
  void refreshPinSignals();
  // What the chip's wiring keeps beside its models (the reader's select and
  // reset lines as last seen, the frame count, the followed pins' levels),
  // for board snapshots; the models themselves are the machine's devices.
  std::any saveState() const;
  void restoreState(const std::any& state);
  // The core executed SEV: its event output (TXEV) is high from `start` to
  // `end` (one HCLK cycle) on every pin set to EVENTOUT. The pulse is told
  // to the pins' signals with those times. Back-to-back SEVs give pulses
  // that touch: a fall and a rise at the same instant, a rise per SEV.
  void sendEvent(Picoseconds start, Picoseconds end);
  // SEVs so far, whether a pin was on EVENTOUT or not.
  uint64_t eventOutPulses() const { return event_out_pulses_; }

  Rcc& rcc() { return *rcc_; }
  Pwr& pwr() { return typed<Pwr>("PWR"); }
  FlashInterface& flash() { return typed<FlashInterface>("FLASH"); }
  Syscfg& syscfg() { return typed<Syscfg>("SYSCFG"); }
  GpioPort& gpio(char port);
  const GpioPort& gpio(char port) const;
  Spi& spi1() { return typed<Spi>("SPI1"); }
  const Spi& spi1() const { return typed<Spi>("SPI1"); }
  Usart& usart2() { return typed<Usart>("USART2"); }
  I2c& i2c1() { return typed<I2c>("I2C1"); }

 private:
  // The table, with the functions its rows build their models by.
  struct Makers;
  friend std::span<const DeviceBlock> stm32g070Blocks();

  template <class Model>
  Model& typed(std::string_view name) const {
    return dynamic_cast<Model&>(*model(name));
  }
  LineDrive outsideDrive(char port, int pin) const;
  LineDrive alternateOutput(char port, int pin, uint32_t function) const;
  // After a write to `written_port` only the pins it can move are looked at
  // again; without one (the world outside or an alternate function moved,
  // a reset), every followed pin.
  void refreshPinSignalsAt(Picoseconds at, std::optional<char> written_port);
  void portOutputsChanged(std::optional<char> written_port = std::nullopt);
  // columns_low_ brought up to date for the columns on `written_port` (all
  // of them without one).
  uint32_t columnsLow(std::optional<char> written_port) const;
  bool resetBlock(RccBit bit);

  BoardContext& context_;
  models::BoardWorld& world_;
  FaultOptions faults_;
  // One per row of stm32g070Blocks(), null where the row has no model.
  std::vector<std::unique_ptr<RegisterBlock>> models_;
  std::vector<std::unique_ptr<NoSuchBlock>> no_such_blocks_;
  Rcc* rcc_ = nullptr;
  std::array<GpioPort*, 5> ports_{};  // A, B, C, D, F
  bool reader_selected_ = false;
  bool reader_reset_high_ = false;
  uint64_t spi_frames_ = 0;
  bool event_out_high_ = false;
  uint64_t event_out_pulses_ = 0;
  struct FollowedPin {
    char port;
    int pin;
    std::unique_ptr<models::Signal> signal;
    std::unique_ptr<models::Signal> floating;
    bool key_row;  // pulled by a pressed key from a column on any port
    uint32_t drive_bits = ~0u;  // its own fields of the port's drive registers, as last worked out
  };
  FollowedPin& followedPin(char port, int pin);
  std::vector<FollowedPin> followed_pins_;
  // Which key columns were driven low when the followed pins were last
  // worked out.
  uint32_t columns_low_ = 0;
};

}  // namespace emulator
