// halyard-merge KIND -o OUT INPUT...: joins the outputs of the shards of one
// batch (a suite, a sweep, soak seeds) into what one process running the
// whole batch writes:
//   junit  JUnit documents: the shards' testsuites in name order, with the
//          totals added up;
//   table  standard-output tables: every entry (a line and the indented lines
//          under it) in order, then the "N passed, N failed" totals;
//   lcov   tracefiles: counts added up (saturating).
// Merging one file puts it in that order too, so that a one-host run and its
// shards compare byte for byte once both went through here (wall times
// apart: they are measured, not computed).
// Exit status: 0 merged, 2 an input is missing, malformed or cut short.
#include <CLI/CLI.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/coverage/tracefile.h"
#include "halyard_version.h"
#include "verdicts/exit_status.h"

namespace {

struct MergeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw MergeError("cannot read '" + path + "'");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw MergeError("cannot write '" + path + "'");
}

// JUnit: our writer puts each testsuite on lines of its own, from
// "  <testsuite " to "  </testsuite>", and escapes '<' in text, so those lines
// cut a document into its suites exactly. The parse checks the document is
// whole and gives each suite's counts.
struct Suite {
  std::string name;
  std::string text;
};

std::string mergeJunit(const std::vector<std::string>& paths) {
  std::vector<Suite> suites;
  unsigned long long tests = 0, failures = 0, errors = 0;
  for (const std::string& path : paths) {
    const std::string text = readWhole(path);
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
    if (!parsed) throw MergeError("'" + path + "' is not a whole XML document: " + parsed.description());
    const pugi::xml_node root = document.child("testsuites");
    if (!root) throw MergeError("'" + path + "' has no <testsuites>");
    std::size_t at = 0;
    for (const pugi::xml_node suite : root.children("testsuite")) {
      const std::size_t begin = text.find("\n  <testsuite ", at);
      const std::string closing = "\n  </testsuite>\n";
      const std::size_t end = begin == std::string::npos ? begin : text.find(closing, begin);
      if (end == std::string::npos) throw MergeError("'" + path + "' is not laid out as halyard writes JUnit");
      suites.push_back(Suite{suite.attribute("name").as_string(), text.substr(begin + 1, end + closing.size() - begin - 1)});
      at = end + 1;
      tests += suite.attribute("tests").as_ullong();
      failures += suite.attribute("failures").as_ullong();
      errors += suite.attribute("errors").as_ullong();
    }
  }
  std::stable_sort(suites.begin(), suites.end(), [](const Suite& a, const Suite& b) { return a.name < b.name; });
  std::string merged = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" + std::to_string(tests) +
                       "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\">\n";
  for (const Suite& suite : suites) merged += suite.text;
  return merged + "</testsuites>\n";
}

// "N passed, N failed": the counts, or nothing for any other line.
std::optional<std::pair<unsigned long long, unsigned long long>> totalsLine(const std::string& line) {
  unsigned long long passed = 0;
  unsigned long long failed = 0;
  int end = 0;
  if (std::sscanf(line.c_str(), "%llu passed, %llu failed%n", &passed, &failed, &end) != 2 ||
      static_cast<std::size_t>(end) != line.size() || line[0] < '0' || line[0] > '9') {
    return std::nullopt;
  }
  return std::pair{passed, failed};
}

std::string mergeTables(const std::vector<std::string>& paths) {
  std::vector<std::string> entries;
  unsigned long long passed = 0, failed = 0;
  for (const std::string& path : paths) {
    std::istringstream lines(readWhole(path));
    bool saw_totals = false;
    for (std::string line; std::getline(lines, line);) {
      if (const auto counts = totalsLine(line)) {
        passed += counts->first;
        failed += counts->second;
        saw_totals = true;
      } else if (!line.empty() && line[0] == ' ' && !entries.empty()) {
        entries.back() += line + "\n";
      } else if (!line.empty()) {
        entries.push_back(line + "\n");
      }
    }
    // A shard that was lost mid-way never printed its totals.
    if (!saw_totals) throw MergeError("'" + path + "' has no closing \"N passed, N failed\" line: cut short?");
  }
  std::sort(entries.begin(), entries.end());
  std::string merged;
  for (const std::string& entry : entries) merged += entry;
  return merged + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
}

std::string mergeLcov(const std::vector<std::string>& paths) {
  emulator::Tracefile merged;
  for (const std::string& path : paths) {
    try {
      merged.merge(emulator::Tracefile::parse(readWhole(path)));
    } catch (const MergeError&) {
      throw;
    } catch (const std::runtime_error& error) {
      throw MergeError("'" + path + "': " + error.what());
    }
  }
  return merged.text();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Joins the outputs of a batch's shards into the output of the whole batch"};
  app.set_version_flag("--version", std::string("halyard-merge ") + halyardVersion());
  app.require_subcommand(1);
  std::string output;
  std::vector<std::string> inputs;
  for (const char* kind : {"junit", "table", "lcov"}) {
    CLI::App* command = app.add_subcommand(kind, std::string("merge ") + kind + " files");
    command->add_option("-o,--output", output, "the merged file")->required();
    command->add_option("inputs", inputs, "the shards' files")->required()->check(CLI::ExistingFile);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? models::kExitRunCompleted : models::kExitBadInput;
  }
  const std::string kind = app.get_subcommands().front()->get_name();
  try {
    writeWhole(output, kind == "junit" ? mergeJunit(inputs) : kind == "table" ? mergeTables(inputs) : mergeLcov(inputs));
  } catch (const MergeError& error) {
    std::fprintf(stderr, "halyard-merge: %s\n", error.what());
    return models::kExitBadInput;
  }
  return models::kExitRunCompleted;
}
