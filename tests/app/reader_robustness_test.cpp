// Thousands of polls against a reader and cards that misbehave: the driver
// must stay inside its buffers and every call must come back.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RFID.h"
#include "firmware_harness.h"

namespace app_test {
namespace {

// Polls rc522_checkCard many times while the reader or the cards misbehave, and checks what must
// hold whatever comes back. The first suite boots the firmware with random UIDs, injects the
// reader fault, then polls with a guarded buffer and checks the canaries, the elapsed board time
// and the check byte of a reported card. The second polls a single faulty card and expects it to
// be rejected each time. The random generator has a fixed seed per case, so a failing poll can be
// reproduced.
constexpr uint8_t kCanary = 0xC3;

// MFRC522_MAX_LEN bytes followed by canaries, inside an allocation of exactly
// that size: ASan reports a write past the end, the canaries one that skips.
struct Guarded {
  std::array<uint8_t, MFRC522_MAX_LEN> id;
  // Both members are byte arrays, so there is no padding and the canaries start right after the
  // last id byte.
  std::array<uint8_t, 16> canary;
};

struct Misbehaviour {
  const char* name;
  models::ReaderFault reader;
  std::vector<models::CardFault> cards;  // one card per entry
};

// Picks a UID of 4, 7 or 10 bytes.
std::vector<uint8_t> randomUid(std::mt19937& random) {
  static constexpr int kSizes[] = {4, 7, 10};
  std::vector<uint8_t> uid(kSizes[random() % 3]);
  for (auto& byte : uid) {
    byte = static_cast<uint8_t>(random());
  }
  if (uid[0] == 0x88) uid[0] = 0x08;  // 0x88 is the cascade tag
  return uid;
}

class MisbehavingReader : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(MisbehavingReader, ManyPollsStayInBoundsAndReturn) {
  const Misbehaviour& m = GetParam();
  constexpr int kBoots = 4;
  constexpr int kPollsPerBoot = 250;

  // Cases with the same reader fault and number of cards share a seed: LongAnswer, WrongBcc and
  // PartialFrame therefore meet the same UIDs.
  std::mt19937 random(0x5EED + static_cast<uint32_t>(m.reader) * 31 +
                      static_cast<uint32_t>(m.cards.size()));
  for (int boot = 0; boot < kBoots; ++boot) {
    models::Scenario scenario;
    for (std::size_t i = 0; i < m.cards.size(); ++i) {
      scenario.events.push_back({Picoseconds{0}, models::CardEnters{"card" + std::to_string(i),
                                                                    randomUid(random), m.cards[i]}});
    }
    ASSERT_NO_FATAL_FAILURE(bootFirmware(std::move(scenario)));
    auto& board = host::Board::instance();
    // Set only once bootFirmware has returned, so the boot itself does not run under this fault.
    board.world().reader().setFault(m.reader);

    for (int poll = 0; poll < kPollsPerBoot; ++poll) {
      auto buffer = std::make_unique<Guarded>();
      // Random contents act as stale bytes, so a result cannot lean on a zeroed buffer.
      for (auto& byte : buffer->id) byte = static_cast<uint8_t>(random());
      buffer->canary.fill(kCanary);
      const Picoseconds started = board.now();
      const bool found = rc522_checkCard(buffer->id.data());
      const Picoseconds took = board.now() - started;

      for (uint8_t byte : buffer->canary) {
        ASSERT_EQ(byte, kCanary) << m.name << " boot " << boot << " poll " << poll;
      }
      // Bounded by reads, not by the reader: 100 + 100 + 255 polls plus the rest.
      ASSERT_LT(took, 50 * kMillisecond) << m.name << " poll " << poll;
      // Even bytes made up by a random MISO line may only be reported if the fifth is the XOR of
      // the first four, as in 0x12 ^ 0x34 ^ 0x56 ^ 0x78 = 0x08.
      if (found) {
        ASSERT_EQ(buffer->id[0] ^ buffer->id[1] ^ buffer->id[2] ^ buffer->id[3], buffer->id[4]);
      }
      board.world().console().clear();
    }
  }
}

// Cards all enter at time 0, so the three of the last case are in the field together.
INSTANTIATE_TEST_SUITE_P(
    Faults, MisbehavingReader,
    ::testing::Values(
        Misbehaviour{"AbsentReader", models::ReaderFault::kAbsent, {models::CardFault::kNone}},
        Misbehaviour{"FloatingMiso", models::ReaderFault::kFloating, {models::CardFault::kNone}},
        Misbehaviour{"RandomMiso", models::ReaderFault::kRandom, {models::CardFault::kNone}},
        Misbehaviour{"RandomMisoNoCard", models::ReaderFault::kRandom, {}},
        Misbehaviour{"LongAnswer", models::ReaderFault::kNone, {models::CardFault::kLongAnswer}},
        Misbehaviour{"WrongBcc", models::ReaderFault::kNone, {models::CardFault::kWrongBcc}},
        Misbehaviour{"PartialFrame", models::ReaderFault::kNone, {models::CardFault::kPartialFrame}},
        Misbehaviour{"CollidingFaultyCards", models::ReaderFault::kNone,
                     {models::CardFault::kLongAnswer, models::CardFault::kPartialFrame,
                      models::CardFault::kNone}}),
    [](const auto& info) { return std::string(info.param.name); });

// The faulty cards must never pass as a valid identifier.
struct CardFaultCase {
  const char* name;
  models::CardFault fault;
};

class FaultyCard : public ::testing::TestWithParam<CardFaultCase> {};

TEST_P(FaultyCard, IsNeverReported) {
  models::Scenario scenario;
  scenario.events.push_back(
      {Picoseconds{0}, models::CardEnters{"card", {0x12, 0x34, 0x56, 0x78}, GetParam().fault}});
  ASSERT_NO_FATAL_FAILURE(bootFirmware(std::move(scenario)));
  for (int poll = 0; poll < 20; ++poll) {
    // make_unique zeroes the array, and five zero bytes satisfy the XOR check, so a buffer left
    // unfilled would pass if the driver looked at the check byte alone.
    auto id = std::make_unique<uint8_t[]>(MFRC522_MAX_LEN);
    EXPECT_FALSE(rc522_checkCard(id.get())) << "poll " << poll;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyCard,
                         ::testing::Values(CardFaultCase{"LongAnswer", models::CardFault::kLongAnswer},
                                           CardFaultCase{"WrongBcc", models::CardFault::kWrongBcc},
                                           CardFaultCase{"PartialFrame",
                                                         models::CardFault::kPartialFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test
