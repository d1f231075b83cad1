// Arbitrary bytes as a scenario file: the parser accepts them whole or
// refuses them with a line and a reason, and the world plays what it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/board_world.h"
#include "models/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = models::parseScenario(text);
  if (const auto* error = std::get_if<models::ScenarioError>(&parsed)) {
    if (error->line < 1 || error->message.empty()) {
      std::abort();
    }
    return 0;
  }
  models::BoardWorld world(std::get<models::Scenario>(std::move(parsed)));
  world.advanceTo(models::kLongestDuration);
  if (world.nextEventTime()) {
    std::abort();
  }
  return 0;
}
