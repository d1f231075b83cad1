// The register facts file, loaded once for the tests that check the
// models against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace emulator::testing {

inline uint32_t hex(const nlohmann::json& value) {
  return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 16));
}

inline const nlohmann::json& facts() {
  static const nlohmann::json loaded = [] {
    std::ifstream file(HALYARD_REGISTERS_JSON);
    if (!file) {
      ADD_FAILURE() << "cannot open " << HALYARD_REGISTERS_JSON;
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(file);
  }();
  return loaded;
}

}  // namespace emulator::testing
