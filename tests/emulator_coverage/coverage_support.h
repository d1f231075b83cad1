// What the coverage tests share: the firmware image's line table, loaded
// once, and the source lines they expect code on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "emulator/coverage/line_table.h"

namespace coverage_test {

inline bool imageMissing() { return !std::filesystem::exists(HALYARD_IMAGE); }

#define SKIP_WITHOUT_IMAGE()                                                                            \
  if (coverage_test::imageMissing()) GTEST_SKIP() << "firmware image " << HALYARD_IMAGE                 \
                                                  << " not built (cmake --build --preset target)"

inline const emulator::LineTable& imageTable() {
  static const emulator::LineTable table = emulator::LineTable::load(HALYARD_IMAGE);
  return table;
}

inline std::string sourcePath(const std::string& relative) {
  return (std::filesystem::path(HALYARD_SOURCE_DIR) / relative).lexically_normal().string();
}

// The number of the first line of `relative` that contains `text`.
inline uint32_t lineOf(const std::string& relative, const std::string& text) {
  std::ifstream in(sourcePath(relative));
  std::string line;
  for (uint32_t number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) {
      return number;
    }
  }
  ADD_FAILURE() << "no line with \"" << text << "\" in " << relative;
  return 0;
}

inline std::optional<uint32_t> fileIndex(const emulator::LineTable& table, const std::string& relative) {
  const std::string path = sourcePath(relative);
  for (uint32_t i = 0; i < table.files().size(); ++i) {
    if (table.files()[i] == path) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace coverage_test
