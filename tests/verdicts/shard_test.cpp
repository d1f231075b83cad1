/*
 * Checks how a run is divided into shards: which shard a process is, which items it takes and
 * where its outputs go. A table of cases goes through one parameterized body, which resolves each
 * row and compares the result with a single expected string. The splitting and path tests build
 * their shards by hand, while the last test resolves a Bazel environment and looks for the
 * resulting file on disk. Shard variables come from in-memory maps through lookup(), so a case
 * needs no change to the process environment.
 */
#include "verdicts/shard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Environment = std::map<std::string, std::string>;

// The returned function keeps a reference to the map and hands out pointers into its strings, so
// the map must outlive it and stay unchanged meanwhile. An absent name gives nullptr, as getenv
// does, which keeps unset distinct from set but empty.
models::EnvironmentLookup lookup(const Environment& environment) {
  return [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
}

struct ShardCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  std::string name;
  std::string explicit_text;
  Environment environment;
  std::string expected;  // "K/N source", or "error: <part of the message>"
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
std::ostream& operator<<(std::ostream& out, const ShardCase& c) { return out << c.name; }

class ShardSources : public ::testing::TestWithParam<ShardCase> {};

TEST_P(ShardSources, ResolveInOrderOfPrecedence) {
  const ShardCase& c = GetParam();
  const auto resolved = models::resolveShard(c.explicit_text, lookup(c.environment));
  if (c.expected.rfind("error: ", 0) == 0) {
    // ASSERT leaves the test here on the wrong alternative, before std::get below could throw.
    ASSERT_TRUE(std::holds_alternative<models::ShardError>(resolved));
    // The prefix "error: " is seven characters, so "error: shard 5 of 4" searches the message for
    // "shard 5 of 4"; the rest of its wording is free.
    EXPECT_NE(std::get<models::ShardError>(resolved).message.find(c.expected.substr(7)), std::string::npos)
        << std::get<models::ShardError>(resolved).message;
  } else {
    // The streamed std::get runs only when the assertion fails, which is when the variant holds
    // the error.
    ASSERT_TRUE(std::holds_alternative<models::Shard>(resolved)) << std::get<models::ShardError>(resolved).message;
    const auto& shard = std::get<models::Shard>(resolved);
    // The space is added even when the source is empty, hence the trailing one in "1/1 ".
    EXPECT_EQ(shard.text() + " " + shard.source, c.expected);
  }
}

// IDs 1 to 8 in steps of 1 are exactly eight tasks, so the array has no gaps and ID 3 is shard 3.
const Environment kSlurm3of8{{"SLURM_ARRAY_TASK_ID", "3"},  {"SLURM_ARRAY_TASK_COUNT", "8"},
                             {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "8"},
                             {"SLURM_ARRAY_TASK_STEP", "1"}};

// Results are one-based whatever the scheduler counts from: Bazel's index 3 of 4 gives 4/4, and
// index 4 becomes shard 5 of 4, an error. Slurm subtracts its minimum, so ID 0 of 0..7 is 1/8. IDs
// 0, 3, 6 and 9 are four tasks spread over a range of ten, so they are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ShardSources,
    ::testing::Values(
        ShardCase{"Nothing", "", {}, "1/1 "},
        ShardCase{"Explicit", "3/8", {}, "3/8 --shard"},
        ShardCase{"ExplicitBeatsEveryScheduler", "2/4", kSlurm3of8, "2/4 --shard"},
        ShardCase{"MatrixBeatsSchedulers", "", {{"HALYARD_SHARD", "5/6"}, {"TEST_TOTAL_SHARDS", "2"},
                                                 {"TEST_SHARD_INDEX", "0"}}, "5/6 HALYARD_SHARD"},
        ShardCase{"BazelIsZeroBased", "", {{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "0"}}, "1/4 Bazel"},
        ShardCase{"BazelLast", "", {{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "3"}}, "4/4 Bazel"},
        ShardCase{"BazelIndexPastCount", "", {{"TEST_TOTAL_SHARDS", "4"}, {"TEST_SHARD_INDEX", "4"}},
                  "error: shard 5 of 4"},
        ShardCase{"SlurmFromOne", "", kSlurm3of8, "3/8 Slurm"},
        ShardCase{"SlurmFromZero", "", {{"SLURM_ARRAY_TASK_ID", "0"}, {"SLURM_ARRAY_TASK_COUNT", "8"},
                                         {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "7"}}, "1/8 Slurm"},
        ShardCase{"SlurmWithAStep", "", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "4"},
                                          {"SLURM_ARRAY_TASK_MIN", "0"}, {"SLURM_ARRAY_TASK_MAX", "9"},
                                          {"SLURM_ARRAY_TASK_STEP", "3"}}, "error: not contiguous"},
        ShardCase{"SlurmSparse", "", {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_COUNT", "3"},
                                       {"SLURM_ARRAY_TASK_MIN", "1"}, {"SLURM_ARRAY_TASK_MAX", "9"}},
                  "error: not contiguous"},
        ShardCase{"KubernetesIsZeroBased", "", {{"JOB_COMPLETION_INDEX", "7"}, {"HALYARD_SHARD_COUNT", "8"}},
                  "8/8 Kubernetes"},
        ShardCase{"KubernetesWithoutCount", "", {{"JOB_COMPLETION_INDEX", "7"}}, "error: HALYARD_SHARD_COUNT"},
        ShardCase{"ZeroOf", "0/8", {}, "error: shard 0 of 8"},
        ShardCase{"OfZero", "1/0", {}, "error: shard 1 of 0"},
        ShardCase{"NotANumber", "a/8", {}, "error: is not a shard K/N"},
        ShardCase{"Negative", "-1/8", {}, "error: is not a shard K/N"},
        ShardCase{"NoSlash", "3", {}, "error: is not a shard K/N"},
        ShardCase{"HugeCount", "1/99999999999", {}, "error: is not one of 1..1000000"},
        ShardCase{"MatrixGarbage", "", {{"HALYARD_SHARD", "x"}}, "error: HALYARD_SHARD: 'x'"},
        ShardCase{"BazelGarbage", "", {{"TEST_TOTAL_SHARDS", "four"}}, "error: TEST_TOTAL_SHARDS='four'"}),
    [](const ::testing::TestParamInfo<ShardCase>& info) { return info.param.name; });

// Every item in exactly one shard, for list lengths around the shard count.
TEST(ShardSplit, EveryItemOnceWhateverTheCounts) {
  // 64 shards exceed most of the lengths below, so some shards must come out empty.
  for (const unsigned count : {1u, 2u, 7u, 8u, 64u}) {
    for (const std::size_t items : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                    std::size_t{9}, std::size_t{200}}) {
      std::vector<std::size_t> all(items);
      std::iota(all.begin(), all.end(), 0);
      // A multiset keeps duplicates, so an item handed to two shards breaks the final comparison;
      // a set would hide it.
      std::multiset<std::size_t> seen;
      for (unsigned index = 1; index <= count; ++index) {
        const auto taken = models::shardItems(all, models::Shard{index, count, "", "", ""});
        // Bounds the imbalance: 200 items in 7 shards allow at most 28 + 1 = 29 each.
        EXPECT_LE(taken.size(), items / count + 1);
        seen.insert(taken.begin(), taken.end());
      }
      EXPECT_EQ(seen, std::multiset<std::size_t>(all.begin(), all.end())) << items << " items in " << count;
    }
  }
}

TEST(ShardOutputs, NamedPerShardOrInBazelsPlaces) {
  const models::Shard whole;
  EXPECT_EQ(models::shardOutputPath("out/junit.xml", whole), "out/junit.xml");
  const models::Shard third{3, 8, "Slurm", "", ""};
  // The shard goes before the extension, so the file keeps its type and shards don't overwrite
  // each other.
  EXPECT_EQ(models::shardOutputPath("out/junit.xml", third), "out/junit.shard-3-of-8.xml");
  EXPECT_EQ(models::shardJunitPath("", third), "");
  const models::Shard bazel{2, 4, "Bazel", "/tmp/bazel/test.xml", "/tmp/bazel/outputs"};
  EXPECT_EQ(models::shardJunitPath("", bazel), "/tmp/bazel/test.xml");
  // Bazel's own XML path wins even over one given explicitly.
  EXPECT_EQ(models::shardJunitPath("mine.xml", bazel), "/tmp/bazel/test.xml");
  // Only the file name survives from the given path; the folder is replaced by Bazel's.
  EXPECT_EQ(models::shardOutputPath("out/cover.info", bazel), "/tmp/bazel/outputs/cover.shard-2-of-4.info");
}

// Bazel asks a test that understands sharding to touch its status file.
TEST(ShardOutputs, BazelStatusFileIsTouched) {
  // The process ID keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("shard_status_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string status = (folder / "status").string();
  const Environment environment{{"TEST_TOTAL_SHARDS", "2"}, {"TEST_SHARD_INDEX", "1"},
                                {"TEST_SHARD_STATUS_FILE", status}, {"XML_OUTPUT_FILE", "/x/test.xml"}};
  // Resolving has a side effect: it creates the status file, whose folder must already exist.
  const auto resolved = models::resolveShard("", lookup(environment));
  ASSERT_TRUE(std::holds_alternative<models::Shard>(resolved));
  EXPECT_EQ(std::get<models::Shard>(resolved).junit_file, "/x/test.xml");
  EXPECT_TRUE(std::filesystem::exists(status));
  std::filesystem::remove_all(folder);
}

}  // namespace
