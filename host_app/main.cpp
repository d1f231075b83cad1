// halyard-host: runs the firmware's main on the host board under a scenario
// and prints exactly what the serial console received on stdout.
// Diagnostics go to stderr. The exit status follows the table in
// models/exit_status.h (shared with halyard-emu).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host_board.h"
#include "models/duration.h"
#include "models/exit_status.h"
#include "models/i2c_bus.h"
#include "models/scenario.h"

namespace {

using models::Picoseconds;

std::string formatTime(Picoseconds at) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f ms", static_cast<double>(at.count()) / 1e9);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware on the host board under a scenario."};
  app.footer(models::kExitStatusHelp);
  std::string scenario_path = HALYARD_DEFAULT_SCENARIO;
  std::string time_text;
  bool no_crystal = false;
  bool trace = false;
  app.add_option("--scenario", scenario_path, "Scenario file")->capture_default_str();
  app.add_option("--time", time_text,
                 "Board time to run, e.g. 20s, 1500ms (the scenario's end then stops nothing; "
                 "default: the scenario's end, else 10s)");
  app.add_flag("--no-crystal", no_crystal, "The 8 MHz crystal does not start");
  app.add_flag("--trace", trace, "Print SPI frames and pin writes to stderr");
  std::string host_log_path;
  app.add_option("--host-log", host_log_path,
                 "Write one line per I2C1 host transaction to this file (default: stderr)");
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
  const Picoseconds length = models::runLength(scenario, time);
  if (time) {
    scenario.dropEnd();
  } else if (!scenario.end()) {
    std::cerr << "halyard-host: the scenario has no end and no --time was given: running "
              << formatTime(length) << '\n';
  }

  host::Board& board = host::Board::instance();
  board.reset(std::move(scenario));
  board.setCrystalPresent(!no_crystal);
  board.setTimeLimit(length);
  // Whole lines reach a pipe as they are printed, not when a buffer fills.
  board.setConsoleListener([](uint8_t value, Picoseconds) {
    std::fputc(value, stdout);
    if (value == '\n') {
      std::fflush(stdout);
    }
  });
  if (trace) {
    board.setTraceStream(&std::cerr);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> host_log(nullptr, std::fclose);
  if (!host_log_path.empty()) {
    host_log.reset(std::fopen(host_log_path.c_str(), "w"));
    if (!host_log) {
      std::cerr << "halyard-host: cannot write the host log '" << host_log_path << "'\n";
      return models::kExitBadInput;
    }
  }
  // The line halyard-emu writes: the board time the transaction ended at,
  // then what the host saw.
  board.i2cHost().setRecordListener([log = host_log ? host_log.get() : stderr](const models::I2cRecord& record) {
    std::fprintf(log, "host %.9f s %s\n", static_cast<double>((record.at + record.duration).count()) * 1e-12,
                 models::describe(record).c_str());
  });

  const host::RunResult result = host::runFirmware();
  std::fflush(stdout);
  if (result.stopped) {
    std::cerr << "halyard-host: the firmware stopped: " << result.stopped->reason << " at "
              << formatTime(result.stopped->at) << '\n';
    return models::kExitFirmwareTrapped;
  }
  if (result.returned) {
    std::cerr << "halyard-host: the firmware stopped: main returned at " << formatTime(board.now()) << '\n';
    return models::kExitFirmwareTrapped;
  }
  return models::kExitRunCompleted;
}
