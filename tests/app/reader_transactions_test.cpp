// rc522_toCard and the card steps built on it, against a scripted reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "RFID.h"
#include "firmware_harness.h"
#include "scripted_reader.h"

namespace app_test {
namespace {

// Drives rc522_toCard, and the CRC, request and anticollision steps, against register values
// scripted in advance. For a card exchange, a test fills an Exchange, script() loads it into
// reader_, and the driver call leaves its answer in buffer_. Assertions then look at the return
// value, the console text and the register accesses that reader_ logged. buffer_ and bits_ start
// with marker values, so a test can tell data the driver wrote from data it never touched.
// script() has to run before the driver call, because reads consume the scripted values in order.
constexpr uint8_t kUntouched = 0xA5;
constexpr uint8_t kCanary = 0x5C;
constexpr uint16_t kUntouchedBits = 0xBEEF;

// A receive buffer of MFRC522_MAX_LEN bytes with canaries behind it.
struct GuardedBuffer {
  std::array<uint8_t, MFRC522_MAX_LEN> bytes;
  std::array<uint8_t, 16> canary;
  GuardedBuffer() {
    bytes.fill(kUntouched);
    canary.fill(kCanary);
  }
  bool canaryIntact() const {
    for (uint8_t byte : canary) {
      if (byte != kCanary) return false;
    }
    return true;
  }
  // An index equal to the buffer size checks nothing and returns true, which is what the MaxLen
  // case relies on.
  bool untouchedFrom(std::size_t index) const {
    for (std::size_t i = index; i < bytes.size(); ++i) {
      if (bytes[i] != kUntouched) return false;
    }
    return true;
  }
};

// What the reader shows during one exchange.
struct Exchange {
  // 0x30 sets the Rx bit (0x20) and the Idle bit (0x10), so by default the wait ends on its first
  // read.
  std::vector<uint8_t> wait_reads = {0x30};  // ComIrqReg as the wait loop reads it
  uint8_t error = 0x00;
  uint8_t fifo_level = 2;
  uint8_t control = 0x00;
  std::vector<uint8_t> fifo = {0x04, 0x00};
};

std::vector<uint8_t> fifoPattern(std::size_t count) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<uint8_t>(0x40 + i));
  }
  return bytes;
}

// The tail follows the repeated values: repeated(98, 0x00, {0x20}) yields 99 reads, of which the
// last completes.
std::vector<uint8_t> repeated(std::size_t count, uint8_t value, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> bytes(count, value);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

class ReaderTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bootFirmware());
    board().setSpiDevice(&reader_);
    board().world().console().clear();
    // Low bits already set show whether the driver keeps them when it adds and removes 0x80.
    reader_.set(MFRC522_REG_BIT_FRAMING, 0x07);
  }
  void TearDown() override { board().setSpiDevice(nullptr); }

  static host::Board& board() { return host::Board::instance(); }

  // Loads one exchange into the reader. If the driver gained or lost a read during preparation,
  // the leading 0x00 values would no longer line up and the wait would see shifted data.
  void script(const Exchange& e) {
    // ComIrqReg and FIFOLevelReg are each read once by the read-modify-writes
    // that prepare the exchange, before the values that matter.
    std::vector<uint8_t> irq{0x00};
    irq.insert(irq.end(), e.wait_reads.begin(), e.wait_reads.end());
    reader_.script(MFRC522_REG_COMM_IRQ, irq);
    reader_.set(MFRC522_REG_ERROR, e.error);
    reader_.script(MFRC522_REG_FIFO_LEVEL, {0x00, e.fifo_level});
    reader_.set(MFRC522_REG_CONTROL, e.control);
    reader_.script(MFRC522_REG_FIFO_DATA, e.fifo);
  }

  bool transceive(uint8_t command = PCD_TRANSCEIVE) {
    uint8_t send[2] = {PICC_ANTICOLL, 0x20};
    return rc522_toCard(command, send, 2, buffer_.bytes.data(), &bits_);
  }

  ScriptedReader reader_;
  GuardedBuffer buffer_;
  uint16_t bits_ = kUntouchedBits;
};

// --- Waiting for completion ------------------------------------------------

struct CompletionCase {
  const char* name;
  std::vector<uint8_t> wait_reads;
  bool result;
  int polls;       // reads of ComIrqReg by the wait loop
  bool fifo_read;  // the answer was copied out
};

class Completion : public ReaderTransactionTest,
                   public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, BoundedWaitAndOutcome) {
  const CompletionCase& c = GetParam();
  Exchange e;
  e.wait_reads = c.wait_reads;
  script(e);

  EXPECT_EQ(transceive(), c.result);
  EXPECT_EQ(reader_.reads(MFRC522_REG_COMM_IRQ), 1 + c.polls);
  // StartSend set by read-modify-write (TxLastBits kept), cleared after the wait.
  EXPECT_EQ(reader_.writes(MFRC522_REG_BIT_FRAMING), (std::vector<uint8_t>{0x87, 0x07}));
  if (c.fifo_read) {
    EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_DATA), 2);
    EXPECT_EQ(bits_, 16);
    EXPECT_EQ(buffer_.bytes[0], 0x04);
    EXPECT_EQ(buffer_.bytes[1], 0x00);
    EXPECT_TRUE(buffer_.untouchedFrom(2));
  } else {
    EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_LEVEL), 1) << "only the flush";
    EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_DATA), 0);
    EXPECT_EQ(bits_, kUntouchedBits);
    EXPECT_TRUE(buffer_.untouchedFrom(0));
  }
  EXPECT_TRUE(buffer_.canaryIntact());
  EXPECT_EQ(consoleText(), "");
}

// The wait makes at most 100 reads, and a completion first seen on the last one still counts as a
// timeout: 98 zeros and then 0x20 succeed, 99 zeros and then 0x30 fail. 0x4E shares no bit with
// Rx, Idle or Timer (0x31), so it does not end the wait. Timer ends it early with a failure, yet
// the answer is copied, and that holds too when Rx and Idle are set beside it.
INSTANTIATE_TEST_SUITE_P(
    Waits, Completion,
    ::testing::Values(
        CompletionCase{"RxAndIdleOnFirstRead", {0x30}, true, 1, true},
        CompletionCase{"IdleOnlyCompletes", {0x00, 0x10}, true, 2, true},
        CompletionCase{"CompletionOn99thRead", repeated(98, 0x00, {0x20}), true, 99, true},
        CompletionCase{"CompletionFirstOn100thReadIsTimeout", repeated(99, 0x00, {0x30}), false,
                       100, false},
        CompletionCase{"NeverCompletes", {0x00}, false, 100, false},
        CompletionCase{"OtherRequestBitsDoNotComplete", {0x4E}, false, 100, false},
        CompletionCase{"TimerIrqFailsButAnswerIsCopied", {0x00, 0x01}, false, 2, true},
        CompletionCase{"TimerIrqBesideRxStillFails", {0x31}, false, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reader errors ------------------------------------------------------------

struct ErrorCase {
  const char* name;
  uint8_t error;
  bool counts;
};

class ReaderError : public ReaderTransactionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ReaderError, MaskedErrorsFailWithTraceAndLeaveBufferAlone) {
  const ErrorCase& c = GetParam();
  Exchange e;
  e.error = c.error;
  script(e);

  const bool result = transceive();
  if (c.counts) {
    EXPECT_FALSE(result);
    EXPECT_EQ(consoleText(), "error\r\n");
    EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_DATA), 0);
    EXPECT_EQ(bits_, kUntouchedBits);
    EXPECT_TRUE(buffer_.untouchedFrom(0));
  } else {
    EXPECT_TRUE(result);
    EXPECT_EQ(consoleText(), "");
    EXPECT_EQ(bits_, 16);
  }
}

// The counted bits add up to 0x01 | 0x02 | 0x08 | 0x10 = 0x1B. The last case sets all the others
// at once: 0xE4 & 0x1B = 0, so the answer is accepted.
INSTANTIATE_TEST_SUITE_P(Bits, ReaderError,
                         ::testing::Values(ErrorCase{"ProtocolErr", 0x01, true},
                                           ErrorCase{"ParityErr", 0x02, true},
                                           ErrorCase{"CollErr", 0x08, true},
                                           ErrorCase{"BufferOvfl", 0x10, true},
                                           ErrorCase{"CrcErrOnly", 0x04, false},
                                           ErrorCase{"UpperBitsAndCrcErr", 0xE4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Copying the answer -------------------------------------------------------

struct FifoCase {
  const char* name;
  uint8_t level;
  uint8_t control;  // RxLastBits in bits 2..0; other bits must not matter
  // Computed from the raw level, before clamping: level * 8 with no last bits, otherwise (level -
  // 1) * 8 + last bits. Level 2 with 4 last bits gives 8 + 4 = 12.
  uint16_t bits;
  // The level limited to 1 through MFRC522_MAX_LEN, so a caller may not take bits / 8 as the
  // number of bytes stored.
  std::size_t copied;
};

class AnswerCopy : public ReaderTransactionTest, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(AnswerCopy, BitCountAndBytesStayInsideTheBuffer) {
  const FifoCase& c = GetParam();
  Exchange e;
  e.fifo_level = c.level;
  e.control = c.control;
  e.fifo = fifoPattern(40);
  script(e);

  EXPECT_TRUE(transceive());
  EXPECT_EQ(bits_, c.bits);
  EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_DATA), static_cast<int>(c.copied));
  for (std::size_t i = 0; i < c.copied; ++i) {
    EXPECT_EQ(buffer_.bytes[i], 0x40 + i) << "byte " << i;
  }
  EXPECT_TRUE(buffer_.untouchedFrom(c.copied));
  EXPECT_TRUE(buffer_.canaryIntact());
}

// Level 0 with last bits 3 gives (0 - 1) * 8 + 3 = -5, which is 0xFFFB in 16 bits; the 0x10 in
// 0x13 is ignored. Level 0xFF with 7 last bits gives 254 * 8 + 7 = 2039 bits, but 16 bytes are
// copied.
INSTANTIATE_TEST_SUITE_P(
    Levels, AnswerCopy,
    ::testing::Values(FifoCase{"EmptyFifoStillReadsOneByte", 0, 0x00, 0, 1},
                      FifoCase{"EmptyFifoWithLastBitsWrapsBitCount", 0, 0x13, 0xFFFB, 1},
                      FifoCase{"TwoBytesFourBits", 2, 0x04, 12, 2},
                      FifoCase{"Atqa", 2, 0x00, 16, 2},
                      FifoCase{"AnticollisionAnswer", 5, 0x00, 40, 5},
                      FifoCase{"MaxLen", 16, 0x00, 128, 16},
                      FifoCase{"TwentyBytesClampedToMaxLen", 20, 0x00, 160, 16},
                      FifoCase{"FloatingLevelClamped", 0xFF, 0x07, 2039, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A level of exactly four bytes triggers the trace. Each byte prints as two lower-case digits and
// a space, so one space precedes the line end.
TEST_F(ReaderTransactionTest, FourByteFifoIsTracedAsHexBytes) {
  Exchange e;
  e.fifo_level = 4;
  e.fifo = {0x0A, 0x1B, 0x2C, 0x3D};
  script(e);
  EXPECT_TRUE(transceive());
  EXPECT_EQ(consoleText(), "0a 1b 2c 3d \r\n");
}

// The trace depends on the level and not on the outcome: the timer bit makes the call fail, and
// the bytes are printed all the same.
TEST_F(ReaderTransactionTest, FourByteTraceFollowsRawLevelEvenOnTimer) {
  Exchange e;
  e.wait_reads = {0x01};
  e.fifo_level = 4;
  e.fifo = {0xFF, 0x00, 0x80, 0x7F};
  script(e);
  EXPECT_FALSE(transceive());
  EXPECT_EQ(consoleText(), "ff 00 80 7f \r\n");
}

TEST_F(ReaderTransactionTest, OtherFifoLevelsPrintNothing) {
  for (uint8_t level : {3, 5}) {
    Exchange e;
    e.fifo_level = level;
    e.fifo = fifoPattern(level);
    script(e);
    EXPECT_TRUE(transceive());
  }
  EXPECT_EQ(consoleText(), "");
}

TEST_F(ReaderTransactionTest, EmptySendStillIssuesCommand) {
  script(Exchange{});
  uint8_t nothing = 0;
  EXPECT_TRUE(rc522_toCard(PCD_TRANSCEIVE, &nothing, 0, buffer_.bytes.data(), &bits_));
  EXPECT_TRUE(reader_.writes(MFRC522_REG_FIFO_DATA).empty());
  EXPECT_EQ(reader_.writes(MFRC522_REG_COMMAND), (std::vector<uint8_t>{PCD_IDLE, PCD_TRANSCEIVE}));
}

TEST_F(ReaderTransactionTest, PreparesReaderBeforeFillingFifo) {
  script(Exchange{});
  // Scripted after script() to replace its sequence. The first read meets stale bits, the second
  // ends the wait. 0xFF & 0x7F = 0x7F is what the driver must write back.
  reader_.script(MFRC522_REG_COMM_IRQ, {0xFF, 0x30});  // stale request bits
  transceive();
  const auto& log = reader_.accesses();
  // IE <- 0xF7, ComIrq read + write without Set1, FIFO flush, Idle, FIFO fill, command.
  const std::vector<RegisterAccess> expected_start = {
      {true, MFRC522_REG_COMM_IE_N, 0xF7}, {false, MFRC522_REG_COMM_IRQ, 0xFF},
      {true, MFRC522_REG_COMM_IRQ, 0x7F},  {false, MFRC522_REG_FIFO_LEVEL, 0x00},
      {true, MFRC522_REG_FIFO_LEVEL, 0x80}, {true, MFRC522_REG_COMMAND, PCD_IDLE},
      {true, MFRC522_REG_FIFO_DATA, 0x93}, {true, MFRC522_REG_FIFO_DATA, 0x20},
      {true, MFRC522_REG_COMMAND, PCD_TRANSCEIVE}};
  ASSERT_GE(log.size(), expected_start.size());
  for (std::size_t i = 0; i < expected_start.size(); ++i) {
    EXPECT_EQ(log[i].write, expected_start[i].write) << "access " << i;
    EXPECT_EQ(log[i].reg, expected_start[i].reg) << "access " << i;
    EXPECT_EQ(log[i].value, expected_start[i].value) << "access " << i;
  }
}

// --- Interrupt masks per command ----------------------------------------------

struct CommandCase {
  const char* name;
  uint8_t command;
  uint8_t enables;  // ComIEnReg as written
  std::vector<uint8_t> wait_reads;
  bool result;
  int polls;
};

class CommandMasks : public ReaderTransactionTest,
                     public ::testing::WithParamInterface<CommandCase> {};

// Outside transceive the answer stays in the reader: the call tells the caller only whether the
// command ended well, and bits_ is not written.
TEST_P(CommandMasks, EnablesCompletionAndNoFifoReadOutsideTransceive) {
  const CommandCase& c = GetParam();
  Exchange e;
  e.wait_reads = c.wait_reads;
  script(e);
  EXPECT_EQ(transceive(c.command), c.result);
  EXPECT_EQ(reader_.writes(MFRC522_REG_COMM_IE_N), std::vector<uint8_t>{c.enables});
  EXPECT_EQ(reader_.reads(MFRC522_REG_COMM_IRQ), 1 + c.polls);
  EXPECT_EQ(reader_.reads(MFRC522_REG_FIFO_DATA), 0);
  EXPECT_EQ(reader_.writes(MFRC522_REG_BIT_FRAMING), std::vector<uint8_t>{0x07})
      << "no StartSend, but always the clear";
  EXPECT_EQ(bits_, kUntouchedBits);
}

// The enable mask decides what ends the wait. 0x92 contains 0x10 but not 0x20, so Rx alone runs
// into the 100-read limit. 0x80 contains neither, so 0x30 is passed over and the timer bit ends
// the wait. That counts as success here, as bit 0 is clear in 0x80, while transceive has it set in
// 0xF7 and fails.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandMasks,
    ::testing::Values(CommandCase{"AuthentCompletesOnIdle", PCD_AUTHENT, 0x92, {0x20, 0x10}, true, 2},
                      CommandCase{"AuthentIgnoresRx", PCD_AUTHENT, 0x92, {0x20}, false, 100},
                      CommandCase{"OtherCommandEndsOnlyOnTimer", PCD_CALCCRC, 0x80, {0x30, 0x01},
                                  true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- CRC coprocessor ----------------------------------------------------------

TEST_F(ReaderTransactionTest, CrcResultLowByteFirst) {
  // The first value goes to the read-modify-write that clears the done bit, 0xFF & 0xFB = 0xFB;
  // the two others are polls, of which the second finds 0x04 and ends the wait.
  reader_.script(MFRC522_REG_DIV_IRQ, {0xFF, 0x00, 0x04});
  reader_.set(MFRC522_REG_CRC_RESULT_L, 0x57);
  reader_.set(MFRC522_REG_CRC_RESULT_M, 0xCD);
  uint8_t in[2] = {PICC_HALT, 0x00};
  uint8_t out[2] = {};
  rc522_calculateCRC(in, 2, out);
  EXPECT_EQ(out[0], 0x57);
  EXPECT_EQ(out[1], 0xCD);
  EXPECT_EQ(reader_.writes(MFRC522_REG_DIV_IRQ), std::vector<uint8_t>{0xFB});
  EXPECT_EQ(reader_.writes(MFRC522_REG_FIFO_DATA), (std::vector<uint8_t>{0x50, 0x00}));
  EXPECT_EQ(reader_.writes(MFRC522_REG_COMMAND), std::vector<uint8_t>{PCD_CALCCRC});
  EXPECT_EQ(reader_.reads(MFRC522_REG_DIV_IRQ), 1 + 2);
}

TEST_F(ReaderTransactionTest, CrcWaitGivesUpAfter255ReadsAndReadsResultAnyway) {
  // A constant value keeps the done bit clear, so the loop runs to its limit. Nothing in out
  // reveals the timeout.
  reader_.set(MFRC522_REG_DIV_IRQ, 0x00);
  reader_.set(MFRC522_REG_CRC_RESULT_L, 0x11);
  reader_.set(MFRC522_REG_CRC_RESULT_M, 0x22);
  uint8_t in[2] = {PICC_HALT, 0x00};
  uint8_t out[2] = {};
  rc522_calculateCRC(in, 2, out);
  EXPECT_EQ(reader_.reads(MFRC522_REG_DIV_IRQ), 1 + 255);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[1], 0x22);
}

// --- Request and anticollision -----------------------------------------------

struct RequestCase {
  const char* name;
  uint8_t level;
  uint8_t control;
  bool result;
};

class Request : public ReaderTransactionTest, public ::testing::WithParamInterface<RequestCase> {};

// Both the byte count and the last bits enter the length: 12, 8 and 24 bits are refused although
// the exchange itself succeeded.
TEST_P(Request, OnlyA16BitAnswerCounts) {
  const RequestCase& c = GetParam();
  Exchange e;
  e.fifo_level = c.level;
  e.control = c.control;
  e.fifo = {0x04, 0x00, 0x00};
  script(e);
  EXPECT_EQ(rc522_request(PICC_REQIDL, buffer_.bytes.data()), c.result);
  EXPECT_EQ(reader_.writes(MFRC522_REG_BIT_FRAMING).front(), 0x07) << "7-bit short frame";
  EXPECT_EQ(reader_.writes(MFRC522_REG_FIFO_DATA), std::vector<uint8_t>{PICC_REQIDL});
  EXPECT_TRUE(buffer_.canaryIntact());
}

INSTANTIATE_TEST_SUITE_P(Answers, Request,
                         ::testing::Values(RequestCase{"Atqa", 2, 0x00, true},
                                           RequestCase{"TwelveBits", 2, 0x04, false},
                                           RequestCase{"OneByte", 1, 0x00, false},
                                           RequestCase{"ThreeBytes", 3, 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AntiCollCase {
  const char* name;
  uint8_t level;
  uint8_t control;
  std::vector<uint8_t> fifo;
  bool result;
};

class AntiCollision : public ReaderTransactionTest,
                      public ::testing::WithParamInterface<AntiCollCase> {};

TEST_P(AntiCollision, CheckByteAndAnswerLength) {
  const AntiCollCase& c = GetParam();
  Exchange e;
  e.fifo_level = c.level;
  e.control = c.control;
  e.fifo = c.fifo;
  script(e);
  EXPECT_EQ(rc522_antiColl(buffer_.bytes.data()), c.result);
  EXPECT_EQ(reader_.writes(MFRC522_REG_BIT_FRAMING).front(), 0x00) << "whole bytes";
  EXPECT_EQ(reader_.writes(MFRC522_REG_FIFO_DATA), (std::vector<uint8_t>{0x93, 0x20}));
  // Bytes are copied out before the checks, so a rejected answer still alters the buffer and only
  // the return value tells whether it holds an identifier. The long answer has level 20, hence the
  // limit of 5.
  for (std::size_t i = 0; i < std::min<std::size_t>(c.level, 5); ++i) {
    EXPECT_EQ(buffer_.bytes[i], c.fifo[i]) << "received bytes stay in the buffer";
  }
  EXPECT_TRUE(buffer_.canaryIntact());
}

// 0x12 ^ 0x34 ^ 0x56 ^ 0x78 = 0x08 is the only check byte that fits. PartialLastByte has the right
// bytes but 4 * 8 + 3 = 35 bits, and the long answer 160, while 40 are required.
INSTANTIATE_TEST_SUITE_P(
    Answers, AntiCollision,
    ::testing::Values(
        AntiCollCase{"CheckByteMatches", 5, 0x00, {0x12, 0x34, 0x56, 0x78, 0x08}, true},
        AntiCollCase{"CheckByteOffByOne", 5, 0x00, {0x12, 0x34, 0x56, 0x78, 0x09}, false},
        AntiCollCase{"PartialLastByte", 5, 0x03, {0x12, 0x34, 0x56, 0x78, 0x08}, false},
        AntiCollCase{"LongAnswerWithValidPrefix", 20, 0x00,
                     {0x12, 0x34, 0x56, 0x78, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                      15},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// A one-byte answer leaves the command byte and an older identifier in the
// buffer; they must not pass as a card's identifier.
TEST_F(ReaderTransactionTest, ShortAnticollisionAnswerIsNotAnIdentifierFromStaleBytes) {
  buffer_.bytes[2] = 0x56;
  buffer_.bytes[3] = 0x78;
  // Comes to 0x1C. Byte 1 is 0x20 because the driver builds the command in the caller's buffer,
  // and the one-byte answer replaces byte 0 alone. The XOR check would therefore pass, so the
  // rejection has to come from the length, 8 bits instead of 40.
  buffer_.bytes[4] = 0x12 ^ 0x20 ^ 0x56 ^ 0x78;  // would match with byte 0 = 0x12
  Exchange e;
  e.fifo_level = 1;
  e.fifo = {0x12};
  script(e);
  EXPECT_FALSE(rc522_antiColl(buffer_.bytes.data()));
}

}  // namespace
}  // namespace app_test
