// The halyard board's wires in a value change dump: what a logic analyser
// on the board would see. SPI1 and the reader's control lines, the console
// UART, the host's I2C1 bus, INT and both key matrices go in scope `board`;
// with `internal`, the device interrupt lines of SPI1, USART2 and I2C1 go in
// scope `internal`. Every name is unique on its own (some readers drop the
// scopes), and each wire is a single bit.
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

  VcdWriter& writer_;
  std::vector<std::pair<models::Signal*, models::Signal::ListenerId>> followed_;
};

}  // namespace emulator
