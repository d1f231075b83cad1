// Clock tree: oscillator ready flags, the system clock switch, the bus
// dividers and kernel clock selection; PWR voltage scaling.
#include <gtest/gtest.h>

#include "case_name.h"
#include "emulator/peripherals/pwr.h"
#include "emulator/peripherals/rcc.h"
#include "fake_board.h"

namespace emulator {
namespace {

using models::kMicrosecond;
using models::kMillisecond;

// Drives the Rcc and Pwr models with raw register reads and writes, then checks the status bits
// and the frequencies the models derive from them. The tests build their model on a FakeBoard,
// move simulated time with board.advance, and find clock change notices and firmware mistake
// reports recorded on the board. The second Rcc argument says whether a crystal is fitted, which
// decides if HSE can ever become ready. Time has to be advanced between a request and its effect,
// because ready flags, the clock switch and VOSF all lag the write.
constexpr uint32_t kCr = 0x00;
constexpr uint32_t kCfgr = 0x08;
constexpr uint32_t kCcipr = 0x54;
constexpr uint32_t kHseon = 1u << 16;
constexpr uint32_t kHserdy = 1u << 17;
constexpr uint32_t kSwHse = 1;
constexpr RccBit kSpi1Enable{RccBus::kApb2, 12};   // APBENR2.SPI1EN
constexpr RccBit kFlashEnable{RccBus::kAhb, 8};    // AHBENR.FLASHEN

// SWS is bits 5:3 of CFGR and reports the clock in use, while SW in bits 2:0 is the request: 0 is
// HSI16, 1 is HSE.
uint32_t sws(Rcc& rcc) { return (rcc.read(kCfgr, 4) >> 3) & 0x7; }

class RccTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so time and recorded reports never carry over
  // from one test to the next.
  testing::FakeBoard board;
};

TEST_F(RccTest, RunsOnHsi16AfterReset) {
  Rcc rcc(board, true);
  EXPECT_EQ(rcc.read(kCr, 4) & 0x500u, 0x500u);  // HSION, HSIRDY
  EXPECT_EQ(rcc.sysclkHz(), 16'000'000u);
  EXPECT_EQ(rcc.pclkHz(), 16'000'000u);
}

TEST_F(RccTest, HseBecomesReadyAfterItsStartUpAndTheSwitchFollowsShortlyAfter) {
  Rcc rcc(board, true);
  // The read-modify-write keeps HSION set, since the core still runs on HSI16 at this point.
  rcc.write(kCr, rcc.read(kCr, 4) | kHseon, 4);
  // Stopping one microsecond short and then adding it pins the flag to the end of the start-up
  // time.
  board.advance(Rcc::kHseStartup - kMicrosecond);
  EXPECT_EQ(rcc.read(kCr, 4) & kHserdy, 0u);
  board.advance(kMicrosecond);
  EXPECT_NE(rcc.read(kCr, 4) & kHserdy, 0u);

  rcc.write(kCfgr, kSwHse, 4);
  EXPECT_EQ(sws(rcc), 0u) << "SWS must lag SW";
  EXPECT_EQ(rcc.sysclkHz(), 16'000'000u);
  // Taken before the advance, because now() moves with it.
  const Picoseconds switched_at = board.now() + Rcc::kSwitchDelay;
  board.advance(Rcc::kSwitchDelay);
  EXPECT_EQ(sws(rcc), kSwHse);
  EXPECT_EQ(rcc.sysclkHz(), 8'000'000u);
  // The core is told when SWS changes, not at some later write.
  ASSERT_FALSE(board.clock_changes.empty());
  EXPECT_EQ(board.clock_changes.back(), switched_at);
  // The oscillator that clocks the system cannot be switched off.
  rcc.write(kCr, rcc.read(kCr, 4) & ~kHseon, 4);
  EXPECT_NE(rcc.read(kCr, 4) & kHserdy, 0u);
  EXPECT_TRUE(board.reported(ReportKind::kFirmwareMistake));
}

TEST_F(RccTest, SwitchToAnOscillatorNotYetReadyWaitsForIt) {
  Rcc rcc(board, true);
  rcc.write(kCr, rcc.read(kCr, 4) | kHseon, 4);
  // SW is written once, before HSERDY is set, so the later switch shows that the model keeps the
  // request pending.
  rcc.write(kCfgr, kSwHse, 4);
  board.advance(Rcc::kHseStartup / 2);
  EXPECT_EQ(sws(rcc), 0u);
  // The total is now 1.5 start-up times; the extra half leaves room for the switch delay after
  // HSERDY.
  board.advance(Rcc::kHseStartup);
  EXPECT_EQ(sws(rcc), kSwHse);
}

TEST_F(RccTest, WithoutCrystalHseNeverBecomesReadyAndTheSystemStaysOnHsi) {
  Rcc rcc(board, false);
  rcc.write(kCr, rcc.read(kCr, 4) | kHseon, 4);
  rcc.write(kCfgr, kSwHse, 4);
  board.advance(500 * kMillisecond);
  EXPECT_EQ(rcc.read(kCr, 4) & kHserdy, 0u);
  EXPECT_EQ(sws(rcc), 0u);
  EXPECT_EQ(rcc.sysclkHz(), 16'000'000u);
}

// Raw HPRE and PPRE codes with the resulting frequencies in Hz. PCLK is divided from HCLK, so the
// two compound: 0xB and 0x4 give 16 MHz / 16 = 1 MHz, then / 2 = 500 kHz.
struct DividerCase {
  uint32_t hpre;
  uint32_t ppre;
  uint32_t hclk;
  uint32_t pclk;
};

class RccDividers : public RccTest, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(RccDividers, HpreAndPpreDivideHsi16) {
  Rcc rcc(board, true);
  // SW stays 0 in this write, so HSI16 remains the source being divided.
  rcc.write(kCfgr, (GetParam().hpre << 8) | (GetParam().ppre << 12), 4);
  EXPECT_EQ(rcc.hclkHz(), GetParam().hclk);
  EXPECT_EQ(rcc.pclkHz(), GetParam().pclk);
}

// The last row has the largest dividers: 16 MHz / 512 = 31250 Hz, and / 16 = 1953.125 Hz, which
// integer division cuts to 1953.
INSTANTIATE_TEST_SUITE_P(Table, RccDividers,
                         ::testing::Values(DividerCase{0x0, 0x0, 16'000'000, 16'000'000},
                                           DividerCase{0x7, 0x3, 16'000'000, 16'000'000},   // 0xxx: undivided
                                           DividerCase{0x8, 0x0, 8'000'000, 8'000'000},
                                           DividerCase{0xB, 0x4, 1'000'000, 500'000},
                                           DividerCase{0xC, 0x0, 250'000, 250'000},        // no /32 step
                                           DividerCase{0xF, 0x7, 31'250, 1'953}),
                         [](const auto& info) {
                           return "Hpre" + halyard::testing::hexName(info.param.hpre) + "Ppre" +
                                  halyard::testing::hexName(info.param.ppre);
                         });

TEST_F(RccTest, Usart2KernelClockFollowsCcipr) {
  Rcc rcc(board, true);
  rcc.write(kCfgr, 0x4000, 4);  // PPRE /2: PCLK 8 MHz
  // PCLK is halved so that select 0 stands out from the 16 MHz sources. Selects 1 (SYSCLK) and 2
  // (HSI16) agree because the system runs on HSI16.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 8'000'000}, {1, 16'000'000}, {2, 16'000'000}, {3, 0}};
  for (const auto& [select, hz] : cases) {
    rcc.write(kCcipr, select << 2, 4);
    EXPECT_EQ(rcc.kernelClockHz(rcc.usart2Clock()), hz) << "USART2SEL " << select;  // LSE: no crystal fitted
  }
}

TEST_F(RccTest, BusClockEnablesGateTheirBlocks) {
  Rcc rcc(board, true);
  EXPECT_FALSE(rcc.enabled(kSpi1Enable));
  EXPECT_TRUE(rcc.enabled(kFlashEnable));  // FLASHEN is set after reset
  rcc.write(0x40, 1u << 12, 4);
  EXPECT_TRUE(rcc.enabled(kSpi1Enable));
  EXPECT_EQ(rcc.read(0x40, 4), 1u << 12);
}

TEST(Pwr, VoltageScalingChangeRaisesVosfForAFewMicroseconds) {
  testing::FakeBoard board;
  Pwr pwr(board);
  constexpr uint32_t kVosf = 1u << 10;
  // VOS is bits 10:9: 0x200 is range 1 and 0x400 is range 2. Bit 3 is the same in all three
  // writes, so VOS is all that changes.
  pwr.write(0x00, 0x0000'0208, 4);  // same range 1: nothing to settle
  EXPECT_EQ(pwr.read(0x14, 4) & kVosf, 0u);
  pwr.write(0x00, 0x0000'0408, 4);  // range 2
  EXPECT_NE(pwr.read(0x14, 4) & kVosf, 0u);
  board.advance(Pwr::kVosSettle);
  EXPECT_EQ(pwr.read(0x14, 4) & kVosf, 0u);
  pwr.write(0x00, 0x0000'0008, 4);  // VOS = 00 is reserved
  EXPECT_TRUE(board.reported(ReportKind::kFirmwareMistake));
}

}  // namespace
}  // namespace emulator
