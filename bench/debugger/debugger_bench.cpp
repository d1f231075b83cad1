// debugger_bench IMAGE.elf [SCENARIO]: what debugging costs on the image.
//  - the scenario's speed (board seconds per wall second) plain, with one
//    breakpoint set and with one write watchpoint set, neither ever hit
//    (Error_Handler's first instruction, a RAM word between the heap and the
//    stack), as a debugger session leaves them; runs alternated, medians;
//  - the wall time of one single step, as the GDB server's `s` does it,
//    median over batches of steps through the running image.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "emulator/debug/machine_target.h"
#include "emulator/emulator.h"

namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;
using emulator::debug::MachineTarget;
using emulator::debug::WatchKind;

constexpr int kRuns = 9;
constexpr int kStepBatches = 15;
constexpr int kStepsPerBatch = 2000;
// Below the stack the firmware ever uses and above its heap: never accessed.
constexpr uint32_t kQuietWord = emulator::kRamBase + 0x6000;

enum class Aid { kNone, kBreakpoint, kWatchpoint };
constexpr const char* kAidNames[] = {"no breakpoint or watchpoint", "one breakpoint (never hit)",
                                     "one write watchpoint (never hit)"};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

models::Scenario loadOrDie(const std::string& path) {
  auto parsed = models::loadScenario(path);
  if (const auto* error = std::get_if<models::ScenarioError>(&parsed)) {
    std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), error->line, error->message.c_str());
    std::exit(2);
  }
  return std::get<models::Scenario>(std::move(parsed));
}

EmulatorOptions optionsFor(const std::string& image, const models::Scenario& scenario) {
  EmulatorOptions options;
  options.image_path = image;
  options.scenario = scenario;
  return options;
}

// Board seconds per wall second of the run loop (set-up excluded), run in
// slices as halyard-emu --gdb runs it.
double speed(const std::string& image, const models::Scenario& scenario, Aid aid) {
  Emulator board(optionsFor(image, scenario));
  MachineTarget target(board);
  if (aid == Aid::kBreakpoint && !target.addBreakpoint(board.symbolAddress("Error_Handler").value_or(1) & ~1u)) {
    std::fprintf(stderr, "cannot set the breakpoint\n");
    std::exit(4);
  }
  if (aid == Aid::kWatchpoint && !target.addWatchpoint(kQuietWord, 4, WatchKind::kWrite)) {
    std::fprintf(stderr, "cannot set the watchpoint\n");
    std::exit(4);
  }
  const models::Picoseconds limit = models::runLength(scenario, std::nullopt);
  target.resume();
  const auto start = std::chrono::steady_clock::now();
  while (board.now() < limit && !board.world().ended()) {
    const auto reason = board.runUntil({}, std::min(limit, board.now() + 10 * models::kMillisecond));
    if (target.stopEvent(reason)) {
      std::fprintf(stderr, "the %s stopped the run at %.6f s\n", kAidNames[static_cast<int>(aid)],
                   models::toSeconds(board.now()));
      std::exit(4);
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return models::toSeconds(board.now()) / wall.count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"What a breakpoint, a watchpoint and a single step cost the emulator"};
  bench::addVersion(app, "debugger_bench");
  std::string image;
  std::string scenario_path = DEFAULT_SCENARIO;
  app.add_option("image", image, "firmware image (ELF)")->required();
  app.add_option("scenario", scenario_path, "scenario file")->capture_default_str();
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  const models::Scenario scenario = loadOrDie(scenario_path);

  std::vector<double> speeds[3];
  for (int run = 0; run < kRuns; ++run) {
    for (const Aid aid : {Aid::kNone, Aid::kBreakpoint, Aid::kWatchpoint}) {
      speeds[static_cast<int>(aid)].push_back(speed(image, scenario, aid));
    }
  }
  const double plain = median(speeds[0]);
  std::printf("speed, median of %d alternated runs of the scenario (run loop in 10 ms slices):\n", kRuns);
  for (int aid = 0; aid < 3; ++aid) {
    const double value = median(speeds[aid]);
    std::printf("  %-34s %8.1f board s per wall s (%.3f of plain)\n", kAidNames[aid], value, value / plain);
  }

  Emulator board(optionsFor(image, scenario));
  MachineTarget target(board);
  board.runUntil({}, 100 * models::kMillisecond);
  std::vector<double> step_nanoseconds;
  for (int batch = 0; batch < kStepBatches; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < kStepsPerBatch; ++step) target.step();
    const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - start;
    step_nanoseconds.push_back(wall.count() / kStepsPerBatch);
  }
  std::printf("single step: %.0f ns of wall time (median of %d batches of %d steps from 100 ms on)\n",
              median(step_nanoseconds), kStepBatches, kStepsPerBatch);
  return 0;
}
