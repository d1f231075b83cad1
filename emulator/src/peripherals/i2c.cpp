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

// CR1
constexpr uint32_t kPe = 1u << 0;
constexpr uint32_t kTxie = 1u << 1;
constexpr uint32_t kRxie = 1u << 2;
constexpr uint32_t kAddrie = 1u << 3;
constexpr uint32_t kNackie = 1u << 4;
constexpr uint32_t kStopie = 1u << 5;
constexpr uint32_t kTcie = 1u << 6;
constexpr uint32_t kErrie = 1u << 7;
constexpr uint32_t kFilters = 0x1F00;  // DNF[11:8], ANFOFF
constexpr uint32_t kGcen = 1u << 19;
// CR2
constexpr uint32_t kStart = 1u << 13;
// OARx
constexpr uint32_t kOa1Address = 0x07FF;  // OA1[9:0] and OA1MODE
constexpr uint32_t kOa1Mode = 1u << 10;
constexpr uint32_t kOaEnable = 1u << 15;
constexpr uint32_t kOa2Address = 0x07FE;  // OA2[7:1] and OA2MSK
// ISR
constexpr uint32_t kTxe = 1u << 0;
constexpr uint32_t kTxis = 1u << 1;
constexpr uint32_t kRxne = 1u << 2;
constexpr uint32_t kAddr = 1u << 3;
constexpr uint32_t kNackf = 1u << 4;
constexpr uint32_t kStopf = 1u << 5;
constexpr uint32_t kTc = 1u << 6;
constexpr uint32_t kTcr = 1u << 7;
constexpr uint32_t kErrors = 0x3F00;  // BERR, ARLO, OVR, PECERR, TIMEOUT, ALERT
constexpr uint32_t kBusy = 1u << 15;
constexpr uint32_t kDir = 1u << 16;
constexpr int kAddcodeShift = 17;

}  // namespace

I2c::I2c(BoardContext& context) : RegisterBlock(context, "I2C1", kBase, 0x400, kRegisters) {}

void I2c::softwareReset() {
  // PE = 0 returns the state machines and status bits to reset (RM0454, I2C
  // software reset); the configuration registers keep their values.
  reg(kIsr) = kRegisters[kIsr].reset_value;
}

uint32_t I2c::readRegister(std::size_t index, int bytes) {
  if (index == kIcr) return 0;
  if (index == kRxdr) {
    reg(kIsr) &= ~kRxne;
    updateIrq();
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
      updateIrq();
      break;
    }
    case kCr2:
      store(kCr2, value, lanes);
      if ((reg(kCr2) & kStart) != 0) reportGap("I2C1 master mode", offset);
      break;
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
      if ((reg(kCr1) & kPe) != 0) {
        reportFirmware("I2C1.TIMINGR written while PE is set", offset);
        break;
      }
      store(index, value, lanes);
      break;
    case kIsr:
      if ((value & lanes & kTxe) != 0) reg(kIsr) |= kTxe;  // flushes TXDR
      if ((value & lanes & kTxis) != 0) reportGap("I2C1 TXIS set by software (NOSTRETCH)", offset);
      updateIrq();
      break;
    case kIcr: {
      const uint32_t clear = value & lanes & kRegisters[kIcr].writable;
      reg(kIsr) &= ~clear;
      if ((clear & kStopf) != 0 && (reg(kIsr) & kAddr) == 0) reg(kIsr) &= ~kBusy;
      updateIrq();
      break;
    }
    case kTxdr:
      store(index, value, lanes);
      reg(kIsr) &= ~kTxe;
      reportGap("I2C1 data phase", offset);
      updateIrq();
      break;
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      break;
  }
}

bool I2c::hostAddresses(uint8_t address7, bool read) {
  if ((reg(kCr1) & kPe) == 0) return false;
  const uint32_t oar1 = reg(kOar1);
  const uint32_t oar2 = reg(kOar2);
  bool match = (oar1 & kOaEnable) != 0 && (oar1 & kOa1Mode) == 0 && ((oar1 >> 1) & 0x7F) == address7;
  if (!match && (oar2 & kOaEnable) != 0) {
    const uint32_t masked_bits = (oar2 >> 8) & 0x7;  // OA2MSK: low address bits not compared
    const uint32_t compare = masked_bits >= 7 ? 0 : (0x7Fu << masked_bits) & 0x7F;
    match = ((((oar2 >> 1) & 0x7F) ^ address7) & compare) == 0;
  }
  if (!match && address7 == 0 && (reg(kCr1) & kGcen) != 0) match = true;
  if (!match) return false;
  // Acknowledged: ADDR waits for software, SCL is stretched meanwhile.
  uint32_t isr = reg(kIsr) & ~(kDir | (0x7Fu << kAddcodeShift));
  isr |= kAddr | kBusy | (uint32_t{address7} << kAddcodeShift);
  if (read) isr |= kDir;
  reg(kIsr) = isr;
  updateIrq();
  return true;
}

void I2c::hostStops() {
  if ((reg(kIsr) & kBusy) == 0) return;
  reg(kIsr) |= kStopf;
  updateIrq();
}

void I2c::updateIrq() {
  const uint32_t cr1 = reg(kCr1);
  const uint32_t isr = reg(kIsr);
  const bool line = ((cr1 & kTxie) != 0 && (isr & kTxis) != 0) || ((cr1 & kRxie) != 0 && (isr & kRxne) != 0) ||
                    ((cr1 & kAddrie) != 0 && (isr & kAddr) != 0) || ((cr1 & kNackie) != 0 && (isr & kNackf) != 0) ||
                    ((cr1 & kStopie) != 0 && (isr & kStopf) != 0) ||
                    ((cr1 & kTcie) != 0 && (isr & (kTc | kTcr)) != 0) || ((cr1 & kErrie) != 0 && (isr & kErrors) != 0);
  context_.setIrqLevel(kIrq, line);
}

}  // namespace emulator
