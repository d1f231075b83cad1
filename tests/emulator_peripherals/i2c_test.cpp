// I2C1 as the board's slave: set-up rules of the manual and an address
// phase that the firmware never serves.
#include <gtest/gtest.h>

#include "emulator/peripherals/i2c.h"
#include "fake_board.h"

namespace emulator {
namespace {

constexpr uint32_t kCr1 = 0x00, kOar1 = 0x08, kTimingr = 0x10, kIsr = 0x18, kIcr = 0x1C;
constexpr uint32_t kPe = 1u << 0, kAddrie = 1u << 3;
constexpr uint32_t kAddr = 1u << 3, kBusy = 1u << 15, kDir = 1u << 16;

class I2cTest : public ::testing::Test {
 protected:
  // The order the platform uses: timing with PE clear, own address 0x7E, enable.
  void setUp(uint32_t cr1_extra = 0) {
    i2c.write(kTimingr, 0x2000'090E, 4);
    i2c.write(kOar1, 0x8000 | 0xFC, 4);
    i2c.write(kCr1, kPe | cr1_extra, 4);
  }
  testing::FakeBoard board;
  I2c i2c{board};
};

TEST_F(I2cTest, OwnAddressMatchSetsAddrAndStretchesUntilServed) {
  setUp();
  EXPECT_FALSE(i2c.hostAddresses(0x7D, false));
  EXPECT_EQ(i2c.read(kIsr, 4) & kAddr, 0u);
  ASSERT_TRUE(i2c.hostAddresses(0x7E, true));
  const uint32_t isr = i2c.read(kIsr, 4);
  EXPECT_EQ(isr & (kAddr | kBusy | kDir), kAddr | kBusy | kDir);
  EXPECT_EQ((isr >> 17) & 0x7F, 0x7Eu);
  EXPECT_TRUE(board.irqs.empty()) << "ADDRIE is off";
  i2c.write(kIcr, kAddr, 4);
  EXPECT_EQ(i2c.read(kIsr, 4) & kAddr, 0u);
}

TEST_F(I2cTest, AddressMatchRaisesLine23WhenEnabled) {
  setUp(kAddrie);
  ASSERT_TRUE(i2c.hostAddresses(0x7E, false));
  EXPECT_TRUE(board.raised(I2c::kIrq));
}

TEST_F(I2cTest, NothingAnswersWhileDisabled) {
  i2c.write(kOar1, 0x8000 | 0xFC, 4);
  EXPECT_FALSE(i2c.hostAddresses(0x7E, false));
}

TEST_F(I2cTest, ClearingPeResetsTheStatusButKeepsTheConfiguration) {
  setUp();
  i2c.hostAddresses(0x7E, false);
  i2c.write(kCr1, 0, 4);
  EXPECT_EQ(i2c.read(kIsr, 4), 0x1u);
  EXPECT_EQ(i2c.read(kTimingr, 4), 0x2000'090Eu);
}

TEST_F(I2cTest, SettingsThatNeedTheBlockOffAreRefusedWhileItRuns) {
  setUp();
  i2c.write(kTimingr, 0x1234, 4);
  EXPECT_EQ(i2c.read(kTimingr, 4), 0x2000'090Eu);
  i2c.write(kCr1, kPe | (1u << 12), 4);  // ANFOFF with PE set
  EXPECT_EQ(i2c.read(kCr1, 4), kPe);
  i2c.write(kOar1, 0x8000 | 0x20, 4);  // new address while OA1EN is set
  EXPECT_EQ(i2c.read(kOar1, 4), 0x80FCu);
  EXPECT_EQ(board.reports.size(), 3u);
}

}  // namespace
}  // namespace emulator
