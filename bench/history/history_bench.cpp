// history_bench IMAGE.elf [--seconds N] [--report DIR] [--version]: what recording the
// board's history costs, and how fast the debugger moves back through it,
// on scenarios/minute.scn run for N board seconds (default 600):
//  - the run in 2 ms slices as halyard-emu's live loop runs it, recording
//    off and on, alternated, medians and their ratio;
//  - reverse-continue to the latest store to uwTick (a write in the last
//    millisecond), and to the first store to SystemCoreClock (at boot, so
//    the search goes through the whole recording); the second gives the
//    re-execution speed;
//  - last-writer of uwTick, and of 16 bytes of the stack;
//  - reverse-stepi;
//  - the history's memory and checkpoints at the end.
// With --report DIR, writes DIR/history.csv (key, value, unit) for the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "emulator/emulator.h"
#include "emulator/history.h"

namespace {

using emulator::Emulator;
using emulator::History;
using models::kMillisecond;
using models::kSecond;
using models::Picoseconds;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr Picoseconds kSlice = 2 * kMillisecond;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::unique_ptr<Emulator> makeBoard(const std::string& image, Picoseconds length) {
  auto parsed = models::loadScenario(MINUTE_SCENARIO);
  emulator::EmulatorOptions options;
  options.image_path = image;
  options.scenario = std::get<models::Scenario>(std::move(parsed));
  options.run_for = length;
  auto board = std::make_unique<Emulator>(std::move(options));
  board->peripherals().setSpiTraceRecording(false);  // as halyard-emu without --trace-spi
  return board;
}

// Wall seconds of the run to `length`, in slices, recording into `history` if given.
double runFor(Emulator& board, Picoseconds length, History* history) {
  const auto start = Clock::now();
  while (board.now() < length) {
    board.runUntil({}, std::min(length, board.now() + kSlice));
    if (history != nullptr) history->checkpointIfDue();
  }
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What recording the board's history costs, and how fast the debugger moves back through it"};
  bench::addVersion(app, "history_bench");
  std::string image;
  int64_t seconds = 600;
  std::string report;
  app.add_option("image", image, "firmware image (ELF)")->required();
  app.add_option("--seconds", seconds, "board seconds of the recording searched back through")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 30));
  app.add_option("--report", report, "write history.csv (key, value, unit) into this folder");
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  std::vector<std::tuple<std::string, double, std::string>> rows;
  const auto figure = [&](const char* key, const char* text, double value, const char* unit) {
    std::printf("  %-58s %12.3f %s\n", text, value, unit);
    rows.emplace_back(key, value, unit);
  };

  // Recording off and on, alternated.
  const Picoseconds speed_length = 60 * kSecond;
  std::vector<double> off, on;
  for (int run = 0; run < kRuns; ++run) {
    auto plain = makeBoard(image, speed_length);
    off.push_back(60.0 / runFor(*plain, speed_length, nullptr));
    auto recorded = makeBoard(image, speed_length);
    History history(*recorded);
    on.push_back(60.0 / runFor(*recorded, speed_length, &history));
  }
  std::printf("forward run, minute.scn, 2 ms slices, median of %d alternated runs:\n", kRuns);
  figure("speed_off", "recording off (board s per wall s)", median(off), "board s/s");
  figure("speed_on", "recording on (board s per wall s)", median(on), "board s/s");
  figure("slowdown", "wall time on / off", median(off) / median(on), "x");

  // One long recording.
  const Picoseconds length = seconds * kSecond;
  auto board = makeBoard(image, length);
  History history(*board);
  const double record_wall = runFor(*board, length, &history);
  const History::Usage usage = history.usage();
  std::printf("a recording of %lld board s (minute.scn, default spacing and bound), made in %.1f wall s:\n",
              static_cast<long long>(seconds), record_wall);
  figure("history_mib", "history memory at the end", static_cast<double>(usage.bytes) / (1 << 20), "MiB");
  figure("checkpoints", "checkpoints at the end", static_cast<double>(usage.checkpoints), "");

  const uint32_t tick = board->symbolAddress("uwTick").value();
  const uint32_t clock = board->symbolAddress("SystemCoreClock").value();
  const uint32_t sp = board->machine().reg(emulator::CoreRegister::kSp);
  const emulator::HistoryPosition end = history.position();

  auto start = Clock::now();
  const auto near = history.searchBack({{}, {emulator::MemoryWatch{tick, 4, false, true}}});
  figure("rc_near_ms", "reverse-continue to the latest write of uwTick", since(start) * 1e3, "ms wall");
  if (!near) std::printf("  (no write found)\n");

  std::vector<double> steps;
  for (int i = 0; i < 21; ++i) {
    start = Clock::now();
    history.stepBack();
    steps.push_back(since(start) * 1e3);
  }
  figure("stepi_back_ms", "reverse-stepi (median of 21)", median(steps), "ms wall");

  history.goTo(end);
  start = Clock::now();
  const auto writers = history.lastWriters(tick, 4);
  figure("last_writer_ms", "last-writer of uwTick (4 bytes)", since(start) * 1e3, "ms wall");
  start = Clock::now();
  history.lastWriters(sp, 16);
  figure("last_writer_stack_ms", "last-writer of 16 bytes at the stack pointer", since(start) * 1e3, "ms wall");

  start = Clock::now();
  const auto first = history.searchBack({{}, {emulator::MemoryWatch{clock, 4, false, true}}});
  const double far_wall = since(start);
  const double span = models::toSeconds(end.at - history.begin().at);
  figure("rc_first_s", "reverse-continue to the first write of SystemCoreClock", far_wall, "s wall");
  figure("replay_speed", "re-execution (board s of the recording per wall s)", span / far_wall, "board s/s");
  if (!first) std::printf("  (no write found)\n");
  if (first) std::printf("  (found at %.6f s)\n", models::toSeconds(first->at.at));

  if (!report.empty()) {
    std::ofstream csv(report + "/history.csv");
    csv << "key,value,unit\n";
    csv << "seconds," << seconds << ",board s\n";
    for (const auto& [key, value, unit] : rows) csv << key << "," << value << "," << unit << "\n";
  }
  return 0;
}
