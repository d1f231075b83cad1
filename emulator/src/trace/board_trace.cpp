#include "emulator/trace/board_trace.h"

#include "emulator/emulator.h"
#include "models/board_wiring.h"

namespace emulator {

namespace {

constexpr const char* kBoard = "board";
constexpr const char* kInternal = "internal";

constexpr const char* kKeypadColumnNames[] = {"KP_C1", "KP_C2", "KP_C3", "KP_C4"};
constexpr const char* kKeypadRowNames[] = {"KP_R1", "KP_R2", "KP_R3", "KP_R4"};
constexpr const char* kButtonColumnNames[] = {"COL1", "COL2", "COL3"};
constexpr const char* kButtonRowNames[] = {"ROW1", "ROW2", "ROW3", "ROW4"};
constexpr models::BoardPin kInt{'A', 1};  // towards the host, beside the bus

}  // namespace

BoardTrace::BoardTrace(Emulator& board, VcdWriter& writer, bool internal) : writer_(writer) {
  Stm32g070Peripherals& chip = board.peripherals();
  const auto pin = [&chip](models::BoardPin line) -> models::Signal& { return chip.pinSignal(line.port, line.pin); };
  follow(chip.spi1().sckLine(), kBoard, "SPI1_SCK");
  follow(chip.spi1().mosiLine(), kBoard, "SPI1_MOSI");
  follow(chip.spi1().misoLine(), kBoard, "SPI1_MISO");
  follow(pin(models::kRfidCs), kBoard, "RFID_CS");
  follow(pin(models::kRfidRst), kBoard, "RFID_RST");
  follow(chip.usart2().txLine(), kBoard, "USART2_TX");
  follow(chip.usart2().rxLine(), kBoard, "USART2_RX");
  follow(board.busMaster().sclLine(), kBoard, "I2C1_SCL");
  follow(board.busMaster().sdaLine(), kBoard, "I2C1_SDA");
  follow(pin(kInt), kBoard, "INT");
  for (std::size_t i = 0; i < models::kKeypadColumns.size(); ++i) {
    follow(pin(models::kKeypadColumns[i]), kBoard, kKeypadColumnNames[i]);
  }
  for (std::size_t i = 0; i < models::kKeypadRows.size(); ++i) {
    follow(pin(models::kKeypadRows[i]), kBoard, kKeypadRowNames[i]);
  }
  for (std::size_t i = 0; i < models::kButtonColumns.size(); ++i) {
    follow(pin(models::kButtonColumns[i]), kBoard, kButtonColumnNames[i]);
  }
  for (std::size_t i = 0; i < models::kButtonRows.size(); ++i) {
    follow(pin(models::kButtonRows[i]), kBoard, kButtonRowNames[i]);
  }
  if (internal) {
    follow(board.machine().irqLine(Spi::kIrq), kInternal, "SPI1_IRQ");
    follow(board.machine().irqLine(Usart::kIrq), kInternal, "USART2_IRQ");
    follow(board.machine().irqLine(I2c::kIrq), kInternal, "I2C1_IRQ");
    follow(board.machine().sysTickLine(), kInternal, "SYSTICK");
    models::NumberSignal& exception = board.machine().activeException();
    const VcdWriter::WireId wire = writer_.addWire(kInternal, "EXCEPTION", exception.level(), 6);
    exception_listener_ = exception.listen(
        [this, wire](uint32_t number, models::Picoseconds at) { writer_.change(wire, number, at); });
    exception_ = &exception;
  }
}

BoardTrace::~BoardTrace() {
  for (const auto& [signal, id] : followed_) signal->unlisten(id);
  if (exception_ != nullptr) exception_->unlisten(exception_listener_);
}

void BoardTrace::follow(models::Signal& signal, const char* scope, const char* name) {
  const VcdWriter::WireId wire = writer_.addWire(scope, name, signal.level() ? 1 : 0);
  const models::Signal::ListenerId id = signal.listen(
      [this, wire](bool level, models::Picoseconds at) { writer_.change(wire, level ? 1 : 0, at); });
  followed_.emplace_back(&signal, id);
}

}  // namespace emulator
