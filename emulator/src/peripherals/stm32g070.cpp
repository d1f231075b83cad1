/*
 * Assembles the chip: it owns the peripheral models, wires them to the clock controller and
 * connects the pins to the simulated board. The constructor gives the blocks other than the RCC a
 * clock gate and lets RCC reset bits reach them through resetBlock(). Whenever a port's outputs
 * change, portOutputsChanged() recomputes the card reader's select and reset lines and passes on
 * the edges; the SPI model reads the resulting reader_selected_ flag through a callback. Blocks
 * without a model are kept in an address table for lookup.
 */
#include "emulator/stm32g070.h"

#include <stdexcept>

#include "emulator/scheduler.h"

#include <string>

namespace emulator {

namespace {

// STM32G070 peripheral blocks without a model (datasheet memory map). Blocks
// the register file lists for larger G0 parts (TIM2, LPTIMs, UCPDs, DAC, COMP,
// LPUART, CEC, DMA2) do not exist on this part and are left out.
constexpr UnmodelledBlock kUnmodelled[] = {
    {"TIM3", 0x4000'0400, 0x400, 16},   {"TIM6", 0x4000'1000, 0x400, 17},   {"TIM7", 0x4000'1400, 0x400, 18},
    {"TIM14", 0x4000'2000, 0x400, 19},  {"RTC", 0x4000'2800, 0x400, 2},     {"WWDG", 0x4000'2C00, 0x400, 0},
    {"IWDG", 0x4000'3000, 0x400, -1},   {"SPI2", 0x4000'3800, 0x400, 26},   {"USART3", 0x4000'4800, 0x400, 29},
    {"USART4", 0x4000'4C00, 0x400, 29}, {"I2C2", 0x4000'5800, 0x400, 24},   {"TAMP", 0x4000'B000, 0x400, 2},
    {"ADC", 0x4001'2400, 0x400, 12},    {"TIM1", 0x4001'2C00, 0x400, 13},   {"USART1", 0x4001'3800, 0x400, 27},
    {"TIM15", 0x4001'4000, 0x400, 20},  {"TIM16", 0x4001'4400, 0x400, 21},  {"TIM17", 0x4001'4800, 0x400, 22},
    {"DBG", 0x4001'5800, 0x400, -1},    {"DMA1", 0x4002'0000, 0x400, 9},    {"DMAMUX", 0x4002'0800, 0x400, 11},
    {"EXTI", 0x4002'1800, 0x400, 5},    {"CRC", 0x4002'3000, 0x400, -1},
};

// Port letters skip E, so F takes slot 4. Any other letter gets 5, one past the last port, which
// gpio() turns into an exception.
constexpr std::size_t portSlot(char port) {
  switch (port) {
    case 'A': return 0;
    case 'B': return 1;
    case 'C': return 2;
    case 'D': return 3;
    case 'F': return 4;
    default: return 5;
  }
}

// This array and kPortLetters are both indexed by slot and must keep the order that portSlot()
// defines.
constexpr BusClock kPortClocks[] = {BusClock::kGpioA, BusClock::kGpioB, BusClock::kGpioC, BusClock::kGpioD,
                                    BusClock::kGpioF};
constexpr char kPortLetters[] = {'A', 'B', 'C', 'D', 'F'};

}  // namespace

std::span<const UnmodelledBlock> unmodelledBlocks() { return kUnmodelled; }

std::optional<UnmodelledBlock> unmodelledBlockAt(uint32_t address) {
  for (const UnmodelledBlock& block : kUnmodelled) {
    // Testing the lower bound first keeps the unsigned subtraction from wrapping, and comparing
    // the difference avoids computing an end address. For 0x40013810 the difference from USART1's
    // base is 0x10, below 0x400, so it matches.
    if (address >= block.base && address - block.base < block.size) return block;
  }
  return std::nullopt;
}

// The callbacks capture this and run later, so they see the current clock and select state. The
// object must therefore stay at the same address for as long as its blocks can call back.
Stm32g070Peripherals::Stm32g070Peripherals(BoardContext& context, models::BoardWorld& world, FaultOptions faults)
    : context_(context),
      world_(world),
      rcc_(context, !faults.no_crystal),
      pwr_(context),
      flash_(context),
      syscfg_(context),
      spi_(context, world.reader(), [this] { return reader_selected_; }),
      usart_(context, world.console(), [this] { return rcc_.kernelClockHz(rcc_.usart2Clock()); },
             faults.usart_tx_stuck),
      i2c_(context) {
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) {
    const char letter = kPortLetters[slot];
    ports_[slot] = std::make_unique<GpioPort>(context, letter);
    ports_[slot]->setClockGate(rcc_.clockGate(kPortClocks[slot]));
    ports_[slot]->setOutside([this, letter](int pin) { return outsideDrive(letter, pin); });
    ports_[slot]->setOutputsChanged([this] { portOutputsChanged(); });
  }
  flash_.setClockGate(rcc_.clockGate(BusClock::kFlash));
  pwr_.setClockGate(rcc_.clockGate(BusClock::kPwr));
  syscfg_.setClockGate(rcc_.clockGate(BusClock::kSyscfg));
  spi_.setClockGate(rcc_.clockGate(BusClock::kSpi1));
  usart_.setClockGate(rcc_.clockGate(BusClock::kUsart2));
  i2c_.setClockGate(rcc_.clockGate(BusClock::kI2c1));
  rcc_.setBlockReset([this](uint32_t offset, int bit) { return resetBlock(offset, bit); });
}

bool Stm32g070Peripherals::resetBlock(uint32_t offset, int bit) {
  constexpr uint32_t kIoprstr = 0x24, kAhbrstr = 0x28, kApbrstr1 = 0x2C, kApbrstr2 = 0x30;
  RegisterBlock* block = nullptr;
  // Bit numbers follow the port letters with a gap at 4 for E, so bit 5 means port F and is
  // translated to slot 4.
  if (offset == kIoprstr && bit <= 5 && bit != 4) block = ports_[bit == 5 ? 4 : static_cast<std::size_t>(bit)].get();
  if (offset == kAhbrstr && bit == 8) block = &flash_;
  if (offset == kApbrstr1 && bit == 17) block = &usart_;
  if (offset == kApbrstr1 && bit == 21) block = &i2c_;
  if (offset == kApbrstr1 && bit == 28) block = &pwr_;
  if (offset == kApbrstr2 && bit == 0) block = &syscfg_;
  if (offset == kApbrstr2 && bit == 12) block = &spi_;
  // False tells the caller that no modelled block belongs to this reset bit.
  if (block == nullptr) return false;
  block->reset();
  // A reset can change pin configurations, so the reader's lines are evaluated again.
  portOutputsChanged();
  return true;
}

// The order here is also the order in which reset() visits the blocks, with the RCC first.
std::vector<Peripheral*> Stm32g070Peripherals::all() {
  std::vector<Peripheral*> blocks{&rcc_, &pwr_, &flash_, &syscfg_};
  for (auto& port : ports_) blocks.push_back(port.get());
  blocks.insert(blocks.end(), {&spi_, &usart_, &i2c_});
  return blocks;
}

void Stm32g070Peripherals::reset() {
  // Every block is reset before the final line update, so that update sees the settled pin
  // configuration of all ports.
  for (Peripheral* block : all()) block->reset();
  portOutputsChanged();
}

GpioPort& Stm32g070Peripherals::gpio(char port) {
  const std::size_t slot = portSlot(port);
  if (slot >= ports_.size()) throw std::out_of_range("no GPIO port " + std::string(1, port));
  return *ports_[slot];
}

const GpioPort& Stm32g070Peripherals::gpio(char port) const {
  const std::size_t slot = portSlot(port);
  if (slot >= ports_.size()) throw std::out_of_range("no GPIO port " + std::string(1, port));
  return *ports_[slot];
}

bool Stm32g070Peripherals::pinLevel(char port, int pin) const { return gpio(port).level(pin); }

// The callback lets the board model ask whether the chip pulls some other pin low, which matters
// where one line's level depends on another.
LineDrive Stm32g070Peripherals::outsideDrive(char port, int pin) const {
  return models::outsideDrive(world_, BoardPin{port, pin},
                              [this](BoardPin line) { return gpio(line.port).drivesLow(line.pin); });
}

void Stm32g070Peripherals::portOutputsChanged() {
  const Picoseconds now = context_.scheduler().now();
  const bool selected = models::readerSelected(gpio(kRfidCs.port).config(kRfidCs.pin));
  // Only a change is forwarded, so repeated port writes that leave the pin alone cause no extra
  // select calls. A frame is counted when select is released, not when it begins.
  if (selected != reader_selected_) {
    reader_selected_ = selected;
    world_.reader().select(selected, now);
    if (!selected) ++spi_frames_;
  }
  const bool reset_high = models::readerPowered(gpio(kRfidRst.port).config(kRfidRst.pin));
  if (reset_high != reader_reset_high_) {
    reader_reset_high_ = reset_high;
    world_.reader().setResetLine(reset_high, now);
  }
}

}  // namespace emulator
