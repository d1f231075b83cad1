// Coverage in lcov's tracefile format: per source file, how often each line
// ran (DA) and how often each branch went each way (BRDA), with the totals
// (LF/LH, BRF/BRH) that lcov and genhtml read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace emulator {

struct FileCoverage {
  std::map<uint32_t, uint64_t> lines;  // line -> times run
  // (line, block, branch) -> times taken; no value ("-" in the file) when
  // the code holding the branch never ran.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::optional<uint64_t>> branches;
};

struct Tracefile {
  std::string test_name;
  std::map<std::string, FileCoverage> files;  // by source path

  // Adds the counts of `other` (lines and branches of both are kept; the
  // test name stays this one's unless it has none).
  void merge(const Tracefile& other);
  std::string text() const;
  // Reads what text() writes, and lcov's own output (records it does not
  // use, such as FN or checksums, are skipped). Throws std::runtime_error
  // with the line number on a malformed record.
  static Tracefile parse(std::string_view text);
};

// Merges `coverage` into the tracefile at `path` (created when missing), so
// that the runs of a suite add up; the file is replaced in one rename.
void mergeIntoFile(const std::string& path, const Tracefile& coverage);

}  // namespace emulator
