// I2C1 as a slave on a bus driven by the host master model: which addresses
// it takes, how long it holds SCL, what it answers with and without clock
// stretching, and its set-up rules. A small stand-in for the firmware's
// interrupt handler serves the flags after a chosen latency.
#include <gtest/gtest.h>

#include <optional>

#include "emulator/peripherals/i2c.h"
#include "fake_board.h"
#include "models/i2c_bus.h"

namespace emulator {
namespace {

using models::I2cBusMaster;
using models::I2cOutcome;
using models::I2cRecord;
using models::I2cTransaction;
using models::kMicrosecond;
using models::kMillisecond;

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kTimingr = 0x10, kIsr = 0x18,
                   kIcr = 0x1C, kRxdr = 0x24, kTxdr = 0x28;
// CR1
constexpr uint32_t kPe = 1u << 0, kTxie = 1u << 1, kRxie = 1u << 2, kAddrie = 1u << 3, kNackie = 1u << 4,
                   kStopie = 1u << 5, kTcie = 1u << 6, kErrie = 1u << 7, kSbc = 1u << 16, kNoStretch = 1u << 17,
                   kGcen = 1u << 19;
constexpr uint32_t kServed = kTxie | kRxie | kAddrie | kNackie | kStopie | kTcie | kErrie;
// CR2
constexpr uint32_t kNack = 1u << 15, kReload = 1u << 24;
// ISR
constexpr uint32_t kTxe = 1u << 0, kTxis = 1u << 1, kRxne = 1u << 2, kAddr = 1u << 3, kNackf = 1u << 4,
                   kStopf = 1u << 5, kTcr = 1u << 7, kBerr = 1u << 8, kOvr = 1u << 10, kBusy = 1u << 15,
                   kDir = 1u << 16;
constexpr uint32_t kOaEnable = 1u << 15, kOa1TenBit = 1u << 10;

// Plays the firmware's interrupt handler: each time the model drives line 23
// high it looks at the flags and serves each one after its latency.
class ServingBoard : public testing::FakeBoard {
 public:
  void setIrqLevel(int irq, bool high) override {
    FakeBoard::setIrqLevel(irq, high);
    if (i2c == nullptr || irq != I2c::kIrq || !high) return;
    const uint32_t isr = i2c->peek(kIsr);
    if ((isr & kAddr) != 0) later(address_latency, [this] { serveAddress(); });
    if ((isr & kRxne) != 0) later(data_latency, [this] { takeByte(); });
    if ((isr & kTxis) != 0) later(data_latency, [this] { giveByte(); });
    if ((isr & kTcr) != 0) later(data_latency, [this] { reloadOneByte(); });
    if ((isr & (kStopf | kNackf)) != 0) later(data_latency, [this] { i2c->write(kIcr, kStopf | kNackf, 4); });
  }

  I2c* i2c = nullptr;
  Picoseconds address_latency = 2 * kMicrosecond;
  Picoseconds data_latency = 2 * kMicrosecond;
  bool nack_writes = false;           // NACK the first data byte, as the firmware does unarmed
  std::optional<std::size_t> nack_byte;  // with slave byte control: NACK this received byte (0-based)
  std::vector<uint8_t> received;
  uint8_t next_tx = 0xA0;

 private:
  void later(Picoseconds delay, std::function<void()> action) {
    scheduler().scheduleIn(delay, [action = std::move(action)](Picoseconds) { action(); });
  }
  void serveAddress() {
    const uint32_t isr = i2c->peek(kIsr);
    if ((isr & kAddr) == 0) return;
    if ((isr & kDir) != 0) {
      i2c->write(kIsr, kTxe, 4);
    } else if (nack_writes) {
      i2c->write(kCr2, i2c->peek(kCr2) | kNack, 4);
    }
    i2c->write(kIcr, kAddr, 4);
  }
  void takeByte() {
    if ((i2c->peek(kIsr) & kRxne) == 0) return;
    received.push_back(static_cast<uint8_t>(i2c->read(kRxdr, 4)));
    if (nack_byte && received.size() == *nack_byte + 1) i2c->write(kCr2, i2c->peek(kCr2) | kNack, 4);
  }
  void reloadOneByte() { i2c->write(kCr2, (i2c->peek(kCr2) & ~0xFF'0000u) | 1u << 16, 4); }  // NBYTES = 1
  void giveByte() {
    if ((i2c->peek(kIsr) & kTxis) != 0) i2c->write(kTxdr, next_tx++, 4);
  }
};

class I2cTest : public ::testing::Test {
 protected:
  I2cTest() { board.i2c = &i2c; }

  // The order the platform uses: timing with PE clear, own address 0x7E, enable.
  void setUp(uint32_t cr1_extra = kServed, uint32_t oar1 = kOaEnable | 0xFC, uint32_t oar2 = 0) {
    i2c.write(kTimingr, 0x2000'090E, 4);
    i2c.write(kOar1, oar1, 4);
    i2c.write(kOar2, oar2, 4);
    i2c.write(kCr1, kPe | cr1_extra, 4);
  }
  // Runs one transaction to its end and returns what the host saw.
  I2cRecord transact(I2cTransaction transaction, uint32_t scl_hz = 100'000) {
    host.setSettings({scl_hz, 25 * kMillisecond});
    host.submit(std::move(transaction), board.now() + 10 * kMicrosecond);
    for (int i = 0; i < 100 && !host.idle(); ++i) board.advance(kMillisecond);
    EXPECT_TRUE(host.idle());
    return host.records().back();
  }

  ServingBoard board;
  I2c i2c{board};
  I2cBusMaster host{i2c, [this](Picoseconds at, std::function<void(Picoseconds)> callback) {
                      board.scheduler().schedule(at, [at, callback = std::move(callback)](Picoseconds) {
                        callback(at);
                      });
                    }};
};

struct AddressCase {
  const char* name;
  uint32_t cr1_extra;
  uint32_t oar1;
  uint32_t oar2;
  models::I2cAddress address;
  bool acked;
  uint32_t addcode;  // ADDCODE when acked
};

class AddressMatch : public I2cTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressMatch, TheAddressIsAckedOnlyWhereAnOwnAddressTakesIt) {
  const AddressCase& c = GetParam();
  setUp(kServed | c.cr1_extra, c.oar1, c.oar2);
  const I2cRecord record = transact({c.address, {0x5A}});
  ASSERT_FALSE(record.sent.empty());
  const auto address_bytes = static_cast<std::size_t>(c.address.ten_bit ? 2 : 1);
  const bool acked = record.sent.size() > address_bytes && record.sent[address_bytes - 1].acked;
  EXPECT_EQ(acked, c.acked) << describe(record);
  EXPECT_EQ(record.outcome, c.acked ? I2cOutcome::kCompleted : I2cOutcome::kAddressNacked);
  if (c.acked) {
    EXPECT_EQ((i2c.peek(kIsr) >> 17) & 0x7F, c.addcode);
    EXPECT_EQ(board.received, std::vector<uint8_t>{0x5A});
  } else {
    EXPECT_TRUE(board.received.empty());
    EXPECT_EQ(i2c.peek(kIsr) & (kAddr | kStopf), 0u) << "a transfer for another slave sets no flag";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressMatch,
    ::testing::Values(
        AddressCase{"OwnAddress7E", 0, kOaEnable | 0xFC, 0, {0x7E}, true, 0x7E},
        AddressCase{"Address3FIsNotOurs", 0, kOaEnable | 0xFC, 0, {0x3F}, false, 0},
        AddressCase{"OwnAddressSwitchedOff", 0, 0xFC, 0, {0x7E}, false, 0},
        AddressCase{"GeneralCallWithoutGcen", 0, kOaEnable | 0xFC, 0, {0x00}, false, 0},
        AddressCase{"GeneralCallWithGcen", kGcen, kOaEnable | 0xFC, 0, {0x00}, true, 0x00},
        AddressCase{"SecondAddressExact", 0, kOaEnable | 0xFC, kOaEnable | (0x21 << 1), {0x21}, true, 0x21},
        AddressCase{"SecondAddressMaskedLowBits", 0, kOaEnable | 0xFC, kOaEnable | (2u << 8) | (0x20 << 1), {0x23},
                    true, 0x23},
        AddressCase{"SecondAddressMaskKeepsHighBits", 0, kOaEnable | 0xFC, kOaEnable | (2u << 8) | (0x20 << 1),
                    {0x27}, false, 0},
        AddressCase{"MaskedSecondAddressSkipsReserved", 0, 0, kOaEnable | (2u << 8) | (0x7C << 1), {0x7D}, false, 0},
        AddressCase{"TenBitOwnAddress", 0, kOaEnable | kOa1TenBit | 0x2A5, 0, {0x2A5, true}, true, 0x7A},
        AddressCase{"TenBitWrongLowByte", 0, kOaEnable | kOa1TenBit | 0x2A5, 0, {0x2A4, true}, false, 0},
        AddressCase{"SevenBitWhileInTenBitMode", 0, kOaEnable | kOa1TenBit | 0xFC, 0, {0x7E}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cTest, NothingAnswersWhileDisabled) {
  i2c.write(kOar1, kOaEnable | 0xFC, 4);
  const I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1}));
  EXPECT_EQ(record.outcome, I2cOutcome::kAddressNacked);
  EXPECT_EQ(i2c.peek(kIsr) & kBusy, 0u);
}

// With every source off nobody clears ADDR: SCL stays low and the host
// gives up at its time-out, as a host on the real board would.
TEST_F(I2cTest, UnservedAddressHoldsSclUntilTheHostGivesUp) {
  setUp(0);
  const I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1, 2}));
  EXPECT_EQ(record.outcome, I2cOutcome::kBusHeld);
  EXPECT_EQ(record.longest_stretch, 25 * kMillisecond);
  EXPECT_TRUE(i2c.holdsScl());
  EXPECT_NE(i2c.peek(kIsr) & kAddr, 0u);
  EXPECT_TRUE(board.irqs.empty());
  i2c.write(kIcr, kAddr, 4);
  EXPECT_FALSE(i2c.holdsScl());
}

// The hold lasts exactly until software acts: ADDR after the address, a full
// RXDR before the next byte's ACK bit.
TEST_F(I2cTest, StretchesLastUntilSoftwareActs) {
  setUp();
  board.address_latency = 7 * kMicrosecond;
  I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1}), 400'000);
  // ADDR rises with the address's last bit; the hold begins after the ACK bit.
  EXPECT_EQ(record.longest_stretch, 7 * kMicrosecond - host.bitTime());
  EXPECT_EQ(record.outcome, I2cOutcome::kCompleted);

  board.address_latency = 1 * kMicrosecond;
  board.data_latency = 50 * kMicrosecond;  // past the 22.5 us of the next byte at 400 kHz
  record = transact(I2cTransaction::writeTo(0x7E, {1, 2, 3}), 400'000);
  EXPECT_EQ(record.longest_stretch, 50 * kMicrosecond - 9 * host.bitTime());
  EXPECT_EQ(board.received, (std::vector<uint8_t>{1, 1, 2, 3}));
}

TEST_F(I2cTest, TransmitterSendsTxdrAndLearnsTheHostsNack) {
  setUp();
  const I2cRecord record = transact(I2cTransaction::writeThenRead(0x7E, {0x10}, 3));
  EXPECT_EQ(record.outcome, I2cOutcome::kCompleted) << describe(record);
  EXPECT_EQ(record.read, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
  EXPECT_EQ(board.received, std::vector<uint8_t>{0x10});
  EXPECT_NE(i2c.peek(kIsr) & kDir, 0u);
  EXPECT_FALSE(i2c.holdsScl());
  const auto bytes_on_wire = std::size_t{3} + 3;  // two address bytes, one written, three read
  EXPECT_GE(record.duration, static_cast<int64_t>(bytes_on_wire) * 9 * host.bitTime());
}

// A 10-bit read: header and low byte written, then the header again with
// the read bit after a repeated START.
TEST_F(I2cTest, TenBitReadFollowsTheWrittenAddress) {
  setUp(kServed, kOaEnable | kOa1TenBit | 0x2A5);
  const I2cRecord record = transact({{0x2A5, true}, {}, 2});
  EXPECT_EQ(record.outcome, I2cOutcome::kCompleted) << describe(record);
  EXPECT_EQ(record.read, (std::vector<uint8_t>{0xA0, 0xA1}));
  EXPECT_EQ(i2c.peek(kIsr) & (kDir | 0x7Fu << 17), kDir | 0x7Au << 17);
}

// CR2.NACK set while ADDR is served refuses the first data byte; the bit
// clears itself once the NACK is out.
TEST_F(I2cTest, NackBitRefusesTheNextReceivedByte) {
  setUp();
  board.nack_writes = true;
  const I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1, 2}));
  EXPECT_EQ(record.outcome, I2cOutcome::kDataNacked);
  ASSERT_EQ(record.sent.size(), 2u);
  EXPECT_TRUE(record.sent[0].acked);
  EXPECT_FALSE(record.sent[1].acked);
  EXPECT_EQ(i2c.peek(kCr2) & kNack, 0u);
  EXPECT_EQ(board.received, std::vector<uint8_t>{1});  // the refused byte still reaches RXDR
}

// NOSTRETCH: the clock never waits; a byte that finds RXDR full is NACKed and
// lost, a byte wanted from an empty TXDR goes out as 0xFF; both set OVR.
TEST_F(I2cTest, WithoutStretchingOverrunAndUnderrunInsteadOfHolding) {
  setUp(kNoStretch);
  I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1, 2}));
  EXPECT_EQ(record.longest_stretch, Picoseconds{0});
  EXPECT_EQ(record.outcome, I2cOutcome::kDataNacked);
  EXPECT_NE(i2c.peek(kIsr) & kOvr, 0u);
  EXPECT_EQ(i2c.read(kRxdr, 4), 1u);

  i2c.write(kIcr, kOvr | kAddr | kStopf, 4);
  i2c.write(kTxdr, 0x55, 4);
  record = transact(I2cTransaction::readFrom(0x7E, 2));
  EXPECT_EQ(record.read, (std::vector<uint8_t>{0x55, 0xFF}));
  EXPECT_NE(i2c.peek(kIsr) & kOvr, 0u);
}

// Slave byte control with RELOAD: TCR after every byte holds SCL before its
// ACK bit, so software decides that byte's answer.
TEST_F(I2cTest, SlaveByteControlLetsSoftwareNackAChosenByte) {
  i2c.write(kCr2, kReload | 1u << 16, 4);
  setUp(kServed | kSbc);
  board.nack_byte = 1;
  board.data_latency = 30 * kMicrosecond;
  const I2cRecord record = transact(I2cTransaction::writeTo(0x7E, {1, 2, 3}));
  ASSERT_EQ(record.sent.size(), 3u);
  EXPECT_TRUE(record.sent[1].acked);
  EXPECT_FALSE(record.sent[2].acked);
  EXPECT_EQ(record.longest_stretch, 30 * kMicrosecond);
}

TEST_F(I2cTest, MisplacedStopIsABusErrorAndEndsTheTransfer) {
  setUp();
  I2cTransaction transaction = I2cTransaction::writeTo(0x7E, {0xC3});
  transaction.stop_after_bits = 3;
  const I2cRecord record = transact(transaction);
  EXPECT_EQ(record.outcome, I2cOutcome::kBusError);
  const uint32_t isr = i2c.peek(kIsr);
  EXPECT_NE(isr & kBerr, 0u);
  EXPECT_EQ(isr & (kStopf | kBusy), 0u);
  EXPECT_FALSE(i2c.holdsScl());
}

TEST_F(I2cTest, MisplacedStartIsABusErrorAndStartsAFreshTransfer) {
  setUp(0);
  i2c.start(board.now());
  i2c.writeBits(0xFC, 8, board.now());
  ASSERT_TRUE(i2c.acknowledge(board.now()));
  i2c.write(kIcr, kAddr, 4);
  i2c.writeBits(0x12, 5, board.now());
  i2c.start(board.now());
  EXPECT_NE(i2c.peek(kIsr) & kBerr, 0u);
  i2c.writeBits(0xFD, 8, board.now());
  EXPECT_TRUE(i2c.acknowledge(board.now())) << "the START still counts";
  EXPECT_NE(i2c.peek(kIsr) & kDir, 0u);
}

// PE = 0 drops a held SCL and every flag; the configuration stays.
TEST_F(I2cTest, ClearingPeResetsTheStateMachineAndLetsSclGo) {
  setUp(0);
  host.submit(I2cTransaction::writeTo(0x7E, {1}), board.now());
  board.advance(kMillisecond);
  ASSERT_TRUE(i2c.holdsScl());
  i2c.write(kCr1, 0, 4);
  EXPECT_FALSE(i2c.holdsScl());
  board.advance(kMillisecond);
  ASSERT_TRUE(host.idle());
  EXPECT_EQ(host.records().back().outcome, I2cOutcome::kDataNacked);
  EXPECT_LT(host.records().back().longest_stretch, 2 * kMillisecond);
  EXPECT_EQ(i2c.read(kIsr, 4), kTxe);
  EXPECT_EQ(i2c.read(kTimingr, 4), 0x2000'090Eu);
}

TEST_F(I2cTest, LineFollowsFlagsOnlyWithTheirEnables) {
  setUp(0);
  host.submit(I2cTransaction::writeTo(0x7E, {1}), board.now());
  board.advance(kMillisecond);
  EXPECT_TRUE(board.irqs.empty());
  i2c.write(kCr1, kPe | kAddrie, 4);
  EXPECT_TRUE(board.level(I2c::kIrq));
  i2c.write(kIcr, kAddr, 4);
  EXPECT_FALSE(board.level(I2c::kIrq));
}

TEST_F(I2cTest, SettingsThatNeedTheBlockOffAreRefusedWhileItRuns) {
  setUp(0);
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
