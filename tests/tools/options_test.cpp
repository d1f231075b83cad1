// halyard-emu's option values: accepted exactly, or refused; never cut.
#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace emulator {
namespace {

using models::kMillisecond;
using models::kSecond;
using models::Picoseconds;

// One --pend style value and its outcome. With irq at -1 the text must be refused, `at` is not
// looked at, and message_part must occur in the error message; otherwise message_part is unused.
struct PendCase {
  std::string name;
  std::string text;
  int irq;  // -1: refused
  Picoseconds at;
  std::string message_part;
};

class PendIrqOption : public ::testing::TestWithParam<PendCase> {};

TEST_P(PendIrqOption, IsAnInterruptOfTheChipAtAnExactTime) {
  const PendCase& c = GetParam();
  const auto parsed = parsePendIrq(c.text);
  if (c.irq >= 0) {
    // The message is fetched only when the assertion fails, that is, when the variant does hold an
    // OptionError; std::get would throw on the other alternative. The extra parentheses keep the
    // comma in the template arguments from splitting the macro's argument.
    ASSERT_TRUE((std::holds_alternative<std::pair<Picoseconds, int>>(parsed))) << std::get<OptionError>(parsed).message;
    // The pair holds the time first and the interrupt second, the reverse of the order in the
    // text.
    EXPECT_EQ((std::get<std::pair<Picoseconds, int>>(parsed)), std::pair(c.at, c.irq));
  } else {
    ASSERT_TRUE(std::holds_alternative<OptionError>(parsed));
    EXPECT_NE(std::get<OptionError>(parsed).message.find(c.message_part), std::string::npos)
        << std::get<OptionError>(parsed).message;
  }
}

// The accepted numbers run from 0 to 31, in plain decimal. 4294967312 is 2^32 + 16: cut to 32 bits
// it would pass as interrupt 16, so it must be refused before any narrowing.
INSTANTIATE_TEST_SUITE_P(
    Table, PendIrqOption,
    ::testing::Values(PendCase{"Tim3At2s", "16@2s", 16, 2 * kSecond, ""},
                      PendCase{"FirstAtZero", "0@0ms", 0, Picoseconds{0}, ""},
                      PendCase{"Last", "31@1500ms", 31, 1500 * kMillisecond, ""},
                      PendCase{"OnePastTheLast", "32@1s", -1, {}, "not a device interrupt number"},
                      PendCase{"FarPastTheLast", "99@2s", -1, {}, "not a device interrupt number"},
                      PendCase{"Negative", "-1@1s", -1, {}, "not a device interrupt number"},
                      PendCase{"Hexadecimal", "0x10@1s", -1, {}, "not a device interrupt number"},
                      PendCase{"Overflowing", "4294967312@1s", -1, {}, "not a device interrupt number"},
                      PendCase{"Empty", "@1s", -1, {}, "not a device interrupt number"},
                      PendCase{"NoTime", "16", -1, {}, "N@TIME"},
                      PendCase{"TimeWithExponent", "16@1e12s", -1, {}, "exponents are not accepted"},
                      PendCase{"TimeTooLarge", "16@9223372.036854775s", -1, {}, "too large"},
                      PendCase{"TimeWithoutUnit", "16@2", -1, {}, "no unit"}),
    [](const ::testing::TestParamInfo<PendCase>& info) { return info.param.name; });

// One SYMBOL=VALUE text and its outcome. For a refused text, symbol and value are placeholders
// that the test does not compare.
struct SetCase {
  std::string name;
  std::string text;
  bool accepted;
  std::string symbol;
  uint32_t value;
};

class SetOption : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetOption, IsASymbolAndAWhole32BitValue) {
  const SetCase& c = GetParam();
  const auto parsed = parseSymbolValue(c.text);
  if (c.accepted) {
    ASSERT_TRUE((std::holds_alternative<std::pair<std::string, uint32_t>>(parsed)))
        << std::get<OptionError>(parsed).message;
    EXPECT_EQ((std::get<std::pair<std::string, uint32_t>>(parsed)), std::pair(c.symbol, c.value));
  } else {
    ASSERT_TRUE(std::holds_alternative<OptionError>(parsed));
    // The reason may differ from case to case, but each refusal must name the option it belongs
    // to.
    EXPECT_NE(std::get<OptionError>(parsed).message.find("--set"), std::string::npos);
  }
}

// Values that a careless conversion would change: 0x1FFFFFFFF cut to 32 bits is 0xFFFFFFFF,
// 4294967296 becomes 0, and 010 read as octal is 8, not 10. The row of nines does not fit 64 bits
// either, so checking the range after a 64-bit parse that wraps would not be enough. Signs are
// refused even where the number itself would fit.
INSTANTIATE_TEST_SUITE_P(
    Table, SetOption,
    ::testing::Values(SetCase{"Hexadecimal", "uwTick=0xFFFFF000", true, "uwTick", 0xFFFFF000u},
                      SetCase{"UpperCasePrefix", "uwTick=0X10", true, "uwTick", 16},
                      SetCase{"Decimal", "uwTick=4294967295", true, "uwTick", 0xFFFFFFFFu},
                      SetCase{"LeadingZeroIsDecimal", "uwTick=010", true, "uwTick", 10},
                      SetCase{"Zero", "uwTick=0", true, "uwTick", 0},
                      SetCase{"TrailingGarbage", "uwTick=12abc", false, "", 0},
                      SetCase{"Negative", "uwTick=-1", false, "", 0},
                      SetCase{"PlusSign", "uwTick=+1", false, "", 0},
                      SetCase{"ThirtyThreeBits", "uwTick=0x1FFFFFFFF", false, "", 0},
                      SetCase{"DecimalOverflow", "uwTick=4294967296", false, "", 0},
                      SetCase{"SixtyFiveBits", "uwTick=99999999999999999999999", false, "", 0},
                      SetCase{"PrefixOnly", "uwTick=0x", false, "", 0},
                      SetCase{"NoValue", "uwTick=", false, "", 0},
                      SetCase{"NoSymbol", "=1", false, "", 0},
                      SetCase{"NoEquals", "uwTick", false, "", 0}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace emulator
