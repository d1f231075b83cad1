// How a line of the halyard board settles on a level, from everything that
// drives it: the chip's own port (push-pull or open drain), the devices
// outside the chip (the key matrices, the board's hold on ROW4) and the
// port's pull. The host backend and the emulator both resolve their pins here.
#pragma once

#include <cstdint>
#include <functional>

#include "models/board_wiring.h"

namespace models {

class BoardWorld;

// What one party does to a line.
enum class LineDrive : uint8_t { kNone, kLow, kHigh };

// GPIOx_MODER and GPIOx_PUPDR codes (RM0454).
enum class PinMode : uint8_t { kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3 };
enum class PinPull : uint8_t { kNone = 0, kUp = 1, kDown = 2 };

// One pin's set-up as its port's registers hold it.
struct PinConfig {
  PinMode mode = PinMode::kAnalog;
  bool open_drain = false;  // OTYPER
  bool output_high = false; // ODR
  PinPull pull = PinPull::kNone;  // the reserved code 11 counts as no pull
};

// The pin's fields of MODER, OTYPER, ODR and PUPDR.
PinConfig pinConfig(uint32_t moder, uint32_t otyper, uint32_t odr, uint32_t pupdr, int pin);

// The port's own driver: an output with ODR 0 pulls low (push-pull and open
// drain alike); a push-pull output with ODR 1 drives high; an open-drain
// output with ODR 1 releases the line. Inputs, analog pins and the
// alternate functions the board uses drive nothing here.
LineDrive chipDrive(const PinConfig& config);

// The line's level: the chip's driver wins, then what the outside drives,
// then the pull. A line nobody drives and nothing pulls reads low.
bool lineLevel(const PinConfig& config, LineDrive outside);

// Whether nobody drives the line and nothing pulls it: a probe sees it float
// (lineLevel reads it low).
bool lineFloating(const PinConfig& config, LineDrive outside);
// The pin's bit in IDR: the line's level, except that an analog pin reads 0
// (its Schmitt trigger is off).
bool inputDataBit(const PinConfig& config, LineDrive outside);

// How the devices outside the chip drive `line`: a pressed key joins its row
// to its column, so a row goes low while that column is driven low by the
// chip (`chipDrivesLow`); the board holds ROW4 at its own level, as it has no
// pull of its own. Every other line is left alone.
LineDrive outsideDrive(BoardWorld& world, BoardPin line, const std::function<bool(BoardPin)>& chipDrivesLow);

// The reader's inputs. RFID_CS selects it only while the chip drives the line
// low: released, the reader's input idles high. RFID_RST powers it while the
// line is high, whoever holds it there: a push-pull high, or the pull-up of a
// released pin. Nothing outside the chip drives either line.
bool readerSelected(const PinConfig& rfid_cs);
bool readerPowered(const PinConfig& rfid_rst);

// MISO while the reader does not drive it (deselected): the released line
// idles high, so every bit reads 1.
inline constexpr uint8_t kReleasedMisoByte = 0xFF;

}  // namespace models
