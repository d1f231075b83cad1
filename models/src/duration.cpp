/*
 * Parses a duration such as 2.5s into whole picoseconds, or explains why it cannot. The text is
 * split into digits and a unit, the unit is looked up, and the value is built in integers. Each
 * check returns its own message, so their order decides which one the user sees.
 */
#include "models/duration.h"

#include <algorithm>
#include <array>

namespace models {

namespace {

struct Unit {
  std::string_view suffix;
  int64_t picoseconds;
  int decimals;  // fraction digits that still give whole picoseconds
};
// Longest suffix first: "ms" must not be read as "s".
constexpr std::array<Unit, 5> kUnits = {{{"ps", 1, 0},
                                         {"ns", 1'000, 3},
                                         {"us", 1'000'000, 6},
                                         {"ms", 1'000'000'000, 9},
                                         {"s", 1'000'000'000'000, 12}}};

constexpr std::string_view kGrammar = "a number and a unit of ps, ns, us, ms or s, like 1500ms or 2.5s";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

DurationError error(std::string_view text, std::string_view why) {
  std::string message = "'";
  message.append(text).append("' is not a duration: ").append(why);
  return DurationError{std::move(message)};
}

}  // namespace

std::variant<Picoseconds, DurationError> parseDuration(std::string_view text) {
  if (text.empty()) {
    return error(text, "it is empty (expected " + std::string(kGrammar) + ")");
  }
  if (text.front() == '-') {
    return error(text, "durations cannot be negative");
  }
  const auto number_end = std::find_if(text.begin(), text.end(), [](char c) { return !isDigit(c) && c != '.'; });
  const std::string_view number = text.substr(0, static_cast<std::size_t>(number_end - text.begin()));
  const std::string_view rest = text.substr(number.size());
  const std::size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  // Digits are needed on both sides of a dot: .5s, 5.s and 1.2.3s all fail here.
  if (whole.empty() || (dot != std::string_view::npos && (fraction.empty() || fraction.find('.') != fraction.npos))) {
    return error(text, "expected " + std::string(kGrammar));
  }
  // Tested before the unit lookup, which would otherwise call e3ms an unknown unit.
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E') && rest.size() > 1 &&
      (isDigit(rest[1]) || rest[1] == '-' || rest[1] == '+')) {
    return error(text, "exponents are not accepted; write the digits out (1e3ms is 1000ms or 1s)");
  }
  // The whole rest must equal the suffix, so blanks before or after the unit are refused.
  const auto unit = std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) { return rest == u.suffix; });
  if (unit == kUnits.end()) {
    return error(text, rest.empty() ? "it has no unit (ps, ns, us, ms or s)"
                                    : "unknown unit '" + std::string(rest) + "' (ps, ns, us, ms or s)");
  }
  // Digits are counted, not valued: 1.0ps is refused although its fraction is zero.
  if (static_cast<int>(fraction.size()) > unit->decimals) {
    return error(text, "it is finer than a picosecond");
  }
  // Digit by digit against the limit: no floating point, no overflow.
  const int64_t limit = kLongestDuration.count();
  const auto too_long = [&] {
    return error(text, "too large; the longest is " + std::to_string(kLongestDuration / kSecond) + "s");
  };
  int64_t units = 0;
  for (char digit : whole) {
    // Tested before multiplying, so the product by 10 stays within the limit.
    if (units > limit / 10) {
      return too_long();
    }
    units = units * 10 + (digit - '0');
  }
  // Dividing the limit avoids the product that might overflow.
  if (units > limit / unit->picoseconds) {
    return too_long();
  }
  int64_t picoseconds = units * unit->picoseconds;
  int64_t scale = unit->picoseconds;
  for (char digit : fraction) {
    // Each digit is worth a tenth of the one before. For 2.5s, 2 * 10^12 is followed by scale
    // 10^11 and 5 * 10^11, giving 2'500'000'000'000 ps.
    scale /= 10;
    picoseconds += (digit - '0') * scale;
  }
  // The fraction can still carry a value past the limit that its whole part met.
  if (picoseconds > limit) {
    return too_long();
  }
  return Picoseconds{picoseconds};
}

}  // namespace models
