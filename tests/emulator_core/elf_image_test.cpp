// Images the loader must refuse, each with its reason, and a seeded
// mutation loop over a good one: every file is either loaded whole, inside
// the chip's memories, or refused with InputError. Under the sanitizers a
// leaked libelf handle or descriptor, or a read out of bounds, fails here.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/elf_image.h"
#include "emulator/machine.h"

namespace emulator {
namespace {

using Bytes = std::vector<uint8_t>;

// Field offsets of the 32-bit ELF header and program header.
constexpr std::size_t kIdentClass = 4;
constexpr std::size_t kIdentData = 5;
constexpr std::size_t kMachine = 18;
constexpr std::size_t kEntry = 24;
constexpr std::size_t kPhoff = 28;
constexpr std::size_t kShoff = 32;
constexpr std::size_t kPhnum = 44;
constexpr std::size_t kShnum = 48;
constexpr std::size_t kShstrndx = 50;
// The kP offsets count from the start of a program header, so each use adds that header's own
// position in the file: the first segment's size field is at firstSegment(bytes) + kPFilesz.
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kPOffset = 4;
constexpr std::size_t kPPaddr = 12;
constexpr std::size_t kPFilesz = 16;
// Section header i starts at the value of kShoff plus i * 40, and the kSh offsets below kShType
// count from there.
constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kShType = 4;
constexpr std::size_t kShOffset = 16;
constexpr std::size_t kShSize = 20;
constexpr std::size_t kShLink = 24;
constexpr uint32_t kSymbolTableType = 2;

// A file that cannot be opened gives an empty vector, not an error, so the caller has to check the
// size.
Bytes readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

// Reads size bytes, at most 4, with no bounds check. The value starts at zero because a 2-byte
// read fills only its low half on a little-endian host: 34 12 gives 0x1234.
uint32_t get(const Bytes& bytes, std::size_t at, int size) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, static_cast<std::size_t>(size));
  return value;
}
// Writes only the low size bytes of the value in place and never grows the vector. With size 2, 62
// is stored as 3E 00 and the bytes after it are kept.
void put(Bytes& bytes, std::size_t at, int size, uint32_t value) {
  std::memcpy(bytes.data() + at, &value, static_cast<std::size_t>(size));
}
// The first program header, the one that loads the vector table.
std::size_t firstSegment(const Bytes& bytes) { return get(bytes, kPhoff, 4); }

// The section header of the symbol table, and of its string table.
std::size_t symbolTable(const Bytes& bytes) {
  for (std::size_t i = 0; i < get(bytes, kShnum, 2); ++i) {
    const std::size_t header = get(bytes, kShoff, 4) + i * kShdrSize;
    if (get(bytes, header + kShType, 4) == kSymbolTableType) return header;
  }
  // The damage functions run outside the try block in AreRefusedWithTheReason, so this exception
  // fails the test and cannot pass for a refusal by the loader.
  throw std::runtime_error("the test image has no symbol table");
}
// The link field of a symbol table holds the section index of its string table. An index of 9
// gives the header 360 bytes after the start of the section table.
std::size_t symbolNames(const Bytes& bytes) {
  return get(bytes, kShoff, 4) + get(bytes, symbolTable(bytes) + kShLink, 4) * kShdrSize;
}

// A file of the test's own, removed again at the end of the scope.
class TemporaryImage {
 public:
  explicit TemporaryImage(const Bytes& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("halyard_elf_" + std::to_string(::getpid()) + "_" + std::to_string(next_++) + ".elf")) {
    // The stream is local to the constructor, so it is flushed and closed before anyone can ask
    // for path() and load the file.
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TemporaryImage() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  // Shared by all instances in the process, so two images alive at once get different names; the
  // process id in the name does the same for tests run in parallel processes.
  static inline int next_ = 0;
};

// GoogleTest builds a new fixture for each test, so the image is read afresh each time. It is
// const: a test that damages it works on a copy.
class ElfImageLoad : public ::testing::Test {
 protected:
  const Bytes good_ = readFile(CORE_TEST_IMAGE);
};

TEST_F(ElfImageLoad, LoadsTheGoodImageWithItsSymbols) {
  ASSERT_GT(good_.size(), 1000u);
  const TemporaryImage file(good_);
  const ElfImage image = ElfImage::load(file.path());
  EXPECT_TRUE(image.hasSymbols());
  EXPECT_TRUE(image.symbolAddress("Reset_Handler"));
  ASSERT_FALSE(image.segments().empty());
  EXPECT_EQ(image.segments().front().address, kFlashBase);
}

// A stripped image runs; only the names are missing.
TEST_F(ElfImageLoad, LoadsAStrippedImageWithoutNames) {
  Bytes stripped = good_;
  // The three fields go to zero together. A section count of zero with the table offset still set
  // is refused as the extended form, as a case in the table below shows.
  put(stripped, kShoff, 4, 0);
  put(stripped, kShnum, 2, 0);
  put(stripped, kShstrndx, 2, 0);
  const TemporaryImage file(stripped);
  const ElfImage image = ElfImage::load(file.path());
  EXPECT_FALSE(image.hasSymbols());
  EXPECT_FALSE(image.symbolAddress("Reset_Handler"));
  // The unnamed TemporaryImage lives until the end of the full expression, so its file is still
  // there while load() reads it.
  EXPECT_EQ(image.segments().size(), ElfImage::load(TemporaryImage(good_).path()).segments().size());
  EXPECT_EQ(image.functionAt(image.entry()).front(), '?');
}

TEST_F(ElfImageLoad, RefusesADirectoryAndAMissingFile) {
  EXPECT_THROW(ElfImage::load(std::filesystem::temp_directory_path().string()), InputError);
  EXPECT_THROW(ElfImage::load("/nonexistent/halyard.elf"), InputError);
}

// The loader reads the headers and what they name, never the whole file: a
// good image followed by a gigabyte (a hole in the file, no disk) loads the
// same segments without the process taking the gigabyte in.
TEST_F(ElfImageLoad, ReadsOnlyWhatTheHeadersNameOfAHugeFile) {
  const TemporaryImage file(good_);
  std::filesystem::resize_file(file.path(), uint64_t{1} << 30);
  const auto peak_kib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // This is a high-water mark, in KiB on Linux, that does not fall when memory is freed. A
    // buffer that load() had already released would still show in the second reading.
    return usage.ru_maxrss;
  };
  const long before = peak_kib();
  const ElfImage image = ElfImage::load(file.path());
  // The limit is 64 MiB, a sixteenth of the file. The peak is read before the second image is
  // loaded, so that load does not count.
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at the peak";
  const ElfImage original = ElfImage::load(TemporaryImage(good_).path());
  ASSERT_EQ(image.segments().size(), original.segments().size());
  for (std::size_t i = 0; i < image.segments().size(); ++i) {
    EXPECT_EQ(image.segments()[i].address, original.segments()[i].address);
    EXPECT_EQ(image.segments()[i].bytes, original.segments()[i].bytes);
  }
  EXPECT_TRUE(image.symbolAddress("Reset_Handler"));
}

struct BadImage {
  std::string name;
  std::function<void(Bytes&)> damage;
  std::string message_part;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadImage& image, std::ostream* out) { *out << image.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from ElfImageLoad.
class BadImages : public ElfImageLoad, public ::testing::WithParamInterface<BadImage> {};

TEST_P(BadImages, AreRefusedWithTheReason) {
  Bytes bytes = good_;
  GetParam().damage(bytes);
  const TemporaryImage file(bytes);
  try {
    ElfImage::load(file.path());
    // FAIL records the failure and returns without throwing. An exception that is not an
    // InputError is not caught here and fails the test too.
    FAIL() << "loaded";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos) << error.what();
  }
}

// Each case breaks one thing, and its text must match the check that should catch it. The cuts are
// chosen by structure: 10 bytes end inside the 16-byte identification, 30 inside the 52-byte
// header, and kPhdrSize + 8 leaves one whole program header and 8 bytes of the next.
// EntryPastTheLoadedFlash uses -15 to keep the address odd, as a Thumb entry is; without bit 0 it
// lies 16 bytes before the end of flash. The case names become test names, so they hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, BadImages,
    ::testing::Values(
        BadImage{"Empty", [](Bytes& b) { b.clear(); }, "is empty"},
        BadImage{"Text", [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
        BadImage{"CutInTheIdentification", [](Bytes& b) { b.resize(10); }, "cut off or corrupt"},
        BadImage{"CutInTheHeader", [](Bytes& b) { b.resize(30); }, "cut off or corrupt"},
        BadImage{"SixtyFourBit", [](Bytes& b) { b[kIdentClass] = 2; }, "64-bit"},
        BadImage{"UnknownClass", [](Bytes& b) { b[kIdentClass] = 7; }, "cut off or corrupt"},
        BadImage{"BigEndian", [](Bytes& b) { b[kIdentData] = 2; }, "little-endian"},
        BadImage{"NotArm", [](Bytes& b) { put(b, kMachine, 2, 62); }, "not ARM"},
        BadImage{"NoProgramHeaders", [](Bytes& b) { put(b, kPhnum, 2, 0); }, "no program headers"},
        BadImage{"ProgramHeadersCutOff", [](Bytes& b) { b.resize(firstSegment(b) + kPhdrSize + 8); },
                 "program header"},
        BadImage{"ProgramHeadersPastTheEnd", [](Bytes& b) { put(b, kPhoff, 4, static_cast<uint32_t>(b.size() - 8)); },
                 "program header"},
        BadImage{"TooManyProgramHeaders", [](Bytes& b) { put(b, kPhnum, 2, 0xFFFE); }, "program header"},
        BadImage{"CutInTheFirstSegment",
                 [](Bytes& b) { b.resize(get(b, firstSegment(b) + kPOffset, 4) + 16); }, "beyond the end of the file"},
        BadImage{"SegmentLongerThanTheFile",
                 [](Bytes& b) { put(b, firstSegment(b) + kPFilesz, 4, 0xFFFF'FFF0u); }, "beyond the end of the file"},
        BadImage{"SegmentOutsideFlashAndRam",
                 [](Bytes& b) { put(b, firstSegment(b) + kPPaddr, 4, 0x3000'0000u); }, "outside flash"},
        BadImage{"SegmentOffTheEndOfFlash",
                 [](Bytes& b) { put(b, firstSegment(b) + kPPaddr, 4, kFlashBase + kFlashSize - 16); },
                 "outside flash"},
        BadImage{"SegmentWrappingTheAddressSpace",
                 [](Bytes& b) { put(b, firstSegment(b) + kPPaddr, 4, 0xFFFF'FF00u); }, "outside flash"},
        BadImage{"NothingAtTheStartOfFlash",
                 [](Bytes& b) { put(b, firstSegment(b) + kPPaddr, 4, kFlashBase + 0x100); }, "start of flash"},
        BadImage{"EntryInRam", [](Bytes& b) { put(b, kEntry, 4, kRamBase + 1); }, "entry point"},
        BadImage{"EntryPastTheLoadedFlash", [](Bytes& b) { put(b, kEntry, 4, kFlashBase + kFlashSize - 15); },
                 "entry point"},
        BadImage{"SectionHeadersPastTheEnd",
                 [](Bytes& b) { put(b, kShoff, 4, static_cast<uint32_t>(b.size() + 4096)); }, "section header"},
        // Sizes no image of this chip names, refused before they are read.
        BadImage{"SectionCountInTheExtendedForm", [](Bytes& b) { put(b, kShnum, 2, 0); }, "extended form"},
        BadImage{"GigabyteSymbolTable", [](Bytes& b) { put(b, symbolTable(b) + kShSize, 4, 1u << 30); },
                 "a symbol or string table of 1073741824 bytes"},
        BadImage{"GigabyteSymbolNames", [](Bytes& b) { put(b, symbolNames(b) + kShSize, 4, 1u << 30); },
                 "a symbol or string table of 1073741824 bytes"},
        BadImage{"SymbolNamesPastTheEnd",
                 [](Bytes& b) { put(b, symbolNames(b) + kShOffset, 4, static_cast<uint32_t>(b.size() - 4)); },
                 "beyond the end of the file"}),
    [](const ::testing::TestParamInfo<BadImage>& info) { return info.param.name; });

TEST_F(ElfImageLoad, MutatedImagesLoadInsideTheChipOrAreRefused) {
  constexpr int kIterations = 3000;
  // The seed fixes the generator's output, but the standard leaves the distribution's algorithm
  // open, so another standard library may produce other mutations from it.
  std::mt19937 random(7);
  // The bound is included: pick(2) gives 0, 1 or 2. That is why indexes below are picked up to a
  // size minus 1.
  const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(random); };
  // The headers, the program headers and the section headers are where a
  // loader goes wrong; a flip anywhere else changes only bytes it copies.
  const std::size_t headers_end = firstSegment(good_) + 2 * kPhdrSize;
  const std::size_t section_table = get(good_, kShoff, 4);
  int loaded = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    Bytes bytes = good_;
    const int edits = 1 + static_cast<int>(pick(2));
    // A cut ends the edits: the offsets above assume the whole file.
    for (int edit = 0; edit < edits && bytes.size() == good_.size(); ++edit) {
      switch (pick(4)) {
        case 0:
          bytes[pick(headers_end - 1)] = static_cast<uint8_t>(pick(255));
          break;
        case 1:
          bytes[section_table + pick(bytes.size() - section_table - 1)] = static_cast<uint8_t>(pick(255));
          break;
        case 2: {
          // A field set to an edge value: zero, all ones, or just past the file.
          const std::size_t at = pick(headers_end - 4) & ~std::size_t{3};
          // The offset is rounded down to a multiple of 4, so the write stays inside the headers.
          // One write can hit two 16-bit fields: offset 48 covers both kShnum and kShstrndx.
          const uint32_t edges[] = {0, 0xFFFF'FFFFu, static_cast<uint32_t>(bytes.size()), 0x8000'0000u};
          put(bytes, at, 4, edges[pick(3)]);
          break;
        }
        case 3:
          // Exactly one bit flips, so this edit always changes the byte, while the random values
          // in the first two cases may equal the old ones.
          bytes[pick(bytes.size() - 1)] ^= static_cast<uint8_t>(1u << pick(7));
          break;
        default:
          // The new size runs from 0 to one less than the old, so a cut always shortens the file
          // and ends the loop, and an empty file is possible.
          bytes.resize(pick(bytes.size() - 1));
          break;
      }
    }
    const TemporaryImage file(bytes);
    try {
      const ElfImage image = ElfImage::load(file.path());
      ++loaded;
      for (const LoadSegment& segment : image.segments()) {
        // The base is compared first so that the subtraction cannot wrap, and the sum is made in
        // 64 bits: 0xFFFFFFF0 + 0x20 would come out as 0x10 in 32.
        const bool in_flash = segment.address >= kFlashBase &&
                              segment.address - kFlashBase + uint64_t{segment.bytes.size()} <= kFlashSize;
        const bool in_ram =
            segment.address >= kRamBase && segment.address - kRamBase + uint64_t{segment.bytes.size()} <= kRamSize;
        ASSERT_TRUE(in_flash || in_ram) << "iteration " << iteration;
      }
      // Bit 0 of the entry marks Thumb code and is not part of the address, so 0x08000101 is
      // checked as 0x08000100.
      ASSERT_GE(image.entry() & ~1u, kFlashBase) << "iteration " << iteration;
      ASSERT_LT((image.entry() & ~1u) - kFlashBase, kFlashSize) << "iteration " << iteration;
      // The result is not checked. The call makes the lookup work on whatever symbols the mutated
      // file gave, where a sanitizer can see a bad read.
      image.functionAt(image.entry());
    } catch (const InputError& error) {
      ASSERT_GT(std::strlen(error.what()), 0u);
    }
  }
  // Between 151 and 2849 of the 3000 images must load. If nearly all loaded or nearly all were
  // refused, one of the two branches above would hardly be tested.
  EXPECT_GT(loaded, kIterations / 20);
  EXPECT_LT(loaded, kIterations - kIterations / 20);
  std::printf("%d of %d mutated images loaded\n", loaded, kIterations);
}

}  // namespace
}  // namespace emulator
