#include "live_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "emulator/host/live_console.h"
#include "emulator/host/realtime_pacer.h"
#include "emulator/peripherals/usart.h"
#include "emulator/stm32g070.h"

namespace emulator {

namespace {

using models::Picoseconds;

// The console polls this often in board time: short enough that typing
// feels immediate, long enough that the run is not all polling.
constexpr Picoseconds kSlice = std::chrono::duration_cast<Picoseconds>(std::chrono::milliseconds(2));
constexpr uint32_t kBaud = 115200;
constexpr Picoseconds kCharacter{static_cast<int64_t>(10 * 1'000'000'000'000ull / kBaud)};

}  // namespace

StopReason runLive(Emulator& board, const LiveRunOptions& options, Picoseconds limit) {
  // The line is busy until the last typed character has been shifted in;
  // later input queues behind it instead of arriving on top of it.
  Picoseconds line_free{0};
  host::LiveConsole console([&](std::span<const uint8_t> typed) {
    const Picoseconds start = std::max(line_free, board.now());
    board.peripherals().usart2().injectReceived(std::vector<uint8_t>(typed.begin(), typed.end()), start, kBaud);
    line_free = start + kCharacter * static_cast<int64_t>(typed.size());
  });
  const bool has_console = !options.console.empty();
  if (has_console) {
    std::string error;
    const bool opened = options.console == "pty" ? console.openPty(error) : console.openStdio(error);
    if (!opened || (!options.console_link.empty() && !console.link(options.console_link, error))) {
      throw InputError(error);
    }
    if (options.console == "pty") {
      std::fprintf(stderr, "halyard-emu: console on %s\n", console.path().c_str());
    }
  }

  host::RealTimePacer pacer;
  const auto& bytes = board.console().bytes();
  std::size_t written = 0;
  const auto never = [] { return false; };
  StopReason stop = StopReason::kTimeLimit;
  while (true) {
    stop = board.runUntil(never, std::min(board.now() + kSlice, limit));
    for (; written < bytes.size(); ++written) {
      if (has_console) {
        console.transmit(bytes[written].value);
      } else {
        std::fputc(bytes[written].value, stdout);
      }
    }
    if (has_console) {
      console.poll();
    } else {
      std::fflush(stdout);
    }
    if (options.realtime) pacer.pace(board.now());
    if (stop != StopReason::kTimeLimit || board.now() >= limit || board.world().ended()) break;
  }
  if (has_console) console.poll();  // what the last slice sent, if a terminal takes it now
  if (options.realtime) {
    const auto micros = [](std::chrono::nanoseconds time) {
      return std::chrono::duration<double, std::micro>(time).count();
    };
    std::fprintf(stderr, "realtime drift: %.0f us at the end, %.0f us at most, %.0f us given up\n",
                 micros(pacer.drift()), micros(pacer.maxDrift()), micros(pacer.slipped()));
  }
  return stop;
}

}  // namespace emulator
