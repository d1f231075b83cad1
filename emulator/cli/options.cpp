/*
 * Splits each compound option value at its separator and checks both halves, returning either the
 * parsed pair or an OptionError that names the option. Both parsers rely on parseUnsigned, which
 * accepts a number only if it spans its whole text; range checks stay with the callers.
 */
#include "options.h"

#include <charconv>
#include <optional>

#include "emulator/machine.h"
#include "models/duration.h"

namespace emulator {

namespace {

// Whole text, no sign, no spaces; base 16 after 0x, else 10 (a leading 0 is
// not octal: 010 is ten).
std::optional<uint64_t> parseUnsigned(std::string_view text, bool hex_allowed) {
  int base = 10;
  // A bare "0x" fails the size test and stays in base 10, where parsing stops at the x and the end
  // check refuses it.
  if (hex_allowed && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // Tested after the prefix is removed, so 0x-1 is refused as well as -1.
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<std::pair<models::Picoseconds, int>, OptionError> parsePendIrq(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    return OptionError{"--pend-irq wants N@TIME, like 16@2s: '" + std::string(text) + "'"};
  }
  const std::string_view number = text.substr(0, at);
  const auto irq = parseUnsigned(number, false);
  // Compared as 64 bits before the cast to int, so a huge number cannot wrap into range.
  if (!irq || *irq >= static_cast<uint64_t>(kDeviceIrqCount)) {
    return OptionError{"--pend-irq: '" + std::string(number) + "' is not a device interrupt number (decimal 0.." +
                       std::to_string(kDeviceIrqCount - 1) + ")"};
  }
  auto time = models::parseDuration(text.substr(at + 1));
  if (const auto* error = std::get_if<models::DurationError>(&time)) {
    return OptionError{"--pend-irq: " + error->message};
  }
  return std::pair{std::get<models::Picoseconds>(time), static_cast<int>(*irq)};
}

std::variant<std::pair<std::string, uint32_t>, OptionError> parseSymbolValue(std::string_view text) {
  const std::size_t equals = text.find('=');
  // The first '=' splits, so A=1=2 leaves "1=2" as the value, which parseUnsigned refuses.
  if (equals == std::string_view::npos || equals == 0) {
    return OptionError{"--set wants SYMBOL=VALUE, like uwTick=0xFFFFF000: '" + std::string(text) + "'"};
  }
  const std::string_view value_text = text.substr(equals + 1);
  const auto value = parseUnsigned(value_text, true);
  // 0x100000000 fits in 64 bits and is refused here; the cast below would cut it to 0.
  if (!value || *value > 0xFFFF'FFFFu) {
    return OptionError{"--set: '" + std::string(value_text) +
                       "' is not a 32-bit value (decimal or 0x hexadecimal, 0..0xFFFFFFFF)"};
  }
  return std::pair{std::string(text.substr(0, equals)), static_cast<uint32_t>(*value)};
}

}  // namespace emulator
