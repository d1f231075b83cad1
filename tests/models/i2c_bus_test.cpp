// The host's I2C bus master on its own: bus order and timing of each kind of
// transaction, NACK handling, clock stretching and the stretch time-out,
// against a scripted slave and a plain event loop (no emulator).
#include "models/i2c_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace models {
namespace {

// Runs an I2cBusMaster against a slave that logs its bus calls, and compares the log, the master's
// records and its two lines with results worked out by hand. EventLoop is the clock: master and
// slave schedule callbacks on it, and runAll plays them in time order until none is left. The
// fixture's run submits one transaction, drains the loop and returns its record. BusProbe decodes
// the SCL and SDA edges independently of the slave's log, and must be attached before the
// transaction runs.
class EventLoop {
 public:
  // A time already past is moved up to now, so time never runs backwards. Events at equal times
  // run in the order they were added, as a multimap keeps equal keys in that order.
  void at(Picoseconds when, std::function<void(Picoseconds)> callback) {
    events_.emplace(std::max(when, now_), std::move(callback));
  }
  void runAll() {
    while (!events_.empty()) {
      auto first = events_.begin();
      now_ = first->first;
      // Taken out of the map before the call, since the callback may add events of its own.
      auto callback = std::move(first->second);
      events_.erase(first);
      callback(now_);
    }
  }
  Picoseconds now() const { return now_; }

 private:
  std::multimap<Picoseconds, std::function<void(Picoseconds)>> events_;
  Picoseconds now_{0};
};

// Writes down every bus call; NACKs the bytes it is told to, holds SCL for a
// while after it ACKs an address, and sends bytes from a list.
class ScriptedSlave : public I2cTarget {
 public:
  explicit ScriptedSlave(EventLoop& loop) : loop_(loop) {}

  void start(Picoseconds) override { calls.push_back("S"); }
  void stop(Picoseconds now) override {
    calls.push_back("P");
    stop_at = now;
  }
  void writeBits(uint8_t value, int bits, Picoseconds) override {
    last_ = value;
    // A byte cut short is logged with its whole value and the bits sent: WC3/3 is 0xC3 stopped
    // after three bits.
    calls.push_back("W" + hex(value) + (bits == 8 ? "" : "/" + std::to_string(bits)));
  }
  bool acknowledge(Picoseconds now) override {
    // Matched by value, not by position, so an address must be listed as its byte on the wire.
    const bool ack = nacked.count(last_) == 0;
    calls.push_back(ack ? "a" : "n");
    // Only the first ACK holds SCL, so a later transaction on the same slave is not held again.
    if (ack && address_hold > Picoseconds{0} && !held_once_) {
      held_once_ = true;
      holding_ = true;
      loop_.at(now + address_hold, [this](Picoseconds at) {
        // Cleared before the listener runs, so that holdsScl already answers false from inside it.
        holding_ = false;
        listener_(at);
      });
    }
    return ack;
  }
  uint8_t readByte(Picoseconds) override {
    calls.push_back("R");
    return next_read_++;
  }
  void masterAcknowledge(bool ack, Picoseconds) override { calls.push_back(ack ? "ma" : "mn"); }
  bool holdsScl() const override { return holding_; }
  void setSclReleaseListener(std::function<void(Picoseconds)> listener) override { listener_ = std::move(listener); }

  std::set<uint8_t> nacked;
  Picoseconds address_hold{0};
  std::vector<std::string> calls;
  Picoseconds stop_at{-1};

 private:
  static std::string hex(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
  }
  EventLoop& loop_;
  uint8_t last_ = 0;
  uint8_t next_read_ = 0x30;
  bool holding_ = false;
  bool held_once_ = false;
  std::function<void(Picoseconds)> listener_;
};

class I2cBusMasterTest : public ::testing::Test {
 protected:
  I2cRecord run(I2cTransaction transaction, uint32_t hz = 100'000) {
    // The 25 ms time-out is far above the 40 us holds of the tests that use run, so none of them
    // times out.
    master.setSettings({hz, 25 * kMillisecond});
    master.submit(std::move(transaction), kMicrosecond);
    loop.runAll();
    EXPECT_TRUE(master.idle());
    return master.records().back();
  }
  std::string calls() const {
    std::string text;
    for (const auto& call : slave.calls) text += call + " ";
    return text;
  }

  // The order matters: the slave refers to the loop and the master to the slave, and members are
  // built in this order and destroyed in reverse.
  EventLoop loop;
  ScriptedSlave slave{loop};
  I2cBusMaster master{slave, [this](Picoseconds at, std::function<void(Picoseconds)> callback) {
                        loop.at(at, std::move(callback));
                      }};
};

struct ShapeCase {
  const char* name;
  I2cTransaction transaction;
  uint32_t hz;
  const char* calls;
  int bit_times;  // START, 9 per byte, repeated START, STOP
};

class TransactionShape : public I2cBusMasterTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TransactionShape, BusOrderAndDurationFollowTheSclRate) {
  const ShapeCase& c = GetParam();
  const I2cRecord record = run(c.transaction, c.hz);
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(record.outcome, I2cOutcome::kCompleted);
  EXPECT_EQ(record.at, kMicrosecond);
  // At 400 kHz a bit is 10^12 / 400000 = 2500000 ps, so 29 bits take 72.5 us; at 100 kHz they take
  // 290 us.
  EXPECT_EQ(record.duration, c.bit_times * Picoseconds{kSecond.count() / c.hz});
  EXPECT_EQ(record.longest_stretch, Picoseconds{0});
}

// The address byte is the 7-bit address shifted left, with the read bit last: 0x7E gives FC to
// write and FD to read. The ten-bit 0x2A5 sends its top two bits in F4 and the rest as A5; after
// the repeated START, F5 alone is enough. That makes 1 + 18 + 1 + 18 + 1 = 39 bit times.
INSTANTIATE_TEST_SUITE_P(
    Table, TransactionShape,
    ::testing::Values(
        ShapeCase{"Write100k", I2cTransaction::writeTo(0x7E, {1, 2}), 100'000, "S WFC a W01 a W02 a P ", 29},
        ShapeCase{"Write400k", I2cTransaction::writeTo(0x7E, {1, 2}), 400'000, "S WFC a W01 a W02 a P ", 29},
        ShapeCase{"Read", I2cTransaction::readFrom(0x7E, 2), 100'000, "S WFD a R ma R mn P ", 29},
        ShapeCase{"WriteThenReadWithRepeatedStart", I2cTransaction::writeThenRead(0x3F, {9}, 1), 400'000,
                  "S W7E a W09 a S W7F a R mn P ", 39},
        ShapeCase{"GeneralCall", I2cTransaction::generalCall({6}), 100'000, "S W00 a W06 a P ", 20},
        ShapeCase{"TenBitRead", I2cTransaction{{0x2A5, true}, {}, 1}, 100'000, "S WF4 a WA5 a S WF5 a R mn P ", 39}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cBusMasterTest, AddressNackEndsWithStopAtOnce) {
  // 0x3E shifted left by one, as the slave sees it in a write.
  slave.nacked = {0x7C};
  const I2cRecord record = run(I2cTransaction::writeThenRead(0x3E, {1, 2}, 2));
  EXPECT_EQ(calls(), "S W7C n P ");
  EXPECT_EQ(record.outcome, I2cOutcome::kAddressNacked);
  ASSERT_EQ(record.sent.size(), 1u);
  EXPECT_TRUE(record.sent[0].address);
  EXPECT_FALSE(record.sent[0].acked);
  EXPECT_TRUE(record.read.empty());
}

TEST_F(I2cBusMasterTest, DataNackDropsTheRestOfTheTransaction) {
  slave.nacked = {0x02};
  const I2cRecord record = run(I2cTransaction::writeThenRead(0x7E, {1, 2, 3}, 2));
  EXPECT_EQ(calls(), "S WFC a W01 a W02 n P ");
  EXPECT_EQ(record.outcome, I2cOutcome::kDataNacked);
  // The start at 1 us shows as 0.001000 ms. START, three bytes and STOP are 29 bits of 10 us; the
  // last data byte and the read never reach the bus.
  EXPECT_EQ(describe(record), "0.001000 ms 7E [FC]+ 01+ 02-: data NACK, 290.0 us, longest stretch 0.0 us");
}

TEST_F(I2cBusMasterTest, StretchDelaysTheTransferAndIsMeasured) {
  // The slave starts holding at its ACK; the master feels it from the end of
  // the ACK clock, one bit later.
  slave.address_hold = 40 * kMicrosecond;
  const I2cRecord record = run(I2cTransaction::writeTo(0x7E, {1}), 400'000);
  EXPECT_EQ(record.longest_stretch, 40 * kMicrosecond - master.bitTime());
  // A bit is 2.5 us. START, two bytes and STOP are 20 bits, but the hold overlaps the ACK bit,
  // which leaves 19 bits and 40 us: 87.5 us, of which 37.5 us is stretch.
  EXPECT_EQ(record.duration, 19 * master.bitTime() + 40 * kMicrosecond);
  EXPECT_EQ(record.outcome, I2cOutcome::kCompleted);
}

// Beyond the time-out the master gives up without a STOP (it cannot make
// one while SCL is low); the next transaction waits at its START until the
// slave lets go.
TEST_F(I2cBusMasterTest, TimeOutReportsTheBusHeldAndTheNextOneWaits) {
  std::vector<I2cOutcome> seen;
  master.setRecordListener([&](const I2cRecord& record) { seen.push_back(record.outcome); });
  master.setSettings({100'000, kMillisecond});
  slave.address_hold = 1500 * kMicrosecond;
  // Both are queued before the loop runs, so the second has to wait for the first to end.
  master.submit(I2cTransaction::writeTo(0x7E, {1}), Picoseconds{0});
  master.submit(I2cTransaction::writeTo(0x7E, {2}), Picoseconds{0});
  loop.runAll();
  ASSERT_EQ(master.records().size(), 2u);
  const I2cRecord& held = master.records()[0];
  EXPECT_EQ(held.outcome, I2cOutcome::kBusHeld);
  EXPECT_EQ(held.longest_stretch, kMillisecond);
  // START and the address byte take 100 us, then the wait runs to its 1 ms limit: 1100 us.
  EXPECT_EQ(held.duration, 10 * master.bitTime() + kMillisecond);
  const I2cRecord& next = master.records()[1];
  EXPECT_EQ(next.at, held.at + held.duration);
  // The hold began at the ACK, 90 us in, and ends at 1590 us. The second transaction starts at
  // 1100 us and so waits 490 us, within the limit.
  EXPECT_EQ(next.longest_stretch, 9 * master.bitTime() + 1500 * kMicrosecond - held.duration);
  EXPECT_EQ(next.outcome, I2cOutcome::kCompleted);
  EXPECT_EQ(calls(), "S WFC a S WFC a W02 a P ");
  EXPECT_EQ(seen, (std::vector<I2cOutcome>{I2cOutcome::kBusHeld, I2cOutcome::kCompleted}));
}

TEST_F(I2cBusMasterTest, MisplacedStopComesInsideTheByte) {
  I2cTransaction transaction = I2cTransaction::writeTo(0x7E, {0xC3, 0x01});
  transaction.stop_after_bits = 3;
  const I2cRecord record = run(transaction);
  EXPECT_EQ(calls(), "S WFC a WC3/3 P ");
  EXPECT_EQ(record.outcome, I2cOutcome::kBusError);
  // START, nine address bits and three data bits are 13 bit times; the STOP comes half a bit
  // later, 135 us after the start.
  EXPECT_EQ(slave.stop_at, record.at + 13 * master.bitTime() + master.bitTime() / 2);
}


// What a logic analyser on SCL and SDA makes of the master's lines: START
// (S) and STOP (P) from SDA edges while SCL is high, and the bits sampled at
// SCL's rising edges, nine to a byte ("FC a" is 0xFC and its ACK, "x3" a
// byte cut short after three bits).
class BusProbe {
 public:
  // The listeners keep this probe's address, so it must stay in place while the master runs.
  explicit BusProbe(I2cBusMaster& master) {
    master.sclLine().listen([this](bool level, Picoseconds at) { edges_.push_back({at, true, level}); });
    master.sdaLine().listen([this](bool level, Picoseconds at) { edges_.push_back({at, false, level}); });
  }
  std::string decoded() const {
    std::string text;
    bool scl = true;
    bool sda = true;
    std::vector<int> bits;
    for (const Edge& edge : sorted()) {
      if (edge.scl) {
        if (edge.level && !scl) bits.push_back(sda ? 1 : 0);
        scl = edge.level;
      } else {
        if (scl && sda && !edge.level) text += "S ";
        // The clock that a STOP rides on samples no data bit.
        if (scl && !sda && edge.level) text += (bits.size() > 1 ? "x" + std::to_string(bits.size() - 1) + " " : "") + "P ";
        // Also drops the bit sampled on the clock that leads into a repeated START or a STOP,
        // which belongs to no byte.
        if (scl) bits.clear();
        sda = edge.level;
      }
      // Eight bits, highest first, then the acknowledge bit, where low means ACK.
      if (bits.size() == 9) {
        int value = 0;
        for (int i = 0; i < 8; ++i) value = value << 1 | bits[static_cast<std::size_t>(i)];
        char byte[8];
        std::snprintf(byte, sizeof byte, "%02X %c ", value, bits[8] == 0 ? 'a' : 'n');
        text += byte;
        bits.clear();
      }
    }
    return text;
  }
  // Measured from each fall to the next rise; a low that never ends is not counted.
  Picoseconds longestSclLow() const {
    Picoseconds longest{0};
    Picoseconds fell{0};
    for (const Edge& edge : sorted()) {
      if (!edge.scl) continue;
      if (!edge.level) fell = edge.at;
      else longest = std::max(longest, edge.at - fell);
    }
    return longest;
  }
  std::vector<Picoseconds> sclRises() const {
    std::vector<Picoseconds> rises;
    for (const Edge& edge : sorted()) {
      if (edge.scl && edge.level) rises.push_back(edge.at);
    }
    return rises;
  }

 private:
  struct Edge {
    Picoseconds at;
    bool scl;
    bool level;
  };
  // Edges are drawn ahead of time or after the fact; the wire has them in time order.
  std::vector<Edge> sorted() const {
    std::vector<Edge> edges = edges_;
    // Stable, so edges at the same instant keep the order they were reported in; decoded() needs
    // it to tell a START or STOP from a data change.
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
    return edges;
  }
  std::vector<Edge> edges_;
};

struct LinesCase {
  const char* name;
  I2cTransaction transaction;
  uint32_t hz;
  std::set<uint8_t> nacked;
  const char* decoded;
};

class BusLines : public I2cBusMasterTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P(BusLines, DecodeToTheTransactionAtTheSclRate) {
  BusProbe probe(master);
  slave.nacked = GetParam().nacked;
  const I2cRecord record = run(GetParam().transaction, GetParam().hz);
  EXPECT_EQ(probe.decoded(), GetParam().decoded);
  const std::vector<Picoseconds> rises = probe.sclRises();
  // Guards the indexing below. These nine clocks are the address byte's, which each row sends in
  // full.
  ASSERT_GE(rises.size(), 9u);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(rises[i] - rises[i - 1], master.bitTime()) << "clock " << i;
  EXPECT_GE(rises.front(), record.at);
  EXPECT_LE(rises.back(), record.at + record.duration);
}

// Bytes 30 and 31 come from the slave's counter, and the master answers the last one with n. In
// the MisplacedStop row, three data clocks and the STOP's own clock give four samples, hence x3.
INSTANTIATE_TEST_SUITE_P(
    Table, BusLines,
    ::testing::Values(
        LinesCase{"WriteWithDataNack", I2cTransaction::writeTo(0x7E, {1, 2}), 100'000, {0x02}, "S FC a 01 a 02 n P "},
        LinesCase{"ReadNackingTheLast", I2cTransaction::readFrom(0x7E, 2), 400'000, {}, "S FD a 30 a 31 n P "},
        LinesCase{"RepeatedStart", I2cTransaction::writeThenRead(0x3F, {9}, 1), 400'000, {}, "S 7E a 09 a S 7F a 30 n P "},
        LinesCase{"AddressNack", I2cTransaction::writeTo(0x3E, {1}), 100'000, {0x7C}, "S 7C n P "},
        LinesCase{"MisplacedStop", I2cTransaction{{0x7E}, {0xC3}, 0, 3}, 100'000, {}, "S FC a x3 P "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cBusMasterTest, AStretchLengthensTheLowPhaseOfSclOnTheLines) {
  BusProbe probe(master);
  slave.address_hold = 40 * kMicrosecond;
  const I2cRecord record = run(I2cTransaction::writeTo(0x7E, {1}), 400'000);
  EXPECT_EQ(probe.decoded(), "S FC a 01 a P ");
  // Unstretched, SCL is low for half a bit; here it is 37.5 us + 1.25 us = 38.75 us.
  EXPECT_EQ(probe.longestSclLow(), record.longest_stretch + master.bitTime() / 2);
}

}  // namespace
}  // namespace models
