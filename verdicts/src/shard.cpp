/*
 * Reads a shard's index and count as text, checks them and derives output names from the result.
 * Each shard read from text goes through make(), which keeps the count at 1 or more, so takes()
 * cannot divide by zero. Once a source is present, a bad value in it is an error and does not fall
 * through to the next source, which could run the wrong share unnoticed.
 */
#include "verdicts/shard.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace models {

namespace {

std::optional<unsigned long long> number(std::string_view text) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: from_chars skips no blanks and takes no plus sign, "3x" stops
  // short of the end, and a value too large sets the error.
  if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
  return value;
}

std::variant<Shard, ShardError> make(unsigned long long index, unsigned long long count, std::string source,
                                     std::string_view shown) {
  // Checked in the wide type, before narrowing: 4294967297 would turn into 1 in a 32-bit unsigned
  // and pass.
  if (count < 1 || count > kMaxShards || index < 1 || index > count) {
    return ShardError{std::string(shown) + ": shard " + std::to_string(index) + " of " + std::to_string(count) +
                      " is not one of 1.." + std::to_string(kMaxShards) + " shards"};
  }
  Shard shard;
  shard.index = static_cast<unsigned>(index);
  shard.count = static_cast<unsigned>(count);
  shard.source = std::move(source);
  return shard;
}

std::optional<unsigned long long> variable(const EnvironmentLookup& environment, const char* name) {
  const char* value = environment(name);
  // Unset and unreadable both come back as nullopt; callers for whom the variable is required turn
  // that into an error.
  if (value == nullptr) return std::nullopt;
  return number(value);
}

ShardError unreadable(const char* name, const EnvironmentLookup& environment) {
  const char* value = environment(name);
  return ShardError{std::string(name) + "='" + (value != nullptr ? value : "") + "' is not a whole number"};
}

}  // namespace

std::string Shard::text() const { return std::to_string(index) + "/" + std::to_string(count); }

EnvironmentLookup processEnvironment() {
  // The pointer belongs to the environment and may not outlast a change to it, so values that are
  // kept must be copied.
  return [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
}

std::variant<Shard, ShardError> parseShard(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto index = number(text.substr(0, slash));
  // Without a slash the first part is the whole text and the count is empty, so "3" is refused; so
  // is "3/8/2", whose count would read "8/2".
  const auto count = slash == std::string_view::npos ? std::nullopt : number(text.substr(slash + 1));
  if (!index || !count) {
    return ShardError{"'" + std::string(text) + "' is not a shard K/N (e.g. 3/8)"};
  }
  return make(*index, *count, "", "'" + std::string(text) + "'");
}

std::variant<Shard, ShardError> resolveShard(const std::string& explicit_text, const EnvironmentLookup& environment) {
  const auto from_text = [](std::string_view text, const char* source) -> std::variant<Shard, ShardError> {
    auto parsed = parseShard(text);
    if (auto* shard = std::get_if<Shard>(&parsed)) shard->source = source;
    if (auto* error = std::get_if<ShardError>(&parsed)) error->message = std::string(source) + ": " + error->message;
    return parsed;
  };
  // An empty option counts as not given, whereas HALYARD_SHARD set to an empty string is taken as
  // given and fails to parse.
  if (!explicit_text.empty()) return from_text(explicit_text, "--shard");
  if (const char* matrix = environment("HALYARD_SHARD")) return from_text(matrix, "HALYARD_SHARD");

  if (environment("TEST_TOTAL_SHARDS") != nullptr) {
    const auto count = variable(environment, "TEST_TOTAL_SHARDS");
    if (!count) return unreadable("TEST_TOTAL_SHARDS", environment);
    const auto index = variable(environment, "TEST_SHARD_INDEX");
    if (!index) return unreadable("TEST_SHARD_INDEX", environment);
    // Index 2 of 8 becomes shard 3/8. The largest possible index wraps to 0 here, which make()
    // refuses.
    auto made = make(*index + 1, *count, "Bazel", "TEST_SHARD_INDEX/TEST_TOTAL_SHARDS");
    if (auto* shard = std::get_if<Shard>(&made)) {
      if (const char* status = environment("TEST_SHARD_STATUS_FILE")) {
        // Append mode creates the file if needed and leaves existing content alone. It is reached
        // only with a valid shard, so a bad index does not signal support.
        std::ofstream touched(status, std::ios::app);
        if (!touched) return ShardError{std::string("cannot touch TEST_SHARD_STATUS_FILE '") + status + "'"};
      }
      if (const char* junit = environment("XML_OUTPUT_FILE")) shard->junit_file = junit;
      if (const char* outputs = environment("TEST_UNDECLARED_OUTPUTS_DIR")) shard->outputs_folder = outputs;
    }
    return made;
  }

  if (environment("SLURM_ARRAY_TASK_ID") != nullptr) {
    const auto id = variable(environment, "SLURM_ARRAY_TASK_ID");
    if (!id) return unreadable("SLURM_ARRAY_TASK_ID", environment);
    const auto count = variable(environment, "SLURM_ARRAY_TASK_COUNT");
    if (!count) return unreadable("SLURM_ARRAY_TASK_COUNT", environment);
    const auto first = variable(environment, "SLURM_ARRAY_TASK_MIN");
    if (!first) return unreadable("SLURM_ARRAY_TASK_MIN", environment);
    // The last id and the step are optional: when absent, their part of the check below is
    // skipped.
    const auto last = variable(environment, "SLURM_ARRAY_TASK_MAX");
    const auto step = variable(environment, "SLURM_ARRAY_TASK_STEP");
    // An array like 1,5,9 or 0-30:3 numbers its tasks with gaps; counting
    // from the first id would then skip shards and run others twice.
    if ((step && *step != 1) || (last && *last - *first + 1 != *count) || *id < *first) {
      return ShardError{"the Slurm array's task ids are not contiguous (use --array=1-N or 0-(N-1))"};
    }
    // In an array 5-8, task 7 is shard 3 of 4.
    return make(*id - *first + 1, *count, "Slurm", "SLURM_ARRAY_TASK_ID");
  }

  if (environment("JOB_COMPLETION_INDEX") != nullptr) {
    const auto index = variable(environment, "JOB_COMPLETION_INDEX");
    if (!index) return unreadable("JOB_COMPLETION_INDEX", environment);
    const auto count = variable(environment, "HALYARD_SHARD_COUNT");
    if (!count) {
      return ShardError{"JOB_COMPLETION_INDEX is set but HALYARD_SHARD_COUNT (the Job's completions) is not"};
    }
    return make(*index + 1, *count, "Kubernetes", "JOB_COMPLETION_INDEX/HALYARD_SHARD_COUNT");
  }
  return Shard{};
}

std::string shardOutputPath(const std::string& path, const Shard& shard) {
  if (shard.whole()) return path;
  const std::filesystem::path given(path);
  // Only the last extension moves behind the shard: "a.tar.gz" becomes "a.tar.shard-3-of-8.gz",
  // and "log" becomes "log.shard-3-of-8".
  std::filesystem::path named = given.parent_path() / (given.stem().string() + ".shard-" +
                                                       std::to_string(shard.index) + "-of-" +
                                                       std::to_string(shard.count) + given.extension().string());
  // Only the file name is kept, so a folder in `path` has no effect here.
  if (!shard.outputs_folder.empty()) named = std::filesystem::path(shard.outputs_folder) / named.filename();
  return named.string();
}

std::string shardJunitPath(const std::string& junit_path, const Shard& shard) {
  // Tested before anything else, so Bazel's file is used even for shard 1/1, and its name gets no
  // shard suffix.
  if (!shard.junit_file.empty()) return shard.junit_file;
  if (junit_path.empty()) return {};
  return shardOutputPath(junit_path, shard);
}

void reportShard(const Shard& shard, std::size_t taken, std::size_t all, const char* tool, const char* items) {
  if (shard.whole()) return;
  std::fprintf(stderr, "%s: shard %s (%s): %zu of %zu %s\n", tool, shard.text().c_str(), shard.source.c_str(), taken,
               all, items);
}

}  // namespace models
