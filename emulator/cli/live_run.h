// halyard-emu --console / --realtime: the run loop with the board's console
// on a terminal and board time kept with wall time.
#pragma once

#include <string>

#include "emulator/emulator.h"

namespace emulator {

struct LiveRunOptions {
  std::string console;       // "pty", "stdio", or empty for none
  std::string console_link;  // with a pty: a symbolic link to it here
  std::string control;       // a FIFO made here takes scenario lines without their time
  bool realtime = false;
};

// Runs the board until `limit` (absolute board time). Every byte USART2
// sends goes to the console; bytes typed into it reach USART2's receiver
// at the line's character rate, back to back, so a flood overruns the
// receiver as on the chip when the firmware does not keep up. With
// `realtime`, the drift from wall time is reported on standard error at
// the end. Lines written into the control FIFO are scenario lines without
// their time, applied at the board time they are read; a line that does not
// parse is reported on standard error and skipped. Throws InputError if the
// console or the FIFO cannot be opened.
StopReason runLive(Emulator& board, const LiveRunOptions& options, models::Picoseconds limit);

}  // namespace emulator
