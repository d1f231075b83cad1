// Runs the firmware's start-up on the host board, so that tests can call the
// application's functions on a board in the state main leaves it in.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host_board.h"
#include "models/scenario.h"
#include "models/sim_time.h"

namespace app_test {

using models::kMillisecond;
using models::kMicrosecond;
using models::kSecond;
using models::Picoseconds;

// Puts the application's statics back to their reset values (the board's
// reset does not own them), then resets the board with `scenario`.
void resetBoardAndFirmware(models::Scenario scenario = {}, uint32_t seed = 1);

// Resets, then runs main until `until` (start-up is done after a few ms; the
// first poll comes 500 ms after the greeting). The time limit is cleared
// again afterwards. False if start-up did not complete.
bool startFirmware(models::Scenario scenario = {}, Picoseconds until = 300 * kMillisecond);
// startFirmware, failing the test if start-up did not complete.
void bootFirmware(models::Scenario scenario = {}, Picoseconds until = 300 * kMillisecond);

// Resets and runs main until `until` board time.
host::RunResult runFirmwareFor(Picoseconds until, models::Scenario scenario = {});

// Console text received so far.
std::string consoleText();

// A scenario in which the named cards sit in the field from the start.
struct CardSpec {
  std::string name;
  std::vector<uint8_t> uid;
};
models::Scenario cardsInField(const std::vector<CardSpec>& cards);

}  // namespace app_test

namespace app_test {
// Test tables print as their case name in test output. The tables live in
// each test file's unnamed namespace, which this one joins, so that
// argument-dependent lookup finds the printer.
namespace {
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}
}  // namespace
}  // namespace app_test
