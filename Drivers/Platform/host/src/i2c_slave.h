// I2C1's bus side on the host: the slave engine that the emulated chip runs
// too (models/i2c_slave.h), over the register block the host backend's I2C
// code serves. The engine raises the flags the peripheral would raise; this
// adapter calls the firmware's I2C1_IRQHandler while the interrupt line is up
// and deliverable, and lets the engine read back what the handler left: a
// cleared ADDR, a loaded TXDR, NACK in CR2, a read RXDR. The register block
// is plain memory, so the handler's side of each flag (clearing it, marking
// TXDR full) is done by the backend's handler code, as it is written for.
//
// The handler runs in no board time: SCL is held only while an interrupt
// cannot be delivered.
#pragma once

#include <cstdint>
#include <functional>

#include "models/i2c_slave.h"
#include "platform.h"

namespace host {

class I2cSlave final : public models::I2cSlaveEngine {
 public:
  // `deliverable`: whether the core would take the I2C1 interrupt now (NVIC
  // enable, PRIMASK). `handler`: the firmware's I2C1_IRQHandler.
  I2cSlave(I2C_TypeDef& registers, std::function<bool()> deliverable, std::function<void()> handler);

  // Runs the handler while the line is up and deliverable, then tells the
  // master if SCL went free. Called after every bus event and whenever the
  // interrupt may have become deliverable (NVIC enable).
  void serve(models::Picoseconds now);

 private:
  uint32_t slaveRegister(Register reg) const override;
  void setSlaveRegister(Register reg, uint32_t value) override;
  void busEvent(models::Picoseconds now) override { serve(now); }

  volatile uint32_t& word(Register reg) const;

  I2C_TypeDef& regs_;
  std::function<bool()> deliverable_;
  std::function<void()> handler_;
};

}  // namespace host
