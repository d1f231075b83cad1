// halyard-emu --gdb: a GDB server beside the run loop.
#pragma once

#include <optional>
#include <string_view>

#include "emulator/debug/gdb_server.h"
#include "emulator/debug/machine_target.h"
#include "emulator/emulator.h"

namespace emulator {

// The debugger's side of the run loop. The loop asks boardHeld() before
// each slice: while it holds, the debugger has the board halted (or is
// reporting a stop) and the loop must not run it, so board time stands
// still. After each slice the loop hands the machine's stop reason to
// afterSlice(), which reports breakpoints, watchpoints and halts to the
// client.
class DebugLink {
 public:
  // Listens on `where` ("PORT" or "HOST:PORT"; port 0 takes a free one,
  // which is announced on standard error). With `wait`, the board stays
  // halted until a debugger lets it run. Throws InputError if the server
  // cannot listen there.
  DebugLink(Emulator& board, std::string_view where, bool wait);

  // Serves the client; true while the board must not run. Waits up to
  // `wait_ms` for the client when the board is halted.
  bool boardHeld(int wait_ms);
  // True if the slice's stop was the debugger's (now reported): the loop
  // goes on even where it would otherwise end.
  bool afterSlice(StopReason reason);
  bool killed() const { return target_.killed(); }
  void attachHistory(History& history, std::function<std::string(uint32_t)> describe_code) {
    target_.attachHistory(history, std::move(describe_code));
  }

 private:
  debug::MachineTarget target_;
  debug::GdbServer server_;
};

}  // namespace emulator
