// JUnit XML for CI servers: one testsuite per scenario, one testcase per
// expectation, and one testcase `run` for how the run itself ended (a trap
// that no expectation asked for fails it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/expectations.h"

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

}  // namespace models
