// Where the outside world meets the microcontroller on the halyard board:
// the crystal, and the lines the device models drive or watch, as port letter
// and pin number.
// The host backend and the emulator both wire the models by this table.
#pragma once

#include <array>
#include <cstdint>

namespace models {

struct BoardPin {
  char port;
  int pin;
};

// The crystal on OSC_IN/OSC_OUT: HSE runs at this frequency.
inline constexpr uint32_t kCrystalHz = 8'000'000;

inline constexpr BoardPin kRfidCs{'A', 4};   // reader chip select, low = selected
inline constexpr BoardPin kRfidRst{'B', 2};  // reader NRSTPD, low = hard power-down
// Matrix lines in their 1-based order: KP_C1..KP_C4, KP_R1..KP_R4,
// COL1..COL3, ROW1..ROW4.
inline constexpr std::array<BoardPin, 4> kKeypadColumns{{{'D', 3}, {'B', 3}, {'B', 4}, {'B', 5}}};
inline constexpr std::array<BoardPin, 4> kKeypadRows{{{'B', 6}, {'B', 7}, {'B', 8}, {'B', 9}}};
inline constexpr std::array<BoardPin, 3> kButtonColumns{{{'B', 15}, {'A', 8}, {'D', 1}}};
inline constexpr std::array<BoardPin, 4> kButtonRows{{{'A', 11}, {'A', 12}, {'A', 15}, {'D', 0}}};
// ROW4 has no pull of its own: the board holds its level.
inline constexpr BoardPin kRow4 = kButtonRows[3];

}  // namespace models
