// rc522_checkCard against the reader and card models of the board world.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "RFID.h"
#include "firmware_harness.h"

namespace app_test {
namespace {

const std::vector<uint8_t> kHaltFrame = {0x50, 0x00, 0x57, 0xCD};  // HLTA with its CRC_A

class CardCheckTest : public ::testing::Test {
 protected:
  // Clears the console and notes how many frames start-up has already sent, so that later checks
  // see only the traffic of the card check. Callers wrap it in ASSERT_NO_FATAL_FAILURE because a
  // fatal failure in here returns from this helper only, not from the test.
  void boot(const std::vector<CardSpec>& cards) {
    ASSERT_NO_FATAL_FAILURE(bootFirmware(cardsInField(cards)));
    world().console().clear();
    frames_before_ = world().reader().framesSent().size();
  }
  static models::BoardWorld& world() { return host::Board::instance().world(); }
  // Returns a copy of the frames sent since boot; a later check does not alter a vector already
  // taken.
  std::vector<models::RfFrame> framesOnAir() const {
    const auto& all = world().reader().framesSent();
    return {all.begin() + static_cast<std::ptrdiff_t>(frames_before_), all.end()};
  }

  // Exactly MFRC522_MAX_LEN bytes on the heap: ASan guards both ends.
  std::unique_ptr<uint8_t[]> id_ = std::make_unique<uint8_t[]>(MFRC522_MAX_LEN);
  std::size_t frames_before_ = 0;
};

TEST_F(CardCheckTest, FourByteCardGivesIdentifierAndCheckByte) {
  ASSERT_NO_FATAL_FAILURE(boot({{"card", {0x12, 0x34, 0x56, 0x78}}}));
  ASSERT_TRUE(rc522_checkCard(id_.get()));
  // The fifth byte is the XOR of the four before it: 0x12 ^ 0x34 = 0x26, ^ 0x56 = 0x70, ^ 0x78 =
  // 0x08.
  EXPECT_EQ(std::vector<uint8_t>(id_.get(), id_.get() + 5),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x08}));
  EXPECT_EQ(consoleText(), "") << "ATQA (2 bytes) and UID + BCC (5 bytes) are not traced";

  const auto frames = framesOnAir();
  ASSERT_EQ(frames.size(), 3u) << "request, anticollision, halt";
  EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>{PICC_REQIDL});
  EXPECT_EQ(frames[0].last_bits, 7);
  EXPECT_EQ(frames[1].bytes, (std::vector<uint8_t>{0x93, 0x20}));
  EXPECT_EQ(frames[2].bytes, kHaltFrame);
  EXPECT_EQ(frames[2].last_bits, 0) << "anticollision left whole bytes";
}

TEST_F(CardCheckTest, BringUpReachesTheReaderWhole) {
  ASSERT_NO_FATAL_FAILURE(boot({}));
  EXPECT_EQ(world().reader().droppedAccesses(), 0u) << "no frame sent during the reader's start-up";
  EXPECT_EQ(world().reader().peekRegister(MFRC522_REG_MODE), 0x3D);
  EXPECT_EQ(world().reader().peekRegister(MFRC522_REG_T_MODE), 0x80);
}

TEST_F(CardCheckTest, SevenByteCardShowsCascadeLevelOne) {
  ASSERT_NO_FATAL_FAILURE(boot({{"long", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}}));
  ASSERT_TRUE(rc522_checkCard(id_.get()));
  // A seven-byte identifier does not fit in one level, so the card answers with the cascade tag
  // 0x88 and its first three bytes. The check byte covers the tag as well and comes to 0xBF.
  EXPECT_EQ(std::vector<uint8_t>(id_.get(), id_.get() + 5),
            (std::vector<uint8_t>{0x88, 0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22}));
}

TEST_F(CardCheckTest, TwoCardsCollideAndAreReportedAsError) {
  ASSERT_NO_FATAL_FAILURE(
      boot({{"first", {0x12, 0x34, 0x56, 0x78}}, {"second", {0x9A, 0xBC, 0xDE, 0xF0}}}));
  EXPECT_FALSE(rc522_checkCard(id_.get()));
  EXPECT_EQ(consoleText(), "error\r\n");
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // sent.
  ASSERT_FALSE(framesOnAir().empty());
  EXPECT_EQ(framesOnAir().back().bytes, kHaltFrame) << "halt is sent after a failure too";
}

TEST_F(CardCheckTest, NoCardStillSendsHaltWithSevenBitLastByteSilently) {
  ASSERT_NO_FATAL_FAILURE(boot({}));
  EXPECT_FALSE(rc522_checkCard(id_.get()));
  EXPECT_EQ(consoleText(), "");
  const auto frames = framesOnAir();
  ASSERT_EQ(frames.size(), 2u) << "request and halt, no anticollision";
  EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>{PICC_REQIDL});
  EXPECT_EQ(frames[1].bytes, kHaltFrame);
  EXPECT_EQ(frames[1].last_bits, 7) << "TxLastBits left at 7 by the request";
}

// Each check ends with a halt frame, yet a card that stays in the field must answer the next
// request too.
TEST_F(CardCheckTest, CardIsFoundAgainOnEveryCheck) {
  ASSERT_NO_FATAL_FAILURE(boot({{"card", {0x04, 0xA3, 0x1B, 0x00}}}));
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_TRUE(rc522_checkCard(id_.get())) << "poll " << poll;
  }
}

TEST(CompareIds, ComparesTheFourIdentifierBytes) {
  uint8_t a[MFRC522_MAX_LEN] = {1, 2, 3, 4, 5};
  // Only the fifth byte differs here, and the identifiers must still match; a change in the fourth
  // byte then breaks the match.
  uint8_t b[MFRC522_MAX_LEN] = {1, 2, 3, 4, 9};
  EXPECT_TRUE(rc522_compareIds(a, b));
  b[3] = 0;
  EXPECT_FALSE(rc522_compareIds(a, b));
}

}  // namespace
}  // namespace app_test
