// One GPIO port of the STM32G070 (RM0454, general-purpose I/Os). The pins'
// levels come from the port's own drivers, the outside world and the pulls,
// resolved as models/board_lines.h says.
#pragma once

#include <array>
#include <functional>

#include "emulator/peripherals/register_block.h"
#include "models/board_lines.h"

namespace emulator {

using models::LineDrive;
using models::PinMode;

class GpioPort : public RegisterBlock {
 public:
  static constexpr uint32_t kBaseA = 0x50000000;
  static constexpr uint32_t kStride = 0x400;

  // `letter` is 'A', 'B', 'C', 'D' or 'F'.
  GpioPort(BoardContext& context, char letter);
  char letter() const { return letter_; }

  // How the outside world drives pin n right now (asked on every IDR read).
  void setOutside(std::function<LineDrive(int pin)> outside) { outside_ = std::move(outside); }
  // Called after every write that may have changed what the port drives.
  void setOutputsChanged(std::function<void()> changed) { outputs_changed_ = std::move(changed); }
  // What a peripheral drives onto pin n while the pin is on alternate
  // function `function` (AFRL/AFRH). Unset, or kNone: the line is left to
  // the outside world and the pulls.
  void setAlternateOutput(std::function<LineDrive(int pin, uint32_t function)> output) {
    alternate_output_ = std::move(output);
  }
  uint32_t alternateFunction(int pin) const;

  models::PinConfig config(int pin) const;
  PinMode mode(int pin) const;
  bool openDrain(int pin) const;
  // True while the port's output driver pulls the pin low (output mode, ODR 0,
  // push-pull or open-drain alike).
  bool drivesLow(int pin) const;
  // True while the port drives the pin high (push-pull output, ODR 1).
  bool drivesHigh(int pin) const;
  // The pin's line level (models::lineLevel). Analog pins read low through
  // IDR (their Schmitt trigger is off) but report their line here.
  bool level(int pin) const;
  // Whether nothing drives or pulls the pin's line (models::lineFloating).
  bool floating(int pin) const;
  // Both at once, from one reading of the registers and the outside.
  struct LineState {
    bool level;
    bool floating;
  };
  LineState lineState(int pin) const;
  // The registers that decide what the port drives (MODER, OTYPER, ODR,
  // PUPDR, AFRL, AFRH): equal values, equal drives.
  std::array<uint32_t, 6> driveRegisters() const;

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  uint32_t inputData() const;
  LineDrive outside(int pin) const { return outside_ ? outside_(pin) : LineDrive::kNone; }
  // Everything besides the port's output driver: a peripheral on an
  // alternate function first, then the outside world.
  LineDrive besidesPort(int pin, const models::PinConfig& config) const;

  char letter_;
  std::function<LineDrive(int pin)> outside_;
  std::function<void()> outputs_changed_;
  std::function<LineDrive(int pin, uint32_t function)> alternate_output_;
};

}  // namespace emulator
