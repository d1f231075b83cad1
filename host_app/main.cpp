// halyard-host: runs the firmware's main on the host board under a scenario
// and prints exactly what the serial console received on stdout.
// Diagnostics go to stderr. Exit status: 0 when the run reached its end (the
// scenario's `end` or --time), 1 when the firmware stopped (masked
// interrupts: its fatal trap), 2 for a bad scenario or option.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "host_board.h"
#include "models/scenario.h"

namespace {

using models::Picoseconds;

// "250us", "1500ms", "2.5s": a number with a unit, as in scenario files.
std::optional<Picoseconds> parseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) != 0 || text[digits] == '.')) {
    ++digits;
  }
  const std::string number = text.substr(0, digits);
  const std::string unit = text.substr(digits);
  if (number.empty() || number.front() == '.' || std::count(number.begin(), number.end(), '.') > 1) {
    return std::nullopt;
  }
  long double scale = 0;
  if (unit == "us") {
    scale = models::kMicrosecond.count();
  } else if (unit == "ms") {
    scale = models::kMillisecond.count();
  } else if (unit == "s") {
    scale = models::kSecond.count();
  } else {
    return std::nullopt;
  }
  return Picoseconds{static_cast<int64_t>(std::stold(number) * scale + 0.5L)};
}

std::string formatTime(Picoseconds at) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f ms", static_cast<double>(at.count()) / 1e9);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the halyard firmware on the host board under a scenario."};
  std::string scenario_path = HALYARD_DEFAULT_SCENARIO;
  std::string time_text;
  bool no_crystal = false;
  bool trace = false;
  app.add_option("--scenario", scenario_path, "Scenario file")->capture_default_str();
  app.add_option("--time", time_text, "Stop after this much board time (e.g. 10s, 1500ms)");
  app.add_flag("--no-crystal", no_crystal, "The 8 MHz crystal does not start");
  app.add_flag("--trace", trace, "Print SPI frames and pin writes to stderr");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }

  std::optional<Picoseconds> time_limit;
  if (!time_text.empty()) {
    time_limit = parseDuration(time_text);
    if (!time_limit) {
      std::cerr << "halyard-host: --time: not a duration: " << time_text << '\n';
      return 2;
    }
  }

  auto loaded = models::loadScenario(scenario_path);
  if (const auto* error = std::get_if<models::ScenarioError>(&loaded)) {
    std::cerr << scenario_path << ':' << error->line << ": " << error->message << '\n';
    return 2;
  }

  host::Board& board = host::Board::instance();
  board.reset(std::get<models::Scenario>(std::move(loaded)));
  board.setCrystalPresent(!no_crystal);
  board.setTimeLimit(time_limit);
  board.setConsoleListener([](uint8_t value, Picoseconds) { std::fputc(value, stdout); });
  if (trace) {
    board.setTraceStream(&std::cerr);
  }

  const host::RunResult result = host::runFirmware();
  std::fflush(stdout);
  if (result.stopped) {
    std::cerr << "firmware stopped: " << result.stopped->reason << " at "
              << formatTime(result.stopped->at) << '\n';
    return 1;
  }
  if (result.returned) {
    std::cerr << "firmware stopped: main returned at " << formatTime(board.now()) << '\n';
    return 1;
  }
  return 0;
}
