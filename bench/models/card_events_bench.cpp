// Card events at scale: a scenario in which N/2 cards enter the field one
// after the other and then leave in the same order (so the field holds up to
// N/2 cards), parsed and played by the board world without firmware.
// Prints wall time per phase and per event for growing N: flat per-event
// figures mean the field's bookkeeping is linear.
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "bench_cli.h"
#include "models/board_world.h"
#include "models/scenario.h"

namespace {

std::string cardScenario(int events) {
  std::string text;
  const int cards = events / 2;
  char line[96];
  for (int i = 0; i < cards; ++i) {
    std::snprintf(line, sizeof line, "%dms card enter c%d %02X %02X %02X 01\n", i + 1, i, (i >> 16) & 0xFF,
                  (i >> 8) & 0xFF, i & 0xFF);
    text += line;
  }
  for (int i = 0; i < cards; ++i) {
    std::snprintf(line, sizeof line, "%dms card leave c%d\n", cards + i + 1, i);
    text += line;
  }
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Parsing and playing scenarios of many card events"};
  bench::addVersion(app, "card_events_bench");
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  std::printf("%10s %12s %12s %16s\n", "events", "parse s", "play s", "play us/event");
  for (const int events : {10'000, 30'000, 100'000}) {
    const std::string text = cardScenario(events);
    auto start = std::chrono::steady_clock::now();
    auto parsed = models::parseScenario(text);
    const double parse_seconds = secondsSince(start);
    if (!std::holds_alternative<models::Scenario>(parsed)) {
      std::fprintf(stderr, "scenario does not parse: %s\n", std::get<models::ScenarioError>(parsed).message.c_str());
      return 1;
    }
    models::BoardWorld world(std::get<models::Scenario>(std::move(parsed)));
    start = std::chrono::steady_clock::now();
    while (const auto next = world.nextEventTime()) {
      world.advanceTo(*next);
    }
    const double play_seconds = secondsSince(start);
    std::printf("%10d %12.3f %12.3f %16.3f\n", events, parse_seconds, play_seconds, play_seconds * 1e6 / events);
  }
  return 0;
}
