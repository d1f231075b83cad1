// The values of halyard-emu's options that carry more than a duration,
// parsed strictly: a value that does not fit is refused, never cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "models/sim_time.h"

namespace emulator {

struct OptionError {
  std::string message;
};

// --pend-irq N@TIME: N a decimal device interrupt number 0..31, TIME a duration.
std::variant<std::pair<models::Picoseconds, int>, OptionError> parsePendIrq(std::string_view text);

// --set SYMBOL=VALUE: VALUE decimal or 0x hexadecimal, 0..0xFFFFFFFF.
std::variant<std::pair<std::string, uint32_t>, OptionError> parseSymbolValue(std::string_view text);

}  // namespace emulator
