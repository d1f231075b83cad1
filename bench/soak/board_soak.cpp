// A long run of the real image with a busy world around it: random card
// taps (100 ms to 10 s; 4-, 7- and 10-byte uids; now and then a second card
// during a tap), key presses on both matrices and host traffic on I2C1, all
// drawn from one seed. It checks, poll by poll, what the console shows:
//  - a poll that one card covers from its request to its halt prints that
//    card's line (cascade level 1: the uid's first four bytes, or 88 and
//    three bytes), once;
//  - a poll that two cards both cover prints the driver's "error" (they
//    collide) and no identifier;
//  - a poll no card touches prints nothing at all; a poll that a card
//    enters or leaves may print the line of a card that was there, and no
//    other;
//  - the heap break and the lowest stack pointer do not move after the
//    first minute, which holds a card and dense host traffic to take the
//    stack to its worst case (an I2C1 interrupt on top of SysTick's on top
//    of the deepest console output).
// Polls are seen where the reader's frames go on air: a request (26, 7 bits)
// starts one, the halt (50 00 ..) ends it.
//
//   board_soak IMAGE [--time DURATION] [--seed N | --seeds FIRST-LAST [--shard K/N]]
// DURATION as scenarios write it (an hour is 3600s, a day 86400s); default
// one hour.
// Prints its figures and exits 1 if any check failed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_cli.h"
#include "emulator/emulator.h"
#include "models/duration.h"
#include "verdicts/shard.h"

namespace {

using models::kMillisecond;
using models::kSecond;
using models::Picoseconds;

constexpr Picoseconds kSettled = 60 * kSecond;  // heap and stack have their final extent by then

struct Tap {
  std::string name;
  std::vector<uint8_t> uid;
  Picoseconds enter;
  Picoseconds leave;
};

struct Poll {
  Picoseconds start;
  std::optional<Picoseconds> halt;
};

std::string identifierLine(const std::vector<uint8_t>& uid) {
  // Cascade level 1 of a double or triple size uid starts with the cascade tag.
  const uint8_t bytes[4] = {uid.size() == 4 ? uid[0] : uint8_t{0x88}, uid.size() == 4 ? uid[1] : uid[0],
                            uid.size() == 4 ? uid[2] : uid[1], uid.size() == 4 ? uid[3] : uid[2]};
  char text[32];
  std::snprintf(text, sizeof text, "0x%x 0x%x 0x%x 0x%x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The world's events for the whole run, drawn from `seed`.
class World {
 public:
  World(uint32_t seed, Picoseconds length) : random_(seed) {
    drawWarmUp(std::min(length, kSettled));
    drawTaps(length);
    drawKeys(length);
    drawHostTraffic(length);
    std::stable_sort(scenario_.events.begin(), scenario_.events.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
  }
  const models::Scenario& scenario() const { return scenario_; }
  const std::vector<Tap>& taps() const { return taps_; }
  int pairedTaps() const { return paired_; }
  int keyPresses() const { return key_presses_; }
  int hostTransfers() const { return host_transfers_; }

 private:
  Picoseconds uniform(Picoseconds low, Picoseconds high) {
    return Picoseconds{std::uniform_int_distribution<int64_t>(low.count(), high.count())(random_)};
  }
  // Durations spread evenly over their orders of magnitude.
  Picoseconds logUniform(Picoseconds low, Picoseconds high) {
    const double exponent = std::uniform_real_distribution<double>(0, 1)(random_);
    const double ratio = static_cast<double>(high.count()) / static_cast<double>(low.count());
    return Picoseconds{static_cast<int64_t>(static_cast<double>(low.count()) * std::pow(ratio, exponent))};
  }
  std::vector<uint8_t> uid() {
    static constexpr std::size_t kSizes[] = {4, 7, 10};
    std::vector<uint8_t> bytes(kSizes[random_() % 3]);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_());
    if (bytes[0] == 0x88) bytes[0] = 0x08;  // the cascade tag is no uid's first byte
    return bytes;
  }
  void addTap(std::vector<uint8_t> bytes, Picoseconds enter, Picoseconds leave) {
    const std::string name = "card" + std::to_string(taps_.size());
    scenario_.events.push_back({enter, models::CardEnters{name, bytes}});
    scenario_.events.push_back({leave, models::CardLeaves{name}});
    taps_.push_back({name, std::move(bytes), enter, leave});
  }
  // The first minute takes the stack to its deepest: a card printed at
  // every poll while the host keeps I2C1 busy, so that its interrupt lands
  // at every depth of the console output, SysTick's handler included.
  void drawWarmUp(Picoseconds length) {
    const Picoseconds end = length - 1 * kSecond;
    if (end <= 1 * kSecond) return;
    addTap({0x04, 0xA3, 0x1B, 0x00}, 1 * kSecond, end);
    for (Picoseconds at = 1 * kSecond; at < end; at += uniform(300 * models::kMicrosecond, 900 * models::kMicrosecond)) {
      scenario_.events.push_back({at, models::BusMasterTransfer{random_() % 2 == 0
                                                               ? models::I2cTransaction::writeTo(0x7E, {0x5A})
                                                               : models::I2cTransaction::readFrom(0x7E, 1)}});
    }
  }
  void drawTaps(Picoseconds length) {
    Picoseconds at = std::min(length, kSettled) + uniform(0 * kSecond, 3 * kSecond);
    while (at < length) {
      const Picoseconds leave = std::min(at + logUniform(100 * kMillisecond, 10 * kSecond), length);
      const std::vector<uint8_t> first = uid();
      addTap(first, at, leave);
      if (random_() % 8 == 0) {  // a second card joins during the tap
        std::vector<uint8_t> second = uid();
        while (identifierLine(second) == identifierLine(first)) second = uid();
        const Picoseconds enter = uniform(at, leave);
        addTap(second, enter, std::min(enter + logUniform(100 * kMillisecond, 10 * kSecond), length));
        ++paired_;
        at = std::max(at, taps_.back().leave);
      }
      at = std::max(at, leave) + logUniform(100 * kMillisecond, 10 * kSecond);
    }
  }
  void drawKeys(Picoseconds length) {
    for (Picoseconds at = uniform(0 * kSecond, 5 * kSecond); at < length; at += uniform(1 * kSecond, 20 * kSecond)) {
      const bool keypad = random_() % 2 == 0;
      const int column = 1 + static_cast<int>(random_() % (keypad ? 4 : 3));
      const int row = 1 + static_cast<int>(random_() % 4);
      const auto matrix = keypad ? models::Matrix::kKeypad : models::Matrix::kButtons;
      scenario_.events.push_back({at, models::KeyChange{matrix, column, row, true}});
      scenario_.events.push_back(
          {at + uniform(20 * kMillisecond, 800 * kMillisecond), models::KeyChange{matrix, column, row, false}});
      ++key_presses_;
    }
  }
  void drawHostTraffic(Picoseconds length) {
    for (Picoseconds at = uniform(0 * kSecond, 5 * kSecond); at < length; at += uniform(1 * kSecond, 20 * kSecond)) {
      std::vector<uint8_t> bytes(1 + random_() % 4);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_());
      const std::size_t count = 1 + random_() % 4;
      models::I2cTransaction transaction;
      switch (random_() % 5) {
        case 0: transaction = models::I2cTransaction::writeTo(0x7E, bytes); break;
        case 1: transaction = models::I2cTransaction::readFrom(0x7E, count); break;
        case 2: transaction = models::I2cTransaction::writeThenRead(0x7E, bytes, count); break;
        case 3: transaction = models::I2cTransaction::writeTo(0x20, bytes); break;  // no such slave
        default: transaction = models::I2cTransaction::generalCall(bytes); break;
      }
      scenario_.events.push_back({at, models::BusMasterTransfer{transaction}});
      ++host_transfers_;
    }
  }

  std::mt19937 random_;
  models::Scenario scenario_;
  std::vector<Tap> taps_;
  int paired_ = 0;
  int key_presses_ = 0;
  int host_transfers_ = 0;
};

class Checks {
 public:
  static constexpr int kFailuresKept = 20;
  void fail(const std::string& what) {
    if (++failed_ <= kFailuresKept) failures_.push_back(what);
  }
  void pass() { ++passed_; }
  int failed() const { return failed_; }
  int passed() const { return passed_; }
  // The first kFailuresKept failures, in the order they were found.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  int failed_ = 0;
  int passed_ = 0;
  std::vector<std::string> failures_;
};

using models::toSeconds;

std::string at(Picoseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", toSeconds(t));
  return text;
}

// Poll by poll, what the console shows against the cards that were there.
void checkPolls(const std::vector<Poll>& polls, const std::vector<Tap>& taps,
                const std::vector<models::ConsoleLine>& lines, Checks& checks, int& covered_single, int& covered_pair) {
  std::size_t line = 0;
  // The greeting and anything before the first poll.
  while (line < lines.size() && (polls.empty() || lines[line].at < polls.front().start)) ++line;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    const Poll& poll = polls[i];
    if (!poll.halt) break;  // cut off by the end of the run
    const Picoseconds next = i + 1 < polls.size() ? polls[i + 1].start : Picoseconds::max();
    std::vector<std::string> identifiers;
    int errors = 0;
    int other = 0;
    for (; line < lines.size() && lines[line].at < next; ++line) {
      const std::string& text = lines[line].text;
      if (text.rfind("0x", 0) == 0) {
        identifiers.push_back(text);
      } else if (text == "error") {
        ++errors;
      } else {
        ++other;
      }
    }
    std::vector<const Tap*> covering;
    std::vector<const Tap*> touching;
    for (const Tap& tap : taps) {
      if (tap.enter < *poll.halt && tap.leave > poll.start) touching.push_back(&tap);
      if (tap.enter < poll.start && tap.leave > *poll.halt) covering.push_back(&tap);
    }
    const std::string where = "poll at " + at(poll.start);
    if (touching.empty()) {
      if (identifiers.empty() && errors == 0 && other == 0) {
        checks.pass();
      } else {
        checks.fail(where + ": no card, yet the console shows a line");
      }
    } else if (covering.size() == 1 && touching.size() == 1) {
      ++covered_single;
      const std::string expected = identifierLine(covering[0]->uid);
      if (identifiers == std::vector<std::string>{expected} && errors == 0) {
        checks.pass();
      } else {
        checks.fail(where + ": " + covering[0]->name + " should print " + expected + " once, printed " +
                    std::to_string(identifiers.size()) + " identifier lines (" +
                    (identifiers.empty() ? std::string("none") : identifiers[0]) + "), " + std::to_string(errors) +
                    " errors");
      }
    } else if (covering.size() == 2) {
      ++covered_pair;
      if (identifiers.empty() && errors >= 1) {
        checks.pass();
      } else {
        checks.fail(where + ": two cards, expected the collision's error and no identifier");
      }
    } else {
      for (const std::string& identifier : identifiers) {
        const bool known = std::any_of(touching.begin(), touching.end(),
                                       [&](const Tap* tap) { return identifierLine(tap->uid) == identifier; });
        if (known) {
          checks.pass();
        } else {
          checks.fail(where + ": " + identifier + " belongs to no card in the field");
        }
      }
    }
  }
}

// One soak: the world drawn from `seed` around the image for `length`.
struct Soak {
  Checks checks;
  double board_seconds = 0;
  double wall_seconds = 0;
  std::size_t taps = 0;
  int paired_taps = 0;
  std::size_t polls = 0;
  int covered_single = 0;
  int covered_pair = 0;
  int key_presses = 0;
  int host_transfers = 0;
  std::size_t host_records = 0;
  uint32_t lowest_sp = 0;
  uint32_t heap_break = 0;
};

Soak soak(const std::string& image_path, uint32_t seed, Picoseconds length, bool progress) {
  const World world(seed, length);
  emulator::EmulatorOptions options;
  options.image_path = image_path;
  options.scenario = world.scenario();
  options.run_for = length;
  emulator::Emulator board(std::move(options));
  board.peripherals().setSpiTraceRecording(false);
  std::vector<Poll> polls;
  board.world().field().setResponder([&](const models::RfFrame& frame) -> std::optional<models::RfFrame> {
    if (frame.bytes == std::vector<uint8_t>{0x26} && frame.last_bits == 7) {
      polls.push_back({board.now(), std::nullopt});
    } else if (!frame.bytes.empty() && frame.bytes[0] == 0x50 && !polls.empty()) {
      polls.back().halt = board.now();
    }
    return std::nullopt;  // it only listens
  });

  const auto wall_start = std::chrono::steady_clock::now();
  Checks checks;
  board.runUntil({}, std::min(kSettled, length));
  const uint32_t settled_sp = board.machine().lowestSp();
  const std::optional<uint32_t> settled_break = board.heapBreak();
  const std::size_t settled_breaks = board.heapBreakHistory().size();
  // Each new low of the stack after the first minute is a finding, told
  // with what was running when the run noticed it.
  uint32_t lowest_sp = settled_sp;
  // On a terminal, a line of progress every slice of board time.
  constexpr Picoseconds kProgressSlice = 60 * kSecond;
  while (board.now() < length && !board.machine().lockedUp()) {
    const Picoseconds until = progress ? std::min(length, board.now() + kProgressSlice) : length;
    board.runUntil([&] { return board.machine().lowestSp() != lowest_sp; }, until);
    if (progress) {
      const double wall_so_far = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      std::fprintf(stderr, "\rboard_soak: %.0f of %.0f s of board time (%.0f %%), %.0f s of wall time ",
                   toSeconds(board.now()), toSeconds(length), 100.0 * toSeconds(board.now()) / toSeconds(length),
                   wall_so_far);
    }
    if (board.machine().lowestSp() != lowest_sp) {
      lowest_sp = board.machine().lowestSp();
      char text[160];
      std::snprintf(text, sizeof text, "the lowest SP moved to 0x%08x at %s, in %s, exception %d, bus master %s",
                    lowest_sp, at(board.now()).c_str(), board.functionAt(board.pc()).c_str(),
                    board.machine().currentException(), board.busMaster().idle() ? "idle" : "busy");
      checks.fail(text);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  if (progress) std::fputc('\n', stderr);

  if (board.trap()) checks.fail("the firmware entered " + board.trap()->handler + " at " + at(board.trap()->at));
  if (board.now() < length) checks.fail("the run stopped early, at " + at(board.now()));
  if (length > kSettled) {
    if (board.machine().lowestSp() == settled_sp) checks.pass();
    if (board.heapBreak() == settled_break && board.heapBreakHistory().size() == settled_breaks) {
      checks.pass();
    } else {
      checks.fail("the heap break moved after the first minute");
    }
  }
  int covered_single = 0;
  int covered_pair = 0;
  checkPolls(polls, world.taps(), board.console().lines(), checks, covered_single, covered_pair);
  if (covered_single == 0) checks.fail("no poll was covered by a card: the soak checked nothing");

  Soak result;
  result.checks = checks;
  result.board_seconds = toSeconds(board.now());
  result.wall_seconds = wall;
  result.taps = world.taps().size();
  result.paired_taps = world.pairedTaps();
  result.polls = polls.size();
  result.covered_single = covered_single;
  result.covered_pair = covered_pair;
  result.key_presses = world.keyPresses();
  result.host_transfers = world.hostTransfers();
  result.host_records = board.busMaster().records().size();
  result.lowest_sp = board.machine().lowestSp();
  result.heap_break = board.heapBreak().value_or(0);
  return result;
}

// "FIRST-LAST" (or one seed) as the list of seeds it names.
std::optional<std::vector<uint32_t>> parseSeeds(const std::string& text) {
  const std::size_t dash = text.find('-');
  const auto number = [](const std::string& part) -> std::optional<uint32_t> {
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos) return {};
    const unsigned long long value = std::stoull(part);
    if (value > UINT32_MAX) return {};
    return static_cast<uint32_t>(value);
  };
  const auto first = number(text.substr(0, dash));
  const auto last = dash == std::string::npos ? first : number(text.substr(dash + 1));
  if (!first || !last || *last < *first || *last - *first >= 1'000'000) return {};
  std::vector<uint32_t> seeds;
  for (uint64_t seed = *first; seed <= *last; ++seed) seeds.push_back(static_cast<uint32_t>(seed));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the firmware image for hours of board time in a busy world and checks every poll"};
  bench::addVersion(app, "board_soak");
  std::string image_path;
  std::string time_text = "3600s";
  uint32_t seed = 1;
  std::string seeds_text;
  std::string shard_text;
  app.add_option("image", image_path, "firmware image (ELF)")->required();
  app.add_option("--time", time_text, "board time to run (models/duration.h: 3600s, 86400s)")->capture_default_str();
  auto* seed_option =
      app.add_option("--seed", seed, "seed of the world's random taps, keys and host transactions")->capture_default_str();
  auto* seeds_option =
      app.add_option("--seeds", seeds_text,
                     "a batch of soaks, one per seed FIRST-LAST, one line each, then \"N passed, N failed\"")
          ->excludes(seed_option);
  app.add_option("--shard", shard_text,
                 "with --seeds: run shard K of N of the seeds (K/N); without it the shard comes from the "
                 "environment of a Slurm array, a Kubernetes Indexed Job, Bazel or HALYARD_SHARD")
      ->needs(seeds_option);
  if (const auto status = bench::parse(app, argc, argv)) return *status;
  const auto parsed_length = bench::parseDurationOrSay("board_soak", time_text);
  if (!parsed_length) return 2;
  const Picoseconds length = *parsed_length;

  if (!seeds_text.empty()) {
    const auto seeds = parseSeeds(seeds_text);
    if (!seeds) {
      std::fprintf(stderr, "board_soak: --seeds: '%s' is not FIRST-LAST (at most 1,000,000 seeds)\n",
                   seeds_text.c_str());
      return 2;
    }
    auto shard = models::resolveShard(shard_text, models::processEnvironment());
    if (const auto* error = std::get_if<models::ShardError>(&shard)) {
      std::fprintf(stderr, "board_soak: %s\n", error->message.c_str());
      return 2;
    }
    const std::vector<uint32_t> taken = models::shardItems(*seeds, std::get<models::Shard>(shard));
    models::reportShard(std::get<models::Shard>(shard), taken.size(), seeds->size(), "board_soak", "seeds");
    // One entry per seed as the suites print theirs, so that halyard-merge
    // joins shards of a batch; the name column fits the batch's last seed.
    const int width = static_cast<int>(std::to_string(seeds->back()).size()) + 5;
    int passed = 0;
    int failed = 0;
    for (const uint32_t each : taken) {
      const Soak result = soak(image_path, each, length, false);
      const bool ok = result.checks.failed() == 0;
      (ok ? passed : failed) += 1;
      std::printf("%-*s  %-6s  board %11.0f s  wall %8.3f s  checks %d\n", width, ("seed " + std::to_string(each)).c_str(),
                  ok ? "passed" : "failed", result.board_seconds, result.wall_seconds,
                  result.checks.passed() + result.checks.failed());
      for (const std::string& failure : result.checks.failures()) std::printf("  FAIL: %s\n", failure.c_str());
      std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
  }

  const Soak result = soak(image_path, seed, length, bench::stderrIsTerminal());
  for (const std::string& failure : result.checks.failures()) std::printf("FAIL: %s\n", failure.c_str());
  std::printf("board time:        %.0f s (seed %u)\n", result.board_seconds, seed);
  std::printf("wall time:         %.1f s (%.0f board s per wall s)\n", result.wall_seconds,
              result.board_seconds / result.wall_seconds);
  std::printf("card taps:         %zu, %d of them with a second card\n", result.taps, result.paired_taps);
  std::printf("polls:             %zu; %d covered by one card, %d by two\n", result.polls, result.covered_single,
              result.covered_pair);
  std::printf("key presses:       %d\n", result.key_presses);
  std::printf("host transactions: %d drawn after the first minute; %zu done in all\n", result.host_transfers,
              result.host_records);
  std::printf("lowest SP:         0x%08x\n", result.lowest_sp);
  std::printf("heap break:        0x%08x\n", result.heap_break);
  std::printf("%d passed, %d failed\n", result.checks.passed(), result.checks.failed());
  return result.checks.failed() == 0 ? 0 : 1;
}
