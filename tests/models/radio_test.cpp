// CRC_A, the type A card state machine, cascade levels, collisions and the
// air-time arithmetic of the RF field.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "models/radio.h"

namespace models {
namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// CRC_A

struct CrcCase {
  Bytes data;
  // Start value of the CRC register. The vectors run the bytes 50 00 with four different presets
  // and expect four different results, so a crcA that ignored this argument would fail.
  uint16_t preset;
  // Expected CRC as a number, high byte first when written out. On air the low byte goes first, so
  // 0xCD57 travels as 57 CD.
  uint16_t crc;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter when a
// case fails, so it has to stay in the same namespace as the struct.
void PrintTo(const CrcCase& c, std::ostream* out) { *out << "preset " << std::hex << c.preset << " crc " << c.crc; }

class CrcA : public ::testing::TestWithParam<CrcCase> {};

// Checks the result twice: against the listed number, then by running the framed bytes through
// crcA again, which catches a wrong byte order that the number alone would not show.
TEST_P(CrcA, MatchesReferenceVector) {
  const CrcCase& c = GetParam();
  EXPECT_EQ(crcA(c.data.data(), c.data.size(), c.preset), c.crc);
  // Appending the CRC low byte first leaves a zero residue.
  Bytes framed = c.data;
  framed.push_back(static_cast<uint8_t>(c.crc & 0xFF));
  framed.push_back(static_cast<uint8_t>(c.crc >> 8));
  EXPECT_EQ(crcA(framed.data(), framed.size(), c.preset), 0);
}

// Several vectors double as building blocks for the card tests below: 50 00 gives the CRC in
// hlta(), while the single bytes 08, 04 and 20 give the CRCs of the SAK answers.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CrcA,
    ::testing::Values(CrcCase{{0x50, 0x00}, 0x6363, 0xCD57}, CrcCase{{0x00, 0x00}, 0x6363, 0x1EA0},
                      CrcCase{{0x12, 0x34}, 0x6363, 0xCF26}, CrcCase{{0x08}, 0x6363, 0xDDB6},
                      CrcCase{{0x04}, 0x6363, 0x17DA}, CrcCase{{0x00}, 0x6363, 0x51FE},
                      CrcCase{{0x20}, 0x6363, 0x70FC}, CrcCase{{0x18}, 0x6363, 0xCD37},
                      CrcCase{{0x30, 0x00}, 0x6363, 0xA802},
                      CrcCase{{0x93, 0x70, 0xDE, 0xAD, 0xBE, 0xEF, 0x22}, 0x6363, 0x9CB9},
                      CrcCase{{0x93, 0x70, 0x88, 0x04, 0x12, 0x34, 0xAA}, 0x6363, 0x90BA},
                      CrcCase{{0x95, 0x70, 0x56, 0x78, 0x9A, 0xBC, 0x08}, 0x6363, 0x95B3},
                      CrcCase{{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x6363, 0xBF05},
                      CrcCase{{0x50, 0x00}, 0x0000, 0xD3F7}, CrcCase{{0x50, 0x00}, 0xA671, 0xFAD7},
                      CrcCase{{0x50, 0x00}, 0xFFFF, 0x234F}),
    [](const auto& info) {
      // The preset has to be part of the name: the bytes 50 00 occur under four presets, and
      // GoogleTest refuses duplicate test names within a suite.
      std::string name = "Preset" + halyard::testing::hexName(info.param.preset, 4) + "Bytes";
      for (const uint8_t byte : info.param.data) name += halyard::testing::hexName(byte, 2);
      return name;
    });

// ---------------------------------------------------------------------------
// Frames the reader sends

RfFrame reqa() { return RfFrame{{0x26}, 7}; }
// The 7 is the number of valid bits in the last byte, so this is a short frame. Left out, as in
// hlta(), the last byte counts as whole.
RfFrame wupa() { return RfFrame{{0x52}, 7}; }
// Takes the bytes by value, so the caller's vector stays as it was while the CRC is appended to
// the copy.
RfFrame withCrc(Bytes bytes) {
  // Must be computed before the first push_back, or the CRC would cover its own bytes.
  const uint16_t crc = crcA(bytes.data(), bytes.size());
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return RfFrame{bytes};
}
// Spelled out instead of built with withCrc, so the halt steps do not depend on crcA being right
// on the test's side.
RfFrame hlta() { return RfFrame{{0x50, 0x00, 0x57, 0xCD}}; }
// Differs from hlta() in the lowest bit of the last byte only, CC for CD, so the CRC check alone
// can tell the two apart.
RfFrame hltaBadCrc() { return RfFrame{{0x50, 0x00, 0x57, 0xCC}}; }
// Level counts from 1: levels 1, 2 and 3 give 0x93, 0x95 and 0x97.
uint8_t sel(int level) { return static_cast<uint8_t>(0x93 + 2 * (level - 1)); }
// NVB 0x20 says two whole bytes are sent, SEL and NVB themselves, and no UID bits, so the card has
// to answer with its full cascade level. This frame carries no CRC.
RfFrame anticollision(int level) { return RfFrame{{sel(level), 0x20}}; }
// NVB 0x70 announces seven whole bytes: SEL, NVB and five cascade bytes. The caller must therefore
// pass four UID or cascade tag bytes plus their BCC; the CRC is not counted.
RfFrame select(int level, const Bytes& cascade_bytes) {
  Bytes bytes{sel(level), 0x70};
  bytes.insert(bytes.end(), cascade_bytes.begin(), cascade_bytes.end());
  return withCrc(bytes);
}

// ---------------------------------------------------------------------------
// Card state machine

struct Step {
  RfFrame frame;
  std::optional<Bytes> answer;  // nullopt = silence
  // Checked after silent steps too, since silence alone cannot tell a card that stayed READY from
  // one that fell back to IDLE.
  CardState after;
};

struct CardScript {
  std::string name;
  Bytes uid;
  std::vector<Step> steps;
};
void PrintTo(const CardScript& c, std::ostream* out) { *out << c.name; }

class CardStateMachine : public ::testing::TestWithParam<CardScript> {};

// One card lives through the whole script, so each step starts in the state the previous one left,
// and the order of the steps is part of the test.
TEST_P(CardStateMachine, AnswersAndMovesAsTheStandardSays) {
  const CardScript& script = GetParam();
  Card card(CardIdentity{script.uid});
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const auto answer = card.receive(step.frame);
    // Has to be an ASSERT: it guards the dereference of step.answer below, and once a step goes
    // wrong the later ones would start from the wrong state.
    ASSERT_EQ(answer.has_value(), step.answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->bytes, *step.answer);
      EXPECT_EQ(answer->last_bits, 0);
    }
    EXPECT_EQ(card.state(), step.after);
  }
}

const Bytes kUid4{0xDE, 0xAD, 0xBE, 0xEF};
// The UID followed by its BCC, the XOR of the four bytes before it: DE ^ AD ^ BE ^ EF = 22.
const Bytes kCl4{0xDE, 0xAD, 0xBE, 0xEF, 0x22};
const Bytes kUid7{0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
// A longer UID does not fit one level, so the cascade tag 0x88 takes the first place and three UID
// bytes follow. The BCC covers the tag as well: 88 ^ 04 ^ 12 ^ 34 = AA.
const Bytes kUid7Cl1{0x88, 0x04, 0x12, 0x34, 0xAA};
const Bytes kUid7Cl2{0x56, 0x78, 0x9A, 0xBC, 0x08};
// Ten bytes split as 3 + 3 + 4: the first two levels start with the tag 0x88, the last one holds
// four UID bytes and no tag.
const Bytes kUid10{0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
const Bytes kUid10Cl1{0x88, 0x04, 0x01, 0x02, 0x8F};
const Bytes kUid10Cl2{0x88, 0x03, 0x04, 0x05, 0x8A};
const Bytes kUid10Cl3{0x06, 0x07, 0x08, 0x09, 0x00};
// SAK with its CRC, low byte first: crcA of 08 is 0xDDB6, sent as B6 DD. This one ends the
// selection and the card becomes ACTIVE.
const Bytes kSak08{0x08, 0xB6, 0xDD};
// Bit 0x04 of the SAK says the UID is not complete yet, so the card stays READY and the reader
// goes on with the next cascade level.
const Bytes kSak04{0x04, 0xDA, 0x17};

// Unexpected frames send a card back to where it was woken from: READY and ACTIVE drop to IDLE,
// the starred states to HALT. A well-formed select for another UID is no error and leaves the card
// READY. The bad select ends in B9 9D where the right CRC, 0x9CB9, would give B9 9C.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CardStateMachine,
    ::testing::Values(
        CardScript{"SingleSizeSelectHaltAndWake",
                   kUid4,
                   {{reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {anticollision(1), kCl4, CardState::kReady},
                    {select(1, kCl4), kSak08, CardState::kActive},
                    {hlta(), std::nullopt, CardState::kHalt},
                    {reqa(), std::nullopt, CardState::kHalt},  // a halted card ignores REQA
                    {anticollision(1), std::nullopt, CardState::kHalt},
                    {wupa(), Bytes{0x04, 0x00}, CardState::kReadyStar},
                    {anticollision(1), kCl4, CardState::kReadyStar},
                    {select(1, kCl4), kSak08, CardState::kActiveStar},
                    {hltaBadCrc(), std::nullopt, CardState::kHalt},  // woken card falls back to HALT
                    {wupa(), Bytes{0x04, 0x00}, CardState::kReadyStar},
                    {RfFrame{{0x30, 0x00}}, std::nullopt, CardState::kHalt}}},
        CardScript{"HaltWithWrongCrcDropsToIdle",
                   kUid4,
                   {{reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {select(1, kCl4), kSak08, CardState::kActive},
                    {hltaBadCrc(), std::nullopt, CardState::kIdle},
                    {reqa(), Bytes{0x04, 0x00}, CardState::kReady}}},
        CardScript{"RequestToActiveCardIsUnexpected",
                   kUid4,
                   {{wupa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {select(1, kCl4), kSak08, CardState::kActive},
                    {reqa(), std::nullopt, CardState::kIdle},
                    {reqa(), Bytes{0x04, 0x00}, CardState::kReady}}},
        // The firmware's poll: REQA, anticollision, HLTA without a select.
        CardScript{"HaltInReadyDropsToIdleAndNextPollAnswers",
                   kUid4,
                   {{reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {anticollision(1), kCl4, CardState::kReady},
                    {hlta(), std::nullopt, CardState::kIdle},
                    {reqa(), Bytes{0x04, 0x00}, CardState::kReady}}},
        CardScript{"IdleIgnoresEverythingButRequests",
                   kUid4,
                   {{anticollision(1), std::nullopt, CardState::kIdle},
                    {hlta(), std::nullopt, CardState::kIdle},
                    {RfFrame{{0x26}}, std::nullopt, CardState::kIdle},  // 0x26 as a whole byte is no REQA
                    {reqa(), Bytes{0x04, 0x00}, CardState::kReady}}},
        CardScript{"SelectWithBadCrcOrWrongLevel",
                   kUid4,
                   {{reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {RfFrame{{0x93, 0x70, 0xDE, 0xAD, 0xBE, 0xEF, 0x22, 0xB9, 0x9D}}, std::nullopt, CardState::kIdle},
                    {reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {anticollision(2), std::nullopt, CardState::kIdle}}},
        CardScript{"SelectOfAnotherUidLeavesCardReady",
                   kUid4,
                   {{reqa(), Bytes{0x04, 0x00}, CardState::kReady},
                    {select(1, Bytes{0x01, 0x02, 0x03, 0x04, 0x04}), std::nullopt, CardState::kReady},
                    {select(1, kCl4), kSak08, CardState::kActive}}},
        CardScript{"DoubleSizeUidTwoCascadeLevels",
                   kUid7,
                   {{reqa(), Bytes{0x44, 0x00}, CardState::kReady},
                    {anticollision(1), kUid7Cl1, CardState::kReady},
                    {select(1, kUid7Cl1), kSak04, CardState::kReady},
                    {anticollision(2), kUid7Cl2, CardState::kReady},
                    {select(2, kUid7Cl2), kSak08, CardState::kActive}}},
        CardScript{"TripleSizeUidThreeCascadeLevels",
                   kUid10,
                   {{reqa(), Bytes{0x84, 0x00}, CardState::kReady},
                    {anticollision(1), kUid10Cl1, CardState::kReady},
                    {select(1, kUid10Cl1), kSak04, CardState::kReady},
                    {anticollision(2), kUid10Cl2, CardState::kReady},
                    {select(2, kUid10Cl2), kSak04, CardState::kReady},
                    {anticollision(3), kUid10Cl3, CardState::kReady},
                    {select(3, kUid10Cl3), kSak08, CardState::kActive}}}),
    [](const auto& info) { return info.param.name; });

TEST(Card, BitOrientedAnticollisionAnswersOnlyTheMissingBits) {
  Card card(CardIdentity{kUid4});
  // The request is needed first, because an IDLE card stays silent on anticollision.
  ASSERT_TRUE(card.receive(reqa()));
  // NVB 0x35: SEL, NVB and one whole byte (DE) plus 5 bits of AD (0x0D).
  const auto answer = card.receive(RfFrame{{0x93, 0x35, 0xDE, 0x0D}, 5});
  ASSERT_TRUE(answer);
  // The answer resumes at bit 5 of the split byte, with the bits the reader already sent left at
  // zero: AD & E0 = A0.
  EXPECT_EQ(answer->first_bit, 5);
  EXPECT_EQ(answer->bytes, (Bytes{0xA0, 0xBE, 0xEF, 0x22}));  // the 3 high bits of AD, then the rest
  EXPECT_EQ(answer->last_bits, 0);
  // A prefix that is not its own: silence, still READY.
  EXPECT_FALSE(card.receive(RfFrame{{0x93, 0x35, 0xDE, 0x0C}, 5}));
  EXPECT_EQ(card.state(), CardState::kReady);
}

TEST(Card, ExplicitAtqaAndSakAreUsed) {
  Card card(CardIdentity{kUid4, 0x0344, 0x20});
  // The ATQA goes out low byte first, so 0x0344 becomes 44 03. Without explicit values this UID
  // answers 04 00 and SAK 08.
  EXPECT_EQ(card.receive(reqa())->bytes, (Bytes{0x44, 0x03}));
  // The CRC follows the configured SAK: crcA of 20 is 0x70FC, sent as FC 70.
  EXPECT_EQ(card.receive(select(1, kCl4))->bytes, (Bytes{0x20, 0xFC, 0x70}));
}

TEST(Card, RejectsUidOfUnsupportedSize) {
  // Five bytes match none of the 4, 7 and 10 byte sizes the scripts use, and the constructor
  // refuses them by throwing.
  EXPECT_THROW(Card(CardIdentity{{1, 2, 3, 4, 5}}), std::invalid_argument);
}

struct FaultCase {
  CardFault fault;
  std::size_t bytes;
  uint8_t last_bits;
  // Expected fifth byte as received, so for a cut frame it holds just the bits that arrived.
  uint8_t bcc;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << "fault " << int(c.fault); }

class CardFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CardFaults, ShapeTheAnticollisionAnswer) {
  const FaultCase& c = GetParam();
  Card card(CardIdentity{kUid4}, c.fault);
  ASSERT_TRUE(card.receive(reqa()));
  const auto answer = card.receive(anticollision(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes.size(), c.bytes);
  EXPECT_EQ(answer->last_bits, c.last_bits);
  // The faults leave the four UID bytes intact; what they change comes after them.
  EXPECT_EQ(Bytes(answer->bytes.begin(), answer->bytes.begin() + 4), kUid4);
  EXPECT_EQ(answer->bytes[4], c.bcc);
}

// The wrong BCC is 22 with its lowest bit flipped. The partial frame keeps 3 bits of the BCC, 22 &
// 07 = 02. A late answer has the same shape as a normal one, as its delay is not part of the
// frame.
INSTANTIATE_TEST_SUITE_P(Faults, CardFaults,
                         ::testing::Values(FaultCase{CardFault::kNone, 5, 0, 0x22},
                                           FaultCase{CardFault::kLongAnswer, 64, 0, 0x22},
                                           FaultCase{CardFault::kWrongBcc, 5, 0, 0x23},
                                           FaultCase{CardFault::kPartialFrame, 5, 3, 0x22 & 0x07},
                                           FaultCase{CardFault::kLateAnswer, 5, 0, 0x22}),
                         [](const auto& info) {
                           switch (info.param.fault) {
                             case CardFault::kNone: return "NoFault";
                             case CardFault::kLongAnswer: return "LongAnswer";
                             case CardFault::kWrongBcc: return "WrongBcc";
                             case CardFault::kPartialFrame: return "PartialFrame";
                             case CardFault::kLateAnswer: return "LateAnswer";
                           }
                           // Reached when a fault has no case above, so a newly added one needs
                           // its own name there.
                           return "Unnamed";
                         });

// ---------------------------------------------------------------------------
// The field: power, superposition, timing

TEST(RadioField, CardsAnswerOnlyWithCarrierAndLosingItResetsThem) {
  RadioField field;
  field.addCard("a", CardIdentity{kUid4});
  EXPECT_FALSE(field.transmit(reqa()).any);  // no carrier yet
  field.setCarrier(true);
  ASSERT_TRUE(field.transmit(reqa()).any);
  ASSERT_TRUE(field.transmit(select(1, kCl4)).any);
  EXPECT_EQ(field.card("a")->state(), CardState::kActive);
  field.setCarrier(false);
  // The state falls as soon as the carrier goes, without another frame being sent.
  EXPECT_EQ(field.card("a")->state(), CardState::kIdle);
  field.setCarrier(true);
  ASSERT_TRUE(field.transmit(select(1, kCl4)).any == false);  // IDLE: needs a request first
  ASSERT_TRUE(field.transmit(reqa()).any);
  field.removeCard("a");
  EXPECT_EQ(field.cardCount(), 0u);
  // The carrier is still on here, so the silence comes from the removed card and not from missing
  // power.
  EXPECT_FALSE(field.transmit(wupa()).any);
}

struct CollisionCase {
  std::string name;
  Bytes uid_a, uid_b;
  RfFrame frame;
  bool collision;
  // Counts data bits from 1 without parity, and is 0 when nothing collided. A difference in bit 0
  // of byte 3 gives 3 * 8 + 1 = 25.
  uint8_t position;
  Bytes decoded;
};
void PrintTo(const CollisionCase& c, std::ostream* out) { *out << c.name; }

class Superposition : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(Superposition, DifferingBitsCollide) {
  const CollisionCase& c = GetParam();
  RadioField field;
  field.setCarrier(true);
  field.addCard("a", CardIdentity{c.uid_a});
  field.addCard("b", CardIdentity{c.uid_b});
  // Both cards must be in the field before this request, as it is what makes them READY for an
  // anticollision frame.
  Reception reception = field.transmit(reqa());
  // The ATQA cases are judged on the request already sent; sending it again would meet cards that
  // have left IDLE.
  if (c.frame.bytes != reqa().bytes) {
    reception = field.transmit(c.frame);
  }
  ASSERT_TRUE(reception.any);
  EXPECT_EQ(reception.collision, c.collision);
  EXPECT_EQ(reception.collision_position, c.position);
  // Bits from the collision onwards read as zero, even where the cards agree: 04 against 44
  // collides at position 7, which leaves 04 and an empty second byte.
  EXPECT_EQ(reception.frame.bytes, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    TwoCards, Superposition,
    ::testing::Values(
        CollisionCase{"SameAtqaDecodesClean", kUid4, {0x11, 0x22, 0x33, 0x44}, reqa(), false, 0, {0x04, 0x00}},
        // 0004h vs 0044h: bit 7 of the first byte differs.
        CollisionCase{"AtqaOfDifferentUidSizes", kUid4, kUid7, reqa(), true, 7, {0x04, 0x00}},
        // DE AD BE EF vs DE AD BE EE: first difference is bit 0 of byte 3 (25th bit).
        CollisionCase{"UidsDifferInLastByte", kUid4, {0xDE, 0xAD, 0xBE, 0xEE}, anticollision(1), true, 25,
                      {0xDE, 0xAD, 0xBE, 0x00, 0x00}},
        CollisionCase{"UidsDifferInFirstBit", {0x01, 0, 0, 0}, {0x02, 0, 0, 0}, anticollision(1), true, 1,
                      {0x00, 0x00, 0x00, 0x00, 0x00}}),
    [](const auto& info) { return info.param.name; });

TEST(RadioField, AirTimesFollowTheBitGrid) {
  // In carrier cycles, from the facts' arithmetic at 106 kbit/s.
  EXPECT_EQ(RadioField::readerFrameDuration(reqa()), carrierCycles(1280));
  // A whole byte takes 9 bit times with its parity, and framing adds 3, at 128 cycles each: (2 * 9
  // + 3) * 128 = 2688. The 7 bits of REQA have no parity: (7 + 3) * 128 = 1280.
  EXPECT_EQ(RadioField::readerFrameDuration(anticollision(1)), carrierCycles(2688));
  EXPECT_EQ(RadioField::readerFrameDuration(hlta()), carrierCycles(4992));
  EXPECT_EQ(RadioField::readerFrameDuration(RfFrame{{0x93, 0x35, 0xDE, 0x0D}, 5}), carrierCycles((27 + 5 + 3) * 128));

  // Sums of separately rounded durations may differ by a picosecond.
  auto near = [](Picoseconds a, Picoseconds b) { return (a - b).count() >= -2 && (a - b).count() <= 2; };
  RadioField field;
  field.setCarrier(true);
  field.addCard("a", CardIdentity{kUid4});
  const Reception atqa = field.transmit(reqa());
  // REQA start to the end of the ATQA's end bit: 4756/fc = 350.74 us.
  EXPECT_TRUE(near(RadioField::readerFrameDuration(reqa()) + atqa.answer_start, carrierCycles(2196)));
  // Start bit plus two bytes of 9 bits make 19 * 128 = 2432, and the end bit adds 128. With the
  // start at 2196 the answer ends at 4756.
  EXPECT_EQ(atqa.answer_duration, carrierCycles(2432 + 128));
  const Reception uid = field.transmit(anticollision(1));
  // answer_start counts from the end of the reader's frame, hence the sum. The gap is 916 cycles
  // after both frames: 1280 + 916 = 2196 and 2688 + 916 = 3604.
  EXPECT_TRUE(near(RadioField::readerFrameDuration(anticollision(1)) + uid.answer_start, carrierCycles(3604)));
  // Five bytes this time: (1 + 5 * 9) * 128 = 5888, plus the end bit.
  EXPECT_EQ(uid.answer_duration, carrierCycles(5888 + 128));
  // Ties the cycle counts to real time: 4756 cycles at 13.56 MHz are 350.74 us, compared in
  // picoseconds with 10 ns of tolerance.
  EXPECT_NEAR(static_cast<double>(carrierCycles(4756).count()), 350.74e6, 0.01e6);
}

}  // namespace
}  // namespace models
