// JUnit XML for CI servers: one testsuite per scenario, one testcase per
// expectation, and one testcase `run` for how the run itself ended (a trap
// that no expectation asked for fails it).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "verdicts/expectations.h"

namespace models {

struct ScenarioReport {
  std::string name;  // the scenario file's name
  std::string path;  // as given, for the miss reports
  std::vector<ExpectationResult> results;
  std::string run_failure;  // empty when the run ended as it should
  std::string error;        // the scenario could not be run at all (bad input)
  Picoseconds board_time{0};
  double wall_seconds = 0;
};

// The whole document. Text that XML 1.0 cannot carry (control characters,
// bytes that are not UTF-8) is written as \xNN.
std::string junitXml(const std::vector<ScenarioReport>& scenarios);
// Writes the document; false when the file cannot be written.
bool writeJunitFile(const std::string& path, const std::vector<ScenarioReport>& scenarios);

std::string xmlEscape(std::string_view text);

// A suite's lines for one scenario: "default.scn  passed  board    6.000000 s  wall    0.341 s",
// the name padded to `name_width`; a failed one is followed by `detail`, indented.
std::string suiteEntry(const ScenarioReport& scenario, bool passed, std::size_t name_width, const std::string& detail);

// The *.scn files of a suite's folder in name order, or why there are none
// to run ("'X' is not a folder", "no *.scn file in 'X'").
std::variant<std::vector<std::filesystem::path>, std::string> suiteFiles(const std::string& folder);

// What both tools' suite modes print and answer, however they run the
// scenarios: a scenario's lines on standard output as it is added, then the
// closing "N passed, N failed", the JUnit file and the suite's exit status.
class SuiteSummary {
 public:
  explicit SuiteSummary(const std::vector<std::filesystem::path>& files);
  void add(const ScenarioReport& report, int exit_status, const std::string& detail);
  // Prints the closing line and writes the JUnit file if `junit_path` is
  // not empty; `tool` names the program in the error if it cannot.
  int finish(const std::string& junit_path, const char* tool);

 private:
  std::size_t name_width_ = 0;
  int passed_ = 0;
  int failed_ = 0;
  int status_ = 0;
  std::vector<ScenarioReport> reports_;
};

}  // namespace models
