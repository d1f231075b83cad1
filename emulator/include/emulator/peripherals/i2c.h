// I2C1 of the STM32G070 (RM0454, inter-integrated circuit interface): its
// register block on the emulated bus, over the slave engine that both
// backends share (models/i2c_slave.h: address match, ACK and NACK, clock
// stretching, bus errors). This file adds what only the emulated chip has:
// the registers' access rules, PE's software reset and the interrupt line.
// Bus timing belongs to the master: each bus call comes at the bus time of
// its bit, scheduled on the board's scheduler.
#pragma once

#include "emulator/peripherals/register_block.h"
#include "models/i2c_slave.h"

namespace emulator {

class I2c : public RegisterBlock, public models::I2cSlaveEngine {
 public:
  static constexpr uint32_t kBase = 0x40005400;
  static constexpr int kIrq = 23;

  explicit I2c(BoardContext& context);

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  std::any saveModelState() const override { return transferState(); }
  void restoreModelState(const std::any& state) override { restoreTransferState(std::any_cast<const State&>(state)); }

  // models::I2cSlaveEngine
  uint32_t slaveRegister(Register reg) const override;
  void setSlaveRegister(Register reg, uint32_t value) override;
  void busEvent(Picoseconds now) override;
  void unmodelled(const char* what) override;

  void softwareReset();
  // After every change: the interrupt line and, when SCL is let go, the master.
  void changed();
};

}  // namespace emulator
