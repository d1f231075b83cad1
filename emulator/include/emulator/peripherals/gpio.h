// One GPIO port of the STM32G070 (RM0454, general-purpose I/Os). The pins'
// levels come from the port's own drivers, the outside world and the pulls.
#pragma once

#include <functional>

#include "emulator/peripherals/register_block.h"

namespace emulator {

// What the board outside the chip does to a pin.
enum class LineDrive : uint8_t { kNone, kLow, kHigh };

enum class PinMode : uint8_t { kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3 };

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

  PinMode mode(int pin) const;
  bool openDrain(int pin) const;
  // True while the port's output driver pulls the pin low (output mode, ODR 0,
  // push-pull or open-drain alike).
  bool drivesLow(int pin) const;
  // True while the port drives the pin high (push-pull output, ODR 1).
  bool drivesHigh(int pin) const;
  // The pin's level: the port's driver, else the outside world, else the pull;
  // a pin nobody drives and without pull reads low here. Analog pins read low
  // through IDR (their Schmitt trigger is off) but report their line here.
  bool level(int pin) const;

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  uint32_t inputData() const;

  char letter_;
  std::function<LineDrive(int pin)> outside_;
  std::function<void()> outputs_changed_;
};

}  // namespace emulator
