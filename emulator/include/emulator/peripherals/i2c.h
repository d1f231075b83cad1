// I2C1 of the STM32G070 (RM0454, inter-integrated circuit interface):
// registers, own addresses, and the slave's address phase, enough for the
// set-up and for a host that addresses the board without being served.
#pragma once

#include "emulator/peripherals/register_block.h"

namespace emulator {

class I2c : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40005400;
  static constexpr int kIrq = 23;

  explicit I2c(BoardContext& context);

  // A host sends START and a 7-bit address with the R/W bit. Returns true if
  // the board acknowledges (own address 1 or 2 matches while PE is set); the
  // slave then holds ADDR and stretches SCL until software serves it.
  bool hostAddresses(uint8_t address7, bool read);
  // The host sends STOP.
  void hostStops();

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void softwareReset();
  void updateIrq();
};

}  // namespace emulator
