// halyard-host: runs the firmware's main on the host board under a scenario
// and prints exactly what the serial console received on stdout.
// Diagnostics go to stderr. The exit status follows the table in
// models/exit_status.h (shared with halyard-emu).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "host_board.h"
#include "models/duration.h"
#include "models/exit_status.h"
#include "models/expectations.h"
#include "models/junit_report.h"
#include "models/scenario.h"

namespace {

using models::Picoseconds;

std::string formatTime(Picoseconds at) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f ms", static_cast<double>(at.count()) / 1e9);
  return text;
}

// The function halyard-host can tell the firmware is in: it runs main
// natively, and the only trace Error_Handler leaves is masked interrupts.
constexpr const char* kStoppedFunction = "Error_Handler";

// Expectations halyard-host cannot check, as "<path>:<line>: <why>".
std::optional<std::string> uncheckable(const models::Scenario& scenario, const std::string& path) {
  for (const auto& expectation : scenario.expectations) {
    const std::string where = path + ":" + std::to_string(expectation.line) + ": ";
    if (std::holds_alternative<models::ExpectHost>(expectation.what)) {
      return where + "halyard-host does not play host events, so it cannot check 'expect host' (use halyard-emu)";
    }
    const auto* stopped = std::get_if<models::ExpectStopped>(&expectation.what);
    if (stopped != nullptr && stopped->function != kStoppedFunction) {
      return where + "halyard-host runs main natively and sees no functions: of 'expect stopped in' it checks " +
             kStoppedFunction + " only (as masked interrupts)";
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware on the host board under a scenario."};
  app.footer(models::kExitStatusHelp);
  std::string scenario_path = HALYARD_DEFAULT_SCENARIO;
  std::string time_text;
  bool no_crystal = false;
  bool trace = false;
  std::string junit_path;
  app.add_option("--scenario", scenario_path, "Scenario file")->capture_default_str();
  app.add_option("--time", time_text,
                 "Board time to run, e.g. 20s, 1500ms (the scenario's end then stops nothing; "
                 "default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", no_crystal, "The 8 MHz crystal does not start");
  app.add_flag("--trace", trace, "Print SPI frames and pin writes to stderr");
  app.add_option("--junit", junit_path, "Write the expectations' results as JUnit XML to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? models::kExitRunCompleted : models::kExitBadInput;
  }

  std::optional<Picoseconds> time;
  if (!time_text.empty()) {
    auto parsed = models::parseDuration(time_text);
    if (const auto* error = std::get_if<models::DurationError>(&parsed)) {
      std::cerr << "halyard-host: --time: " << error->message << '\n';
      return models::kExitBadInput;
    }
    time = std::get<Picoseconds>(parsed);
  }

  auto loaded = models::loadScenario(scenario_path);
  if (const auto* error = std::get_if<models::ScenarioError>(&loaded)) {
    std::cerr << "halyard-host: ";
    if (error->line > 0) {
      std::cerr << scenario_path << ':' << error->line << ": ";
    }
    std::cerr << error->message << '\n';
    return models::kExitBadInput;
  }
  models::Scenario scenario = std::get<models::Scenario>(std::move(loaded));
  if (const auto why = uncheckable(scenario, scenario_path)) {
    std::cerr << "halyard-host: " << *why << '\n';
    return models::kExitBadInput;
  }
  const Picoseconds length = models::runLength(scenario, time);
  if (time) {
    scenario.dropEnd();
  } else if (!scenario.end()) {
    std::cerr << "halyard-host: the scenario has no end and no --time was given: running "
              << formatTime(length) << '\n';
  }

  // Error_Handler masks interrupts, and the host board stops the firmware
  // there (FirmwareStopped): from then on nothing changes.
  std::optional<Picoseconds> stopped_at;
  models::ExpectationChecker checks(scenario.expectations, [&](const std::string&, Picoseconds at) {
    const bool in = stopped_at && *stopped_at <= at;
    return models::ExpectationChecker::Location{
        in, in ? "in " + std::string(kStoppedFunction) + " since " + models::formatBoardTime(*stopped_at)
               : "running, interrupts not masked"};
  });
  host::Board& board = host::Board::instance();
  board.reset(std::move(scenario));
  board.setCrystalPresent(!no_crystal);
  board.setTimeLimit(length);
  // Whole lines reach a pipe as they are printed, not when a buffer fills.
  board.setConsoleListener([&checks](uint8_t value, Picoseconds at) {
    std::fputc(value, stdout);
    if (value == '\n') {
      std::fflush(stdout);
    }
    // Windows closed since the last byte are judged here or at the end of
    // the run: the verdict and its board time are the same.
    checks.consoleByte(value, at);
    checks.advanceTo(at);
    if (checks.missed()) {
      throw host::RunEnded{at};
    }
  });
  if (trace) {
    board.setTraceStream(&std::cerr);
  }

  const auto wall_start = std::chrono::steady_clock::now();
  const host::RunResult result = host::runFirmware();
  std::fflush(stdout);
  std::string run_failure;
  if (result.stopped) {
    stopped_at = result.stopped->at;
    // A stopped board stays as it is to the end of the run.
    checks.finish(std::max(length, board.now()));
    const bool expected = checks.metStoppedIn(kStoppedFunction);
    std::cerr << "halyard-host: the firmware stopped: " << result.stopped->reason << " at "
              << formatTime(result.stopped->at) << (expected ? ", as the scenario expects" : "") << '\n';
    if (!expected) run_failure = "the firmware stopped: " + result.stopped->reason;
  } else {
    checks.finish(board.now());
  }
  if (result.returned) {
    std::cerr << "halyard-host: the firmware stopped: main returned at " << formatTime(board.now()) << '\n';
    run_failure = "main returned";
  }
  if (const auto* miss = checks.firstMiss()) {
    std::cerr << "halyard-host: " << models::describeMiss(scenario_path, *miss) << '\n';
  } else {
    for (const auto& pending : checks.results()) {
      if (pending.verdict == models::Verdict::kPending) {
        std::cerr << "halyard-host: note: " << scenario_path << ':' << pending.expectation.line << ": "
                  << pending.report << '\n';
      }
    }
  }
  if (!junit_path.empty()) {
    models::ScenarioReport report;
    report.name = std::filesystem::path(scenario_path).filename().string();
    report.path = scenario_path;
    report.results = checks.results();
    report.run_failure = run_failure;
    report.board_time = board.now();
    report.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!models::writeJunitFile(junit_path, {report})) {
      std::cerr << "halyard-host: cannot write the JUnit file '" << junit_path << "'\n";
      return models::kExitBadInput;
    }
  }
  if (!run_failure.empty()) {
    return models::kExitFirmwareTrapped;  // the cause of any miss after it
  }
  return checks.missed() ? models::kExitExpectationMissed : models::kExitRunCompleted;
}
