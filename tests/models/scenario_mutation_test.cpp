// Mutated scenario texts, from a fixed seed: the parser accepts or refuses
// each with a line number and a message, and the world plays whatever it
// accepts. Run under the sanitizers, so a crash, an overflow or a leak fails
// here; the iteration count keeps it to a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "models/board_world.h"
#include "models/scenario.h"

namespace models {
namespace {

constexpr int kIterations = 20'000;

const std::string kSeedText =
    "# every kind of event\n"
    "0ms reader present\n"
    "1200ms card enter blue 04 A3 1B 00\n"
    "1500ms card enter long 04 12 34 56 78 9A BC fault long\n"
    "1500ms card enter ten 01 02 03 04 05 06 07 08 09 0A fault partial\n"
    "2.7s card leave blue\n"
    "3000ms key press keypad 3 2\n"
    "3100ms key release keypad 3 2\n"
    "3200ms key press buttons 3 4\n"
    "3300us reader absent\n"
    "4s row4 low\n"
    "5s card leave long\n"
    "6s end\n";

// Pieces the mutator splices in: words of the format, edges of numbers, and bytes no text has.
const std::vector<std::string> kTokens = {
    "card", "enter", "leave", "key", "press", "keypad", "buttons", "reader", "row4", "end", "fault", "wrong-bcc",
    " ", "\n", "\r", "\t", "#", ".", "0", "9", "ps", "ns", "us", "ms", "s", "e12", "-", "+", "0x",
    "99999999999999999999", "9223372.036854775", "4000000", "4000000.000000000001", "FF", "ZZ",
    std::string(1, '\0'), "\x7f", "\xff", std::string(5000, 'a')};

std::string mutate(std::string text, std::mt19937& random) {
  const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(random); };
  const int edits = 1 + static_cast<int>(pick(1));
  for (int edit = 0; edit < edits; ++edit) {
    const std::size_t at = pick(text.size());
    switch (pick(4)) {
      case 0:
        if (at < text.size()) {
          text[at] = static_cast<char>(pick(255));
        }
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(pick(255)));
        break;
      case 2:
        text.erase(at, pick(16));
        break;
      case 3: {
        const std::size_t from = pick(text.size());
        text.insert(at, text.substr(from, pick(40)));
        break;
      }
      default:
        text.insert(at, kTokens[pick(kTokens.size() - 1)]);
        break;
    }
  }
  return text;
}

TEST(ScenarioMutations, AreAcceptedWholeOrRefusedWithALineAndAReason) {
  std::mt19937 random(20240611);
  int accepted = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::string text = mutate(kSeedText, random);
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    auto result = parseScenario(text);
    if (const auto* error = std::get_if<ScenarioError>(&result)) {
      ASSERT_GE(error->line, 1) << "iteration " << iteration;
      ASSERT_LE(error->line, lines) << "iteration " << iteration;
      ASSERT_FALSE(error->message.empty()) << "iteration " << iteration;
      continue;
    }
    ++accepted;
    const Scenario& scenario = std::get<Scenario>(result);
    for (std::size_t i = 0; i < scenario.events.size(); ++i) {
      ASSERT_GE(scenario.events[i].at, Picoseconds{0});
      ASSERT_LE(scenario.events[i].at, kLongestDuration);
      if (i > 0) {
        ASSERT_LE(scenario.events[i - 1].at, scenario.events[i].at);
      }
    }
    // Every accepted event is one the world can apply.
    BoardWorld world(scenario);
    world.advanceTo(kLongestDuration);
    ASSERT_FALSE(world.nextEventTime()) << "iteration " << iteration;
  }
  // Both paths must be exercised, or the mutator is too gentle or too rough.
  EXPECT_GT(accepted, kIterations / 50);
  EXPECT_LT(accepted, kIterations - kIterations / 50);
  std::printf("%d of %d mutated scenarios accepted\n", accepted, kIterations);
}

}  // namespace
}  // namespace models
