#include "emulator/peripherals/i2c.h"

#include "models/stm32g070_reset_values.h"

namespace emulator {

namespace {

enum Index : std::size_t { kCr1, kCr2, kOar1, kOar2, kTimingr, kTimeoutr, kIsr, kIcr, kPecr, kRxdr, kTxdr };

// RM0454, I2C registers.
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CR1", 0, 0x00FF'DFFF, 0},
    {0x04, "CR2", 0, 0x07FF'FFFF, 0},
    {0x08, "OAR1", 0, 0x0000'87FF, 0},
    {0x0C, "OAR2", 0, 0x0000'87FE, 0},
    {0x10, "TIMINGR", 0, 0xF0FF'FFFF, 0},
    {0x14, "TIMEOUTR", 0, 0x8FFF'9FFF, 0},
    {0x18, "ISR", models::stm32g070::reset::kI2cIsr, 0x0000'0003, 0x00FF'BFFC},
    {0x1C, "ICR", 0, 0x0000'3F38, 0},
    {0x20, "PECR", 0, 0, 0xFF},
    {0x24, "RXDR", 0, 0, 0xFF},
    {0x28, "TXDR", 0, 0xFF, 0},
};

using namespace models::stm32g070::i2c;

// CR1: the noise filters, DNF[11:8] and ANFOFF.
constexpr uint32_t kFilters = 0x1F00;
// CR2
constexpr uint32_t kStart = 1u << 13;
// OARx: the address bits an enabled own address keeps.
constexpr uint32_t kOa1Address = 0x07FF;  // OA1[9:0] and OA1MODE
constexpr uint32_t kOa2Address = 0x07FE;  // OA2[7:1] and OA2MSK

// The engine's registers in this block's table.
constexpr Index kSlaveIndex[] = {kCr1, kCr2, kOar1, kOar2, kIsr, kRxdr, kTxdr};

}  // namespace

I2c::I2c(BoardContext& context) : RegisterBlock(context, "I2C1", kBase, 0x400, kRegisters) {}

void I2c::resetState() {
  resetTransfer();
  changed();
}

void I2c::softwareReset() {
  // PE = 0 returns the state machines and status bits to reset (RM0454, I2C
  // software reset); the configuration registers keep their values, except
  // NACK, which PE = 0 clears.
  reg(kIsr) = kRegisters[kIsr].reset_value;
  reg(kCr2) &= ~kNack;
  resetState();
}

uint32_t I2c::slaveRegister(Register r) const { return reg(kSlaveIndex[static_cast<std::size_t>(r)]); }
void I2c::setSlaveRegister(Register r, uint32_t value) { reg(kSlaveIndex[static_cast<std::size_t>(r)]) = value; }
void I2c::busEvent(Picoseconds) { changed(); }
void I2c::unmodelled(const char* what) { reportGap(what, 0x00); }

uint32_t I2c::readRegister(std::size_t index, int bytes) {
  if (index == kIcr) return 0;
  if (index == kRxdr) {
    const uint32_t value = reg(kRxdr);
    reg(kIsr) &= ~kRxne;
    followSoftware();
    changed();
    return value;
  }
  return RegisterBlock::readRegister(index, bytes);
}

bool I2c::volatileRegister(std::size_t index) const { return index == kRxdr; }  // clears RXNE

void I2c::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  const uint32_t offset = kRegisters[index].offset;
  switch (index) {
    case kCr1: {
      const uint32_t old = reg(kCr1);
      uint32_t written = value;
      // The noise filters may change only while PE is 0 (RM0454, I2C_CR1).
      if ((old & kPe) != 0 && ((value ^ old) & lanes & kFilters) != 0) {
        reportFirmware("I2C1 noise filters changed while PE is set", offset);
        written = (value & ~kFilters) | (old & kFilters);
      }
      store(kCr1, written, lanes);
      if ((old & kPe) != 0 && (reg(kCr1) & kPe) == 0) softwareReset();
      changed();
      break;
    }
    case kCr2: {
      store(kCr2, value, lanes);
      if ((reg(kCr2) & kStart) != 0) reportGap("I2C1 master mode", offset);
      if ((value & lanes & kNbytes) != 0) byteCountWritten();
      changed();
      break;
    }
    case kOar1:
    case kOar2: {
      const uint32_t address_bits = index == kOar1 ? kOa1Address : kOa2Address;
      const uint32_t old = reg(index);
      uint32_t written = value;
      // An own address may change only while its enable bit is clear.
      if ((old & kOaEnable) != 0 && ((value ^ old) & lanes & address_bits) != 0) {
        reportFirmware("I2C1 own address changed while enabled", offset);
        written = (value & ~address_bits) | (old & address_bits);
      }
      store(index, written, lanes);
      break;
    }
    case kTimingr:
      if (enabled()) {
        reportFirmware("I2C1.TIMINGR written while PE is set", offset);
        break;
      }
      store(index, value, lanes);
      break;
    case kIsr:
      if ((value & lanes & kTxe) != 0) {
        reg(kIsr) |= kTxe;  // flushes TXDR
        followSoftware();
      }
      if ((value & lanes & kTxis) != 0) {
        // Software may request a byte only where nothing stretches.
        if (stretching()) {
          reportFirmware("I2C1 TXIS set by software with NOSTRETCH clear", offset);
        } else {
          reg(kIsr) |= kTxis;
        }
      }
      changed();
      break;
    case kIcr: {
      const uint32_t clear = value & lanes & kRegisters[kIcr].writable;
      reg(kIsr) &= ~clear;
      // Once the address is served, a transmitter asks for its first byte.
      if ((clear & kAddr) != 0) followSoftware();
      changed();
      break;
    }
    case kTxdr:
      store(index, value, lanes);
      reg(kIsr) &= ~(kTxe | kTxis);
      changed();
      break;
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
}

void I2c::changed() {
  context_.setIrqLevel(kIrq, interruptLine());
  releaseScl(now());
}

}  // namespace emulator
