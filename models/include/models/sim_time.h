// Virtual time shared by the device models, the host backend and the emulator.
#pragma once

#include <chrono>
#include <cstdint>

namespace models {

// Picoseconds keep both CPU cycles (62.5 ns at 16 MHz) and the radio's
// 1/fc (73.746 ns) exact enough over days of board time.
using Picoseconds = std::chrono::duration<int64_t, std::pico>;

inline constexpr Picoseconds kNanosecond{1'000};
inline constexpr Picoseconds kMicrosecond{1'000'000};
inline constexpr Picoseconds kMillisecond{1'000'000'000};
inline constexpr Picoseconds kSecond{1'000'000'000'000};

}  // namespace models
