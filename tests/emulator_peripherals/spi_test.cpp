// SPI1 as a master: data packing, the RX threshold, FIFO levels, byte
// timing on the scheduler, overrun, and the chip select seen by the slave.
#include <gtest/gtest.h>

#include <deque>

#include "emulator/peripherals/spi.h"
#include "fake_board.h"

namespace emulator {
namespace {

using models::kMicrosecond;

// Exercises the Spi model from the firmware's side, through its registers, and from the slave's
// side, through a recording device on the same bus. A DR write queues bytes, the board's scheduler
// ends each frame after one byte time, and the slave's answer then lands in the receive FIFO.
// Tests therefore enable the SPI, write DR, advance the board and only then look at flags or data.
// Reads of DR and SR change state, so their order is part of what is tested.
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C;
constexpr uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kModf = 1u << 5, kOvr = 1u << 6, kBsy = 1u << 7;
constexpr uint32_t kMasterEnabled = 0x0344;  // SSM, SSI, SPE, MSTR; BR = /2
// DS in bits 11:8 is 0111, which selects 8-bit frames.
constexpr uint32_t kEightBit = 0x0700;
// With FRXTH set, RXNE shows from one received byte; with it clear, from two.
constexpr uint32_t kFrxth = 0x1000;

// Records every byte it sees and answers from a script (then 0xA0 + n).
class RecordingSlave : public models::SpiDevice {
 public:
  void select(bool selected, Picoseconds) override { selects.push_back(selected); }
  uint8_t transfer(uint8_t mosi, Picoseconds now) override {
    received.push_back(mosi);
    times.push_back(now);
    // The byte is already in received, so subtracting 1 makes the first answer 0xA0, the second
    // 0xA1 and so on. The answer depends on the count, not on the byte sent.
    return static_cast<uint8_t>(0xA0 + received.size() - 1);
  }
  std::vector<uint8_t> received;
  std::vector<Picoseconds> times;
  std::vector<bool> selects;
};

class SpiTest : public ::testing::Test {
 protected:
  // The chip select is passed as a callback that reads the selected member, so a test can change
  // it after construction.
  SpiTest() : spi(board, slave, [this] { return selected; }) {}
  // CR2 goes first so that frame size and RX threshold are in place before SPE in CR1 lets queued
  // bytes move.
  void enable(uint32_t cr2, uint32_t cr1 = kMasterEnabled) {
    spi.write(kCr2, cr2, 4);
    spi.write(kCr1, cr1, 4);
  }
  // Not a free look: after an overrun and a DR read, the next call clears OVR.
  uint32_t sr() { return spi.read(kSr, 4); }

  testing::FakeBoard board;  // PCLK 8 MHz
  RecordingSlave slave;
  bool selected = true;
  // Declared last because members are built in declaration order, and the constructor takes board
  // and slave.
  Spi spi;
};

TEST_F(SpiTest, EachByteTakesEightSckPeriodsAtTheProgrammedPrescaler) {
  // A byte takes 8 SCK periods of 2^(BR+1) PCLK cycles. For BR = 3 that is 8 * 16 / 8 MHz = 16 us.
  const std::pair<uint32_t, Picoseconds> cases[] = {
      {0, 2 * kMicrosecond}, {1, 4 * kMicrosecond}, {3, 16 * kMicrosecond}, {7, 256 * kMicrosecond}};
  for (const auto& [br, byte_time] : cases) {
    SCOPED_TRACE(br);
    // The slave lives through all four rounds, so old times must go for indexes 0 and 1 to mean
    // this round.
    slave.times.clear();
    enable(kEightBit | kFrxth, kMasterEnabled | (br << 3));
    const Picoseconds start = board.now();
    spi.write(kDr, 0x11, 1);
    spi.write(kDr, 0x22, 1);
    EXPECT_NE(sr() & kBsy, 0u);
    // One picosecond before the second frame ends, just the first may have reached the slave.
    board.advance(2 * byte_time - Picoseconds{1});
    ASSERT_EQ(slave.times.size(), 1u) << "second byte not done yet";
    board.advance(Picoseconds{1});
    ASSERT_EQ(slave.times.size(), 2u);
    EXPECT_EQ(slave.times[0], start + byte_time);
    EXPECT_EQ(slave.times[1], start + 2 * byte_time);
    EXPECT_EQ(sr() & kBsy, 0u);
    // Takes both received bytes in one access. Left unread, they would fill the four-byte FIFO by
    // the second round and overrun in the third.
    spi.read(kDr, 2);
  }
}

struct PackingCase {
  const char* name;
  uint32_t cr2;
  int write_bytes;      // access size of each DR write
  int writes;
  int read_bytes;       // access size of the DR read
  int frames_for_rxne;  // frames received before RXNE shows
  uint32_t first_read;  // value of the first DR read once RXNE is set
};

class SpiPacking : public SpiTest, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(SpiPacking, RxneFollowsTheThresholdAndAccessSizeMovesBytes) {
  const PackingCase& c = GetParam();
  enable(c.cr2);
  // All writes happen before time moves, so the frames run back to back. The values sent do not
  // affect the slave's answers.
  for (int i = 0; i < c.writes; ++i) spi.write(kDr, c.write_bytes == 1 ? 0x10u + i : 0x3412u, c.write_bytes);
  const Picoseconds byte_time = spi.byteTime();
  for (int frame = 1; frame <= c.frames_for_rxne; ++frame) {
    board.advance(byte_time);
    // Comparing on each frame catches RXNE coming too early as well as too late.
    EXPECT_EQ((sr() & kRxne) != 0, frame == c.frames_for_rxne) << "after frame " << frame;
  }
  // The first byte received is the low one: answers 0xA0 and 0xA1 read as 0xA1A0 by halfword,
  // while a byte read takes 0xA0 alone.
  EXPECT_EQ(spi.read(kDr, c.read_bytes), c.first_read);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpiPacking,
    ::testing::Values(PackingCase{"ByteThreshold", kEightBit | kFrxth, 1, 1, 1, 1, 0xA0},
                      PackingCase{"HalfwordThreshold", kEightBit, 1, 2, 2, 2, 0xA1A0},
                      PackingCase{"HalfwordWriteSendsTwoFramesLowByteFirst", kEightBit, 2, 1, 2, 2, 0xA1A0},
                      PackingCase{"ByteReadOfAHalfwordThreshold", kEightBit, 1, 2, 1, 2, 0xA0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpiTest, HalfwordWriteSendsItsLowByteFirst) {
  enable(kEightBit);
  spi.write(kDr, 0x3412, 2);
  board.advance(2 * spi.byteTime());
  EXPECT_EQ(slave.received, (std::vector<uint8_t>{0x12, 0x34}));
}

TEST_F(SpiTest, FifoLevelsAndTxeFollowTheFourByteFifo) {
  enable(kEightBit | kFrxth);
  for (uint8_t b = 0; b < 4; ++b) spi.write(kDr, b, 1);
  // One byte went to the shifter, three wait: TXE needs at most half full.
  EXPECT_EQ((sr() >> 11) & 0x3, 3u);
  EXPECT_EQ(sr() & kTxe, 0u);
  board.advance(spi.byteTime());
  // The second byte has moved to the shifter and two wait, exactly half the FIFO, so TXE is back.
  EXPECT_EQ((sr() >> 11) & 0x3, 2u);
  EXPECT_NE(sr() & kTxe, 0u);
  EXPECT_EQ((sr() >> 9) & 0x3, 1u);  // FRLVL a quarter
  board.advance(3 * spi.byteTime());
  EXPECT_EQ((sr() >> 9) & 0x3, 3u);  // full
  EXPECT_EQ((sr() >> 11) & 0x3, 0u);
}

TEST_F(SpiTest, FifthUnreadByteOverrunsAndDrReadThenSrReadClearsIt) {
  enable(kEightBit | kFrxth | (1u << 5));  // ERRIE
  for (uint8_t b = 0; b < 4; ++b) spi.write(kDr, b, 1);
  board.advance(4 * spi.byteTime());
  EXPECT_EQ(sr() & kOvr, 0u);
  // Four answers already fill the receive FIFO, so the one to this byte has no place to go.
  spi.write(kDr, 0x55, 1);
  board.advance(spi.byteTime());
  EXPECT_NE(sr() & kOvr, 0u);
  EXPECT_TRUE(board.raised(Spi::kIrq));
  EXPECT_EQ(spi.read(kDr, 1), 0xA0u) << "the FIFO keeps the older bytes";
  // Clearing takes a DR read followed by an SR read. This SR read still returns the flag and
  // clears it afterwards, so the next line sees it gone.
  EXPECT_NE(sr() & kOvr, 0u) << "this SR read clears it";
  EXPECT_EQ(sr() & kOvr, 0u);
}

TEST_F(SpiTest, DeselectedSlaveSeesNothingAndMisoIdlesHigh) {
  selected = false;
  enable(kEightBit | kFrxth);
  spi.write(kDr, 0x42, 1);
  board.advance(spi.byteTime());
  EXPECT_TRUE(slave.received.empty());
  EXPECT_EQ(spi.read(kDr, 1), 0xFFu);
  // The master clocks the byte out whether or not a slave listens, and the trace records it with
  // its select state.
  ASSERT_EQ(spi.trace().size(), 1u);
  EXPECT_FALSE(spi.trace()[0].selected);
  EXPECT_EQ(spi.trace()[0].mosi, 0x42);
}

TEST_F(SpiTest, TraceRecordingOffStillExchangesBytes) {
  spi.setTraceRecording(false);
  enable(kEightBit | kFrxth);
  spi.write(kDr, 0x42, 1);
  board.advance(spi.byteTime());
  EXPECT_EQ(slave.received, std::vector<uint8_t>{0x42});
  EXPECT_EQ(spi.read(kDr, 1), 0xA0u);
  EXPECT_TRUE(spi.trace().empty());
}

TEST_F(SpiTest, NothingMovesUntilMasterAndSpeAreSet) {
  spi.write(kCr2, kEightBit | kFrxth, 4);
  // Written before SPE, the byte waits in the transmit FIFO; setting SPE later sends it without
  // another DR write.
  spi.write(kDr, 0x42, 1);
  board.advance(100 * kMicrosecond);
  EXPECT_TRUE(slave.received.empty());
  spi.write(kCr1, kMasterEnabled, 4);
  board.advance(spi.byteTime());
  EXPECT_EQ(slave.received, (std::vector<uint8_t>{0x42}));
}

TEST_F(SpiTest, MasterWithInternalSlaveSelectLowIsAModeFault) {
  spi.write(kCr1, 0x0244, 4);  // SSM, SPE, MSTR but SSI clear
  EXPECT_NE(sr() & kModf, 0u);
  EXPECT_EQ(spi.read(kCr1, 4) & 0x44u, 0u) << "SPE and MSTR dropped";
}

// A reset (RCC's reset bit) cancels the frame in flight: its end never
// reaches the slave or the FIFO afterwards.
TEST_F(SpiTest, ResetCancelsTheFrameInFlight) {
  enable(kEightBit | kFrxth);
  spi.write(kDr, 0x11, 1);
  spi.reset();
  board.advance(100 * kMicrosecond);
  EXPECT_TRUE(slave.received.empty());
  EXPECT_EQ(sr() & kRxne, 0u);
  // Picoseconds::max() here means nothing is scheduled: the frame's end event is gone, not merely
  // ignored when it fires.
  EXPECT_EQ(board.scheduler().nextDeadline(), Picoseconds::max());
}

}  // namespace
}  // namespace emulator
