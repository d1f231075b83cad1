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

// A time in seconds, for people and reports.
inline constexpr double toSeconds(Picoseconds time) { return static_cast<double>(time.count()) * 1e-12; }

// `cycles` periods of a `hz` clock, rounded down to the picosecond. The
// product is 128-bit: 2^24 SysTick cycles in picoseconds already pass 64 bits
// before the division.
inline constexpr Picoseconds clockCycles(unsigned __int128 cycles, uint64_t hz) {
  return Picoseconds{static_cast<int64_t>(cycles * static_cast<uint64_t>(kSecond.count()) / hz)};
}

}  // namespace models
