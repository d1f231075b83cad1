#include "i2c_slave.h"

#include "board_state.h"

namespace host {

namespace {

// A handler that leaves its own interrupt raised would keep the core in it
// for ever; this many entries in a row without the line falling count as that.
constexpr int kMaxHandlerEntries = 64;

}  // namespace

I2cSlave::I2cSlave(I2C_TypeDef& registers, std::function<bool()> deliverable, std::function<void()> handler)
    : regs_(registers), deliverable_(std::move(deliverable)), handler_(std::move(handler)) {}

volatile uint32_t& I2cSlave::word(Register reg) const {
  switch (reg) {
    case Register::kCr1: return regs_.CR1;
    case Register::kCr2: return regs_.CR2;
    case Register::kOar1: return regs_.OAR1;
    case Register::kOar2: return regs_.OAR2;
    case Register::kIsr: return regs_.ISR;
    case Register::kRxdr: return regs_.RXDR;
    case Register::kTxdr: return regs_.TXDR;
  }
  return regs_.ISR;
}

uint32_t I2cSlave::slaveRegister(Register reg) const { return word(reg); }
void I2cSlave::setSlaveRegister(Register reg, uint32_t value) { word(reg) = value; }

void I2cSlave::serve(models::Picoseconds now) {
  for (int entries = 0;; ++entries) {
    // The handler's register accesses are plain memory: the peripheral's
    // answers to them are worked out here, before each entry.
    if (enabled()) followSoftware();
    if (!interruptLine() || !deliverable_()) break;
    if (entries == kMaxHandlerEntries) {
      throw FirmwareStopped{"I2C1_IRQHandler returns with its interrupt still raised", now};
    }
    handler_();
  }
  releaseScl(now);
}

}  // namespace host
