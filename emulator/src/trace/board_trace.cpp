/*
 * Hooks the signals of an emulated board up to a VcdWriter. Each followed signal gets a wire
 * declared at its present level and a listener that hands later changes on with their time. The
 * constructor does all the wiring, which has to happen before the writer puts out its header,
 * since no wire can be added after that. The listeners hold this object and reach the writer
 * through it, so board and writer must both outlive the trace.
 */
#include "emulator/trace/board_trace.h"

#include "emulator/emulator.h"
#include "models/board_wiring.h"

namespace emulator {

namespace {

constexpr const char* kBoard = "board";
constexpr const char* kInternal = "internal";

// Names pair with the models' pin arrays by index, and the loops below run to the size of those
// arrays, so a pin added there needs a name here.
constexpr const char* kKeypadColumnNames[] = {"KP_C1", "KP_C2", "KP_C3", "KP_C4"};
constexpr const char* kKeypadRowNames[] = {"KP_R1", "KP_R2", "KP_R3", "KP_R4"};
constexpr const char* kButtonColumnNames[] = {"COL1", "COL2", "COL3"};
constexpr const char* kButtonRowNames[] = {"ROW1", "ROW2", "ROW3", "ROW4"};
constexpr models::BoardPin kInt{'A', 1};  // towards the host, beside the bus
// Six bits show exception numbers 0 to 63; higher bits would be dropped.
constexpr int kExceptionBits = 6;

}  // namespace

BoardTrace::BoardTrace(Emulator& board, VcdWriter& writer, bool internal) : writer_(writer) {
  Stm32g070Peripherals& chip = board.peripherals();
  const auto pin = [this, &chip](models::BoardPin line, const char* name) {
    followPin(chip.pinSignal(line.port, line.pin), chip.pinFloatingSignal(line.port, line.pin), name);
  };
  follow(chip.spi1().sckLine(), kBoard, "SPI1_SCK");
  follow(chip.spi1().mosiLine(), kBoard, "SPI1_MOSI");
  follow(chip.spi1().misoLine(), kBoard, "SPI1_MISO");
  pin(models::kRfidCs, "RFID_CS");
  pin(models::kRfidRst, "RFID_RST");
  follow(chip.usart2().txLine(), kBoard, "USART2_TX");
  follow(chip.usart2().rxLine(), kBoard, "USART2_RX");
  follow(board.busMaster().sclLine(), kBoard, "I2C1_SCL");
  follow(board.busMaster().sdaLine(), kBoard, "I2C1_SDA");
  pin(kInt, "INT");
  for (std::size_t i = 0; i < models::kKeypadColumns.size(); ++i) {
    pin(models::kKeypadColumns[i], kKeypadColumnNames[i]);
  }
  for (std::size_t i = 0; i < models::kKeypadRows.size(); ++i) {
    pin(models::kKeypadRows[i], kKeypadRowNames[i]);
  }
  for (std::size_t i = 0; i < models::kButtonColumns.size(); ++i) {
    pin(models::kButtonColumns[i], kButtonColumnNames[i]);
  }
  for (std::size_t i = 0; i < models::kButtonRows.size(); ++i) {
    pin(models::kButtonRows[i], kButtonRowNames[i]);
  }
  if (internal) {
    follow(board.machine().irqLine(Spi::kIrq), kInternal, "SPI1_IRQ");
    follow(board.machine().irqLine(Usart::kIrq), kInternal, "USART2_IRQ");
    follow(board.machine().irqLine(I2c::kIrq), kInternal, "I2C1_IRQ");
    follow(board.machine().sysTickLine(), kInternal, "SYSTICK");
    // One wire per bit: logic-analyser readers take single bits only.
    models::NumberSignal& exception = board.machine().activeException();
    VcdWriter::WireId first = 0;
    for (int bit = 0; bit < kExceptionBits; ++bit) {
      const std::string name = "EXCEPTION_" + std::to_string(bit);
      const VcdWriter::WireId wire = writer_.addWire(kInternal, name, (exception.level() >> bit) & 1);
      // addWire hands out consecutive numbers, so the wire of bit n is first + n as long as no
      // other wire is added inside this loop.
      if (bit == 0) first = wire;
    }
    // Every bit is sent on each change, and the writer drops those that stay the same: 15 sets the
    // wires of bits 0 to 3 and clears 4 and 5.
    exception_listener_ = exception.listen([this, first](uint32_t number, models::Picoseconds at) {
      for (int bit = 0; bit < kExceptionBits; ++bit) writer_.change(first + bit, (number >> bit) & 1, at);
    });
    exception_ = &exception;
  }
}

BoardTrace::~BoardTrace() {
  for (const auto& [signal, id] : followed_) signal->unlisten(id);
  if (exception_ != nullptr) exception_->unlisten(exception_listener_);
}

void BoardTrace::followPin(models::Signal& level, models::Signal& floating, const char* name) {
  // Floating wins: the level counts only while something drives the pin.
  const auto value = [&level, &floating] { return floating.level() ? VcdWriter::kFloating : level.level() ? 1u : 0u; };
  const VcdWriter::WireId wire = writer_.addWire(kBoard, name, value());
  // Both change at one time stamp when a pin is driven or let go: the
  // writer keeps the last value written within it.
  const auto changed = [this, wire, value](bool, models::Picoseconds at) { writer_.change(wire, value(), at); };
  // One callback serves both signals. It ignores the bool, which tells of one signal only, and
  // reads both again.
  followed_.emplace_back(&level, level.listen(changed));
  followed_.emplace_back(&floating, floating.listen(changed));
}

void BoardTrace::follow(models::Signal& signal, const char* scope, const char* name) {
  const VcdWriter::WireId wire = writer_.addWire(scope, name, signal.level() ? 1 : 0);
  const models::Signal::ListenerId id = signal.listen(
      [this, wire](bool level, models::Picoseconds at) { writer_.change(wire, level ? 1 : 0, at); });
  followed_.emplace_back(&signal, id);
}

}  // namespace emulator
