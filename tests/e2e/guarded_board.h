// The board every end-to-end test runs: the real image under the memory
// guard. A violation that stops the run fails the test that ran it, with the
// guard's diagnostic (rule, address, instruction).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "emulator/emulator.h"

namespace emulator {

inline models::Scenario scenario(const std::string& text) {
  auto parsed = models::parseScenario(text);
  if (auto* error = std::get_if<models::ScenarioError>(&parsed)) {
    throw std::runtime_error("scenario line " + std::to_string(error->line) + ": " + error->message);
  }
  return std::get<models::Scenario>(parsed);
}

inline std::unique_ptr<Emulator> guardedBoard(EmulatorOptions options) {
  options.guard = true;
  auto emulator = std::make_unique<Emulator>(std::move(options));
  emulator->machine().setReportSink([](const MachineReport& report) {
    if (report.what.rfind("guard:", 0) == 0) ADD_FAILURE() << report.what;
  });
  return emulator;
}

}  // namespace emulator
