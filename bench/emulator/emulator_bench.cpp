// emulator_bench [IMAGE.elf]: prints the emulator's figures on the firmware
// image.
//  - speed: board seconds per wall second on the default scenario, median of
//    several runs, for the emulation loop alone and with the set-up (image
//    load, Unicorn start-up) included; and split at the first board second,
//    which holds the boot and the translation of most of the code;
//  - instructions and SPI frames per poll (one rc522_checkCard call) without
//    and with a card in the field;
//  - the lowest stack pointer and the heap break;
//  - the reader poll window: from the first read of ComIrqReg (SPI address
//    byte 0x88) after a StartSend to the 100th such read, against the longest
//    card answer the firmware waits for.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;
using emulator::RunSummary;
using models::Picoseconds;

constexpr int kSpeedRuns = 7;
// ANTICOLLISION frame, frame delay and the 4-byte UID answer with its end
// bit: 9620 carrier cycles of 1/13.56 MHz (reader facts, radio time only).
constexpr double kAnticollisionMicroseconds = 9620 / 13.56;
constexpr uint8_t kReadComIrq = 0x88;       // (0x04 << 1) | read bit
constexpr uint8_t kWriteBitFraming = 0x1A;  // 0x0D << 1
constexpr uint8_t kStartSend = 0x80;

double seconds(Picoseconds time) { return static_cast<double>(time.count()) * 1e-12; }

models::Scenario loadOrDie(const std::string& text_or_path, bool is_path) {
  auto parsed = is_path ? models::loadScenario(text_or_path) : models::parseScenario(text_or_path);
  if (auto* error = std::get_if<models::ScenarioError>(&parsed)) {
    std::fprintf(stderr, "scenario: line %d: %s\n", error->line, error->message.c_str());
    std::exit(2);
  }
  return std::get<models::Scenario>(parsed);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct PollFigures {
  int polls = 0;
  double instructions = 0;
  double period_instructions = 0;  // everything in a 500 ms poll period, tick and idle loop included
  double spi_frames = 0;
  double spi_bytes = 0;
};

// A poll is the firmware's dialogue with the reader: from the first reader
// register access after a quiet spell of at least 100 ms to the last access
// before the next one (rc522_checkCard itself is inlined into main).
PollFigures measurePolls(const std::string& image, const models::Scenario& scenario, Picoseconds run_for) {
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = scenario;
  options.run_for = run_for;
  Emulator board(options);
  struct Access {
    Picoseconds at;
    uint64_t instructions;
    uint64_t frames;
    size_t bytes;
  };
  std::vector<Access> accesses;
  const auto note = [&] {
    accesses.push_back(Access{board.now(), board.machine().instructions(), board.peripherals().spiFrames(),
                              board.peripherals().spiTrace().size()});
  };
  for (const char* name : {"rc522_regRead8", "rc522_regWrite8"}) {
    if (const auto address = board.symbolAddress(name)) {
      board.machine().onExecute(*address, note);
    }
  }
  const RunSummary summary = board.run();
  PollFigures figures;
  figures.period_instructions = static_cast<double>(summary.instructions);
  // Split into polls; the first burst is the reader's set-up, not a poll.
  std::vector<std::pair<Access, Access>> polls;
  for (size_t i = 1; i < accesses.size(); ++i) {
    if (accesses[i].at - accesses[i - 1].at >= 100 * models::kMillisecond) {
      polls.push_back({accesses[i], accesses[i]});
    } else if (!polls.empty()) {
      polls.back().second = accesses[i];
    }
  }
  // The last poll may be cut by the end of the run.
  if (polls.size() > 1) {
    polls.pop_back();
  }
  for (const auto& [first, last] : polls) {
    figures.instructions += static_cast<double>(last.instructions - first.instructions);
    figures.spi_frames += static_cast<double>(last.frames - first.frames) + 1;  // the last access's own frame
    figures.spi_bytes += static_cast<double>(last.bytes - first.bytes) + 2;
  }
  figures.polls = static_cast<int>(polls.size());
  if (figures.polls > 0) {
    figures.instructions /= figures.polls;
    figures.spi_frames /= figures.polls;
    figures.spi_bytes /= figures.polls;
    figures.period_instructions /= seconds(summary.board_time) * 2;  // two poll periods per second
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string image = argc > 1 ? argv[1] : HALYARD_IMAGE;
  if (!std::filesystem::exists(image)) {
    std::fprintf(stderr, "no firmware image at %s (build the target preset)\n", image.c_str());
    return 2;
  }
  const models::Scenario default_scenario = loadOrDie(DEFAULT_SCENARIO, true);

  // Speed on the default scenario.
  std::vector<double> loop_speeds;
  std::vector<double> whole_speeds;
  emulator::RunSummary summary;
  std::string console;
  for (int run = 0; run < kSpeedRuns; ++run) {
    const auto wall_start = std::chrono::steady_clock::now();
    EmulatorOptions options;
    options.image_path = image;
    options.scenario = default_scenario;
    Emulator board(options);
    board.peripherals().setSpiTraceRecording(false);  // as halyard-emu runs unless asked to
    summary = board.run();
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    loop_speeds.push_back(seconds(summary.board_time) / summary.wall_seconds);
    whole_speeds.push_back(seconds(summary.board_time) / whole);
    console = board.console().text();
  }
  std::printf("default scenario: %.3f board s, %" PRIu64 " instructions, %zu console bytes\n",
              seconds(summary.board_time), summary.instructions, console.size());
  std::printf("speed, emulation loop: %.0f board s per wall s (median of %d; min %.0f, max %.0f)\n",
              median(loop_speeds), kSpeedRuns, *std::min_element(loop_speeds.begin(), loop_speeds.end()),
              *std::max_element(loop_speeds.begin(), loop_speeds.end()));
  std::printf("speed, with set-up:    %.0f board s per wall s (median of %d)\n", median(whole_speeds), kSpeedRuns);

  // The same runs cut at the first board second: the boot, the first polls
  // and the one-time translation of the blocks they run, then the rest.
  std::vector<double> first_second_ms;
  std::vector<double> rest_speeds;
  std::size_t blocks_first = 0;
  std::size_t blocks_all = 0;
  for (int run = 0; run < kSpeedRuns; ++run) {
    EmulatorOptions options;
    options.image_path = image;
    options.scenario = default_scenario;
    Emulator board(options);
    board.peripherals().setSpiTraceRecording(false);
    const auto start = std::chrono::steady_clock::now();
    board.runUntil({}, models::kSecond);
    const auto cut = std::chrono::steady_clock::now();
    blocks_first = board.machine().translatedBlocks();
    board.runUntil({}, summary.board_time);
    const auto end = std::chrono::steady_clock::now();
    blocks_all = board.machine().translatedBlocks();
    first_second_ms.push_back(std::chrono::duration<double>(cut - start).count() * 1e3);
    rest_speeds.push_back((seconds(summary.board_time) - 1.0) / std::chrono::duration<double>(end - cut).count());
  }
  std::printf("first board second:    %.2f ms of wall time (median; %zu of the run's %zu translated blocks)\n",
              median(first_second_ms), blocks_first, blocks_all);
  std::printf("speed, after it:       %.0f board s per wall s (median of %d)\n", median(rest_speeds), kSpeedRuns);
  std::printf("stack low-water mark:  SP 0x%08" PRIx32 " (%" PRIu32 " bytes below 0x20009000)\n", summary.lowest_sp,
              0x2000'9000u - summary.lowest_sp);
  if (summary.heap_break) {
    std::printf("heap break:            0x%08" PRIx32 "\n", *summary.heap_break);
  }

  // Work per poll.
  const models::Scenario empty = loadOrDie("10s end\n", false);
  const models::Scenario card = loadOrDie("0ms card enter blue 04 A3 1B 00\n10s end\n", false);
  for (const auto& [name, scenario] : {std::pair{"no card", empty}, std::pair{"one card", card}}) {
    const PollFigures figures = measurePolls(image, scenario, 10 * models::kSecond);
    std::printf("per poll, %-8s:     %.0f instructions, %.1f SPI frames (%.1f bytes), over %d polls; "
                "%.0f instructions per 500 ms period in all\n",
                name, figures.instructions, figures.spi_frames, figures.spi_bytes, figures.polls,
                figures.period_instructions);
  }

  // The completion window of the first transceive without a card.
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = empty;
  options.run_for = 1200 * models::kMillisecond;
  Emulator board(options);
  board.run();
  const auto& trace = board.peripherals().spiTrace();
  std::optional<Picoseconds> first_read;
  std::optional<Picoseconds> hundredth_read;
  int reads = 0;
  for (size_t i = 0; i + 1 < trace.size() && !hundredth_read; ++i) {
    if (!trace[i].selected) {
      continue;
    }
    if (!first_read && trace[i].mosi == kWriteBitFraming && (trace[i + 1].mosi & kStartSend) != 0) {
      reads = 0;
      first_read = Picoseconds::min();  // armed: the next ComIrq read starts the window
      continue;
    }
    if (first_read && trace[i].mosi == kReadComIrq) {
      ++reads;
      if (reads == 1) {
        first_read = trace[i].at;
      }
      if (reads == 100) {
        hundredth_read = trace[i].at;
      }
    }
  }
  if (first_read && hundredth_read) {
    const double window_us = seconds(*hundredth_read - *first_read) * 1e6;
    std::printf("poll window: 100 ComIrq reads span %.1f us; the longest answer waited for (anticollision) "
                "takes %.1f us of radio time: %s\n",
                window_us, kAnticollisionMicroseconds,
                window_us >= kAnticollisionMicroseconds ? "the window covers it" : "the window is too short");
  } else {
    std::printf("poll window: fewer than 100 ComIrq reads after a StartSend (%d)\n", reads);
  }
  return 0;
}
