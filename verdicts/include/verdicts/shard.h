// One shard protocol for every batch mode (suites, sweeps, soak seeds): which
// part K of N of a list of runs this process takes, wherever the K and N come
// from, and where its outputs go.
//
// Where the shard comes from, first match wins:
//   1. an explicit "--shard K/N" (1-based);
//   2. HALYARD_SHARD=K/N, for CI matrices that pass an index and a count;
//   3. Bazel's test sharding: TEST_SHARD_INDEX (0-based) of TEST_TOTAL_SHARDS;
//   4. a Slurm job array: SLURM_ARRAY_TASK_ID counted from SLURM_ARRAY_TASK_MIN,
//      of SLURM_ARRAY_TASK_COUNT tasks (the array's ids must be contiguous);
//   5. a Kubernetes Indexed Job: JOB_COMPLETION_INDEX (0-based) of
//      HALYARD_SHARD_COUNT (the Job's completions, which Kubernetes does not
//      pass to the pod by itself);
//   6. none of these: the whole list, shard 1/1.
//
// The split: the list's items in their sorted order, item i (from 0) to
// shard (i mod N) + 1. Every item is in exactly one shard; neighbours (which
// tend to cost alike) spread over all shards.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace models {

struct Shard {
  unsigned index = 1;  // 1..count
  unsigned count = 1;
  // What set it: "--shard", "HALYARD_SHARD", "Bazel", "Slurm", "Kubernetes", or "" for the whole list.
  std::string source;
  // Bazel's conventional places, when Bazel runs the shard: the JUnit file it
  // reads (XML_OUTPUT_FILE) and the folder for outputs it keeps
  // (TEST_UNDECLARED_OUTPUTS_DIR).
  std::string junit_file;
  std::string outputs_folder;

  bool whole() const { return count == 1; }
  // Whether the item at `position` in the sorted list is this shard's.
  bool takes(std::size_t position) const { return position % count == index - 1; }
  // "3/8"
  std::string text() const;
};

struct ShardError {
  std::string message;
};

// The environment as the shard sees it: a variable's value, or nullptr.
using EnvironmentLookup = std::function<const char*(const char*)>;
EnvironmentLookup processEnvironment();

// "K/N" with 1 <= K <= N <= kMaxShards.
std::variant<Shard, ShardError> parseShard(std::string_view text);
// The shard this process runs: `explicit_text` (empty when --shard was not
// given), else the environment, in the order above. When Bazel set the shard,
// its TEST_SHARD_STATUS_FILE is touched, telling Bazel the protocol is
// understood.
std::variant<Shard, ShardError> resolveShard(const std::string& explicit_text, const EnvironmentLookup& environment);

inline constexpr unsigned kMaxShards = 1'000'000;

// This shard's items of `items`, in order.
template <typename Item>
std::vector<Item> shardItems(const std::vector<Item>& items, const Shard& shard) {
  std::vector<Item> taken;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (shard.takes(i)) taken.push_back(items[i]);
  }
  return taken;
}

// Where an output given as `path` goes for this shard: unchanged for the
// whole list; else the shard in the name before the extension
// ("out.xml" -> "out.shard-3-of-8.xml"), in Bazel's outputs folder when Bazel
// runs the shard.
std::string shardOutputPath(const std::string& path, const Shard& shard);

// Where this shard's JUnit file goes: Bazel's XML_OUTPUT_FILE when Bazel runs
// the shard (whether or not --junit was given), else shardOutputPath of the
// --junit path (empty: none).
std::string shardJunitPath(const std::string& junit_path, const Shard& shard);

// "halyard-emu: shard 3/8 (Slurm): 5 of 37 scenarios" on standard error; nothing for the whole list.
void reportShard(const Shard& shard, std::size_t taken, std::size_t all, const char* tool,
                 const char* items = "scenarios");

}  // namespace models
