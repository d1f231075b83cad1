// The chip's timing formulas against figures worked out by hand from the
// reference manual: USART characters for every word length, stop-bit setting
// and both oversampling modes, SPI frames for the baud-rate divider and data
// size, the clock tree's dividers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "models/stm32g070_timing.h"

namespace models::stm32g070 {
namespace {

// USART_CR1 and USART_CR2 bits, written here from the manual's register map.
constexpr uint32_t kM0 = 1u << 12;
constexpr uint32_t kParity = 1u << 10;  // PCE
constexpr uint32_t kOver8 = 1u << 15;
constexpr uint32_t kM1 = 1u << 28;
constexpr uint32_t kStop1 = 0u << 12;
constexpr uint32_t kStopHalf = 1u << 12;
constexpr uint32_t kStop2 = 2u << 12;
constexpr uint32_t kStop1AndHalf = 3u << 12;

// 115200 baud at 16 MHz: USARTDIV 139 (16x) or 278 (8x, BRR 0x113); at 8 MHz
// (the board's clock tree) 69.
constexpr uint32_t kBrr115200At16MHz = 139;
constexpr uint32_t kBrr115200At16MHzOver8 = 0x113;

struct UsartCase {
  std::string name;
  UsartFrameRegisters registers;
  uint32_t kernel_hz;
  Picoseconds expected;
};
void PrintTo(const UsartCase& c, std::ostream* out) { *out << c.name; }

class UsartCharacterTime : public ::testing::TestWithParam<UsartCase> {};

TEST_P(UsartCharacterTime, MatchesTheManualsArithmetic) {
  const UsartCase& c = GetParam();
  EXPECT_EQ(usartCharacterTime(c.registers, c.kernel_hz), c.expected);
}

// A bit of 139 clocks at 16 MHz is 8.6875 us; 10 bits are 86.875 us.
INSTANTIATE_TEST_SUITE_P(
    Formats, UsartCharacterTime,
    ::testing::Values(
        UsartCase{"Baud115200_8N1_16MHz_Over16", {0, kStop1, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{86'875'000}},
        UsartCase{"Baud115200_8N1_16MHz_Over8", {kOver8, kStop1, kBrr115200At16MHzOver8, 0}, 16'000'000,
                  Picoseconds{86'875'000}},
        UsartCase{"Over8IgnoresBrrBit3", {kOver8, kStop1, kBrr115200At16MHzOver8 | 0x8, 0}, 16'000'000,
                  Picoseconds{86'875'000}},
        UsartCase{"Baud115200_8N1_8MHzBoardClock", {0, kStop1, 69, 0}, 8'000'000, Picoseconds{86'250'000}},
        UsartCase{"HalfStopBit", {0, kStopHalf, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{82'531'250}},
        UsartCase{"OneAndAHalfStopBits", {0, kStop1AndHalf, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{91'218'750}},
        UsartCase{"TwoStopBits", {0, kStop2, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{95'562'500}},
        UsartCase{"TwoStopBitsOver8", {kOver8, kStop2, kBrr115200At16MHzOver8, 0}, 16'000'000, Picoseconds{95'562'500}},
        UsartCase{"NineBitWords", {kM0, kStop1, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{95'562'500}},
        UsartCase{"SevenBitWords", {kM1, kStop1, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{78'187'500}},
        UsartCase{"ParityIsTheWordsTopBit", {kParity, kStop1, kBrr115200At16MHz, 0}, 16'000'000, Picoseconds{86'875'000}},
        UsartCase{"NineBitWordsParityTwoStopBits", {kM0 | kParity, kStop2, kBrr115200At16MHz, 0}, 16'000'000,
                  Picoseconds{104'250'000}},
        UsartCase{"PrescalerDividesTheKernelClock", {0, kStop1, 69, 1}, 16'000'000, Picoseconds{86'250'000}},
        UsartCase{"PrescalerBy6", {0, kStop1, 16, 3}, 48'000'000, Picoseconds{20'000'000}},
        UsartCase{"ReservedPrescalerDividesBy256", {0, kStop1, 16, 0xF}, 16'000'000, Picoseconds{2'560'000'000}},
        // 9600 baud at 8 MHz: USARTDIV 833, a bit of 104.125 us.
        UsartCase{"Baud9600_8N1_8MHz", {0, kStop1, 833, 0}, 8'000'000, Picoseconds{1'041'250'000}},
        // The slowest character: 9-bit words, 2 stop bits, BRR 0xFFFF, /256
        // at 32.768 kHz, far past 64 bits in picoseconds before the division.
        // 24 half bits x 65535 x 256 / (2 x 32768 Hz) = 6143.90625 s.
        UsartCase{"SlowestCharacterDoesNotOverflow", {kM0, kStop2, 0xFFFF, 11}, 32'768,
                  Picoseconds{6'143'906'250'000'000}},
        UsartCase{"DividerBelow16SendsNothing", {0, kStop1, 15, 0}, 16'000'000, Picoseconds{0}},
        UsartCase{"Over8DividerBelow16SendsNothing", {kOver8, kStop1, 0x7, 0}, 16'000'000, Picoseconds{0}},
        UsartCase{"NoKernelClockSendsNothing", {0, kStop1, kBrr115200At16MHz, 0}, 0, Picoseconds{0}}),
    [](const ::testing::TestParamInfo<UsartCase>& info) { return info.param.name; });

TEST(UsartBrr, Over8KeepsUsartdivBits3To1InBrrBits2To0) {
  EXPECT_EQ(usartBrrFromDivider(278, true), 0x113u);
  EXPECT_EQ(usartDividerFromBrr(0x113, true), 278u);
  EXPECT_EQ(usartBrrFromDivider(139, false), 139u);
  EXPECT_EQ(usartDividerFromBrr(0x113, false), 0x113u);
  // USARTDIV[0] has no place in BRR with 8x oversampling: only even dividers.
  EXPECT_EQ(usartDividerFromBrr(usartBrrFromDivider(277, true), true), 276u);
}

// SPI_CR1 BR[2:0] at bits 5:3, SPI_CR2 DS[3:0] at bits 11:8.
constexpr uint32_t br(uint32_t code) { return code << 3; }
constexpr uint32_t ds(uint32_t code) { return code << 8; }

struct SpiCase {
  std::string name;
  uint32_t cr1;
  uint32_t cr2;
  uint32_t pclk_hz;
  Picoseconds expected;
};
void PrintTo(const SpiCase& c, std::ostream* out) { *out << c.name; }

class SpiFrameTime : public ::testing::TestWithParam<SpiCase> {};

TEST_P(SpiFrameTime, IsDataBitsTimesTheSckPeriod) {
  const SpiCase& c = GetParam();
  EXPECT_EQ(spiFrameTime(c.cr1, spiDataBits(c.cr2), c.pclk_hz), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Dividers, SpiFrameTime,
    // /4 at 16 MHz: SCK 4 MHz, 250 ns a bit, 2 us for 8 bits.
    ::testing::Values(SpiCase{"Div4At16MHz8Bit", br(1), ds(7), 16'000'000, Picoseconds{2'000'000}},
                      SpiCase{"Div2At8MHz8BitTheBoardsSetting", br(0), ds(7), 8'000'000, Picoseconds{2'000'000}},
                      SpiCase{"Div256At16MHz8Bit", br(7), ds(7), 16'000'000, Picoseconds{128'000'000}},
                      SpiCase{"Div8At16MHz16Bit", br(2), ds(15), 16'000'000, Picoseconds{8'000'000}},
                      SpiCase{"Div2At16MHz4Bit", br(0), ds(3), 16'000'000, Picoseconds{500'000}},
                      SpiCase{"UnusedDataSizeIsForcedTo8Bits", br(1), ds(0), 16'000'000, Picoseconds{2'000'000}},
                      SpiCase{"Div16At16MHzOtherBitsOfCr1Ignored", br(3) | 0x7 | (1u << 6), ds(7), 16'000'000,
                              Picoseconds{8'000'000}},
                      SpiCase{"NoBusClockNoTime", br(1), ds(7), 0, Picoseconds{0}}),
    [](const ::testing::TestParamInfo<SpiCase>& info) { return info.param.name; });

struct DividerCase {
  std::string name;
  uint32_t (*divide)(uint32_t, uint32_t);
  uint32_t input_hz;
  uint32_t field;
  uint32_t expected_hz;
};
void PrintTo(const DividerCase& c, std::ostream* out) { *out << c.name; }

class ClockTree : public ::testing::TestWithParam<DividerCase> {};

TEST_P(ClockTree, DividesAsTheFieldSays) {
  const DividerCase& c = GetParam();
  EXPECT_EQ(c.divide(c.input_hz, c.field), c.expected_hz);
}

INSTANTIATE_TEST_SUITE_P(
    Prescalers, ClockTree,
    ::testing::Values(DividerCase{"HpreBelow8IsUndivided", ahbClockHz, 16'000'000, 0b0111, 16'000'000},
                      DividerCase{"HpreDiv2", ahbClockHz, 16'000'000, 0b1000, 8'000'000},
                      DividerCase{"HpreDiv16", ahbClockHz, 16'000'000, 0b1011, 1'000'000},
                      DividerCase{"HpreHasNoDiv32", ahbClockHz, 16'000'000, 0b1100, 250'000},
                      DividerCase{"HpreDiv512", ahbClockHz, 16'000'000, 0b1111, 31'250},
                      DividerCase{"PpreBelow4IsUndivided", apbClockHz, 8'000'000, 0b011, 8'000'000},
                      DividerCase{"PpreDiv2", apbClockHz, 8'000'000, 0b100, 4'000'000},
                      DividerCase{"PpreDiv16", apbClockHz, 8'000'000, 0b111, 500'000}),
    [](const ::testing::TestParamInfo<DividerCase>& info) { return info.param.name; });

TEST(ClockTree, HsiSysIsHsi16ByAPowerOfTwo) {
  EXPECT_EQ(hsiSysHz(0), 16'000'000u);
  EXPECT_EQ(hsiSysHz(2), 4'000'000u);
  EXPECT_EQ(hsiSysHz(7), 125'000u);
}

}  // namespace
}  // namespace models::stm32g070
