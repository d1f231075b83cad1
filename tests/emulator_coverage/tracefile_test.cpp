/*
 * Checks coverage counts on their way through lcov's text format: written out, read back, merged
 * in memory and merged into a file on disk. Most tests start from sample(), whose counts grow with
 * a factor, so that the sum of two runs can be written down as a third sample. The later tests
 * cover the file side, where a TracefileTarget judges its path when constructed and takes the
 * counts afterwards through add(). Files on disk are removed before use, since merging adds to
 * whatever the path already holds.
 */
#include "emulator/coverage/tracefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

using emulator::Tracefile;

Tracefile sample(uint64_t scale) {
  Tracefile tracefile;
  tracefile.test_name = "suite";
  auto& main = tracefile.files["/src/main.cpp"];
  main.functions["main"] = {9, 1 * scale};
  main.functions["_Z4idlev"] = {19, 0};
  main.lines = {{10, 1 * scale}, {11, 0}, {12, 3 * scale}};
  // The key is line, block and branch within the block; branch 0 and branch 1 are the two ways of
  // one instruction.
  main.branches[{12, 0, 0}] = 2 * scale;
  main.branches[{12, 0, 1}] = 0;
  main.branches[{20, 0, 0}] = std::nullopt;
  main.branches[{20, 0, 1}] = std::nullopt;
  tracefile.files["/src/spi.cpp"].lines = {{5, 7 * scale}};
  return tracefile;
}

TEST(Tracefile, WritesTheRecordsAndTotalsLcovReads) {
  EXPECT_EQ(sample(1).text(),
            "TN:suite\nSF:/src/main.cpp\n"
            "FN:19,_Z4idlev\nFN:9,main\nFNDA:0,_Z4idlev\nFNDA:1,main\nFNF:2\nFNH:1\n"
            "BRDA:12,0,0,2\nBRDA:12,0,1,0\nBRDA:20,0,0,-\nBRDA:20,0,1,-\nBRF:4\nBRH:1\n"
            "DA:10,1\nDA:11,0\nDA:12,3\nLF:3\nLH:2\nend_of_record\n"
            "TN:suite\nSF:/src/spi.cpp\nBRF:0\nBRH:0\nDA:5,7\nLF:1\nLH:1\nend_of_record\n");
}

TEST(Tracefile, ReadsBackWhatItWrites) {
  const Tracefile read = Tracefile::parse(sample(1).text());
  EXPECT_EQ(read.test_name, "suite");
  EXPECT_EQ(read.text(), sample(1).text());
}

// lcov's own output carries records we do not use and checksums on DA.
TEST(Tracefile, ReadsLcovOutputSkippingWhatItDoesNotUse) {
  // The first DA has a checksum as third field and ends in a carriage return, and the branches
  // follow the line totals, unlike in the text we write.
  const Tracefile read = Tracefile::parse(
      "TN:\nSF:/src/a.c\nFN:3,main\nFNDA:1,main\nFNF:1\nFNH:1\nDA:3,4,Zm9v\r\nDA:4,0\nLF:2\nLH:1\n"
      "BRDA:4,0,0,-\nBRDA:4,0,1,-\nBRF:2\nBRH:0\nend_of_record\n");
  const auto& a = read.files.at("/src/a.c");
  EXPECT_EQ(a.functions, (std::map<std::string, emulator::FunctionCoverage>{{"main", {3, 1}}}));
  EXPECT_EQ(a.lines, (std::map<uint32_t, uint64_t>{{3, 4}, {4, 0}}));
  EXPECT_EQ(a.branches.size(), 2u);
  // False means no value, as "-" should read; a count of 0 would be true here. An entry that was
  // dropped would make at() throw.
  EXPECT_FALSE(a.branches.at({4, 0, 0}));
}

// One row of the merge table. No value and 0 are different answers: the code never ran, or it ran
// and did not go this way.
struct BranchMerge {
  std::string name;
  std::optional<uint64_t> a;
  std::optional<uint64_t> b;
  std::optional<uint64_t> sum;
};

void PrintTo(const BranchMerge& merge, std::ostream* out) { *out << merge.name; }

class BranchMerges : public testing::TestWithParam<BranchMerge> {};

// "-" means the branch's code never ran: any count that did run wins.
TEST_P(BranchMerges, CountsAddAndNeverRunGivesWayToAnyCount) {
  const std::tuple<uint32_t, uint32_t, uint32_t> key{1, 0, 0};
  Tracefile a;
  Tracefile b;
  a.files["/f"].branches[key] = GetParam().a;
  b.files["/f"].branches[key] = GetParam().b;
  a.merge(b);
  EXPECT_EQ(a.files["/f"].branches[key], GetParam().sum);
}

// The third row tells the two apart: 0 merged with no value must stay 0, since the code did run in
// one of the two.
INSTANTIATE_TEST_SUITE_P(
    Counts, BranchMerges,
    testing::Values(BranchMerge{"BothNeverRan", std::nullopt, std::nullopt, std::nullopt},
                    BranchMerge{"NeverRanAndTaken", std::nullopt, 3, 3},
                    BranchMerge{"NotTakenAndNeverRan", 0, std::nullopt, 0},
                    BranchMerge{"BothTaken", 2, 3, 5}),
    [](const testing::TestParamInfo<BranchMerge>& info) { return info.param.name; });

// A count at the top stays there, in a merge and in a file that repeats a
// record: wrapped, it would read as never run.
TEST(Tracefile, CountsSaturateRatherThanWrap) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  Tracefile top;
  // A reference into top, so the checks after the merge read the merged counts.
  auto& file = top.files["/f"];
  file.lines[1] = kTop;
  file.branches[{1, 0, 0}] = kTop;
  file.functions["f"] = {1, kTop};
  Tracefile one;
  one.files["/f"].lines[1] = 1;
  one.files["/f"].branches[{1, 0, 0}] = 1;
  one.files["/f"].functions["f"] = {1, 1};
  top.merge(one);
  EXPECT_EQ(file.lines[1], kTop);
  // The extra parentheses keep the commas of the braced key from splitting the macro's arguments.
  EXPECT_EQ((file.branches[{1, 0, 0}]), kTop);
  EXPECT_EQ(file.functions["f"].entered, kTop);
  // Repeated records for one line, branch or function add up while parsing. The first of each pair
  // is already the largest 64-bit value, so plain addition would give 0 for the line and the
  // function and 1 for the branch.
  const Tracefile read =
      Tracefile::parse("SF:/f\nFN:1,f\nFNDA:18446744073709551615,f\nFNDA:1,f\nDA:1,18446744073709551615\nDA:1,1\n"
                       "BRDA:1,0,0,18446744073709551615\nBRDA:1,0,0,2\nend_of_record\n");
  EXPECT_EQ(read.files.at("/f").lines.at(1), kTop);
  EXPECT_EQ((read.files.at("/f").branches.at({1, 0, 0})), kTop);
  EXPECT_EQ(read.files.at("/f").functions.at("f").entered, kTop);
}

TEST(Tracefile, MergeAddsLineCountsAndKeepsTheFilesOfBoth) {
  Tracefile merged = sample(1);
  Tracefile other;
  other.files["/src/main.cpp"].lines = {{11, 5}, {30, 1}};
  other.files["/src/uart.cpp"].lines = {{1, 0}};
  merged.merge(other);
  const std::map<uint32_t, uint64_t> lines{{10, 1}, {11, 5}, {12, 3}, {30, 1}};
  EXPECT_EQ(merged.files["/src/main.cpp"].lines, lines);
  EXPECT_EQ(merged.files.size(), 3u);
  EXPECT_EQ(merged.test_name, "suite");
}

struct Malformed {
  std::string name;
  std::string text;
  std::string says;  // part of the error
};

void PrintTo(const Malformed& malformed, std::ostream* out) { *out << malformed.name; }

class MalformedRecords : public testing::TestWithParam<Malformed> {};

// Line numbers in the errors count from 1 over the whole text, not from the start of a record. The
// expected part is searched for within the message, so the message may say more.
TEST_P(MalformedRecords, AreRefusedWithTheirLineNumber) {
  try {
    Tracefile::parse(GetParam().text);
    FAIL() << "parsed";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
  }
}

// Several rows turn on order: a DA needs an open SF, which end_of_record closes again, and an FNDA
// needs the FN of its function before it. A lone "-" is a valid branch count, but "-4" is not.
INSTANTIATE_TEST_SUITE_P(
    Records, MalformedRecords,
    testing::Values(Malformed{"CountNotANumber", "SF:/a\nDA:3,x\n", "line 2: malformed DA"},
                    Malformed{"CountMissing", "SF:/a\nDA:3\n", "line 2: malformed DA"},
                    Malformed{"BranchFieldMissing", "SF:/a\nDA:3,1\nBRDA:3,0,1\n", "line 3: malformed BRDA"},
                    Malformed{"NegativeCount", "SF:/a\nBRDA:3,0,1,-4\n", "line 2: malformed BRDA"},
                    Malformed{"LineOutsideARecord", "TN:\nDA:3,1\n", "line 2: DA outside a record"},
                    Malformed{"AfterTheEndOfARecord", "SF:/a\nend_of_record\nDA:1,1\n", "line 3: DA outside"},
                    Malformed{"SourceWithoutAPath", "SF:\n", "line 1: SF without a path"},
                    Malformed{"FunctionWithoutAName", "SF:/a\nFN:3\n", "line 2: malformed FN"},
                    Malformed{"FunctionCountNotANumber", "SF:/a\nFN:3,f\nFNDA:x,f\n", "line 3: malformed FNDA"},
                    Malformed{"CountOfAnUnknownFunction", "SF:/a\nFNDA:1,f\n", "line 2: FNDA of a function without FN"}),
    [](const testing::TestParamInfo<Malformed>& info) { return info.param.name; });

// Returns empty text for a file that cannot be opened, which then fails the caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Tracefile, RunsMergedIntoOneFileAddUp) {
  const std::string path = testing::TempDir() + "halyard_merged.info";
  // A file left by an earlier run would be added to the first sample.
  std::filesystem::remove(path);
  emulator::mergeIntoFile(path, sample(1));
  EXPECT_EQ(readFile(path), sample(1).text());
  emulator::mergeIntoFile(path, sample(1));
  EXPECT_EQ(readFile(path), sample(2).text());
  // The new contents are written under this second name, which must be gone once the merge is
  // done.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// lcov itself reads the file and finds the same totals.
TEST(Tracefile, LcovReadsTheFileWithTheSameTotals) {
  if (std::string(LCOV).empty()) GTEST_SKIP() << "lcov not found";
  const std::string path = testing::TempDir() + "halyard_lcov.info";
  std::filesystem::remove(path);
  emulator::mergeIntoFile(path, sample(1));
  // Branch totals are off by default in lcov, and --rc switches them on. Standard error joins the
  // output so that a failure message shows what lcov complained of.
  const std::string command = std::string(LCOV) + " --summary " + path + " --rc lcov_branch_coverage=1 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[1024];
  while (const size_t got = fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, got);
  }
  EXPECT_NE(output.find("lines......: 75.0% (3 of 4 lines)"), std::string::npos) << output;
  EXPECT_NE(output.find("branches...: 25.0% (1 of 4 branches)"), std::string::npos) << output;
}

struct Unusable {
  std::string name;
  std::string path;  // under the test's scratch folder unless absolute
  std::string says;
};

void PrintTo(const Unusable& unusable, std::ostream* out) { *out << unusable.name; }

class UnusableTracefiles : public testing::TestWithParam<Unusable> {};

// Refused before a run starts, with the reason, and never read: /dev/full
// or /dev/zero read as "an existing tracefile" would never end.
TEST_P(UnusableTracefiles, AreRefusedBeforeTheRun) {
  // One folder per row: ctest runs the rows at once.
  const std::filesystem::path scratch =
      std::filesystem::path(testing::TempDir()) / ("halyard_unusable_" + GetParam().name);
  // Cleared at the start too, because FAIL() returns before the clean-up at the end.
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch / "folder");
  std::ofstream(scratch / "plain") << "not a folder";
  {
    std::ofstream big(scratch / "big.info");
    big << "SF:/a\n";
    // Seeking to the limit and then writing seven bytes makes a file just over it without writing
    // out everything before. The enclosing block closes the stream, so the full size is on disk
    // before the path is judged.
    big.seekp(static_cast<std::streamoff>(emulator::kMaxTracefileBytes));
    big << "DA:1,1\n";
  }
  std::ofstream(scratch / "broken.info") << "SF:/a\nDA:1\n";
  const std::string path = GetParam().path.starts_with("/") ? GetParam().path : (scratch / GetParam().path).string();
  try {
    // Construction alone has to throw; add() is never called.
    emulator::TracefileTarget target(path);
    FAIL() << "accepted " << path;
  } catch (const emulator::InputError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
  }
  std::filesystem::remove_all(scratch);
}

// Parts of the messages are the system's own error texts. MissingFolder names x.info.tmp, since
// that is the file that could not be created; UnderAFile uses the regular file "plain" as if it
// were a folder. In broken.info it is the existing content that is refused, for a DA without a
// count on its second line.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnusableTracefiles,
    testing::Values(Unusable{"DeviceFull", "/dev/full", "/dev/full is not a regular file"},
                    Unusable{"DeviceZero", "/dev/zero", "/dev/zero is not a regular file"},
                    Unusable{"Folder", "folder", "folder is not a regular file"},
                    Unusable{"MissingFolder", "/nonexistent/dir/x.info", "cannot write the tracefile /nonexistent/dir/x.info.tmp: No such file or directory"},
                    Unusable{"UnderAFile", "plain/x.info", "plain/x.info: Not a directory"},
                    Unusable{"LargerThanAnyTracefile", "big.info", "big.info is larger than 64 MiB"},
                    Unusable{"Malformed", "broken.info", "broken.info: tracefile line 2: malformed DA"}),
    [](const testing::TestParamInfo<Unusable>& info) { return info.param.name; });

// Judging a path must create neither the tracefile nor its .tmp file, or a run that then fails
// would leave one behind. The target stays usable: add() writes the whole sample afterwards.
TEST(Tracefile, ATargetCheckedBeforeTheRunLeavesNothingBehind) {
  const std::string path = testing::TempDir() + "halyard_checked.info";
  std::filesystem::remove(path);
  const emulator::TracefileTarget target(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  target.add(sample(1));
  EXPECT_EQ(readFile(path), sample(1).text());
}

}  // namespace
