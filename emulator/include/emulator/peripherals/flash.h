// FLASH interface of the STM32G070 (RM0454, embedded flash): ACR latency,
// prefetch and instruction cache enables. Programming is not modelled.
#pragma once

#include "emulator/peripherals/register_block.h"

namespace emulator {

class FlashInterface : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40022000;

  explicit FlashInterface(BoardContext& context);
  uint32_t latency() const;
  bool prefetch() const;
  bool instructionCache() const;

 private:
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
};

}  // namespace emulator
