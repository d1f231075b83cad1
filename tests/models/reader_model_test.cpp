// The MFRC522 model driven over its SPI port, the way firmware sees it.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "models/reader_model.h"

namespace models {
namespace {

using Bytes = std::vector<uint8_t>;

enum : uint8_t {
  kCommand = 0x01,
  kComIEn = 0x02,
  kComIrq = 0x04,
  kDivIrq = 0x05,
  kError = 0x06,
  kStatus1 = 0x07,
  kFifoData = 0x09,
  kFifoLevel = 0x0A,
  kControl = 0x0C,
  kBitFraming = 0x0D,
  kColl = 0x0E,
  kMode = 0x11,
  kTxControl = 0x14,
  kTxAsk = 0x15,
  kCrcMsb = 0x21,
  kCrcLsb = 0x22,
  kTMode = 0x2A,
  kTPrescaler = 0x2B,
  kTReloadHi = 0x2C,
  kTReloadLo = 0x2D,
  kTCounterHi = 0x2E,
  kTCounterLo = 0x2F,
  kVersion = 0x37,
};
constexpr uint8_t kIdle = 0x00, kCalcCrc = 0x03, kTransceive = 0x0C, kSoftReset = 0x0F;
constexpr uint8_t kTxIrq = 0x40, kRxIrq = 0x20, kIdleIrq = 0x10, kErrIrq = 0x02, kTimerIrq = 0x01;

constexpr Picoseconds kByteTime = 2 * kMicrosecond;  // 8 bits at 4 MHz
// Event times are sums of separately rounded carrier durations.
constexpr Picoseconds kRounding{3};

const Bytes kBlueUid{0x04, 0xA3, 0x1B, 0x00};

// A bus master with its own clock: every byte takes kByteTime.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader.setResetLine(true, now);
    now += reader.powerUpDelay();
  }

  Bytes frame(const Bytes& mosi) {
    Bytes miso;
    reader.select(true, now);
    for (uint8_t byte : mosi) {
      now += kByteTime;
      miso.push_back(reader.transfer(byte, now));
    }
    reader.select(false, now);
    now += kByteTime;  // chip select high between frames
    return miso;
  }
  uint8_t read(uint8_t reg) { return frame({static_cast<uint8_t>(0x80 | (reg << 1)), 0x00})[1]; }
  void write(uint8_t reg, uint8_t value) { frame({static_cast<uint8_t>(reg << 1), value}); }
  // A one-byte read whose data byte ends exactly at `at`.
  uint8_t readAt(uint8_t reg, Picoseconds at) {
    reader.select(true, at);
    reader.transfer(static_cast<uint8_t>(0x80 | (reg << 1)), at);
    const uint8_t value = reader.transfer(0x00, at);
    reader.select(false, at);
    now = std::max(now, at);
    return value;
  }

  void writeAt(uint8_t reg, uint8_t value, Picoseconds at) {
    reader.select(true, at);
    reader.transfer(static_cast<uint8_t>(reg << 1), at);
    reader.transfer(value, at);
    reader.select(false, at);
    now = std::max(now, at);
  }

  // The firmware's set-up: timer 25 us per tick, reload 1000, TAuto, 100 %
  // ASK, CRC preset 6363, antenna on.
  void configure() {
    write(kCommand, kSoftReset);
    write(kTMode, 0x80);
    write(kTPrescaler, 0xA9);
    write(kTReloadLo, 0xE8);
    write(kTReloadHi, 0x03);
    write(kTxAsk, 0x40);
    write(kMode, 0x3D);
    write(kTxControl, 0x83);
  }

  // Loads `bytes` and starts a Transceive; returns the time of StartSend.
  Picoseconds startTransceive(const Bytes& bytes, uint8_t tx_last_bits) {
    write(kComIEn, 0xF7);
    write(kComIrq, 0x7F);
    write(kFifoLevel, 0x80);
    write(kCommand, kIdle);
    for (uint8_t byte : bytes) write(kFifoData, byte);
    write(kCommand, kTransceive);
    write(kBitFraming, static_cast<uint8_t>(0x80 | tx_last_bits));
    return now - kByteTime;  // the end of the StartSend byte
  }

  struct Result {
    uint8_t irq;
    uint8_t error;
    Bytes fifo;
    uint8_t last_bits;
  };
  // Polls ComIrq every 10 us until RxIRq or TimerIRq, then reads the answer.
  Result transceive(const Bytes& bytes, uint8_t tx_last_bits) {
    startTransceive(bytes, tx_last_bits);
    uint8_t irq = 0;
    for (int i = 0; i < 5000 && (irq & (kRxIrq | kTimerIrq)) == 0; ++i) {
      now += 10 * kMicrosecond;
      irq = read(kComIrq);
    }
    write(kBitFraming, tx_last_bits);
    Result result{irq, read(kError), {}, static_cast<uint8_t>(read(kControl) & 0x07)};
    const uint8_t level = read(kFifoLevel);
    for (int i = 0; i < level; ++i) result.fifo.push_back(read(kFifoData));
    return result;
  }

  RadioField field;
  ReaderModel reader{field};
  Picoseconds now{0};
};

// ---------------------------------------------------------------------------
// SPI framing and the register file

TEST_F(ReaderTest, ReadFramesAnswerOneByteLaterAndWritesRepeatTheRegister) {
  // Chained read: VersionReg, WaterLevelReg, then the closing 00h.
  EXPECT_EQ(frame({0xEE, 0x96, 0x00}), (Bytes{0x00, 0x92, 0x08}));
  // One write frame filling the FIFO with three bytes (no auto-increment).
  EXPECT_EQ(frame({0x12, 0x11, 0x22, 0x33}), (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(read(kFifoLevel), 3);
  EXPECT_EQ(frame({0x92, 0x92, 0x92, 0x00}), (Bytes{0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(read(kFifoData), 0x00);  // empty FIFO
  EXPECT_EQ(read(kFifoLevel), 0);
}

TEST_F(ReaderTest, ResetValuesAfterPowerUpAndSoftReset) {
  const std::vector<std::pair<uint8_t, uint8_t>> kResetValues = {
      {kCommand, 0x20}, {kComIEn, 0x80}, {kComIrq, 0x14}, {kDivIrq, 0x00}, {kError, 0x00},
      {kStatus1, 0x21}, {kFifoLevel, 0x00}, {0x0B, 0x08}, {kControl, 0x10}, {kBitFraming, 0x00},
      {kMode, 0x3F},    {kTxControl, 0x80}, {kTxAsk, 0x00}, {0x17, 0x84}, {0x19, 0x4D},
      {kCrcMsb, 0xFF},  {kCrcLsb, 0xFF}, {0x24, 0x26}, {0x26, 0x48}, {kTMode, 0x00},
      {kVersion, 0x92}};
  for (int pass = 0; pass < 2; ++pass) {
    for (auto [reg, value] : kResetValues) {
      EXPECT_EQ(read(reg), value) << "register " << std::hex << int(reg) << " pass " << pass;
    }
    configure();
    write(kFifoData, 0x55);
    write(kCommand, kSoftReset);
  }
  EXPECT_FALSE(reader.antennaOn());
  EXPECT_EQ(reader.fifoLevel(), 0u);
}

TEST_F(ReaderTest, InterruptRequestRegistersFollowTheSetRules) {
  struct Case {
    uint8_t reg, write, expected;
  };
  // Starting from the reset values ComIrq 14h and DivIrq 00h, in order.
  const Case kSteps[] = {
      {kComIrq, 0x80, 0x14},  // Set1 with no bits: nothing changes, bit 7 reads 0
      {kComIrq, 0x81, 0x15},  // set TimerIRq
      {kComIrq, 0x04, 0x11},  // clear LoAlertIRq only
      {kComIrq, 0xC2, 0x53},  // set TxIRq and ErrIRq
      {kComIrq, 0x00, 0x53},  // clear nothing
      {kComIrq, 0x7F, 0x00},  // clear all
      {kDivIrq, 0xFF, 0x14},  // Set2 sets only MfinActIRq and CRCIRq
      {kDivIrq, 0x10, 0x04},
      {kDivIrq, 0x7F, 0x00},
  };
  for (const Case& step : kSteps) {
    write(step.reg, step.write);
    EXPECT_EQ(read(step.reg), step.expected) << "after writing " << std::hex << int(step.write);
  }
}

TEST_F(ReaderTest, OnlyCommandsEndingByThemselvesSetIdleIrq) {
  write(kComIrq, 0x7F);
  write(kCommand, kTransceive);
  write(kCommand, kIdle);  // stopped by the host: no IdleIRq
  EXPECT_EQ(read(kComIrq), 0x00);
  write(kCommand, 0x05);  // unknown code: ends at once
  EXPECT_EQ(read(kComIrq), kIdleIrq);
  EXPECT_EQ(read(kCommand), 0x00);  // Command Idle; RcvOff was written 0 with it
}

TEST_F(ReaderTest, FifoOverflowSetsBufferOvflAndFlushClearsIt) {
  write(kComIrq, 0x7F);
  for (int i = 0; i < 65; ++i) write(kFifoData, static_cast<uint8_t>(i));
  EXPECT_EQ(read(kFifoLevel), 64);
  EXPECT_EQ(read(kError), 0x10);
  EXPECT_EQ(read(kComIrq) & kErrIrq, kErrIrq);
  EXPECT_EQ(read(kStatus1) & 0x03, 0x02);  // HiAlert, no LoAlert
  EXPECT_EQ(read(kFifoData), 0);           // oldest byte first; the 65th was dropped
  write(kFifoLevel, 0x80);
  EXPECT_EQ(read(kFifoLevel), 0);
  EXPECT_EQ(read(kError), 0x00);
}

// ---------------------------------------------------------------------------
// CRC coprocessor

struct CrcCase {
  uint8_t mode;
  uint16_t crc;
};
void PrintTo(const CrcCase& c, std::ostream* out) { *out << "ModeReg " << std::hex << int(c.mode); }

class ReaderCrc : public ReaderTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(ReaderCrc, CalcCrcUsesThePresetOfModeReg) {
  write(kMode, GetParam().mode);
  write(kDivIrq, 0x04);
  write(kFifoLevel, 0x80);
  write(kFifoData, 0x50);
  write(kFifoData, 0x00);
  write(kCommand, kCalcCrc);
  const Picoseconds started = now - kByteTime;  // the command byte ended there
  const Picoseconds done = started + carrierCycles(2 * ReaderModel::kCrcCyclesPerByte);
  EXPECT_EQ(readAt(kDivIrq, done - Picoseconds{1}) & 0x04, 0);
  EXPECT_EQ(readAt(kDivIrq, done) & 0x04, 0x04);
  EXPECT_EQ(read(kCrcMsb), GetParam().crc >> 8);
  EXPECT_EQ(read(kCrcLsb), GetParam().crc & 0xFF);
  EXPECT_EQ(read(kFifoLevel), 0);          // the coprocessor took the bytes
  EXPECT_EQ(read(kCommand) & 0x0F, kCalcCrc);  // and keeps running until Idle
}

INSTANTIATE_TEST_SUITE_P(Presets, ReaderCrc,
                         ::testing::Values(CrcCase{0x3D, 0xCD57}, CrcCase{0x3C, 0xD3F7}, CrcCase{0x3E, 0xFAD7},
                                           CrcCase{0x3F, 0x234F}),
                         [](const auto& info) { return "ModeReg" + halyard::testing::hexName(info.param.mode, 2); });

// ---------------------------------------------------------------------------
// Transceive, timer and the field

TEST_F(ReaderTest, RequestAnswerAppearsOnlyOnceTheAtqaHasEnded) {
  configure();
  field.addCard("blue", CardIdentity{kBlueUid});
  const Picoseconds start = startTransceive({0x26}, 7);
  const Picoseconds tx_end = start + carrierCycles(1280);
  const Picoseconds rx_end = start + carrierCycles(4756);  // 350.74 us

  EXPECT_EQ(readAt(kComIrq, tx_end - kRounding) & kTxIrq, 0);
  EXPECT_EQ(readAt(kComIrq, tx_end + kRounding) & kTxIrq, kTxIrq);
  EXPECT_EQ(readAt(kComIrq, rx_end - kRounding) & kRxIrq, 0);
  EXPECT_EQ(readAt(kFifoLevel, rx_end - kRounding), 0);
  EXPECT_EQ(readAt(kComIrq, rx_end + kRounding), kTxIrq | kRxIrq);
  EXPECT_EQ(read(kFifoLevel), 2);
  EXPECT_EQ(read(kFifoData), 0x04);
  EXPECT_EQ(read(kFifoData), 0x00);
  EXPECT_EQ(read(kControl) & 0x07, 0);
  EXPECT_EQ(read(kError), 0);
  EXPECT_EQ(read(kCommand) & 0x0F, kTransceive);  // waits for the next StartSend

  // The timer stopped at the 5th bit of the answer, 916 + 640 cycles after
  // the end of transmission: 4 ticks of 339 cycles gone.
  const uint16_t counter = static_cast<uint16_t>(read(kTCounterHi) << 8 | read(kTCounterLo));
  EXPECT_EQ(counter, 1000 - 4);
  EXPECT_EQ(readAt(kComIrq, now + 50 * kMillisecond) & kTimerIrq, 0);
  EXPECT_EQ(readAt(kTCounterLo, now), counter & 0xFF);
  ASSERT_EQ(reader.framesSent().size(), 1u);
  EXPECT_EQ(reader.framesSent()[0].bytes, Bytes{0x26});
  EXPECT_EQ(reader.framesSent()[0].last_bits, 7);
}

TEST_F(ReaderTest, WithoutACardTheTimerRunsOutAfterReloadPlusOneTicks) {
  configure();
  const Picoseconds start = startTransceive({0x26}, 7);
  // f_timer = 13.56 MHz / 339; (1000 + 1) ticks after the end of the frame.
  const Picoseconds expiry = start + carrierCycles(1280) + carrierCycles(1001 * 339);
  EXPECT_NEAR(static_cast<double>((expiry - start).count()), 25.12e9, 0.01e9);
  EXPECT_EQ(readAt(kComIrq, expiry - kRounding), kTxIrq);
  EXPECT_EQ(readAt(kComIrq, expiry + kRounding), kTxIrq | kTimerIrq);
  EXPECT_EQ(read(kFifoLevel), 0);
  EXPECT_EQ(read(kStatus1) & 0x18, 0x10);  // IRq (TimerIEn), timer no longer running
}

TEST_F(ReaderTest, TimerStartStopNowAndAutoRestart) {
  write(kTMode, 0x10);  // TAutoRestart, prescaler 0: one count per carrier cycle
  write(kTPrescaler, 0x00);
  write(kTReloadHi, 0x00);
  write(kTReloadLo, 99);  // runs out every 100 cycles (7.37 us)
  write(kComIrq, 0x7F);
  const Picoseconds start = now;
  writeAt(kControl, 0x40, start);  // TStartNow
  EXPECT_EQ(readAt(kComIrq, start + carrierCycles(100) - Picoseconds{2}), 0);
  EXPECT_EQ(readAt(kComIrq, start + carrierCycles(100) + Picoseconds{2}), kTimerIrq);

  // Long after, it still reloads and runs out again.
  const Picoseconds later = start + kSecond;
  writeAt(kComIrq, kTimerIrq, later);
  EXPECT_EQ(readAt(kComIrq, later), 0);
  EXPECT_EQ(readAt(kStatus1, later) & 0x08, 0x08);  // TRunning
  EXPECT_EQ(readAt(kComIrq, later + carrierCycles(101)), kTimerIrq);

  // TStopNow freezes the counter.
  const Picoseconds stop = later + 20 * kMicrosecond;
  writeAt(kControl, 0x80, stop);
  const uint8_t frozen = readAt(kTCounterLo, stop);
  EXPECT_LE(frozen, 99);
  EXPECT_EQ(readAt(kTCounterLo, stop + 3 * kMicrosecond), frozen);
  EXPECT_EQ(readAt(kStatus1, stop) & 0x08, 0);
}

TEST_F(ReaderTest, AntennaOffMeansNoCardAnswers) {
  configure();
  write(kTxControl, 0x80);
  write(kMode, 0x1D);  // TxWaitRF off, so the frame still goes out
  field.addCard("blue", CardIdentity{kBlueUid});
  const Result result = transceive({0x26}, 7);
  EXPECT_EQ(result.irq & (kRxIrq | kTimerIrq), kTimerIrq);
  EXPECT_TRUE(result.fifo.empty());
  EXPECT_EQ(field.card("blue")->state(), CardState::kIdle);
}

TEST_F(ReaderTest, TxWaitRfHoldsTheFrameUntilTheFieldIsOn) {
  configure();
  write(kTxControl, 0x80);
  field.addCard("blue", CardIdentity{kBlueUid});
  startTransceive({0x26}, 7);
  EXPECT_EQ(readAt(kComIrq, now + kMillisecond), 0);
  write(kTxControl, 0x83);
  EXPECT_EQ(readAt(kComIrq, now + kMillisecond), kTxIrq | kRxIrq);
}

// The firmware's poll: REQA, anticollision, CRC of the halt frame, HLTA, and
// again; the card answers every poll because HLTA reaches it in READY.
TEST_F(ReaderTest, PollSequenceReadsTheUidEveryTime) {
  configure();
  field.addCard("blue", CardIdentity{kBlueUid});
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    const Result atqa = transceive({0x26}, 7);
    EXPECT_EQ(atqa.irq & (kRxIrq | kTimerIrq | kErrIrq), kRxIrq);
    EXPECT_EQ(atqa.fifo, (Bytes{0x04, 0x00}));
    const Result uid = transceive({0x93, 0x20}, 0);
    EXPECT_EQ(uid.fifo, (Bytes{0x04, 0xA3, 0x1B, 0x00, 0xBC}));
    EXPECT_EQ(uid.error, 0);

    write(kFifoLevel, 0x80);
    write(kFifoData, 0x50);
    write(kFifoData, 0x00);
    write(kCommand, kCalcCrc);
    EXPECT_EQ(read(kDivIrq) & 0x04, 0x04);
    const Bytes halt{0x50, 0x00, read(kCrcLsb), read(kCrcMsb)};
    EXPECT_EQ(halt, (Bytes{0x50, 0x00, 0x57, 0xCD}));
    const Result none = transceive(halt, 0);
    EXPECT_EQ(none.irq & (kRxIrq | kTimerIrq), kTimerIrq);
    EXPECT_EQ(field.card("blue")->state(), CardState::kIdle);
  }
  EXPECT_EQ(reader.transceiveCount(), 6u);
}

TEST_F(ReaderTest, TwoCardsCollideInTheAnticollisionAnswer) {
  configure();
  field.addCard("a", CardIdentity{{0xDE, 0xAD, 0xBE, 0xEF}});
  field.addCard("b", CardIdentity{{0xDE, 0xAD, 0xBE, 0xEE}});
  const Result atqa = transceive({0x26}, 7);
  EXPECT_EQ(atqa.error, 0);  // equal ATQAs superpose cleanly
  EXPECT_EQ(atqa.fifo, (Bytes{0x04, 0x00}));
  const Result uid = transceive({0x93, 0x20}, 0);
  EXPECT_EQ(uid.irq & (kRxIrq | kErrIrq), kRxIrq | kErrIrq);
  EXPECT_EQ(uid.error, 0x08);  // CollErr
  EXPECT_EQ(read(kColl) & 0x3F, 25);  // CollPos, CollPosNotValid clear
  EXPECT_EQ(uid.fifo, (Bytes{0xDE, 0xAD, 0xBE, 0x00, 0x00}));
  // The next command clears ErrorReg.
  write(kCommand, kIdle);
  EXPECT_EQ(read(kError), 0);
}

TEST_F(ReaderTest, LongAnswerFillsTheFifoAndPartialFrameSetsRxLastBits) {
  configure();
  field.addCard("long", CardIdentity{kBlueUid}, CardFault::kLongAnswer);
  ASSERT_EQ(transceive({0x26}, 7).fifo.size(), 2u);
  const Result long_answer = transceive({0x93, 0x20}, 0);
  EXPECT_EQ(long_answer.fifo.size(), 64u);
  EXPECT_EQ(long_answer.error, 0);

  field.removeCard("long");
  field.addCard("partial", CardIdentity{kBlueUid}, CardFault::kPartialFrame);
  ASSERT_EQ(transceive({0x26}, 7).fifo.size(), 2u);
  const Result partial = transceive({0x93, 0x20}, 0);
  EXPECT_EQ(partial.fifo.size(), 5u);
  EXPECT_EQ(partial.last_bits, 3);
}

// ---------------------------------------------------------------------------
// Faults, power-down and start-up

TEST_F(ReaderTest, SpiFaultsShowOnMisoAndLoseWrites) {
  struct Case {
    ReaderFault fault;
    std::optional<uint8_t> miso;  // nullopt: varies
    bool chip_hears;              // a stuck MISO line leaves the chip on the bus
  };
  const Case kCases[] = {{ReaderFault::kAbsent, 0x00, false},  {ReaderFault::kFloating, 0xFF, false},
                         {ReaderFault::kRandom, {}, false},    {ReaderFault::kMisoLow, 0x00, true},
                         {ReaderFault::kMisoHigh, 0xFF, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    reader.setFault(c.fault);
    std::set<uint8_t> seen;
    for (int i = 0; i < 16; ++i) seen.insert(read(kVersion));
    if (c.miso) {
      EXPECT_EQ(seen, std::set<uint8_t>{*c.miso});
    } else {
      EXPECT_GT(seen.size(), 4u);
    }
    write(kTPrescaler, 0x55);
    write(kFifoData, 0x11);
    write(kFifoData, 0x22);
    read(kFifoData);  // pops the FIFO only if the chip hears it
    reader.setFault(ReaderFault::kNone);
    EXPECT_EQ(read(kTPrescaler), c.chip_hears ? 0x55 : 0x00);
    EXPECT_EQ(read(kFifoLevel), c.chip_hears ? 1 : 0);
    EXPECT_EQ(read(kVersion), 0x92);
    write(kTPrescaler, 0x00);
    write(kFifoLevel, 0x80);
  }
}

// A card that leaves during its anticollision answer: the reader keeps the
// bits on air before the cut, and a cut inside the start bit is no answer.
TEST_F(ReaderTest, CardLeavingMidAnswerCutsTheFrame) {
  const Picoseconds etu = carrierCycles(kCyclesPerEtu);
  struct Cut {
    int64_t bits_on_air;  // start bit included
    Bytes fifo;
    uint8_t last_bits;
    uint8_t irq;
  };
  // The answer 04 A3 1B 00 BC: 8 data bits and a parity bit per byte.
  const Cut kCuts[] = {
      {1, {}, 0, kTimerIrq}, {1 + 9 + 4, {0x04, 0x03}, 4, kRxIrq}, {1 + 9 * 3, {0x04, 0xA3, 0x1B}, 0, kRxIrq}};
  configure();
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.bits_on_air);
    field.addCard("blue", CardIdentity{kBlueUid});
    ASSERT_EQ(transceive({0x26}, 7).fifo.size(), 2u);
    const Picoseconds start = startTransceive({0x93, 0x20}, 0);
    reader.advanceTo(start + RadioField::readerFrameDuration(RfFrame{{0x93, 0x20}}) + etu);  // its end, not the answer's
    const Picoseconds answer_at = reader.answersOnAir().back().first;
    const Picoseconds at = answer_at + cut.bits_on_air * etu + etu / 2;
    field.removeCard("blue");
    reader.fieldEmptied(at);
    EXPECT_EQ(reader.answersOnAir().back().second, at);
    uint8_t irq = 0;
    now = std::max(now, at);
    for (int i = 0; i < 5000 && (irq & (kRxIrq | kTimerIrq)) == 0; ++i) {
      now += 10 * kMicrosecond;
      irq = read(kComIrq);
    }
    EXPECT_EQ(irq & (kRxIrq | kTimerIrq), cut.irq);
    EXPECT_EQ(read(kError), 0);
    EXPECT_EQ(read(kControl) & 0x07, cut.last_bits);
    Bytes fifo;
    for (int level = read(kFifoLevel); level > 0; --level) fifo.push_back(read(kFifoData));
    EXPECT_EQ(fifo, cut.fifo);
  }
}

TEST_F(ReaderTest, LateCardAnswersAfterTheTimerRanOut) {
  configure();
  field.addCard("slow", CardIdentity{kBlueUid}, CardFault::kLateAnswer);
  const Picoseconds start = startTransceive({0x26}, 7);
  const Picoseconds expiry = start + carrierCycles(1280) + carrierCycles(1001 * 339);
  EXPECT_EQ(readAt(kComIrq, expiry + kRounding), kTxIrq | kTimerIrq);
  EXPECT_EQ(read(kFifoLevel), 0);
  const Picoseconds rx_end = start + carrierCycles(4756) + kLateAnswerDelay;
  EXPECT_EQ(readAt(kComIrq, rx_end + kRounding), kTxIrq | kTimerIrq | kRxIrq);
  EXPECT_EQ(read(kFifoLevel), 2);
}

TEST_F(ReaderTest, PowerGlitchResetsTheChipAndDropsTheAnswerOnAir) {
  configure();
  field.addCard("blue", CardIdentity{kBlueUid});
  startTransceive({0x26}, 7);
  const Picoseconds glitch = now + 100 * kMicrosecond;  // the ATQA is on its way
  reader.powerGlitch(glitch);
  EXPECT_FALSE(field.carrier());
  EXPECT_EQ(readAt(kVersion, glitch + reader.powerUpDelay() - Picoseconds{1}), 0x00);
  EXPECT_EQ(readAt(kVersion, glitch + reader.powerUpDelay()), 0x92);
  EXPECT_EQ(read(kTxControl), 0x80);
  EXPECT_EQ(read(kTMode), 0x00);
  EXPECT_EQ(readAt(kFifoLevel, now + kMillisecond), 0);
  EXPECT_EQ(read(kComIrq) & kRxIrq, 0);
}

TEST_F(ReaderTest, HardPowerDownAndStartUpDelay) {
  configure();
  field.addCard("blue", CardIdentity{kBlueUid});
  ASSERT_EQ(transceive({0x26}, 7).fifo.size(), 2u);
  EXPECT_EQ(field.card("blue")->state(), CardState::kReady);

  reader.setResetLine(false, now);
  EXPECT_FALSE(field.carrier());
  EXPECT_EQ(field.card("blue")->state(), CardState::kIdle);
  EXPECT_EQ(read(kVersion), 0x00);
  write(kTPrescaler, 0x55);
  EXPECT_EQ(reader.droppedAccesses(), 2u);

  const Picoseconds rise = now;
  reader.setResetLine(true, rise);
  EXPECT_EQ(readAt(kVersion, rise + reader.powerUpDelay() - Picoseconds{1}), 0x00);
  EXPECT_EQ(reader.droppedAccesses(), 3u);
  EXPECT_EQ(readAt(kVersion, rise + reader.powerUpDelay()), 0x92);
  EXPECT_EQ(read(kTPrescaler), 0x00);  // reset, and the write while down was lost
  EXPECT_EQ(read(kTxControl), 0x80);
  EXPECT_EQ(ReaderModel::kDefaultPowerUpDelay, carrierCycles(512));  // 1024 clocks of 27.12 MHz
}

TEST_F(ReaderTest, FirmwareStyleBringUpLosesWritesInsideTheStartUpDelay) {
  reader.setPowerUpDelay(10 * kMicrosecond);
  reader.setResetLine(false, now);
  reader.setResetLine(true, now);
  write(kCommand, kSoftReset);  // ends 4 us after the rising edge
  write(kTMode, 0x80);          // 10 us
  write(kTPrescaler, 0xA9);     // 16 us: the first one the chip sees
  EXPECT_EQ(reader.droppedAccesses(), 2u);
  EXPECT_EQ(read(kTMode), 0x00);
  EXPECT_EQ(read(kTPrescaler), 0xA9);
}

}  // namespace
}  // namespace models
