/*
 * Reads, merges and writes coverage counts as tracefile text, the line-based format of lcov. parse
 * builds per-file tables of functions, lines and branches, merge adds one set of counts to
 * another, and text writes them out with the totals computed afresh. TracefileTarget ties this to
 * a path: its constructor checks early that the file can be read and its temporary written, and
 * add later reads the file again, merges, and replaces it through that temporary. Errors in the
 * text leave parse as runtime_error and leave readExisting as InputError with the path added.
 */
#include "emulator/coverage/tracefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "emulator/elf_image.h"

namespace emulator {
namespace {

// A count that has reached the top stays there: a wrapped one would read as
// "never ran".
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  // Compares b with the room left above a, so the sum is computed only when it fits: with a one
  // below the maximum, b = 1 reaches it exactly and b = 2 is clamped to it.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// An empty count means the branch was never evaluated, which differs from evaluated but not taken.
// Empty plus empty stays empty, empty plus 0 is 0, and 2 plus 3 is 5.
std::optional<uint64_t> addCounts(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return saturatingAdd(*a, *b);
}

// The fields are views into the caller's text and must not outlive it. Empty fields are kept:
// "7,,2" gives three, and an empty text gives one empty field.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) {
      return fields;
    }
    start = comma + 1;
  }
}

// True only if the whole text is one number in the range of Number. An empty field, "12x" or a
// value too large fails; value may have been written by then, so callers must not use it after a
// failure.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

void Tracefile::merge(const Tracefile& other) {
  if (test_name.empty()) {
    test_name = other.test_name;
  }
  for (const auto& [path, coverage] : other.files) {
    // Creates the entry even when the other side has no counts for the path, so the file still
    // gets its record in text().
    FileCoverage& into = files[path];
    for (const auto& [name, function] : coverage.functions) {
      // A new function is copied whole. For a known one only the entry count is added, and the
      // line already held stays.
      const auto [slot, added] = into.functions.try_emplace(name, function);
      if (!added) {
        slot->second.entered = saturatingAdd(slot->second.entered, function.entered);
      }
    }
    for (const auto& [line, count] : coverage.lines) {
      // A new line starts from zero, so a line that never ran is still entered and counts towards
      // LF.
      uint64_t& into_count = into.lines[line];
      into_count = saturatingAdd(into_count, count);
    }
    for (const auto& [key, taken] : coverage.branches) {
      const auto found = into.branches.find(key);
      into.branches[key] = found == into.branches.end() ? taken : addCounts(found->second, taken);
    }
  }
}

std::string Tracefile::text() const {
  std::ostringstream out;
  for (const auto& [path, coverage] : files) {
    out << "TN:" << test_name << "\nSF:" << path << '\n';
    if (!coverage.functions.empty()) {
      std::size_t functions_hit = 0;
      // The FN lines must all come before the FNDA lines, because parse rejects an FNDA whose
      // function it has not met.
      for (const auto& [name, function] : coverage.functions) {
        out << "FN:" << function.line << ',' << name << '\n';
      }
      for (const auto& [name, function] : coverage.functions) {
        out << "FNDA:" << function.entered << ',' << name << '\n';
        functions_hit += function.entered > 0 ? 1 : 0;
      }
      out << "FNF:" << coverage.functions.size() << "\nFNH:" << functions_hit << '\n';
    }
    std::size_t branches_hit = 0;
    for (const auto& [key, taken] : coverage.branches) {
      const auto& [line, block, branch] = key;
      out << "BRDA:" << line << ',' << block << ',' << branch << ',';
      if (taken) {
        out << *taken;
      } else {
        out << '-';
      }
      out << '\n';
      // Neither an empty count nor a zero is a hit: branches with -, 0 and 4 give BRF:3 and BRH:1.
      branches_hit += taken.value_or(0) > 0 ? 1 : 0;
    }
    out << "BRF:" << coverage.branches.size() << "\nBRH:" << branches_hit << '\n';
    std::size_t lines_hit = 0;
    for (const auto& [line, count] : coverage.lines) {
      out << "DA:" << line << ',' << count << '\n';
      lines_hit += count > 0 ? 1 : 0;
    }
    out << "LF:" << coverage.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
  }
  return out.str();
}

// Goes through the text line by line and throws at the first malformed one. Repeated records for a
// path, and repeated DA, BRDA or FNDA lines, add up instead of replacing each other. Tags it does
// not know are skipped.
Tracefile Tracefile::parse(std::string_view text) {
  Tracefile result;
  // The record opened by the last SF, or null between records. Entries are added to files only by
  // an SF line, which also sets this pointer anew, so it is not used across an insertion.
  FileCoverage* current = nullptr;
  int line_number = 0;
  // Always throws, so the code after each check may rely on what was checked, such as current not
  // being null.
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error("tracefile line " + std::to_string(line_number) + ": " + why);
  };
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    start = newline == std::string_view::npos ? text.size() : newline + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view tag = line.substr(0, colon);
    // Split at the first colon only, so names and paths that hold colons stay whole: "FN:12,a::f"
    // has the value "12,a::f". A line without a colon, such as end_of_record, is all tag.
    const std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (tag == "TN") {
      if (result.test_name.empty()) {
        result.test_name = std::string(value);
      }
    } else if (tag == "SF") {
      if (value.empty()) {
        fail("SF without a path");
      }
      current = &result.files[std::string(value)];
    } else if (tag == "end_of_record") {
      current = nullptr;
    } else if (tag == "FN" || tag == "FNDA") {
      if (current == nullptr) {
        fail(std::string(tag) + " outside a record");
      }
      const std::size_t comma = value.find(',');
      uint64_t number = 0;
      // The name is all that follows the first comma, so "12,f(int,int)" gives 12 and
      // "f(int,int)"; an empty name is refused. An FN number must fit the 32-bit line field, while
      // an FNDA count may use all 64 bits.
      if (comma == std::string_view::npos || comma + 1 == value.size() ||
          !parseNumber(value.substr(0, comma), number) || (tag == "FN" && number > std::numeric_limits<uint32_t>::max())) {
        fail("malformed " + std::string(tag) + " record");
      }
      const std::string name(value.substr(comma + 1));
      if (tag == "FN") {
        current->functions[name].line = static_cast<uint32_t>(number);
      } else {
        const auto function = current->functions.find(name);
        if (function == current->functions.end()) {
          fail("FNDA of a function without FN");
        }
        function->second.entered = saturatingAdd(function->second.entered, number);
      }
    } else if (tag == "DA" || tag == "BRDA") {
      if (current == nullptr) {
        fail(std::string(tag) + " outside a record");
      }
      const std::vector<std::string_view> fields = splitFields(value);
      if (tag == "DA") {
        uint32_t number = 0;
        uint64_t count = 0;
        // A third field, a checksum, may follow.
        if (fields.size() < 2 || !parseNumber(fields[0], number) || !parseNumber(fields[1], count)) {
          fail("malformed DA record");
        }
        uint64_t& into = current->lines[number];
        into = saturatingAdd(into, count);
      } else {
        uint32_t number = 0;
        uint32_t block = 0;
        uint32_t branch = 0;
        uint64_t taken = 0;
        if (fields.size() != 4 || !parseNumber(fields[0], number) || !parseNumber(fields[1], block) ||
            !parseNumber(fields[2], branch) || (fields[3] != "-" && !parseNumber(fields[3], taken))) {
          fail("malformed BRDA record");
        }
        std::optional<uint64_t> count;
        if (fields[3] != "-") {
          count = taken;
        }
        auto& slot = current->branches[{number, block, branch}];
        // A "-" leaves count empty, and so is a new slot: "10,0,1,-" followed by "10,0,1,4" ends
        // as 4, while "-" alone stays "-" when written back.
        slot = addCounts(slot, count);
      }
    }
    // LF, LH, BRF, BRH, FNF, FNH are recomputed on writing; VER is not used.
  }
  return result;
}

namespace {

std::string reason(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// The tracefile at `path` when there is one; an empty one when there is none.
Tracefile readExisting(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing file counts as empty. Any other failure has to throw: taken for an empty
    // file, it would let add replace counts that do exist.
    if (errno == ENOENT) {
      return {};
    }
    throw InputError("cannot read the tracefile " + reason(path, errno));
  }
  // Checked before opening: opening a FIFO would wait for a writer.
  if (!S_ISREG(status.st_mode)) {
    throw InputError("the tracefile " + path + " is not a regular file");
  }
  const auto too_large = [&path] {
    return InputError("the tracefile " + path + " is larger than " + std::to_string(kMaxTracefileBytes >> 20) +
                      " MiB: not a tracefile of an image");
  };
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxTracefileBytes) {
    throw too_large();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw InputError("cannot read the tracefile " + reason(path, errno));
  }
  // Read to the bound, not to the end: the file may have grown since.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  // The buffer is one byte longer than the size from stat. A file of 100 bytes fills 100 of 101,
  // which ends the stream and skips the loop below; one that has grown fills the buffer and the
  // loop reads on.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (in && text.size() <= kMaxTracefileBytes) {
    char more[4096];
    in.read(more, sizeof more);
    text.append(more, static_cast<std::size_t>(in.gcount()));
  }
  if (text.size() > kMaxTracefileBytes) {
    throw too_large();
  }
  try {
    return Tracefile::parse(text);
  } catch (const std::runtime_error& error) {
    throw InputError(path + ": " + error.what());
  }
}

// In the same folder as the target, so the rename stays within one file system. The constructor
// and add both use it, so the file probed is the one written later.
std::string temporaryPath(const std::string& path) { return path + ".tmp"; }

}  // namespace

TracefileTarget::TracefileTarget(std::string path) : path_(std::move(path)) {
  // Called for its checks alone: an unreadable or malformed tracefile throws here, and the counts
  // are dropped because add reads them again.
  readExisting(path_);
  // Where the merge will write: made and removed now, so that a missing
  // folder or a read-only place is said before the run rather than after it.
  const std::string temporary = temporaryPath(path_);
  // O_EXCL makes this succeed only for a file created here, so the unlink below cannot remove one
  // that was there before.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno != EEXIST) {
      throw InputError("cannot write the tracefile " + reason(temporary, errno));
    }
    // A leftover of an interrupted run: the merge replaces it.
    if (::access(temporary.c_str(), W_OK) != 0) {
      throw InputError("cannot write the tracefile " + reason(temporary, errno));
    }
    return;
  }
  ::close(fd);
  ::unlink(temporary.c_str());
}

void TracefileTarget::add(const Tracefile& coverage) const {
  Tracefile merged = readExisting(path_);
  merged.merge(coverage);
  const std::string temporary = temporaryPath(path_);
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << merged.text();
    // Flushed before the check, so that a full disk shows in the stream's state; an error during
    // the destructor's own flush would go unnoticed. On a throw the tracefile itself is still
    // untouched.
    out.flush();
    if (!out) {
      throw std::runtime_error("cannot write " + temporary);
    }
  }
  // The block above has closed the stream, so the file is complete. On POSIX the rename replaces
  // the old file in one step, and a reader sees either the old counts or the merged ones.
  std::filesystem::rename(temporary, path_);
}

void mergeIntoFile(const std::string& path, const Tracefile& coverage) { TracefileTarget(path).add(coverage); }

}  // namespace emulator
