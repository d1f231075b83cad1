// SYSCFG of the STM32G070 (RM0454, system configuration controller).
#pragma once

#include "emulator/peripherals/register_block.h"

namespace emulator {

class Syscfg : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40010000;

  explicit Syscfg(BoardContext& context);

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
};

}  // namespace emulator
