// halyard-emu --console / --control / --realtime / --gdb: the run loop with
// the board's console on a terminal, lines typed in by hand, board time kept
// with wall time, and a debugger beside it, in any combination.
#pragma once

#include <functional>
#include <string>

#include "emulator/emulator.h"
#include "emulator/history.h"

namespace emulator {

struct LiveRunOptions {
  std::string console;       // "pty", "stdio", or empty for none
  std::string console_link;  // with a pty: a symbolic link to it here
  std::string control;       // a FIFO made here takes scenario lines without their time
  std::string gdb;           // [HOST:]PORT of a GDB server, or empty for none
  bool gdb_wait = false;     // with gdb: halted at the reset vector until the debugger lets it run
  bool realtime = false;
  // Keep the board's history (history.h) for reverse execution in the debugger.
  bool record = false;
  HistoryOptions history;
  // Names an instruction address (function and source line) for the debugger's last-writer.
  std::function<std::string(uint32_t)> describe_code;
};

// Runs the board until `limit` (absolute board time). Every byte USART2
// sends goes to the console; bytes typed into it reach USART2's receiver
// at the line's character rate, back to back, so a flood overruns the
// receiver as on the chip when the firmware does not keep up. With
// `realtime`, the drift from wall time is reported on standard error at
// the end. Lines written into the control FIFO are scenario lines without
// their time, applied at the board time they are read to the board's one
// world (a card a line taps can leave on a later line); a line that does not
// parse, one a card in the field refuses, or one over kLongestScenarioLine
// bytes is reported on standard error (control bytes escaped) and skipped,
// and blank and comment lines are no events. A FIFO at the path is replaced
// when it is ours and no process reads it (left by a run that was killed);
// anything else there is refused. SIGINT and SIGTERM end the run at the end
// of a slice, remove the FIFO and restore the terminal, and are raised again
// under the handler there was before. With a debugger, board
// time stands still while it holds the board (real-time pacing starts
// afresh after a halt instead of catching up), its stops are reported to it
// and not the end of the run, and its `kill` ends the run, as does a stop
// signal (verdicts/stop_signals.h). Throws
// InputError if the console, the FIFO or the server cannot be opened.
StopReason runLive(Emulator& board, const LiveRunOptions& options, models::Picoseconds limit);

}  // namespace emulator
