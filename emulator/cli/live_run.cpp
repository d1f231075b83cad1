#include "live_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <signal.h>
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

// A line as it may be shown on a terminal: bytes outside printable ASCII
// as \xNN, and no more than kShown of them.
std::string printable(std::string_view line) {
  constexpr std::size_t kShown = 120;
  std::string text;
  for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  if (line.size() > kShown) text += "... (" + std::to_string(line.size()) + " bytes)";
  return text;
}

// A FIFO of scenario lines without their time, applied to the one world the
// board lives in: a card tapped on one line can leave on a later one. It
// holds a writer of its own open, so a client closing its end is no end of
// input. A line is at most kLongestScenarioLine bytes, as in a scenario
// file; a longer one is refused and skipped to its end, unread.
class ControlChannel {
 public:
  explicit ControlChannel(std::string path) : path_(std::move(path)) {
    make();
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
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(read_fd_, chunk, sizeof chunk)) > 0) {
      for (const char c : std::string_view(chunk, static_cast<std::size_t>(n))) {
        if (c == '\n') {
          if (!overlong_) apply(world, pending_, now, history);
          pending_.clear();
          overlong_ = false;
        } else if (overlong_) {
          continue;
        } else if (pending_.size() == models::kLongestScenarioLine) {
          refuse(pending_, "a line longer than " + std::to_string(models::kLongestScenarioLine) +
                               " bytes, refused up to its end");
          overlong_ = true;
        } else {
          pending_.push_back(c);
        }
      }
    }
  }

 private:
  // The FIFO at the path, made here. A FIFO already there is taken over when
  // it is ours and no process reads it (what a run that was killed leaves);
  // anything else at the path is left alone and refused.
  void make() {
    if (::mkfifo(path_.c_str(), 0600) == 0) return;
    const std::string cannot = "control: cannot make the FIFO '" + path_ + "': ";
    if (errno != EEXIST) throw InputError(cannot + std::strerror(errno));
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
      throw InputError(cannot + "something else is there (only a FIFO left by an earlier run is replaced)");
    }
    if (status.st_uid != ::geteuid()) {
      throw InputError(cannot + "a FIFO of another user is there");
    }
    // Opening for writing without blocking fails with ENXIO when no process
    // has the FIFO open for reading.
    const int probe = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
      throw InputError(cannot + "a FIFO there is read by another process (another run?)");
    }
    if (errno != ENXIO) throw InputError(cannot + std::strerror(errno));
    if (::unlink(path_.c_str()) != 0 || ::mkfifo(path_.c_str(), 0600) != 0) {
      throw InputError(cannot + std::strerror(errno));
    }
    std::fprintf(stderr, "halyard-emu: control: replaced the FIFO '%s' that an earlier run left\n", path_.c_str());
  }

  static void refuse(std::string_view line, const std::string& why) {
    std::fprintf(stderr, "halyard-emu: control: '%s': %s\n", printable(line).c_str(), why.c_str());
  }

  static void apply(models::BoardWorld& world, std::string_view line, Picoseconds now, History* history) {
    auto parsed = models::parseLiveLine(line);
    if (const auto* error = std::get_if<models::ScenarioError>(&parsed)) {
      refuse(line, error->message);
      return;
    }
    const auto& action = std::get<std::optional<models::ScenarioAction>>(parsed);
    if (!action) return;  // blank or a comment
    if (const auto* enters = std::get_if<models::CardEnters>(&*action); enters && world.field().card(enters->name)) {
      refuse(line, "card '" + enters->name + "' is already in the field");
      return;
    }
    if (const auto* leaves = std::get_if<models::CardLeaves>(&*action); leaves && !world.field().card(leaves->name)) {
      refuse(line, "card '" + leaves->name + "' is not in the field");
      return;
    }
    if (history != nullptr && history->inPast()) {
      refuse(line, "not applied: the debugger holds the board in its past");
      return;
    }
    const models::ScenarioEvent event{now, *action};
    world.apply(event);
    if (history != nullptr) {
      history->record({{}, InputSource::kControl, std::string(line),
                       [event](Emulator& board) { board.world().apply(event); }});
    }
  }

  void close() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
    ::unlink(path_.c_str());
  }

  std::string path_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string pending_;
  bool overlong_ = false;
};

// SIGINT and SIGTERM end a live run at the end of its slice, so that what
// it made (the FIFO, the terminal's mode) is undone; the signal is then
// raised again under the handler that was there before.
volatile std::sig_atomic_t g_stop_signal = 0;

class StopOnSignals {
 public:
  StopOnSignals() {
    g_stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = [](int signal) { g_stop_signal = signal; };
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~StopOnSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  static bool caught() { return g_stop_signal != 0; }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction previous_[std::size(kSignals)] {};
};

}  // namespace

namespace {

StopReason runLiveUntilStopped(Emulator& board, const LiveRunOptions& options, Picoseconds limit) {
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
  while (!(debugger && debugger->killed()) && models::stopSignal() == 0 && !StopOnSignals::caught()) {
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

}  // namespace

StopReason runLive(Emulator& board, const LiveRunOptions& options, Picoseconds limit) {
  int signal = 0;
  StopReason stop = StopReason::kTimeLimit;
  {
    const StopOnSignals signals;
    stop = runLiveUntilStopped(board, options, limit);
    signal = g_stop_signal;
  }
  if (signal != 0) {
    std::fflush(stdout);
    std::raise(signal);
  }
  return stop;
}

}  // namespace emulator
