// The one duration grammar of the scenario files and the tools' options.
#include <gtest/gtest.h>

#include <string>

#include "models/duration.h"

namespace models {
namespace {

// Runs a table of texts through parseDuration, which returns either an exact Picoseconds value or
// a DurationError. A row with an empty message_part must be accepted with its value; a row with a
// part must be refused with a message that contains it. The rows cover units, fractions, syntax
// and the upper limit, kLongestDuration.
struct DurationCase {
  std::string name;
  std::string text;
  Picoseconds value;         // when accepted
  std::string message_part;  // when refused: a part of the message
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, AreExactOrRefusedWithTheReason) {
  const DurationCase& c = GetParam();
  const auto parsed = parseDuration(c.text);
  if (c.message_part.empty()) {
    // The streamed text is evaluated only when the assertion fails, so std::get then finds the
    // error it names; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<Picoseconds>(parsed)) << std::get<DurationError>(parsed).message;
    EXPECT_EQ(std::get<Picoseconds>(parsed), c.value);
  } else {
    ASSERT_TRUE(std::holds_alternative<DurationError>(parsed)) << std::get<Picoseconds>(parsed).count();
    const std::string& message = std::get<DurationError>(parsed).message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // For 5min the message must hold both unknown unit 'min' and the whole text, '5min'.
    EXPECT_NE(message.find("'" + c.text + "'"), std::string::npos) << "quotes the text: " << message;
  }
}

// Fills the value column of refused rows, where the test does not read it.
const Picoseconds kNone{0};

// Values are whole picoseconds: 62.5ns is 62500, while 1.0000001us would be 1000000.1 and is
// refused. The longest, 4000000s, is 4 * 10^18 ps. 9223372.036854775s is 9223372036854775000 ps,
// which a signed 64-bit integer still holds, so the limit itself must refuse it;
// 99999999999999999999 exceeds 64 bits before its unit is applied, and a 1 with 400 zeros exceeds
// a double too. An exponent is refused whatever its value, even in 1e0s.
INSTANTIATE_TEST_SUITE_P(
    Table, Durations,
    ::testing::Values(
        DurationCase{"Seconds", "2s", 2 * kSecond, ""},
        DurationCase{"FractionOfASecond", "2.5s", 2500 * kMillisecond, ""},
        DurationCase{"Milliseconds", "1500ms", 1500 * kMillisecond, ""},
        DurationCase{"Microseconds", "250us", 250 * kMicrosecond, ""},
        DurationCase{"Nanoseconds", "62.5ns", Picoseconds{62'500}, ""},
        DurationCase{"Picoseconds", "7ps", Picoseconds{7}, ""},
        DurationCase{"Zero", "0s", Picoseconds{0}, ""},
        DurationCase{"LeadingZeros", "007ms", 7 * kMillisecond, ""},
        DurationCase{"LastPicosecondOfASecond", "0.000000000001s", Picoseconds{1}, ""},
        DurationCase{"TheLongest", "4000000s", kLongestDuration, ""},
        DurationCase{"TheLongestInPicoseconds", "4000000000000000000ps", kLongestDuration, ""},
        DurationCase{"Exponent", "1e0s", kNone, "exponents are not accepted"},
        DurationCase{"HugeExponent", "1e12s", kNone, "exponents are not accepted"},
        DurationCase{"ExponentOverflowingADouble", "1e300s", kNone, "exponents are not accepted"},
        DurationCase{"NegativeExponent", "5E-3s", kNone, "exponents are not accepted"},
        DurationCase{"NotANumber", "nans", kNone, "expected a number"},
        DurationCase{"Infinity", "infs", kNone, "expected a number"},
        DurationCase{"Word", "abc", kNone, "expected a number"},
        DurationCase{"Empty", "", kNone, "empty"},
        DurationCase{"Negative", "-1s", kNone, "negative"},
        DurationCase{"PlusSign", "+1s", kNone, "expected a number"},
        DurationCase{"DotWithoutDigits", "1.s", kNone, "expected a number"},
        DurationCase{"DigitsAfterADotOnly", ".5s", kNone, "expected a number"},
        DurationCase{"TwoDots", "1.2.3s", kNone, "expected a number"},
        DurationCase{"NoUnit", "100", kNone, "no unit"},
        DurationCase{"UnknownUnit", "5min", kNone, "unknown unit 'min'"},
        DurationCase{"TrailingGarbage", "1msx", kNone, "unknown unit 'msx'"},
        DurationCase{"TrailingSpace", "1s ", kNone, "unknown unit"},
        DurationCase{"NumberAfterTheUnit", "1ms2", kNone, "unknown unit"},
        DurationCase{"FinerThanAPicosecond", "1.0000001us", kNone, "finer than a picosecond"},
        DurationCase{"FractionOfAPicosecond", "1.5ps", kNone, "finer than a picosecond"},
        DurationCase{"OneOverTheLongest", "4000000000000000001ps", kNone, "too large"},
        DurationCase{"LongestPlusAFraction", "4000000.1s", kNone, "too large"},
        DurationCase{"OverflowingInt64Picoseconds", "9223372.036854775s", kNone, "too large"},
        DurationCase{"OverflowingInt64Digits", "99999999999999999999ms", kNone, "too large"},
        DurationCase{"ManyDigits", "1" + std::string(400, '0') + "s", kNone, "too large"}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace models
