#include "live_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "models/scenario.h"
#include "verdicts/stop_signals.h"

#include "debug_run.h"

#include "emulator/live/live_console.h"
#include "emulator/live/realtime_pacer.h"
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

// A FIFO of scenario lines without their time. It holds a writer of its own
// open, so a client closing its end is no end of input.
class ControlChannel {
 public:
  explicit ControlChannel(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw InputError("control: cannot make the FIFO '" + path_ + "'");
    read_fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_fd_ < 0 || write_fd_ < 0) {
      close();
      throw InputError("control: cannot open the FIFO '" + path_ + "'");
    }
  }
  ~ControlChannel() { close(); }
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Applies every whole line read so far at board time `now`, logging it
  // in `history` when there is one.
  void poll(models::BoardWorld& world, Picoseconds now, History* history) {
    char chunk[512];
    ssize_t n = 0;
    while ((n = ::read(read_fd_, chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = 0;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (history != nullptr && history->inPast()) {
        std::fprintf(stderr, "halyard-emu: control: '%s' not applied: the debugger holds the board in its past\n",
                     line.c_str());
        continue;
      }
      const std::vector<models::ScenarioEvent> events = parse(line, now);
      for (const auto& event : events) world.apply(event);
      if (history != nullptr && !events.empty()) {
        history->record({{}, InputSource::kControl, line, [events](Emulator& board) {
                           for (const auto& event : events) board.world().apply(event);
                         }});
      }
    }
  }

 private:
  static std::vector<models::ScenarioEvent> parse(const std::string& line, Picoseconds now) {
    auto parsed = models::parseScenario(std::to_string(now.count()) + "ps " + line);
    if (const auto* error = std::get_if<models::ScenarioError>(&parsed)) {
      std::fprintf(stderr, "halyard-emu: control: '%s': %s\n", line.c_str(), error->message.c_str());
      return {};
    }
    const auto& scenario = std::get<models::Scenario>(parsed);
    if (!scenario.expectations.empty()) {
      std::fprintf(stderr, "halyard-emu: control: '%s': expectations are checked in scripted runs only\n",
                   line.c_str());
    }
    return scenario.events;
  }
  void close() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    ::unlink(path_.c_str());
  }

  std::string path_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string pending_;
};

}  // namespace

StopReason runLive(Emulator& board, const LiveRunOptions& options, Picoseconds limit) {
  // The line is busy until the last typed character has been shifted in;
  // later input queues behind it instead of arriving on top of it.
  Picoseconds line_free{0};
  std::unique_ptr<History> history;
  live::LiveConsole console([&](std::span<const uint8_t> typed) {
    if (history && history->inPast()) {
      std::fprintf(stderr, "halyard-emu: %zu typed bytes dropped: the debugger holds the board in its past\r\n",
                   typed.size());
      return;
    }
    const Picoseconds start = std::max(line_free, board.now());
    std::vector<uint8_t> bytes(typed.begin(), typed.end());
    board.peripherals().usart2().injectReceived(bytes, start, kBaud);
    line_free = start + kCharacter * static_cast<int64_t>(typed.size());
    if (history) {
      history->record({{}, InputSource::kConsole, std::to_string(bytes.size()) + " typed bytes",
                       [bytes, start](Emulator& replayed) {
                         replayed.peripherals().usart2().injectReceived(bytes, start, kBaud);
                       }});
    }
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

  std::unique_ptr<ControlChannel> control;
  if (!options.control.empty()) control = std::make_unique<ControlChannel>(options.control);

  std::unique_ptr<DebugLink> debugger;
  if (!options.gdb.empty()) debugger = std::make_unique<DebugLink>(board, options.gdb, options.gdb_wait);
  if (options.record) {
    history = std::make_unique<History>(board, options.history);
    if (debugger) debugger->attachHistory(*history, options.describe_code);
  }

  live::RealTimePacer pacer;
  const auto& bytes = board.console().bytes();
  std::size_t written = 0;
  const auto never = [] { return false; };
  // What the board sent goes out, and what came in is taken in, whether the
  // board ran or the debugger held it.
  const auto serve_host_side = [&] {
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
    if (control) control->poll(board.world(), board.now(), history.get());
  };
  StopReason stop = StopReason::kTimeLimit;
  while (!(debugger && debugger->killed()) && models::stopSignal() == 0) {
    if (debugger && debugger->boardHeld(has_console || control ? 20 : 100)) {
      serve_host_side();
      pacer.restart();
      continue;
    }
    stop = board.runUntil(never, std::min(board.now() + kSlice, limit));
    if (history) history->checkpointIfDue();
    serve_host_side();
    if (options.realtime) pacer.pace(board.now());
    if (debugger && debugger->afterSlice(stop)) continue;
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
