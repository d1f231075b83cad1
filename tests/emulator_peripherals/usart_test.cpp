// USART2: character time from BRR and the kernel clock, the transmit flags,
// FIFO mode flag meanings, the receiver's RDR/RXNE/ORE, and the stuck fault.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emulator/peripherals/usart.h"
#include "fake_board.h"

namespace emulator {
namespace {

using models::kMicrosecond;
using models::kMillisecond;

// Checks the Usart model at three levels: status flags read through ISR, bytes with their arrival
// times at a console recorder, and the level of the TX and RX wires over time. Transmitted bytes
// go from TDR through the shift register to the console, while injectReceived feeds the other
// direction into RDR. Tests set BRR and CR1 through enable, then advance the board by whole
// character times. Enabling the transmitter first sends an idle frame, so most tests that time a
// byte let one character pass before writing TDR.
constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kBrr = 0x0C, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
constexpr uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kFifoEn = 1u << 29;
constexpr uint32_t kOre = 1u << 3, kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kTeack = 1u << 21,
                   kReack = 1u << 22, kTxfe = 1u << 23;
// 10 * 69 / 8 MHz = 86.25 us, written in picoseconds.
constexpr Picoseconds kCharacter115k{86'250'000};  // 10 bits at 8 MHz / 69

class UsartTest : public ::testing::Test {
 protected:
  // The kernel clock is passed as a callback that reads kernel_hz, so a test can change the
  // frequency after construction. The stuck argument is there for StuckUsart below.
  explicit UsartTest(bool stuck = false)
      : usart(board, console, [this] { return kernel_hz; }, stuck) {}
  // Like the platform's set-up: BRR 69 at 8 MHz, 8N1, then TE/RE and UE.
  void enable(uint32_t extra_cr1 = 0) {
    usart.write(kBrr, 69, 4);
    // CR1 is written without UE first because FIFOEN is locked once UE is set; extra_cr1 may hold
    // it.
    usart.write(kCr1, kTe | kRe | extra_cr1, 4);
    usart.write(kCr1, kTe | kRe | kUe | extra_cr1, 4);
  }
  uint32_t isr() { return usart.read(kIsr, 4); }

  testing::FakeBoard board;
  models::ConsoleRecorder console;
  uint32_t kernel_hz = 8'000'000;
  Usart usart;
};

// Expected character length for one set of registers: bits in the frame * divider / kernel clock.
struct CharacterCase {
  const char* name;
  uint32_t kernel_hz;
  uint32_t brr;
  uint32_t cr1;
  uint32_t cr2;
  Picoseconds expected;
};

class UsartCharacterTime : public UsartTest, public ::testing::WithParamInterface<CharacterCase> {};

TEST_P(UsartCharacterTime, FollowsDividerKernelClockAndFrame) {
  kernel_hz = GetParam().kernel_hz;
  usart.write(kBrr, GetParam().brr, 4);
  usart.write(kCr2, GetParam().cr2, 4);
  // The cases leave UE clear: characterTime works from the register values and needs no running
  // transmitter.
  usart.write(kCr1, GetParam().cr1, 4);
  EXPECT_EQ(usart.characterTime(), GetParam().expected);
}

// An extra stop or data bit makes 11 bits: 11 * 69 / 8 MHz = 94.875 us; seven data bits make 9, or
// 77.625 us. With OVER8, 0x81 stands for 130 half clocks, so a bit lasts 65 clocks and ten bits
// 81.25 us. A divider below 16 yields zero, not a very short time.
INSTANTIATE_TEST_SUITE_P(
    Table, UsartCharacterTime,
    ::testing::Values(CharacterCase{"Brr69At8MHz", 8'000'000, 69, 0, 0, kCharacter115k},
                      CharacterCase{"Brr139AtHsi16", 16'000'000, 139, 0, 0, Picoseconds{86'875'000}},
                      CharacterCase{"TwoStopBits", 8'000'000, 69, 0, 0x2000, Picoseconds{94'875'000}},
                      CharacterCase{"NineDataBits", 8'000'000, 69, 1u << 12, 0, Picoseconds{94'875'000}},
                      CharacterCase{"SevenDataBits", 8'000'000, 69, 1u << 28, 0, Picoseconds{77'625'000}},
                      // OVER8: BRR[2:0] is USARTDIV[3:1]; 0x82 = 130, two samples per clock
                      CharacterCase{"Oversampling8", 8'000'000, 0x81, 1u << 15, 0, Picoseconds{81'250'000}},
                      CharacterCase{"DividerBelow16IsInvalid", 8'000'000, 15, 0, 0, Picoseconds{0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsartTest, BytesReachTheConsoleAtTheEndOfTheirStopBitWithTxeAndTcFollowing) {
  enable();
  EXPECT_EQ(isr() & (kTeack | kReack), 0u) << "acknowledge lags the enables";
  board.advance(kCharacter115k);  // the idle frame sent on enabling TE
  EXPECT_EQ(isr() & (kTeack | kReack), kTeack | kReack);
  // The idle frame is over, so the first character starts at once and both arrival times count
  // from here.
  const Picoseconds start = board.now();
  usart.write(kTdr, 'H', 1);
  EXPECT_NE(isr() & kTxe, 0u) << "TDR moved straight to the shift register";
  EXPECT_EQ(isr() & kTc, 0u);
  usart.write(kTdr, 'i', 1);
  EXPECT_EQ(isr() & kTxe, 0u) << "TDR full";
  // 'H' is done and 'i' has moved to the shift register: TDR is free again, but TC has to wait
  // until nothing is left to send.
  board.advance(kCharacter115k);
  EXPECT_NE(isr() & kTxe, 0u);
  EXPECT_EQ(isr() & kTc, 0u);
  board.advance(kCharacter115k);
  EXPECT_NE(isr() & kTc, 0u);
  ASSERT_EQ(console.bytes().size(), 2u);
  EXPECT_EQ(console.text(), "Hi");
  EXPECT_EQ(console.bytes()[0].at, start + kCharacter115k);
  EXPECT_EQ(console.bytes()[1].at, start + 2 * kCharacter115k);
  usart.write(kIcr, 1u << 6, 4);
  EXPECT_EQ(isr() & kTc, 0u) << "TCCF clears TC";
}

TEST_F(UsartTest, FirstByteWaitsForTheIdleFrame) {
  enable();
  usart.write(kTdr, 'x', 1);
  board.advance(2 * kCharacter115k);
  ASSERT_EQ(console.bytes().size(), 1u);
  // One character time for the idle frame and one for 'x', since a byte is recorded at the end of
  // its stop bit.
  EXPECT_EQ(console.bytes()[0].at, 2 * kCharacter115k);
}

TEST_F(UsartTest, FifoModeUsesBit7AsTxFifoNotFull) {
  enable(kFifoEn);
  board.advance(kCharacter115k);
  usart.write(kTdr, 0, 1);  // straight to the shifter
  // With one byte in the shifter, these seven leave one free place in the eight-byte FIFO, which
  // 'z' then takes.
  for (int i = 0; i < 7; ++i) usart.write(kTdr, 'a' + i, 1);
  EXPECT_NE(isr() & kTxe, 0u) << "TXFNF: one more fits";
  EXPECT_EQ(isr() & kTxfe, 0u);
  usart.write(kTdr, 'z', 1);
  EXPECT_EQ(isr() & kTxe, 0u) << "TXFNF clear: FIFO full";
  // Nine characters in all: one sent straight away, seven from the loop and 'z'.
  board.advance(9 * kCharacter115k);
  EXPECT_NE(isr() & kTxfe, 0u);
  EXPECT_EQ(console.bytes().size(), 9u);
}

TEST_F(UsartTest, FifoEnableIsLockedWhileTheUsartIsEnabled) {
  enable();
  // Same value as already set plus FIFOEN, so the lock on that bit is the one thing under test.
  usart.write(kCr1, kTe | kRe | kUe | kFifoEn, 4);
  EXPECT_EQ(usart.read(kCr1, 4) & kFifoEn, 0u);
  EXPECT_TRUE(board.reported(ReportKind::kFirmwareMistake));
}

TEST_F(UsartTest, ReceivedBytesLandInRdrAndTheRestOverruns) {
  enable();
  usart.injectReceived({0x31, 0x32, 0x33}, board.now());
  // Much longer than three characters, with no RDR read in between, so the first byte stays and
  // the other two overrun.
  board.advance(5 * kMillisecond);
  EXPECT_NE(isr() & kRxne, 0u);
  EXPECT_NE(isr() & kOre, 0u);
  EXPECT_EQ(usart.read(kRdr, 4), 0x31u) << "later bytes were lost";
  EXPECT_EQ(isr() & kRxne, 0u);
  // Reading RDR cleared RXNE but ORE needs its own clear bit in ICR.
  usart.write(kIcr, 1u << 3, 4);
  EXPECT_EQ(isr() & kOre, 0u);
  // The console records what the USART transmits; received bytes must not show up there.
  EXPECT_TRUE(console.bytes().empty());
  EXPECT_TRUE(board.irqs.empty()) << "no interrupt enabled";
}

TEST_F(UsartTest, ReceiverOffIgnoresTheLine) {
  usart.write(kBrr, 69, 4);
  // RE is left out, so a byte on the line sets neither RXNE nor ORE.
  usart.write(kCr1, kTe | kUe, 4);
  usart.injectReceived({0x31}, board.now());
  board.advance(kMillisecond);
  EXPECT_EQ(isr() & (kRxne | kOre), 0u);
}

TEST_F(UsartTest, DisablingResetsTheFlagsAndDropsTheCharacterInFlight) {
  enable();
  board.advance(kCharacter115k);
  usart.write(kTdr, 'a', 1);
  usart.write(kTdr, 'b', 1);
  // Clears UE while 'a' is in the shifter and 'b' in TDR. Both are lost, and TXE and TC return to
  // their idle state of 1 although nothing was sent.
  usart.write(kCr1, kTe | kRe, 4);
  EXPECT_EQ(isr() & (kTxe | kTc), kTxe | kTc);
  board.advance(kMillisecond);
  EXPECT_TRUE(console.bytes().empty());
}

class StuckUsart : public UsartTest {
 protected:
  // Turns on the stuck fault; everything else in the fixture is unchanged.
  StuckUsart() : UsartTest(true) {}
};

TEST_F(StuckUsart, TxeAndTcNeverComeBack) {
  enable();
  board.advance(kCharacter115k);
  EXPECT_NE(isr() & kTeack, 0u) << "set-up still succeeds";
  usart.write(kTdr, 'H', 1);
  board.advance(100 * kMillisecond);
  EXPECT_EQ(isr() & (kTxe | kTc), 0u);
  EXPECT_TRUE(console.bytes().empty());
}


// The level of a wire at `at`, from the edges a listener wrote down.
struct LineRecorder {
  // The level is read before listening, as the listener reports changes alone. The callback holds
  // this, so a copy of the recorder would not receive later edges.
  explicit LineRecorder(models::Signal& line) : initial(line.level()) {
    line.listen([this](bool level, Picoseconds at) { edges.emplace_back(at, level); });
  }
  // The last recorded edge not later than the given time wins, which relies on edges arriving in
  // time order. An edge exactly at that time already counts.
  bool levelAt(Picoseconds at) const {
    bool level = initial;
    for (const auto& [when, to] : edges) {
      if (when <= at) level = to;
    }
    return level;
  }
  // One character from `start`: the level in the middle of each of `bits` bit periods.
  std::string sampled(Picoseconds start, Picoseconds bit, int bits) const {
    std::string levels;
    // Sampling in the middle of the bit keeps clear of the edges, so small rounding in the bit
    // time does not change the result.
    for (int i = 0; i < bits; ++i) levels += levelAt(start + i * bit + bit / 2) ? '1' : '0';
    return levels;
  }
  bool initial;
  std::vector<std::pair<Picoseconds, bool>> edges;
};

// 69 / 8 MHz = 8.625 us, a tenth of kCharacter115k.
constexpr Picoseconds kBit115k{8'625'000};
constexpr uint32_t kM0 = 1u << 12, kM1 = 1u << 28, kPce = 1u << 10, kPs = 1u << 9;

// The length of frame also tells the test how many bits to sample.
struct LineCase {
  const char* name;
  uint32_t cr1;
  uint8_t byte;
  const char* frame;  // start bit, data LSB first, parity, stop bit
};

class UsartTxLine : public UsartTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UsartTxLine, DrawsEachBitOfTheFrameAtTheBaudRate) {
  // Attached before enable, so an edge during the idle frame would be caught.
  LineRecorder tx(usart.txLine());
  enable(GetParam().cr1);
  // Asks the model for the time because the frames in the table differ in length, from 9 to 11
  // bits.
  board.advance(usart.characterTime());  // the idle frame: the line stays high
  EXPECT_TRUE(tx.edges.empty());
  const Picoseconds start = board.now();
  usart.write(kTdr, GetParam().byte, 1);
  // Twenty bit times cover the longest frame, 11 bits, and some idle line after it.
  board.advance(2 * kCharacter115k);
  const int bits = static_cast<int>(std::string(GetParam().frame).size());
  ASSERT_FALSE(tx.edges.empty());
  EXPECT_EQ(tx.edges.front(), std::make_pair(start, false)) << "the start bit begins when TDR is written";
  EXPECT_EQ(tx.sampled(start, kBit115k, bits), GetParam().frame);
  EXPECT_TRUE(tx.levelAt(start + 20 * kBit115k)) << "idle high after the stop bit";
}

// Parity takes the top bit of the word, so eight data bits with parity need M0. 0x49 goes out LSB
// first as 10010010 with three ones: even parity adds a 1. Its seven-bit form 1001001 also has
// three ones, already odd, so odd parity adds a 0.
INSTANTIATE_TEST_SUITE_P(
    Frames, UsartTxLine,
    ::testing::Values(LineCase{"EightNoParity", 0, 0x48, "0000100101"},
                      LineCase{"EightDataEvenParity", kM0 | kPce, 0x49, "01001001011"},
                      LineCase{"SevenDataOddParity", kPce | kPs, 0x49, "0100100101"},
                      LineCase{"SevenNoParity", kM1, 0x41, "010000011"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsartTest, RxLineShowsWhatTheSenderPutsOnItAtItsOwnRate) {
  LineRecorder rx(usart.rxLine());
  enable();
  const Picoseconds start = board.now();
  // The sender's rate differs slightly from the receiver's 8 MHz / 69, about 115942 baud, so the
  // wire has to follow the rate passed here.
  usart.injectReceived({0x31, 0x0A}, start, 115200);
  board.advance(kMillisecond);
  const Picoseconds bit{1'000'000'000'000 / 115200};
  // Two frames back to back: 0x31 gives 0100011001 and 0x0A gives 0010100001, data LSB first
  // between start and stop bits.
  EXPECT_EQ(rx.sampled(start, bit, 20), "01000110010010100001");
  EXPECT_EQ(usart.read(kRdr, 4), 0x31u);
}

}  // namespace
}  // namespace emulator
