// The benchmarks' command lines, parsed as the tools parse theirs (CLI11):
// --help and --version, and a value that does not parse is refused with
// exit status 2 instead of running with a default.
#pragma once

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "halyard_version.h"
#include "models/duration.h"

namespace bench {

inline void addVersion(CLI::App& app, const char* program) {
  app.set_version_flag("--version", std::string(program) + " " + halyardVersion());
}

// Parses the command line: an exit status when the program is to stop here
// (0 after --help or --version, 2 for bad usage), nothing when it runs.
inline std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

// A duration in the one grammar of models/duration.h, or a message.
inline std::optional<models::Picoseconds> parseDurationOrSay(const char* program, const std::string& text) {
  const auto parsed = models::parseDuration(text);
  if (const auto* error = std::get_if<models::DurationError>(&parsed)) {
    std::fprintf(stderr, "%s: %s\n", program, error->message.c_str());
    return std::nullopt;
  }
  return std::get<models::Picoseconds>(parsed);
}

// Progress lines go to standard error only when a person watches it.
inline bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// Where, when and from what a figure was measured, for the first line of a
// CSV file or a plot: "machine: MODEL, N CPUs; date: ... UTC; commit: ...".
inline std::string measuredStamp() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  char date[32] = "unknown date";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
  // No comma in it: a CSV comment line is read back whole.
  for (char& c : model) {
    if (c == ',') c = ' ';
  }
  return "machine: " + model + " " + std::to_string(std::thread::hardware_concurrency()) + " CPUs; date: " + date +
         "; commit: " + halyardVersion();
}

}  // namespace bench
