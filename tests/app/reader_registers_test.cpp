// Register frames on the wire, read-modify-write, and the reader bring-up.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "RFID.h"
#include "firmware_harness.h"
#include "main.h"
#include "scripted_reader.h"

namespace app_test {
namespace {

// Checks the SPI traffic of the reader driver byte by byte: how a register number becomes an
// address byte, how bits are changed in place, and which reset edges and frames the bring-up
// produces. The fixture boots the firmware first, then puts reader_ on the SPI bus and notes how
// many frames and pin writes the board has logged. Tests call one driver function and compare what
// came after those marks, or what reader_ logged, with expected values. The order in SetUp
// matters, since marks taken before the boot would let boot traffic into the comparisons.
class ReaderRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bootFirmware());
    board().setSpiDevice(&reader_);
    frames_before_ = board().spiFrames().size();
    pin_writes_before_ = board().pinWrites().size();
  }
  // The board is a singleton that outlives the fixture, while reader_ dies with it, so the pointer
  // must be withdrawn here.
  void TearDown() override { board().setSpiDevice(nullptr); }

  static host::Board& board() { return host::Board::instance(); }

  // Copies the frames logged since SetUp. The log must only have grown since then, or the start
  // iterator would lie past the end.
  std::vector<host::SpiFrame> newFrames() const {
    const auto& all = board().spiFrames();
    return {all.begin() + static_cast<std::ptrdiff_t>(frames_before_), all.end()};
  }

  ScriptedReader reader_;
  std::size_t frames_before_ = 0;
  std::size_t pin_writes_before_ = 0;
};

// --- Address byte framing ---------------------------------------------------

struct FramingCase {
  const char* name;
  bool write;
  uint8_t reg;    // as passed to the driver
  uint8_t value;  // written, or scripted for the addressed register
  // Bytes the driver clocks out: the register shifted left by one and masked with 0x7E, plus 0x80
  // for a read. Register 0x37 gives 0x6E, and 0xEE when read.
  std::vector<uint8_t> mosi;
  uint8_t addressed;  // register the reader sees
};

class RegisterFraming : public ReaderRegisterTest,
                        public ::testing::WithParamInterface<FramingCase> {};

TEST_P(RegisterFraming, OneChipSelectWindowWithAddressByteAndData) {
  const FramingCase& c = GetParam();
  if (c.write) {
    rc522_regWrite8(c.reg, c.value);
  } else {
    reader_.set(c.addressed, c.value);
    EXPECT_EQ(rc522_regRead8(c.reg), c.value);
  }

  const auto frames = newFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].chip_selected);
  EXPECT_EQ(frames[0].mosi, c.mosi);
  ASSERT_EQ(reader_.accesses().size(), 1u);
  EXPECT_EQ(reader_.accesses()[0].reg, c.addressed);
  EXPECT_EQ(reader_.accesses()[0].write, c.write);
  // RFID_CS idles high between frames.
  EXPECT_TRUE(board().pin('A', 4).output_level);
}

// The mask drops register bits above 0x3F: 0x41 shifted is 0x82, masked 0x02, so with the read bit
// 0x82 goes out and register 0x01 answers.
INSTANTIATE_TEST_SUITE_P(
    Frames, RegisterFraming,
    ::testing::Values(FramingCase{"ReadVersion", false, 0x37, 0x92, {0xEE, 0x00}, 0x37},
                      FramingCase{"WriteSoftReset", true, 0x01, 0x0F, {0x02, 0x0F}, 0x01},
                      FramingCase{"ReadAbove3FWraps", false, 0x41, 0x5A, {0x82, 0x00}, 0x01},
                      FramingCase{"WriteAbove3FWraps", true, 0xFF, 0x11, {0x7E, 0x11}, 0x3F}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Read-modify-write --------------------------------------------------------

struct BitOpCase {
  const char* name;
  bool set;
  uint8_t before;
  uint8_t mask;
  uint8_t written;
};

class BitOperations : public ReaderRegisterTest,
                      public ::testing::WithParamInterface<BitOpCase> {};

TEST_P(BitOperations, ReadThenAlwaysWrite) {
  const BitOpCase& c = GetParam();
  reader_.set(MFRC522_REG_MODE, c.before);
  if (c.set) {
    rc522_setBit(MFRC522_REG_MODE, c.mask);
  } else {
    rc522_clearBit(MFRC522_REG_MODE, c.mask);
  }
  const auto& log = reader_.accesses();
  // Exactly one read and one write, even when the mask changes nothing: 0x0F with 0x03 set stays
  // 0x0F and is still written.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].write);
  EXPECT_TRUE(log[1].write);
  EXPECT_EQ(log[1].reg, MFRC522_REG_MODE);
  EXPECT_EQ(log[1].value, c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, BitOperations,
    ::testing::Values(BitOpCase{"SetNewBit", true, 0x00, 0x80, 0x80},
                      BitOpCase{"SetAlreadySet", true, 0x0F, 0x03, 0x0F},
                      BitOpCase{"ClearSetBit", false, 0xFF, 0x80, 0x7F},
                      BitOpCase{"ClearAlreadyClear", false, 0xF0, 0x0F, 0xF0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Bring-up -----------------------------------------------------------------

// One entry of the expected transaction list: a reset-line edge or a frame.
struct Transaction {
  bool reset_line;  // true: RFID_RST write with `level`; false: SPI frame `mosi`
  bool level = false;
  std::vector<uint8_t> mosi = {};

  // Compares all three members, so a reset edge must keep an empty mosi and a frame must keep
  // level false, or equal transactions would differ.
  bool operator==(const Transaction&) const = default;
};

// Lets GoogleTest print a mismatch readably. std::hex sticks to the stream, hence the std::dec at
// the end.
std::ostream& operator<<(std::ostream& out, const Transaction& t) {
  if (t.reset_line) {
    return out << "RFID_RST " << (t.level ? "high" : "low");
  }
  out << "frame";
  for (uint8_t byte : t.mosi) {
    out << ' ' << std::hex << static_cast<int>(byte);
  }
  return out << std::dec;
}

struct InitCase {
  const char* name;
  uint8_t tx_control;
  std::vector<Transaction> antenna;  // what follows the first TxControlReg read
};

class ReaderBringUp : public ReaderRegisterTest,
                      public ::testing::WithParamInterface<InitCase> {};

TEST_P(ReaderBringUp, ExactTransactionSequence) {
  const InitCase& c = GetParam();
  reader_.set(MFRC522_REG_TX_CONTROL, c.tx_control);
  rc522_init();

  // Merge reset-line writes and frames in board time.
  std::vector<std::pair<Picoseconds, Transaction>> timed;
  const auto& writes = board().pinWrites();
  for (std::size_t i = pin_writes_before_; i < writes.size(); ++i) {
    if (writes[i].port == 'B' && writes[i].mask == RFID_RST_Pin) {
      timed.push_back({writes[i].at, Transaction{true, writes[i].level}});
    }
  }
  for (const auto& frame : newFrames()) {
    timed.push_back({frame.start, Transaction{false, false, frame.mosi}});
  }
  // Equal times keep their insertion order, which puts pin writes ahead of frames. The comparison
  // uses time alone because Transaction has no ordering.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Transaction> expected = {
      {true, false},           {true, true},
      {false, false, {0x02, 0x0F}},  // CommandReg <- SoftReset
      {false, false, {0x54, 0x80}},  // TModeReg
      {false, false, {0x56, 0xA9}},  // TPrescalerReg
      {false, false, {0x5A, 0xE8}},  // TReloadReg low byte first
      {false, false, {0x58, 0x03}},  // TReloadReg high
      {false, false, {0x2A, 0x40}},  // TxASKReg
      {false, false, {0x22, 0x3D}},  // ModeReg
      {false, false, {0xA8, 0x00}},  // TxControlReg read
  };
  expected.insert(expected.end(), c.antenna.begin(), c.antenna.end());

  // Stops at the shorter list so a missing or extra transaction cannot index past the end; the
  // size check below reports it.
  for (std::size_t i = 0; i < std::min(expected.size(), timed.size()); ++i) {
    EXPECT_EQ(timed[i].second, expected[i]) << "transaction " << i;
  }
  EXPECT_EQ(timed.size(), expected.size()) << "every expected transaction, and nothing else";
  EXPECT_TRUE(board().pin('B', 2).output_level) << "reader left out of reset";
}

TEST_F(ReaderRegisterTest, FirstFrameWaitsForTheReaderToLeavePowerDown) {
  rc522_init();
  std::optional<Picoseconds> released;
  const auto& writes = board().pinWrites();
  for (std::size_t i = pin_writes_before_; i < writes.size(); ++i) {
    if (writes[i].port == 'B' && writes[i].mask == RFID_RST_Pin && writes[i].level) {
      // Later high writes overwrite earlier ones, so the delay is measured from the last release.
      released = writes[i].at;
    }
  }
  ASSERT_TRUE(released.has_value());
  const auto frames = newFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(frames.front().start - *released, models::ReaderModel::kDefaultPowerUpDelay)
      << "a frame inside the reader's start-up time is lost";
}

// Only 0x80 has both low bits clear, so it alone leads to a second read and a write of 0x80 | 0x03
// = 0x83. One set bit is enough to suppress the write.
INSTANTIATE_TEST_SUITE_P(
    Antenna, ReaderBringUp,
    ::testing::Values(
        InitCase{"BothDriversOffAreSwitchedOn", 0x80,
                 {{false, false, {0xA8, 0x00}}, {false, false, {0x28, 0x83}}}},
        InitCase{"OnlyTx1OnWritesNothing", 0x81, {}},
        InitCase{"OnlyTx2OnWritesNothing", 0x82, {}},
        InitCase{"BothOnWritesNothing", 0x03, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test
