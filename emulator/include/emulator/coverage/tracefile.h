// Coverage in lcov's tracefile format: per source file, how often each
// function was entered (FN/FNDA), each line ran (DA) and each branch went
// each way (BRDA), with the totals (FNF/FNH, LF/LH, BRF/BRH) that lcov and
// genhtml read. Counts saturate at 2^64-1 rather than wrap when added.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "emulator/elf_image.h"  // InputError

namespace emulator {

struct FunctionCoverage {
  uint32_t line = 0;  // where it starts
  uint64_t entered = 0;
  friend bool operator==(const FunctionCoverage&, const FunctionCoverage&) = default;
};

struct FileCoverage {
  std::map<std::string, FunctionCoverage> functions;  // by (linkage) name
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
  // use, such as checksums, are skipped). Throws std::runtime_error with the
  // line number on a malformed record.
  static Tracefile parse(std::string_view text);
};

// Far more than any image here gives (about 100 KB): a larger file is no
// tracefile of ours, and is refused rather than read.
inline constexpr std::uintmax_t kMaxTracefileBytes = 64u << 20;

// The tracefile a run's coverage will be added to, checked before the run
// starts: when `path` exists it must be a regular file of at most
// kMaxTracefileBytes that parses (nothing else is opened, so a device or a
// FIFO is never read), and a file must be creatable beside it (the merge
// writes `path`.tmp and renames it). Throws InputError with the reason.
class TracefileTarget {
 public:
  explicit TracefileTarget(std::string path);
  // Adds `coverage` to what the file holds now (read again, under the same
  // checks), and replaces the file in one rename, so that the runs of a
  // suite add up. Throws InputError as the constructor does, and
  // std::runtime_error when the write fails.
  void add(const Tracefile& coverage) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// TracefileTarget(path).add(coverage).
void mergeIntoFile(const std::string& path, const Tracefile& coverage);

}  // namespace emulator
