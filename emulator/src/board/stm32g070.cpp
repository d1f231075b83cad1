/*
 * Builds the chip's device buses from one table of blocks and keeps the board's wires in step with
 * the GPIO ports. The constructor turns rows into register models, with models_ running parallel
 * to the table, and fills the address gaps with blocks that report accesses; mapInto then hands
 * all of it to the machine. Later, port writes arrive through callbacks in portOutputsChanged,
 * which redraws the followed pins and passes edges on the select and reset lines to the reader.
 * Pin levels depend on port registers, on what the board drives and on the key columns, so one
 * port's write can move pins of another.
 */
#include "emulator/stm32g070.h"
#include "emulator/hex_text.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>

#include "emulator/machine.h"
#include "emulator/scheduler.h"

namespace emulator {

namespace {

// Gives a port letter its index in ports_. F takes slot 4 because E has no row in the table; other
// letters get 5, which gpio() turns into an exception.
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

constexpr RccBit iop(int bit) { return {RccBus::kIoPort, bit}; }
constexpr RccBit ahb(int bit) { return {RccBus::kAhb, bit}; }
constexpr RccBit apb1(int bit) { return {RccBus::kApb1, bit}; }
constexpr RccBit apb2(int bit) { return {RccBus::kApb2, bit}; }
// An empty enable leaves the model without a clock gate; an empty reset compares unequal to every
// RccBit, so resetBlock passes the row by.
constexpr std::optional<RccBit> kNone;

// The address ranges the device buses decode (APB and AHB, then IOPORT), as
// the machine maps them.
struct BusRange {
  uint32_t base;
  uint32_t size;
};
constexpr BusRange kBusRanges[] = {{0x4000'0000, 0x0003'0000}, {0x5000'0000, 0x0000'2000}};

// The core's event output on a pin: push-pull, low but for the one-cycle
// pulse of each SEV. The board routes it to INT (PA1 at AF7); the part has
// EVENTOUT on other pins as well, which this board does not use.
struct EventOutPin {
  models::BoardPin pin;
  uint32_t function;
};
constexpr EventOutPin kEventOutPins[] = {{{'A', 1}, 7}};

}  // namespace

// Holds the functions the table's rows point to. The callbacks they install capture the chip by
// reference, so the chip has to stay at one address for as long as its models live.
struct Stm32g070Peripherals::Makers {
  static std::unique_ptr<RegisterBlock> rcc(Stm32g070Peripherals& chip) {
    return std::make_unique<Rcc>(chip.context_, !chip.faults_.no_crystal);
  }
  // A model that needs nothing but the board.
  template <class Model>
  static std::unique_ptr<RegisterBlock> plain(Stm32g070Peripherals& chip) {
    return std::make_unique<Model>(chip.context_);
  }
  static std::unique_ptr<RegisterBlock> spi1(Stm32g070Peripherals& chip) {
    // The select state is read when the callback runs, so the SPI model sees the value
    // portOutputsChanged last stored.
    return std::make_unique<Spi>(chip.context_, chip.world_.reader(), [&chip] { return chip.reader_selected_; });
  }
  static std::unique_ptr<RegisterBlock> usart2(Stm32g070Peripherals& chip) {
    // rcc_ is looked up inside the callback, not here: the USART2 row precedes RCC's, so rcc_ is
    // still null while this model is being made.
    return std::make_unique<Usart>(
        chip.context_, chip.world_.console(), [&chip] { return chip.rcc_->kernelClockHz(chip.rcc_->usart2Clock()); },
        chip.faults_.usart_tx_stuck);
  }
  template <char kLetter>
  static std::unique_ptr<RegisterBlock> gpio(Stm32g070Peripherals& chip) {
    // The three callbacks connect the port to the rest of the chip: what the board puts on a pin,
    // what to do after its outputs change, and what an alternate function drives. The letter is a
    // template argument, so the callbacks need to capture only the chip.
    auto port = std::make_unique<GpioPort>(chip.context_, kLetter);
    port->setOutside([&chip](int pin) { return chip.outsideDrive(kLetter, pin); });
    port->setOutputsChanged([&chip] { chip.portOutputsChanged(kLetter); });
    port->setAlternateOutput([&chip](int pin, uint32_t function) { return chip.alternateOutput(kLetter, pin, function); });
    return port;
  }

  // RM0454: memory map, RCC enable and reset registers, vector table. The
  // register file's SVD also lists blocks of larger G0 parts (TIM2, TIM4,
  // LPTIM1/2, UCPD1/2, DAC, COMP, VREFBUF, LPUART, HDMI-CEC, DMA2, GPIOE,
  // USART5/6, SPI3, I2C3, USB): this part has none of them. RTC and TAMP
  // share RTCAPBEN and are reset with the backup domain, IWDG and EXTI are
  // always clocked, DMAMUX goes with DMA1's enable and reset bits.
  static constexpr DeviceBlock kBlocks[] = {
      // APB
      {"TIM3", 0x4000'0400, 0x400, 16, apb1(1), apb1(1), nullptr},
      {"TIM6", 0x4000'1000, 0x400, 17, apb1(4), apb1(4), nullptr},
      {"TIM7", 0x4000'1400, 0x400, 18, apb1(5), apb1(5), nullptr},
      {"TIM14", 0x4000'2000, 0x400, 19, apb2(15), apb2(15), nullptr},
      {"RTC", 0x4000'2800, 0x400, 2, apb1(10), kNone, nullptr},
      {"WWDG", 0x4000'2C00, 0x400, 0, apb1(11), kNone, nullptr},
      {"IWDG", 0x4000'3000, 0x400, -1, kNone, kNone, nullptr},
      {"SPI2", 0x4000'3800, 0x400, 26, apb1(14), apb1(14), nullptr},
      {"USART2", 0x4000'4400, 0x400, 28, apb1(17), apb1(17), &usart2},
      {"USART3", 0x4000'4800, 0x400, 29, apb1(18), apb1(18), nullptr},
      {"USART4", 0x4000'4C00, 0x400, 29, apb1(19), apb1(19), nullptr},
      {"I2C1", 0x4000'5400, 0x400, 23, apb1(21), apb1(21), &plain<I2c>},
      {"I2C2", 0x4000'5800, 0x400, 24, apb1(22), apb1(22), nullptr},
      {"PWR", 0x4000'7000, 0x400, -1, apb1(28), apb1(28), &plain<Pwr>},
      {"TAMP", 0x4000'B000, 0x400, 2, apb1(10), kNone, nullptr},
      {"SYSCFG", 0x4001'0000, 0x400, -1, apb2(0), apb2(0), &plain<Syscfg>},
      {"ADC", 0x4001'2400, 0x400, 12, apb2(20), apb2(20), nullptr},
      {"TIM1", 0x4001'2C00, 0x400, 13, apb2(11), apb2(11), nullptr},
      {"SPI1", 0x4001'3000, 0x400, 25, apb2(12), apb2(12), &spi1},
      {"USART1", 0x4001'3800, 0x400, 27, apb2(14), apb2(14), nullptr},
      {"TIM15", 0x4001'4000, 0x400, 20, apb2(16), apb2(16), nullptr},
      {"TIM16", 0x4001'4400, 0x400, 21, apb2(17), apb2(17), nullptr},
      {"TIM17", 0x4001'4800, 0x400, 22, apb2(18), apb2(18), nullptr},
      {"DBG", 0x4001'5800, 0x400, -1, apb1(27), apb1(27), nullptr},
      // AHB
      {"DMA1", 0x4002'0000, 0x400, 9, ahb(0), ahb(0), nullptr},
      {"DMAMUX", 0x4002'0800, 0x400, 11, ahb(0), ahb(0), nullptr},
      {"RCC", 0x4002'1000, 0x400, 4, kNone, kNone, &rcc},
      {"EXTI", 0x4002'1800, 0x400, 5, kNone, kNone, nullptr},
      {"FLASH", 0x4002'2000, 0x400, 3, ahb(8), ahb(8), &plain<FlashInterface>},
      {"CRC", 0x4002'3000, 0x400, -1, ahb(12), ahb(12), nullptr},
      // IOPORT
      {"GPIOA", 0x5000'0000, 0x400, -1, iop(0), iop(0), &gpio<'A'>},
      {"GPIOB", 0x5000'0400, 0x400, -1, iop(1), iop(1), &gpio<'B'>},
      {"GPIOC", 0x5000'0800, 0x400, -1, iop(2), iop(2), &gpio<'C'>},
      {"GPIOD", 0x5000'0C00, 0x400, -1, iop(3), iop(3), &gpio<'D'>},
      {"GPIOF", 0x5000'1400, 0x400, -1, iop(5), iop(5), &gpio<'F'>},
  };
};

std::span<const DeviceBlock> stm32g070Blocks() { return Stm32g070Peripherals::Makers::kBlocks; }

// Subtracting the base before comparing with the size avoids computing an end address that could
// wrap. For 0x40004404 the USART2 row matches, with offset 4. A row without a model is still
// found.
const DeviceBlock* stm32g070BlockAt(uint32_t address) {
  for (const DeviceBlock& block : stm32g070Blocks()) {
    if (address >= block.base && address - block.base < block.size) return &block;
  }
  return nullptr;
}

// Such a read yields 0 and a report with the full address. An access to 0x40000000, just below
// TIM3, ends up here.
uint32_t NoSuchBlock::read(uint32_t offset, int /*bytes*/, bool& was_volatile) {
  was_volatile = true;  // it reports
  context_.report(ReportKind::kFirmwareMistake, "read of " + hexWord(base_ + offset) + ": no such block on this part",
                  base_ + offset);
  return 0;
}

void NoSuchBlock::write(uint32_t offset, uint32_t /*value*/, int /*bytes*/) {
  context_.report(ReportKind::kFirmwareMistake, "write to " + hexWord(base_ + offset) + ": no such block on this part",
                  base_ + offset);
}

// Works in three steps: make the models, connect their clock gates and resets, then cover the
// gaps. A row without a model still pushes a null pointer, which keeps models_[row] and
// blocks[row] about the same block.
Stm32g070Peripherals::Stm32g070Peripherals(BoardContext& context, models::BoardWorld& world, FaultOptions faults)
    : context_(context), world_(world), faults_(faults) {
  const std::span<const DeviceBlock> blocks = stm32g070Blocks();
  for (const DeviceBlock& block : blocks) {
    std::unique_ptr<RegisterBlock> model = block.model != nullptr ? block.model(*this) : nullptr;
    // Base, size and name are stated both in the row and in the model; a mismatch stops
    // construction, before addresses could be routed to the wrong registers.
    if (model != nullptr && (model->base() != block.base || model->size() != block.size ||
                             std::string_view(model->name()) != block.name)) {
      throw std::logic_error(std::string("the model of ") + block.name + " disagrees with its row");
    }
    if (auto* rcc = dynamic_cast<Rcc*>(model.get())) rcc_ = rcc;
    if (auto* port = dynamic_cast<GpioPort*>(model.get())) ports_[portSlot(port->letter())] = port;
    models_.push_back(std::move(model));
  }
  if (rcc_ == nullptr) throw std::logic_error("the chip's table has no RCC");
  // Needs its own pass, since rows ahead of RCC are built before there is an Rcc to give them a
  // gate.
  for (std::size_t row = 0; row < blocks.size(); ++row) {
    if (models_[row] != nullptr && blocks[row].enable) models_[row]->setClockGate(rcc_->clockGate(*blocks[row].enable));
  }
  rcc_->setBlockReset([this](RccBit bit) { return resetBlock(bit); });
  // Walks each range and collects runs of unclaimed addresses. From 0x40000000 the first gap is
  // 0x400 long, up to TIM3; after TIM3, the gap from 0x40000800 to TIM6 at 0x40001000 is 0x800
  // long. The probe steps by 0x400, so a row whose base is not a multiple of 0x400 could be
  // stepped over.
  for (const BusRange& bus : kBusRanges) {
    uint32_t at = bus.base;
    const uint32_t end = bus.base + bus.size;
    while (at < end) {
      if (const DeviceBlock* block = stm32g070BlockAt(at)) {
        at = block->base + block->size;
        continue;
      }
      uint32_t gap_end = at;
      while (gap_end < end && stm32g070BlockAt(gap_end) == nullptr) gap_end += 0x400;
      no_such_blocks_.push_back(std::make_unique<NoSuchBlock>(context_, at, gap_end - at));
      at = gap_end;
    }
  }
}

// Names are given to all rows, but only those with a model are attached.
void Stm32g070Peripherals::mapInto(Machine& machine) {
  const std::span<const DeviceBlock> blocks = stm32g070Blocks();
  for (std::size_t row = 0; row < blocks.size(); ++row) {
    machine.nameRegion(blocks[row].name, blocks[row].base, blocks[row].size);
    if (models_[row] != nullptr) machine.attach(*models_[row]);
  }
  for (const auto& no_block : no_such_blocks_) machine.attach(*no_block);
}

// Null has two meanings here: the address belongs to a row without a model, or it lies outside the
// bus ranges. Gaps inside the ranges give their NoSuchBlock.
Peripheral* Stm32g070Peripherals::deviceAt(uint32_t address) {
  const std::span<const DeviceBlock> blocks = stm32g070Blocks();
  for (std::size_t row = 0; row < blocks.size(); ++row) {
    if (address >= blocks[row].base && address - blocks[row].base < blocks[row].size) return models_[row].get();
  }
  for (const auto& no_block : no_such_blocks_) {
    if (address >= no_block->base() && address - no_block->base() < no_block->size()) return no_block.get();
  }
  return nullptr;
}

// An unknown name and a known block without a model both give nullptr.
RegisterBlock* Stm32g070Peripherals::model(std::string_view name) const {
  const std::span<const DeviceBlock> blocks = stm32g070Blocks();
  for (std::size_t row = 0; row < blocks.size(); ++row) {
    if (blocks[row].name == name) return models_[row].get();
  }
  return nullptr;
}

// One bit may reset several rows, as with DMA1 and DMAMUX, so the search does not stop at the
// first match. The result is false if no matching row has a model. Resetting a port can move pins,
// hence the redraw once the registers are settled.
bool Stm32g070Peripherals::resetBlock(RccBit bit) {
  const std::span<const DeviceBlock> blocks = stm32g070Blocks();
  bool modelled = false;
  for (std::size_t row = 0; row < blocks.size(); ++row) {
    if (blocks[row].reset == bit && models_[row] != nullptr) {
      models_[row]->reset();
      modelled = true;
    }
  }
  if (modelled) portOutputsChanged();
  return modelled;
}

std::vector<Peripheral*> Stm32g070Peripherals::all() {
  std::vector<Peripheral*> models;
  for (const auto& model : models_) {
    if (model != nullptr) models.push_back(model.get());
  }
  return models;
}

// The wires are worked out after the last block is reset, because a key row may depend on a column
// of another port.
void Stm32g070Peripherals::reset() {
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

// The board decides what reaches the pin and asks back, through the callback, which lines the chip
// itself pulls low. The answer may come from a different port than the one being read.
LineDrive Stm32g070Peripherals::outsideDrive(char port, int pin) const {
  return models::outsideDrive(world_, BoardPin{port, pin},
                              [this](BoardPin line) { return gpio(line.port).drivesLow(line.pin); });
}

// EVENTOUT reads high only while sendEvent draws the start of a pulse; other pins and functions
// get no drive from here.
LineDrive Stm32g070Peripherals::alternateOutput(char port, int pin, uint32_t function) const {
  for (const EventOutPin& event_out : kEventOutPins) {
    if (event_out.pin.port == port && event_out.pin.pin == pin && event_out.function == function) {
      return event_out_high_ ? LineDrive::kHigh : LineDrive::kLow;
    }
  }
  return LineDrive::kNone;
}

// Both edges are drawn at once, with their own times, and the flag must change between the two
// refreshes since levels are computed from it. No port is named: a pulse changes no port register,
// so a refresh for port A alone would find the same drive bits and skip the pin.
void Stm32g070Peripherals::sendEvent(Picoseconds start, Picoseconds end) {
  ++event_out_pulses_;
  event_out_high_ = true;
  refreshPinSignalsAt(start, std::nullopt);
  event_out_high_ = false;
  refreshPinSignalsAt(end, std::nullopt);
}

// Finds the pin's entry or adds one that starts at the present level. The signals sit on the heap,
// so references to them survive growth of the vector; a reference to the entry itself does not.
Stm32g070Peripherals::FollowedPin& Stm32g070Peripherals::followedPin(char port, int pin) {
  for (FollowedPin& followed : followed_pins_) {
    if (followed.port == port && followed.pin == pin) {
      return followed;
    }
  }
  const auto is_row = [port, pin](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [&](BoardPin row) { return row.port == port && row.pin == pin; });
  };
  followed_pins_.push_back({port, pin, std::make_unique<models::Signal>(pinLevel(port, pin)),
                            std::make_unique<models::Signal>(gpio(port).floating(pin)),
                            is_row(models::kKeypadRows) || is_row(models::kButtonRows)});
  return followed_pins_.back();
}

models::Signal& Stm32g070Peripherals::pinSignal(char port, int pin) { return *followedPin(port, pin).signal; }

models::Signal& Stm32g070Peripherals::pinFloatingSignal(char port, int pin) {
  return *followedPin(port, pin).floating;
}

void Stm32g070Peripherals::refreshPinSignals() { refreshPinSignalsAt(context_.scheduler().now(), std::nullopt); }

// Gives one bit per column, keypad columns first and button columns after them, set while the chip
// drives that column low. With a written port only its own columns are read again and the others
// keep their bits from columns_low_; the bit index advances either way, so positions stay fixed.
uint32_t Stm32g070Peripherals::columnsLow(std::optional<char> written_port) const {
  uint32_t columns_low = columns_low_;
  int bit = 0;
  const auto take = [&](BoardPin column) {
    if (!written_port || column.port == *written_port) {
      columns_low = (columns_low & ~(1u << bit)) | uint32_t{gpio(column.port).drivesLow(column.pin)} << bit;
    }
    ++bit;
  };
  std::ranges::for_each(models::kKeypadColumns, take);
  std::ranges::for_each(models::kButtonColumns, take);
  return columns_low;
}

void Stm32g070Peripherals::refreshPinSignalsAt(Picoseconds at, std::optional<char> written_port) {
  if (followed_pins_.empty()) return;
  // A port write moves the pins of its port, and the key rows when it
  // changed what a column drives; a trace follows a few pins through many
  // writes (the reader's select line), so the rest are left alone.
  const uint32_t columns_low = columnsLow(written_port);
  const bool rows_may_move = !written_port || columns_low != columns_low_;
  columns_low_ = columns_low;
  // Read once for all pins of the port. Words 0 and 3 hold two bits per pin, words 1 and 2 one
  // bit, and words 4 and 5 four bits each for pins 0-7 and 8-15.
  const std::array<uint32_t, 6> written =
      written_port ? gpio(*written_port).driveRegisters() : std::array<uint32_t, 6>{};
  for (FollowedPin& followed : followed_pins_) {
    const bool own_port = written_port && followed.port == *written_port;
    if (written_port && !own_port && !(followed.key_row && rows_may_move)) continue;
    // A key row whose columns changed cannot take this shortcut: its level may move while its own
    // port settings stay the same.
    if (own_port && !(followed.key_row && rows_may_move)) {
      const int pin = followed.pin;
      // Packs the pin's settings into ten bits. For pin 9, words 0 and 3 are shifted by 18, and
      // its four-bit field comes from word 5, shifted by 4.
      const uint32_t drive_bits = ((written[0] >> (2 * pin)) & 3) | ((written[1] >> pin) & 1) << 2 |
                                  ((written[2] >> pin) & 1) << 3 | ((written[3] >> (2 * pin)) & 3) << 4 |
                                  ((written[pin < 8 ? 4 : 5] >> (4 * (pin % 8))) & 0xF) << 6;
      // Equal bits mean the write left this pin's settings alone. Changes from outside do not show
      // in them and need a refresh without a written port.
      if (drive_bits == followed.drive_bits) continue;
      followed.drive_bits = drive_bits;
    } else {
      // Ten packed bits cannot equal ~0u, so the next write to this pin's port computes the line
      // afresh.
      followed.drive_bits = ~0u;
    }
    const GpioPort::LineState state = gpio(followed.port).lineState(followed.pin);
    followed.signal->set(state.level, at);
    followed.floating->set(state.floating, at);
  }
}

// The pins are redrawn first, then the reader hears of its lines, and only when a level differs
// from the stored one, so repeated writes of the same value make no edges.
void Stm32g070Peripherals::portOutputsChanged(std::optional<char> written_port) {
  const Picoseconds now = context_.scheduler().now();
  refreshPinSignalsAt(now, written_port);
  const bool selected = models::readerSelected(gpio(kRfidCs.port).config(kRfidCs.pin));
  if (selected != reader_selected_) {
    reader_selected_ = selected;
    world_.reader().select(selected, now);
    // A frame counts when select is released; one still in progress is not yet included.
    if (!selected) ++spi_frames_;
  }
  const bool reset_high = models::readerPowered(gpio(kRfidRst.port).config(kRfidRst.pin));
  if (reset_high != reader_reset_high_) {
    reader_reset_high_ = reset_high;
    world_.reader().setResetLine(reset_high, now);
  }
}

// Pin levels are saved by position, in the order the pins were first followed. The tuple's types
// must match the any_cast in restoreState exactly, or the cast throws.
std::any Stm32g070Peripherals::saveState() const {
  std::vector<std::pair<bool, bool>> levels;
  for (const FollowedPin& pin : followed_pins_) {
    levels.emplace_back(pin.signal->level(), pin.floating->level());
  }
  return std::tuple(reader_selected_, reader_reset_high_, spi_frames_, levels);
}

// Sets the reader's line states directly, without select() or setResetLine(), so going back
// neither makes an edge nor counts a frame.
void Stm32g070Peripherals::restoreState(const std::any& state) {
  const auto& [selected, reset_high, frames, levels] =
      std::any_cast<const std::tuple<bool, bool, uint64_t, std::vector<std::pair<bool, bool>>>&>(state);
  reader_selected_ = selected;
  reader_reset_high_ = reset_high;
  spi_frames_ = frames;
  // The packed settings are not part of the snapshot, so they are invalidated. The columns are
  // read from the ports as they stand, which is why the port registers must be restored before
  // this runs.
  for (FollowedPin& pin : followed_pins_) pin.drive_bits = ~0u;
  columns_low_ = columnsLow(std::nullopt);
  // Pins followed since the snapshot keep the level they show now.
  for (std::size_t i = 0; i < levels.size() && i < followed_pins_.size(); ++i) {
    followed_pins_[i].signal->restore(levels[i].first);
    followed_pins_[i].floating->restore(levels[i].second);
  }
}

}  // namespace emulator
