// halyard-emu --gdb: the run loop with a GDB server in it.
#pragma once

#include <functional>
#include <string_view>

#include "emulator/emulator.h"

namespace emulator {

// Runs the board until `limit` (absolute board time), the end of the
// scenario, or a `kill` from the debugger, serving a GDB client on `where`
// ("PORT" or "HOST:PORT"; port 0 takes a free one, which is announced on
// standard error). With `wait`, the board stays halted until a debugger
// lets it run. While halted, board time stands still. `stop` and `stopped`
// are the owner's: a run that `stop` ends is followed by `stopped()` and
// goes on. Throws InputError if the server cannot listen there.
StopReason runUnderDebugger(Emulator& board, std::string_view where, bool wait, models::Picoseconds limit,
                            const std::function<bool()>& stop, const std::function<void()>& stopped);

}  // namespace emulator
