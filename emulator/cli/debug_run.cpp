#include "debug_run.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "emulator/debug/gdb_server.h"
#include "emulator/debug/machine_target.h"

namespace emulator {

namespace {

// The resolver would take a service name or a number past 65535 (wrapped):
// the port is decimal, 0..65535.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

StopReason runUnderDebugger(Emulator& board, std::string_view where, bool wait, models::Picoseconds limit,
                            const std::function<bool()>& stop, const std::function<void()>& stopped) {
  debug::MachineTarget target(board);
  debug::GdbServer server(target);
  const std::size_t colon = where.rfind(':');
  const std::string_view port = colon == std::string_view::npos ? where : where.substr(colon + 1);
  if (!isPort(port)) {
    throw InputError("--gdb " + std::string(where) + ": '" + std::string(port) + "' is not a port (0..65535)");
  }
  std::string error;
  if (!server.listen(where, error)) {
    throw InputError("--gdb " + std::string(where) + ": " + error);
  }
  std::fprintf(stderr, "halyard-emu: GDB server on port %u%s\n", static_cast<unsigned>(server.port()),
               wait ? ", the board waits for a debugger" : "");
  std::fflush(stderr);
  if (!wait) {
    server.letRun();
  }
  StopReason last = StopReason::kTimeLimit;
  while (!target.killed()) {
    if (!server.targetRunning()) {
      server.poll(100);  // halted: the machine does not run, board time stands
      continue;
    }
    if (const auto event = target.takePendingStop()) {
      server.targetStopped(*event);
      continue;
    }
    const models::Picoseconds slice_end = std::min(limit, board.now() + debug::GdbServer::kPollInterval);
    last = board.runUntil(stop, slice_end);
    stopped();
    if (const auto event = target.stopEvent(last)) {
      server.targetStopped(*event);
    } else if (board.now() >= limit || board.world().ended()) {
      break;
    }
    server.poll(0);
  }
  return last;
}

}  // namespace emulator
