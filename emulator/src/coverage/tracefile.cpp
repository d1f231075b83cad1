#include "emulator/coverage/tracefile.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace emulator {
namespace {

std::optional<uint64_t> addCounts(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return *a + *b;
}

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
    FileCoverage& into = files[path];
    for (const auto& [line, count] : coverage.lines) {
      into.lines[line] += count;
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

Tracefile Tracefile::parse(std::string_view text) {
  Tracefile result;
  FileCoverage* current = nullptr;
  int line_number = 0;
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
        current->lines[number] += count;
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
        slot = addCounts(slot, count);
      }
    }
    // LF, LH, BRF, BRH are recomputed on writing; FN, FNDA, FNF, FNH, VER are not used.
  }
  return result;
}

void mergeIntoFile(const std::string& path, const Tracefile& coverage) {
  Tracefile merged;
  if (std::ifstream existing{path}) {
    std::ostringstream text;
    text << existing.rdbuf();
    merged = Tracefile::parse(text.str());
  }
  merged.merge(coverage);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << merged.text();
    if (!out) {
      throw std::runtime_error("cannot write " + temporary);
    }
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace emulator
