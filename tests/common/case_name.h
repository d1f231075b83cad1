// Names of parameterised test cases. ctest lists every case by its name, so
// a name must say the case and be the same at every discovery; gtest allows
// letters, digits and underscores only.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace halyard::testing {

// `text` with every run of other characters turned into one underscore, and
// none at either end ("ldr r0, [pc, #4]" -> "ldr_r0_pc_4").
inline std::string caseName(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// Upper-case hexadecimal digits without a prefix, at least `digits` of them.
inline std::string hexName(uint64_t value, int digits = 1) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// A signed number as a name: "Minus1" for -1.
inline std::string numberName(int64_t value) {
  return value < 0 ? "Minus" + std::to_string(-static_cast<uint64_t>(value)) : std::to_string(value);
}

}  // namespace halyard::testing
