/*
 * Works out the level on a board line from GPIO register values and from what the world outside
 * the chip puts on it. pinConfig decodes one pin, chipDrive says what the chip does to the wire,
 * and outsideDrive says what pressed keys and the scenario do. lineLevel combines the two: the
 * chip wins, then the outside, then the pull resistor.
 */
#include "models/board_lines.h"

#include <array>
#include <cstddef>

#include "models/board_world.h"

namespace models {

namespace {

// 1-based index of `line` in `lines`, 0 if absent.
template <std::size_t N>
int indexOf(const std::array<BoardPin, N>& lines, BoardPin line) {
  for (std::size_t i = 0; i < N; ++i) {
    if (lines[i].port == line.port && lines[i].pin == line.pin) return static_cast<int>(i) + 1;
  }
  return 0;
}

template <std::size_t N>
bool rowPulledLow(const KeyMatrix& matrix, const std::array<BoardPin, N>& columns, int row,
                  const std::function<bool(BoardPin)>& chipDrivesLow) {
  // KeyMatrix counts columns from 1, the pin array from 0.
  return matrix.rowPulledLow(row, [&](int column) { return chipDrivesLow(columns[static_cast<std::size_t>(column - 1)]); });
}

}  // namespace

// MODER and PUPDR hold two bits per pin, OTYPER and ODR one. With MODER 0xEBFF'FFFF, pin 13 reads
// bits 27:26 = 10, alternate function. The casts need the enums to carry the register's own codes;
// pull code 3 is taken as no pull.
PinConfig pinConfig(uint32_t moder, uint32_t otyper, uint32_t odr, uint32_t pupdr, int pin) {
  const uint32_t pull = (pupdr >> (2 * pin)) & 0x3u;
  return PinConfig{
      static_cast<PinMode>((moder >> (2 * pin)) & 0x3u),
      ((otyper >> pin) & 1u) != 0,
      ((odr >> pin) & 1u) != 0,
      pull == 3 ? PinPull::kNone : static_cast<PinPull>(pull),
  };
}

LineDrive chipDrive(const PinConfig& config) {
  // An alternate-function pin counts as not driving, whatever its peripheral does.
  if (config.mode != PinMode::kOutput) return LineDrive::kNone;
  if (!config.output_high) return LineDrive::kLow;
  return config.open_drain ? LineDrive::kNone : LineDrive::kHigh;
}

bool lineLevel(const PinConfig& config, LineDrive outside) {
  switch (chipDrive(config)) {
    case LineDrive::kLow: return false;
    case LineDrive::kHigh: return true;
    case LineDrive::kNone: break;
  }
  switch (outside) {
    case LineDrive::kLow: return false;
    case LineDrive::kHigh: return true;
    case LineDrive::kNone: break;
  }
  // A line nobody drives or pulls reads low; lineFloating tells it from a pulled-down one.
  return config.pull == PinPull::kUp;
}

bool lineFloating(const PinConfig& config, LineDrive outside) {
  return chipDrive(config) == LineDrive::kNone && outside == LineDrive::kNone && config.pull == PinPull::kNone;
}

bool inputDataBit(const PinConfig& config, LineDrive outside) {
  return config.mode != PinMode::kAnalog && lineLevel(config, outside);
}

LineDrive outsideDrive(BoardWorld& world, BoardPin line, const std::function<bool(BoardPin)>& chipDrivesLow) {
  if (const int row = indexOf(kKeypadRows, line); row != 0) {
    return rowPulledLow(world.keypad(), kKeypadColumns, row, chipDrivesLow) ? LineDrive::kLow : LineDrive::kNone;
  }
  if (const int row = indexOf(kButtonRows, line); row != 0) {
    if (rowPulledLow(world.buttons(), kButtonColumns, row, chipDrivesLow)) return LineDrive::kLow;
    // A pressed key wins over the scenario's level on this row.
    if (line.port == kRow4.port && line.pin == kRow4.pin) return world.row4High() ? LineDrive::kHigh : LineDrive::kLow;
  }
  return LineDrive::kNone;
}

bool readerSelected(const PinConfig& rfid_cs) { return chipDrive(rfid_cs) == LineDrive::kLow; }

bool readerPowered(const PinConfig& rfid_rst) { return lineLevel(rfid_rst, LineDrive::kNone); }

}  // namespace models
