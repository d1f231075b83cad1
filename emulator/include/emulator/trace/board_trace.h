// The halyard board's wires in a value change dump: what a logic analyser
// on the board would see. SPI1 and the reader's control lines, the console
// UART, the host's I2C1 bus, INT and both key matrices go in scope `board`,
// a pin that nothing drives or pulls as `z`; with `internal`, the device
// interrupt lines of SPI1, USART2 and I2C1, SysTick's request line and the
// active exception number (0 in thread mode) as six wires EXCEPTION_0..5,
// its bits, go in scope `internal`. Every name is unique on its own (some
// readers drop the scopes), and every wire is a single bit, so sigrok's VCD
// reader takes every dump.
#pragma once

#include <utility>
#include <vector>

#include "emulator/trace/vcd_writer.h"
#include "models/signal.h"

namespace emulator {

class Emulator;

class BoardTrace {
 public:
  // Declares the wires with their levels now and follows them from here on.
  BoardTrace(Emulator& board, VcdWriter& writer, bool internal);
  ~BoardTrace();
  BoardTrace(const BoardTrace&) = delete;
  BoardTrace& operator=(const BoardTrace&) = delete;

 private:
  void follow(models::Signal& signal, const char* scope, const char* name);
  void followPin(models::Signal& level, models::Signal& floating, const char* name);

  VcdWriter& writer_;
  std::vector<std::pair<models::Signal*, models::Signal::ListenerId>> followed_;
  models::NumberSignal* exception_ = nullptr;
  models::NumberSignal::ListenerId exception_listener_ = 0;
};

}  // namespace emulator
