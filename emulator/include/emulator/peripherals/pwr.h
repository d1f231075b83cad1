// PWR of the STM32G070 (RM0454, power control): voltage scaling with VOSF.
#pragma once

#include "emulator/peripherals/register_block.h"

namespace emulator {

class Pwr : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40007000;
  // Regulator settling after a VOS change (datasheet: a few microseconds).
  static constexpr Picoseconds kVosSettle = 4 * models::kMicrosecond;

  explicit Pwr(BoardContext& context);

 private:
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
};

}  // namespace emulator
