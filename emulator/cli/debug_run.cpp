/*
 * Couples the run loop to a GDB server: the constructor opens the port, then boardHeld and
 * afterSlice bracket each slice, passing stops from the target to the server.
 */
#include "debug_run.h"

#include <cstdio>
#include <string>

namespace emulator {

namespace {

// The resolver would take a service name or a number past 65535 (wrapped):
// the port is decimal, 0..65535.
bool isPort(std::string_view text) {
  // Five digits at most keep the value under 100000, so the sum cannot overflow before the range
  // test.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

DebugLink::DebugLink(Emulator& board, std::string_view where, bool wait) : target_(board), server_(target_) {
  // The last colon splits off the port, so "localhost:3333" yields "3333"; without a colon the
  // whole text is the port.
  const std::size_t colon = where.rfind(':');
  const std::string_view port = colon == std::string_view::npos ? where : where.substr(colon + 1);
  if (!isPort(port)) {
    throw InputError("--gdb " + std::string(where) + ": '" + std::string(port) + "' is not a port (0..65535)");
  }
  std::string error;
  if (!server_.listen(where, error)) {
    throw InputError("--gdb " + std::string(where) + ": " + error);
  }
  std::fprintf(stderr, "halyard-emu: GDB server on port %u%s\n", static_cast<unsigned>(server_.port()),
               wait ? ", the board waits for a debugger" : "");
  std::fflush(stderr);
  if (!wait) {
    server_.letRun();
  }
}

bool DebugLink::boardHeld(int wait_ms) {
  if (!server_.targetRunning()) {
    server_.poll(wait_ms);
    return true;
  }
  // A stop still pending in the target is reported before another slice may run.
  if (const auto event = target_.takePendingStop()) {
    server_.targetStopped(*event);
    return true;
  }
  return false;
}

bool DebugLink::afterSlice(StopReason reason) {
  const auto event = target_.stopEvent(reason);
  if (event) {
    server_.targetStopped(*event);
  }
  // While the board runs, boardHeld does not poll, so the client is served here, without waiting.
  server_.poll(0);
  return event.has_value();
}

}  // namespace emulator
