#include "emulator/coverage/coverage_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "coverage_support.h"
#include "emulator/elf_image.h"
#include "emulator/emulator.h"

namespace {

using coverage_test::imageTable;
using coverage_test::lineOf;
using coverage_test::sourcePath;
using emulator::CoverageRecorder;
using emulator::Tracefile;

// A conditional branch of the image whose target is neither the next
// instruction nor `elsewhere`, so that the three ways on are told apart,
// and whose line has no code at either, so that each pass enters it anew.
const emulator::ConditionalBranch& pickBranch(uint32_t elsewhere) {
  for (const emulator::ConditionalBranch& branch : imageTable().branches()) {
    const auto line = imageTable().lineAt(branch.address);
    if (branch.target != branch.address + 2 && branch.target != elsewhere && line &&
        imageTable().lineAt(branch.target) != line && imageTable().lineAt(branch.address + 2) != line) {
      return branch;
    }
  }
  throw std::runtime_error("no usable conditional branch in the image");
}

struct NextBlock {
  std::string name;
  enum class Where { kTarget, kFallThrough, kElsewhere, kNowhere } where;
  uint64_t taken;
  uint64_t not_taken;
};
void PrintTo(const NextBlock& next, std::ostream* out) { *out << next.name; }

class BranchDirections : public testing::TestWithParam<NextBlock> {};

// The block that ends in the branch runs twice; the block after each run
// says which way the branch went.
TEST_P(BranchDirections, TheNextBlockSaysWhichWayTheBranchWent) {
  SKIP_WITHOUT_IMAGE();
  const NextBlock& next = GetParam();
  const uint32_t elsewhere = *emulator::ElfImage::load(HALYARD_IMAGE).symbolAddress("SysTick_Handler");
  const emulator::ConditionalBranch& branch = pickBranch(elsewhere);
  CoverageRecorder recorder(imageTable());
  for (int run = 0; run < 2; ++run) {
    recorder.blockRun(branch.address, 2);
    switch (next.where) {
      case NextBlock::Where::kTarget:
        recorder.blockRun(branch.target, 2);
        break;
      case NextBlock::Where::kFallThrough:
        recorder.blockRun(branch.address + 2, 2);
        break;
      case NextBlock::Where::kElsewhere:
        recorder.blockRun(elsewhere, 2);
        break;
      case NextBlock::Where::kNowhere:
        break;
    }
  }
  const emulator::SourceLine source = *imageTable().lineAt(branch.address);
  const Tracefile tracefile = recorder.tracefile();
  const auto& branches = tracefile.files.at(imageTable().files()[source.file]).branches;
  // Only this branch instruction ran on its line: its two entries alone have counts.
  std::vector<std::pair<uint32_t, uint64_t>> counted;
  for (const auto& [key, taken] : branches) {
    if (std::get<0>(key) == source.line && taken) {
      counted.emplace_back(std::get<2>(key), *taken);
    }
  }
  const std::vector<std::pair<uint32_t, uint64_t>> expected{{0, next.taken}, {1, next.not_taken}};
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(tracefile.files.at(imageTable().files()[source.file]).lines.at(source.line), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BranchDirections,
    testing::Values(NextBlock{"AtTheTargetTakesIt", NextBlock::Where::kTarget, 2, 0},
                    NextBlock{"AfterTheBranchFallsThrough", NextBlock::Where::kFallThrough, 0, 2},
                    NextBlock{"AHandlerInBetweenCountsNeitherWay", NextBlock::Where::kElsewhere, 0, 0},
                    NextBlock{"NoneAtTheEndOfTheRunCountsNeitherWay", NextBlock::Where::kNowhere, 0, 0}),
    [](const testing::TestParamInfo<NextBlock>& info) { return info.param.name; });

// The engine may translate a second, shorter block at an address (one cut
// short by a stop, say): only the block that holds the branch shows its way.
TEST(CoverageRecorder, BlocksOfTwoSizesAtOneAddressAreKeptApart) {
  SKIP_WITHOUT_IMAGE();
  const emulator::ConditionalBranch& branch = pickBranch(0);
  CoverageRecorder recorder(imageTable());
  recorder.blockRun(branch.address - 2, 2);  // stops before the branch
  recorder.blockRun(branch.target, 2);
  recorder.blockRun(branch.address - 2, 4);  // ends in it
  recorder.blockRun(branch.target, 2);
  const emulator::SourceLine source = *imageTable().lineAt(branch.address);
  const Tracefile tracefile = recorder.tracefile();
  const auto& branches = tracefile.files.at(imageTable().files()[source.file]).branches;
  uint64_t taken = 0;
  for (const auto& [key, count] : branches) {
    if (std::get<0>(key) == source.line && std::get<2>(key) == 0) {
      taken += count.value_or(0);
    }
  }
  EXPECT_EQ(taken, 1u);
}

TEST(CoverageRecorder, LinesAndBranchesThatNeverRanAreListedAsSuch) {
  SKIP_WITHOUT_IMAGE();
  const Tracefile tracefile = CoverageRecorder(imageTable()).tracefile("idle");
  EXPECT_EQ(tracefile.test_name, "idle");
  std::set<std::pair<std::string, uint32_t>> lines;
  for (const emulator::LineRange& range : imageTable().ranges()) {
    if (imageTable().isProjectFile(range.source.file)) {
      lines.emplace(imageTable().files()[range.source.file], range.source.line);
    }
  }
  std::size_t listed = 0;
  std::size_t branch_entries = 0;
  const auto with_lines = std::count_if(imageTable().branches().begin(), imageTable().branches().end(),
                                        [](const auto& branch) {
                                          const auto source = imageTable().lineAt(branch.address);
                                          return source && imageTable().isProjectFile(source->file);
                                        });
  for (const auto& [path, coverage] : tracefile.files) {
    for (const auto& [line, count] : coverage.lines) {
      EXPECT_EQ(count, 0u) << path << ':' << line;
      EXPECT_TRUE(lines.count({path, line})) << path << ':' << line;
      ++listed;
    }
    for (const auto& [key, taken] : coverage.branches) {
      EXPECT_FALSE(taken) << path << ':' << std::get<0>(key);
      ++branch_entries;
    }
  }
  EXPECT_EQ(listed, lines.size());
  // Start-up code of the C library's crt files has no line table: its branches have no line to go on;
  // the C library's and the toolchain's sources are left out.
  EXPECT_EQ(branch_entries, 2 * static_cast<std::size_t>(with_lines));
}

// The firmware on the emulated board, every block it runs reported.
struct BoardRun {
  Tracefile coverage;
  std::string console;
};

BoardRun runBoard(const std::string& scenario_text, emulator::FaultOptions faults, models::Picoseconds run_for,
                  bool skip_loops = true) {
  emulator::EmulatorOptions options;
  options.image_path = HALYARD_IMAGE;
  options.scenario = std::get<models::Scenario>(models::parseScenario(scenario_text));
  options.faults = faults;
  options.run_for = run_for;
  emulator::Emulator board(options);
  board.machine().setLoopSkipping(skip_loops);
  CoverageRecorder recorder(imageTable());
  board.machine().onBlockRun([&](uint32_t address, uint32_t size) { recorder.blockRun(address, size); });
  board.run();
  return {recorder.tracefile(), board.console().text()};
}

// Error_Handler's endless loop: the while (true) two lines above its body.
uint32_t errorLoopLine() { return lineOf("Core/Src/main.cpp", "__asm__ volatile(\"\");") - 2; }

uint64_t linesRun(const Tracefile& tracefile, const std::string& file, const std::string& text) {
  return tracefile.files.at(sourcePath(file)).lines.at(lineOf(file, text));
}

TEST(CoverageOnTheBoard, AHealthyRunGreetsOncePrintsEachCardAndNeverReachesErrorHandler) {
  SKIP_WITHOUT_IMAGE();
  const BoardRun run = runBoard("0ms card enter blue 04 A3 1B 00\n", {}, 3 * models::kSecond);
  const auto printed = static_cast<uint64_t>(std::count(run.console.begin(), run.console.end(), '\n')) - 1;
  ASSERT_GT(printed, 2u);
  EXPECT_EQ(linesRun(run.coverage, "Core/Src/main.cpp", "puts(\"Hello, world!\\r\");"), 1u);
  EXPECT_EQ(linesRun(run.coverage, "Core/Src/main.cpp", "printf(\"0x%x 0x%x 0x%x 0x%x\\r\\n\""), printed);
  EXPECT_EQ(run.coverage.files.at(sourcePath("Core/Src/main.cpp")).lines.at(errorLoopLine()), 0u);
}

TEST(CoverageOnTheBoard, WithoutTheCrystalTheClockSetUpEndsInErrorHandler) {
  SKIP_WITHOUT_IMAGE();
  const BoardRun run = runBoard("", emulator::FaultOptions{.no_crystal = true}, models::kSecond);
  EXPECT_GT(run.coverage.files.at(sourcePath("Core/Src/main.cpp")).lines.at(errorLoopLine()), 0u);
  EXPECT_EQ(linesRun(run.coverage, "Core/Src/main.cpp", "puts(\"Hello, world!\\r\");"), 0u);
}

// Every branch instruction that ran had its direction seen at least once,
// and skipping the passes of wait loops hides no line and no direction.
TEST(CoverageOnTheBoard, SkippingWaitLoopsHidesNoLineOrBranchDirection) {
  SKIP_WITHOUT_IMAGE();
  const std::string scenario = "300ms card enter blue 04 A3 1B 00\n";
  const BoardRun skipped = runBoard(scenario, {}, 1200 * models::kMillisecond);
  const BoardRun full = runBoard(scenario, {}, 1200 * models::kMillisecond, false);
  ASSERT_EQ(skipped.console, full.console);
  const auto reached = [](const Tracefile& tracefile) {
    std::set<std::string> seen;
    for (const auto& [path, coverage] : tracefile.files) {
      for (const auto& [line, count] : coverage.lines) {
        if (count > 0) {
          seen.insert(path + ':' + std::to_string(line));
        }
      }
      for (const auto& [key, taken] : coverage.branches) {
        if (taken.value_or(0) > 0) {
          const auto& [line, block, branch] = key;
          seen.insert(path + ':' + std::to_string(line) + " branch " + std::to_string(block) + '.' +
                      std::to_string(branch));
        }
      }
    }
    return seen;
  };
  EXPECT_EQ(reached(skipped.coverage), reached(full.coverage));
  for (const auto& [path, coverage] : full.coverage.files) {
    for (const auto& [key, taken] : coverage.branches) {
      const auto& [line, block, branch] = key;
      if (taken && branch == 0) {
        const auto& not_taken = coverage.branches.at({line, block, 1});
        EXPECT_GT(*taken + not_taken.value_or(0), 0u) << path << ':' << line << " ran but went neither way";
      }
    }
  }
}

// The tracefile names the project's sources only, so genhtml renders it as
// it is: the C library's and the toolchain's sources are on no disk here.
// Each function has its record, entered as often as it was called.
TEST(CoverageOnTheBoard, TheTracefileHoldsTheProjectsSourcesAndFunctionsAndGenhtmlRendersIt) {
  SKIP_WITHOUT_IMAGE();
  EXPECT_EQ(imageTable().projectRoot(), std::filesystem::path(HALYARD_SOURCE_DIR).lexically_normal().string());
  const bool library_lines = std::any_of(imageTable().ranges().begin(), imageTable().ranges().end(),
                                         [](const auto& range) { return !imageTable().isProjectFile(range.source.file); });
  ASSERT_TRUE(library_lines) << "the image holds no line of the C library: the filter shows nothing";
  const BoardRun run = runBoard("0ms card enter blue 04 A3 1B 00\n", {}, 2 * models::kSecond);
  for (const auto& [path, coverage] : run.coverage.files) {
    EXPECT_TRUE(path.starts_with(std::string(HALYARD_SOURCE_DIR) + "/")) << path;
  }
  const auto& main_file = run.coverage.files.at(sourcePath("Core/Src/main.cpp"));
  ASSERT_TRUE(main_file.functions.contains("main"));
  EXPECT_EQ(main_file.functions.at("main").entered, 1u);
  EXPECT_EQ(main_file.functions.at("Error_Handler").entered, 0u);
  const auto printed = static_cast<uint64_t>(std::count(run.console.begin(), run.console.end(), '\n')) - 1;
  // Each card line takes many reader register reads (the link inlines the poll itself into main).
  const auto& reader = run.coverage.files.at(sourcePath("Core/Src/RFID.cpp")).functions;
  ASSERT_TRUE(reader.contains("rc522_regRead8"));
  EXPECT_GT(reader.at("rc522_regRead8").entered, 4 * printed);
  EXPECT_EQ(reader.at("rc522_regRead8").line, lineOf("Core/Src/RFID.cpp", "rc522_regRead8("));

  const std::string genhtml = GENHTML;
  if (genhtml.empty() || genhtml.ends_with("NOTFOUND")) GTEST_SKIP() << "genhtml not found (scripts/setup.sh installs lcov)";
  const std::filesystem::path scratch = std::filesystem::path(testing::TempDir()) / "halyard_genhtml";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  emulator::TracefileTarget((scratch / "run.info").string()).add(run.coverage);
  const std::string command = genhtml + " -q --branch-coverage --output-directory " +
                              (scratch / "html").string() + " " + (scratch / "run.info").string() + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[1024];
  while (const size_t got = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, got);
  const int status = pclose(pipe.release());
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(std::filesystem::exists(scratch / "html" / "index.html")) << output;
  std::filesystem::remove_all(scratch);
}

}  // namespace
