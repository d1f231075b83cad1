/*
 * Holds the line table and the conditional branches that LineTable reads from the firmware image
 * against other witnesses of the same facts: the image's symbols, the text of the source files and
 * the listings of the ARM binutils. The lookups go through one table shared by the tests, while
 * the refusal test loads images of its own. Listings come in as text through a pipe and are cut
 * into addresses, places and branch targets, which are then compared with the table. A missing
 * image or tool skips a test instead of failing it.
 */
#include "emulator/coverage/line_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "coverage_support.h"
#include "emulator/elf_image.h"

namespace {

using coverage_test::imageTable;
using coverage_test::lineOf;
using emulator::LineTable;

// Returns what the command writes to standard output. The exit status is lost in the pipe's
// deleter and standard error is not captured, so a failing tool shows up here as a short or empty
// listing; the callers' minimum counts turn that into a failure.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    throw std::runtime_error("cannot run " + command);
  }
  std::string output;
  char buffer[4096];
  while (const size_t got = fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, got);
  }
  return output;
}

// Hand-written assembly has nothing inlined: its first instruction is its own.
TEST(LineTable, ResetHandlersFirstInstructionIsItsFirstAssemblyLine) {
  SKIP_WITHOUT_IMAGE();
  const auto address = emulator::ElfImage::load(HALYARD_IMAGE).symbolAddress("Reset_Handler");
  ASSERT_TRUE(address);
  const auto source = imageTable().lineAt(*address);
  ASSERT_TRUE(source);
  const std::string startup = "Core/Startup/startup_stm32g070cbtx.s";
  EXPECT_EQ(imageTable().files()[source->file], coverage_test::sourcePath(startup));
  EXPECT_EQ(source->line, lineOf(startup, "ldr r0, =_estack"));
}

// Every instruction and literal of the image maps to the line the
// disassembler's own DWARF reader shows for it (objdump -dl), inlined code
// included.
TEST(LineTable, EveryAddressMapsToTheLineTheDisassemblerShows) {
  SKIP_WITHOUT_IMAGE();
  if (std::string(ARM_OBJDUMP).empty()) GTEST_SKIP() << "arm-none-eabi-objdump not found";
  std::istringstream listing(run(std::string(ARM_OBJDUMP) + " -dl " + HALYARD_IMAGE));
  std::optional<std::pair<std::string, uint32_t>> location;  // since the last symbol heading
  std::size_t compared = 0;
  for (std::string line; std::getline(listing, line);) {
    if (line.empty()) {
      continue;
    }
    // Forgetting the place at each symbol keeps the code at the start of a function, before its
    // first place line, from being compared with the last line of the function before it.
    if (line.back() == ':' && line.find(" <") != std::string::npos) {
      location.reset();  // "08000614 <SysTick_Handler>:"
      continue;
    }
    // The listing's banner also starts with a path, that of the image, and is told apart by its
    // "file format" text.
    if ((line[0] == '/' || line.compare(0, 3, "../") == 0) && line.find("file format") == std::string::npos) {
      // "/path/file.cpp:38" or "/path/file.cpp:38 (discriminator 1)"
      const std::string place = line.substr(0, line.find(' '));
      // Cut at the last colon: "/path/file.cpp:38" gives the path and 38. The path is normalised
      // because objdump can print "../" parts, while the table's names are compared as plain
      // strings.
      const std::size_t colon = place.rfind(':');
      location = std::pair{std::filesystem::path(place.substr(0, colon)).lexically_normal().string(),
                           static_cast<uint32_t>(std::stoul(place.substr(colon + 1)))};
      continue;
    }
    // A code row has nothing but blanks and hex digits before its ":\t", so the first other
    // character must be that very colon. Source-place lines and headings were taken out above.
    const std::size_t colon = line.find(":\t");
    if (!location || colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) {
      continue;
    }
    const auto address = static_cast<uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16));
    const auto source = imageTable().lineAt(address);
    if (!source && line.find("\tnop") != std::string::npos) {
      continue;  // alignment padding after a sequence's end: objdump carries the last line over it
    }
    ASSERT_TRUE(source) << "no line for 0x" << std::hex << address << ", objdump has " << location->first;
    EXPECT_EQ(imageTable().files()[source->file], location->first) << std::hex << address;
    EXPECT_EQ(source->line, location->second) << std::hex << address;
    ++compared;
  }
  // Without a floor, a listing whose format was not recognised would compare nothing and pass.
  EXPECT_GT(compared, 3000u);
}

// The link drops functions nothing calls, but their rows stay in the line
// table at address 0: counted, they would show as lines that never ran.
TEST(LineTable, FunctionsTheLinkDroppedHaveNoLines) {
  SKIP_WITHOUT_IMAGE();
  const emulator::ElfImage image = emulator::ElfImage::load(HALYARD_IMAGE);
  // The test has a subject only while the link drops printBinary, so its absence is checked first.
  ASSERT_FALSE(image.symbolAddress("printBinary")) << "printBinary is linked now: pick another dropped function";
  const auto main_file = coverage_test::fileIndex(imageTable(), "Core/Src/main.cpp");
  ASSERT_TRUE(main_file);
  const uint32_t print_line = lineOf("Core/Src/main.cpp", "printf(\"%d\", (num >> i) & 1);");
  for (const emulator::LineRange& range : imageTable().ranges()) {
    // Flash starts at 0x08000000 on this chip, so a row left at address 0 falls below the bound.
    EXPECT_GE(range.begin, 0x0800'0000u);
    EXPECT_FALSE(range.source.file == *main_file && range.source.line == print_line)
        << "a range at 0x" << std::hex << range.begin << " claims printBinary's body";
  }
}

TEST(LineTable, RangesInFindsEveryRangeOverlappingAStretch) {
  SKIP_WITHOUT_IMAGE();
  const auto& ranges = imageTable().ranges();
  ASSERT_GT(ranges.size(), 10u);
  const emulator::LineRange& middle = ranges[ranges.size() / 2];
  // From inside one range to inside the one after the next.
  const uint32_t from = middle.end - 1;
  const emulator::LineRange& later = ranges[ranges.size() / 2 + 2];
  // The stretch runs from the last byte of the middle range to the first byte of the one two
  // further on. If the middle ends at 0x110 and the later begins at 0x120, it starts at 0x10f and
  // is 0x12 bytes long. The result is a half-open pair of indexes, hence + 3 for three ranges.
  const auto [first, last] = imageTable().rangesIn(from, later.begin + 1 - from);
  EXPECT_EQ(first, ranges.size() / 2);
  EXPECT_EQ(last, ranges.size() / 2 + 3);
  // An address in RAM, where no line is expected: an empty result is two equal indexes.
  const auto [none_first, none_last] = imageTable().rangesIn(0x2000'0000, 64);
  EXPECT_EQ(none_first, none_last);
}

// The branches found by walking the Thumb code between the mapping symbols
// are exactly the disassembler's b<cond> instructions, with its targets.
TEST(LineTable, ConditionalBranchesAreTheDisassemblersOwn) {
  SKIP_WITHOUT_IMAGE();
  if (std::string(ARM_OBJDUMP).empty()) GTEST_SKIP() << "arm-none-eabi-objdump not found";
  const std::string listing = run(std::string(ARM_OBJDUMP) + " -d " + HALYARD_IMAGE);
  // "  80001b0:\td1fa      \tbne.n\t80001a8 <rc522_regRead8+0x14>"
  const std::set<std::string> conditions{"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl",
                                         "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
  std::map<uint32_t, uint32_t> expected;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) {
      fields.push_back(field);
    }
    // Instructions are printed in groups of four hex digits, so the first blank of the second
    // column is at index 4. A literal word is eight digits in one piece and drops out here.
    if (fields.size() < 4 || fields[0].empty() || fields[0].back() != ':' || fields[1].find(' ') != 4) {
      continue;
    }
    std::string mnemonic = fields[2];
    if (mnemonic.size() > 2 && mnemonic.substr(mnemonic.size() - 2) == ".n") {
      mnemonic.resize(mnemonic.size() - 2);
    }
    // "bne.n" has become "bne" by now. Three letters with a condition after the b leave out b, bl
    // and bx by length, and bic and blx because "ic" and "lx" are no conditions.
    if (mnemonic.size() == 3 && mnemonic[0] == 'b' && conditions.count(mnemonic.substr(1))) {
      // stoul stops at the first character that is no hex digit: the colon after the address, and
      // the blank before "<rc522_regRead8+0x14>" in the target.
      expected[static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16))] =
          static_cast<uint32_t>(std::stoul(fields[3], nullptr, 16));
    }
  }
  ASSERT_GT(expected.size(), 50u);
  std::map<uint32_t, uint32_t> found;
  for (const emulator::ConditionalBranch& conditional : imageTable().branches()) {
    found[conditional.address] = conditional.target;
  }
  // Comparing whole maps catches a missed branch, an invented one and a wrong target alike,
  // whatever order branches() has.
  EXPECT_EQ(found, expected);
}

TEST(LineTable, AnImageWithoutDebugInformationIsRefusedWithTheReason) {
  SKIP_WITHOUT_IMAGE();
  if (std::string(ARM_OBJCOPY).empty()) GTEST_SKIP() << "arm-none-eabi-objcopy not found";
  const std::string stripped = testing::TempDir() + "halyard_stripped.elf";
  // Asserted, because without the stripped copy the load below would throw for another reason,
  // that of a missing file.
  ASSERT_EQ(std::system((std::string(ARM_OBJCOPY) + " --strip-debug " + HALYARD_IMAGE + " " + stripped).c_str()), 0);
  try {
    LineTable::load(stripped);
    FAIL() << "a stripped image loaded";
  } catch (const std::runtime_error& error) {
    // The message has to name -g, the compiler option that puts the debug information in.
    EXPECT_NE(std::string(error.what()).find("-g"), std::string::npos) << error.what();
  }
  EXPECT_THROW(LineTable::load(testing::TempDir() + "no_such_image.elf"), std::runtime_error);
}

}  // namespace
