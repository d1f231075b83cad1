/*
 * Turns scenario results into console lines, a JUnit XML file and one exit status for the suite.
 * suiteFiles() lists the scenario files; SuiteSummary takes such a list for its column width, then
 * one add() per scenario, which prints the entry at once and keeps a copy of the report. finish()
 * prints the totals and hands the kept reports to writeJunitFile(). The XML is built in memory,
 * and report text passes through xmlEscape() so that stray bytes cannot break the document.
 */
#include "verdicts/junit_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "verdicts/exit_status.h"

namespace models {

namespace {

// Length of the UTF-8 sequence at text[i], 0 when it is not one (overlong
// forms, surrogates and code points past U+10FFFF included).
std::size_t utf8Length(std::string_view text, std::size_t i) {
  // char may be signed, which would make bytes from 0x80 up negative and fail the range tests
  // below.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  uint32_t code = 0;
  // The accepted lead bytes leave out 0x80 to 0xBF, which only continue a sequence, 0xC0 and 0xC1,
  // which only start overlong forms, and 0xF5 up, which lie past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // Two-byte forms need no test here, as their lead bytes start at 0xC2. E0 80 80 decodes to 0 and
  // is caught as overlong.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // U+FFFE and U+FFFF are not XML characters either.
  if (overlong || surrogate || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) return 0;
  return length;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string testcase(const std::string& suite, const std::string& name, const char* outcome,
                     const std::string& message, const std::string& body) {
  std::string xml = "    <testcase classname=\"" + xmlEscape(suite) + "\" name=\"" + xmlEscape(name) + "\"";
  // A null outcome means passed. Otherwise `outcome` is the element's name and is written
  // unescaped, so it must be a plain XML name such as "failure".
  if (outcome == nullptr) {
    return xml + "/>\n";
  }
  return xml + ">\n      <" + outcome + " message=\"" + xmlEscape(message) + "\">" + xmlEscape(body) + "</" +
         outcome + ">\n    </testcase>\n";
}

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // `continue` inside the switch goes on with the for loop, which has no step of its own, so
    // each path must advance `i` itself.
    switch (byte) {
      case '&': escaped += "&amp;"; ++i; continue;
      case '<': escaped += "&lt;"; ++i; continue;
      case '>': escaped += "&gt;"; ++i; continue;
      case '"': escaped += "&quot;"; ++i; continue;
      case '\'': escaped += "&apos;"; ++i; continue;
      default: break;
    }
    if (byte >= 0x80) {
      // A valid sequence is copied whole. Otherwise control falls to the hex form below, which
      // uses up just one byte, so decoding picks up again at the next one.
      if (const std::size_t length = utf8Length(text, i)) {
        escaped.append(text.substr(i, length));
        i += length;
        continue;
      }
    } else if (byte >= 0x20 && byte != 0x7F) {
      escaped.push_back(static_cast<char>(byte));
      ++i;
      continue;
    } else if (byte == '\n' || byte == '\t') {
      // Kept in element text; in an attribute a parser would fold them to
      // blanks, so they travel as character references.
      escaped += byte == '\n' ? "&#10;" : "&#9;";
      ++i;
      continue;
    }
    char hex[8];
    // What is left is control characters, DEL and invalid bytes. XML 1.0 forbids most control
    // characters even as references, so they become visible text: an escape byte turns into the
    // four characters \x1B.
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    escaped += hex;
    ++i;
  }
  return escaped;
}

std::string junitXml(const std::vector<ScenarioReport>& scenarios) {
  std::size_t all_tests = 0;
  std::size_t all_failures = 0;
  std::size_t all_errors = 0;
  std::string body;
  for (const auto& scenario : scenarios) {
    std::string cases;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t tests = 0;
    std::size_t skipped = 0;
    // A scenario with an error gets a single errored case; its results are not looked at.
    if (!scenario.error.empty()) {
      cases += testcase(scenario.name, "scenario", "error", scenario.error, scenario.error);
      ++errors;
      ++tests;
    } else {
      for (const auto& result : scenario.results) {
        const std::string name =
            "line " + std::to_string(result.expectation.line) + ": " + result.expectation.text;
        ++tests;
        if (result.verdict == Verdict::kMissed) {
          ++failures;
          cases += testcase(scenario.name, name, "failure",
                            "missed at " + formatBoardTime(result.decided_at) + ": " + result.report,
                            describeMiss(scenario.path, result));
        } else if (result.verdict == Verdict::kPending) {
          ++skipped;
          cases += testcase(scenario.name, name, "skipped", result.report, {});
        } else {
          cases += testcase(scenario.name, name, nullptr, {}, {});
        }
      }
      // The run itself counts as one more test, so a trapped run shows up even when no expectation
      // was missed. Three expectations, one missed and one pending, with a failed run give 4
      // tests, 2 failures and 1 skipped.
      ++tests;
      if (scenario.run_failure.empty()) {
        cases += testcase(scenario.name, "run", nullptr, {}, {});
      } else {
        ++failures;
        cases += testcase(scenario.name, "run", "failure", scenario.run_failure, scenario.run_failure);
      }
    }
    all_tests += tests;
    all_failures += failures;
    all_errors += errors;
    // The suite's time is wall time; board time has no JUnit attribute and goes into a property.
    body += "  <testsuite name=\"" + xmlEscape(scenario.name) + "\" tests=\"" + std::to_string(tests) +
            "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
            "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(scenario.wall_seconds) + "\">\n" +
            "    <properties>\n      <property name=\"board time\" value=\"" +
            xmlEscape(formatBoardTime(scenario.board_time)) + "\"/>\n    </properties>\n" + cases +
            "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" + std::to_string(all_tests) +
         "\" failures=\"" + std::to_string(all_failures) + "\" errors=\"" + std::to_string(all_errors) + "\">\n" +
         body + "</testsuites>\n";
}

std::string suiteEntry(const ScenarioReport& scenario, bool passed, std::size_t name_width, const std::string& detail) {
  char text[96];
  std::snprintf(text, sizeof text, "  %-6s  board %11.6f s  wall %8.3f s", passed ? "passed" : "failed",
                toSeconds(scenario.board_time), scenario.wall_seconds);
  std::string entry = scenario.name;
  // Only pads: a name longer than the column is kept whole and pushes the rest to the right.
  if (entry.size() < name_width) entry.resize(name_width, ' ');
  entry += text;
  if (!passed) {
    entry += "\n  ";
    for (const char c : detail) {
      entry += c;
      // Indents every line of the detail, so the second line of describeMiss(), already indented
      // by two, lands at four.
      if (c == '\n') entry += "  ";
    }
  }
  return entry;
}

std::variant<std::vector<std::filesystem::path>, std::string> suiteFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  // With an error code, a folder that does not exist gives the message below instead of an
  // exception.
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    return "'" + folder + "' is not a folder";
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // An entry whose type cannot be told (a symbolic link loop) is kept: its
    // load fails with the reason, as that scenario's result.
    std::error_code type_error;
    // The match is case-sensitive and subfolders are not searched.
    if (entry.path().extension() == ".scn" && !entry.is_directory(type_error)) files.push_back(entry.path());
  }
  if (files.empty()) {
    return "no *.scn file in '" + folder + "'";
  }
  // Directory order is unspecified. Sorting gives every process the same positions, which a split
  // by position needs to cover each file once.
  std::sort(files.begin(), files.end());
  return files;
}

SuiteSummary::SuiteSummary(const std::vector<std::filesystem::path>& files) : status_(kExitRunCompleted) {
  // Measured on file names, so the columns line up when the reports are named after their files.
  for (const auto& file : files) name_width_ = std::max(name_width_, file.filename().string().size());
}

void SuiteSummary::add(const ScenarioReport& report, int exit_status, const std::string& detail) {
  const bool ok = exit_status == kExitRunCompleted;
  (ok ? passed_ : failed_) += 1;
  std::printf("%s\n", suiteEntry(report, ok, name_width_, detail).c_str());
  // Shows each result as it comes, even when standard output is a pipe or a file and would be
  // buffered.
  std::fflush(stdout);
  status_ = foldSuiteStatus(status_, exit_status);
  reports_.push_back(report);
}

int SuiteSummary::finish(const std::string& junit_path, const char* tool) {
  std::printf("%d passed, %d failed\n", passed_, failed_);
  std::fflush(stdout);
  if (!junit_path.empty() && !writeJunitFile(junit_path, reports_)) {
    std::fprintf(stderr, "%s: cannot write the JUnit file '%s'\n", tool, junit_path.c_str());
    // A report that cannot be written fails the suite even if all scenarios passed, and replaces
    // the status of failed ones; only an internal error outranks it.
    return status_ == kExitInternalError ? status_ : kExitBadInput;
  }
  return status_;
}

bool writeJunitFile(const std::string& path, const std::vector<ScenarioReport>& scenarios) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file << junitXml(scenarios);
  // Buffered data may reach the disk only on closing, so a full disk can show up here; the stream
  // is tested afterwards for that reason.
  file.close();
  return static_cast<bool>(file);
}

}  // namespace models
