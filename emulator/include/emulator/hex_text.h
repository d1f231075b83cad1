// Addresses and register values as reports print them: "0x" and at least
// eight lower-case hex digits.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace emulator {

inline std::string hexWord(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

}  // namespace emulator
