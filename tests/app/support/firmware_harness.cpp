/*
 * Runs the firmware on the host board from a known state and reads back what it printed. A run
 * starts with resetBoardAndFirmware, because the firmware's globals and the board singleton would
 * otherwise carry over from the run before. startFirmware then judges the run by its result and
 * the greeting on the console.
 */
#include "firmware_harness.h"

#include <gtest/gtest.h>

#include "main.h"

namespace app_test {

void resetBoardAndFirmware(models::Scenario scenario, uint32_t seed) {
  hi2c1 = {};
  hspi1 = {};
  huart2 = {};
  keypad_state = 0;
  old_keypad_state = 0;
  button_state = 0;
  old_button_state = 0;
  recv_cnt = 0;
  for (auto& byte : data) {
    byte = 0;
  }
  host::Board::instance().reset(std::move(scenario), seed);
}

host::RunResult runFirmwareFor(Picoseconds until, models::Scenario scenario) {
  resetBoardAndFirmware(std::move(scenario));
  auto& board = host::Board::instance();
  board.setTimeLimit(until);
  host::RunResult result = host::runFirmware();
  // The board outlives this call, so a limit left set would also cut short a later run.
  board.setTimeLimit(std::nullopt);
  return result;
}

bool startFirmware(models::Scenario scenario, Picoseconds until) {
  const host::RunResult result = runFirmwareFor(until, std::move(scenario));
  return result.ended && !result.stopped && consoleText().find("Hello, world!") != std::string::npos;
}

void bootFirmware(models::Scenario scenario, Picoseconds until) {
  // A fatal assertion returns from this function only; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(startFirmware(std::move(scenario), until))
      << "start-up did not complete; console: " << consoleText();
}

std::string consoleText() {
  return host::Board::instance().world().console().text();
}

models::Scenario cardsInField(const std::vector<CardSpec>& cards) {
  models::Scenario scenario;
  for (const auto& card : cards) {
    scenario.events.push_back({Picoseconds{0}, models::CardEnters{card.name, card.uid}});
  }
  return scenario;
}

}  // namespace app_test
