// Durations as people type them, for scenario files and every command-line
// option of the tools: one grammar, one parser.
//
//   <digits>[.<digits>]<unit>     unit: ps, ns, us, ms or s
//
// for example 1500ms, 2.5s, 250us, 0.000001s. The value is exact: digits
// finer than a picosecond are an error, not rounded. No sign, no exponent
// (1e3ms is refused: the decimal form is always as short to write and
// cannot hide a value of a billion seconds), no spaces, nothing after the
// unit. At most kLongestDuration, so that a time plus a duration still fits
// the picosecond count.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "models/sim_time.h"

namespace models {

// 4,000,000 s (46 days of board time): under half the int64 picosecond range,
// so adding two such times cannot overflow.
inline constexpr Picoseconds kLongestDuration = 4'000'000 * kSecond;

struct DurationError {
  std::string message;  // says what is wrong with the text, quoting it
};

std::variant<Picoseconds, DurationError> parseDuration(std::string_view text);

}  // namespace models
