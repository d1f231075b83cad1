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
constexpr uint32_t kSbc = 1u << 16;
constexpr uint32_t kNoStretch = 1u << 17;
constexpr uint32_t kGcen = 1u << 19;
// CR2
constexpr uint32_t kStart = 1u << 13;
constexpr uint32_t kNack = 1u << 15;
constexpr int kNbytesShift = 16;
constexpr uint32_t kNbytes = 0xFFu << kNbytesShift;
constexpr uint32_t kReload = 1u << 24;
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
constexpr uint32_t kBerr = 1u << 8;
constexpr uint32_t kOvr = 1u << 10;
constexpr uint32_t kErrors = 0x3F00;  // BERR, ARLO, OVR, PECERR, TIMEOUT, ALERT
constexpr uint32_t kBusy = 1u << 15;
constexpr uint32_t kDir = 1u << 16;
constexpr int kAddcodeShift = 17;
constexpr uint32_t kAddcode = 0x7Fu << kAddcodeShift;

// The I2C specification reserves 0000xxx and 1111xxx; with OA2MSK set the
// peripheral does not acknowledge them through OA2 (RM0454, I2C_OAR2).
bool reservedAddress(uint8_t address7) { return (address7 & 0x78) == 0 || (address7 & 0x78) == 0x78; }

}  // namespace

I2c::I2c(BoardContext& context) : RegisterBlock(context, "I2C1", kBase, 0x400, kRegisters) {}

void I2c::resetState() {
  phase_ = Phase::kIdle;
  involved_ = mid_byte_ = ten_bit_written_ = false;
  answer_ = Answer::kNack;
  overrun_nack_ = ack_due_ = false;
  shift_full_ = awaiting_byte_ = false;
  shift_ = 0;
  bytes_left_ = 0;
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

bool I2c::enabled() const { return (reg(kCr1) & kPe) != 0; }
bool I2c::stretching() const { return (reg(kCr1) & kNoStretch) == 0; }

bool I2c::holdsScl() const {
  if (!enabled() || !stretching()) return false;
  const uint32_t isr = reg(kIsr);
  // A received byte waits before its ACK bit; ADDR and an empty TXDR hold
  // SCL low after the ACK bit.
  if ((isr & kTcr) != 0 || shift_full_) return true;
  if (ack_due_) return false;
  if ((isr & kAddr) != 0) return true;
  return phase_ == Phase::kTransmitting && awaiting_byte_ && (isr & kTxe) != 0;
}

uint32_t I2c::readRegister(std::size_t index, int bytes) {
  if (index == kIcr) return 0;
  if (index == kRxdr) {
    const uint32_t value = reg(kRxdr);
    reg(kIsr) &= ~kRxne;
    if (shift_full_) {
      // The byte held in the shift register moves up and SCL goes free.
      reg(kRxdr) = shift_;
      reg(kIsr) |= kRxne;
      shift_full_ = false;
    }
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
      // Slave byte control: a new NBYTES ends the TCR stretch.
      const uint32_t nbytes = (reg(kCr2) & kNbytes) >> kNbytesShift;
      if ((reg(kIsr) & kTcr) != 0 && (value & lanes & kNbytes) != 0 && nbytes != 0) {
        reg(kIsr) &= ~kTcr;
        bytes_left_ = nbytes;
      }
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
        requestTransmitByte();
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
      if ((clear & kAddr) != 0) requestTransmitByte();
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

void I2c::requestTransmitByte() {
  if (phase_ == Phase::kTransmitting && awaiting_byte_ && (reg(kIsr) & (kTxe | kAddr)) == kTxe) reg(kIsr) |= kTxis;
}

void I2c::start(Picoseconds) {
  if (!enabled()) return;
  reg(kIsr) |= kBusy;
  if (involved_ && mid_byte_) busError();
  mid_byte_ = ack_due_ = false;
  answer_ = Answer::kNack;
  phase_ = Phase::kAddress;
  changed();
}

void I2c::stop(Picoseconds) {
  if (!enabled()) return;
  if (involved_ && mid_byte_) {
    busError();
  } else if (involved_) {
    reg(kIsr) |= kStopf;
  }
  reg(kIsr) &= ~kBusy;
  endTransfer();
  changed();
}

void I2c::endTransfer() {
  // NACK is cleared by a STOP; a transmitter needs no further byte.
  reg(kCr2) &= ~kNack;
  reg(kIsr) &= ~(kTxis | kTcr);
  phase_ = Phase::kIdle;
  involved_ = mid_byte_ = ten_bit_written_ = false;
  answer_ = Answer::kNack;
  overrun_nack_ = ack_due_ = false;
  shift_full_ = awaiting_byte_ = false;
}

void I2c::busError() {
  // The slave lets both lines go and drops out of the transfer (RM0454,
  // bus error); a misplaced START still begins a new transfer.
  reg(kIsr) |= kBerr;
  endTransfer();
}

void I2c::writeBits(uint8_t value, int bit_count, Picoseconds) {
  if (!enabled()) return;
  if (bit_count < 8) {
    mid_byte_ = true;
    return;
  }
  mid_byte_ = false;
  answer_ = Answer::kNack;
  ack_due_ = true;
  switch (phase_) {
    case Phase::kAddress:
      matchAddress(value);
      break;
    case Phase::kTenBitLow:
      if (value == (reg(kOar1) & 0xFF)) {
        ten_bit_written_ = true;
        addressed(static_cast<uint8_t>(0x78 | ((reg(kOar1) >> 8) & 0x3)), false);
      } else {
        phase_ = Phase::kDone;
      }
      break;
    case Phase::kReceiving:
      receive(value);
      break;
    case Phase::kIdle:
    case Phase::kTransmitting:
    case Phase::kDone:
      break;
  }
  changed();
}

void I2c::matchAddress(uint8_t byte) {
  const auto address7 = static_cast<uint8_t>(byte >> 1);
  const bool read = (byte & 1) != 0;
  const uint32_t oar1 = reg(kOar1);
  const uint32_t oar2 = reg(kOar2);
  phase_ = Phase::kDone;
  const bool oa1_on = (oar1 & kOaEnable) != 0;
  const bool ten_bit = (oar1 & kOa1Mode) != 0;
  if (oa1_on && ten_bit && (byte & 0xF8) == 0xF0 && ((byte >> 1) & 0x3) == ((oar1 >> 8) & 0x3)) {
    if (!read) {
      answer_ = Answer::kAck;
      phase_ = Phase::kTenBitLow;
    } else if (ten_bit_written_) {
      addressed(address7, true);
    }
    return;
  }
  bool match = oa1_on && !ten_bit && ((oar1 >> 1) & 0x7F) == address7;
  if (!match && (oar2 & kOaEnable) != 0) {
    const uint32_t masked_bits = (oar2 >> 8) & 0x7;  // OA2MSK: low address bits not compared
    const uint32_t compare = masked_bits >= 7 ? 0 : (0x7Fu << masked_bits) & 0x7F;
    match = ((((oar2 >> 1) & 0x7F) ^ address7) & compare) == 0 && (masked_bits == 0 || !reservedAddress(address7));
  }
  if (!match && byte == 0x00 && (reg(kCr1) & kGcen) != 0) match = true;  // general call
  if (match) addressed(address7, read);
}

void I2c::addressed(uint8_t code, bool read) {
  // ADDR clears NACK; with NOSTRETCH clear SCL is held until ADDRCF.
  reg(kCr2) &= ~kNack;
  uint32_t isr = reg(kIsr) & ~(kDir | kAddcode);
  isr |= kAddr | (uint32_t{code} << kAddcodeShift);
  if (read) isr |= kDir;
  reg(kIsr) = isr;
  involved_ = true;
  answer_ = Answer::kAck;
  phase_ = read ? Phase::kTransmitting : Phase::kReceiving;
  awaiting_byte_ = read;
  bytes_left_ = (reg(kCr2) & kNbytes) >> kNbytesShift;
  if (read && (reg(kCr1) & kSbc) != 0) reportGap("I2C1 slave byte control while transmitting", 0x00);
  if (!stretching() && read && (isr & kTxe) != 0) reg(kIsr) |= kTxis;
}

void I2c::receive(uint8_t byte) {
  answer_ = Answer::kData;
  overrun_nack_ = false;
  if ((reg(kIsr) & kRxne) == 0) {
    reg(kRxdr) = byte;
    reg(kIsr) |= kRxne;
  } else if (stretching()) {
    shift_ = byte;
    shift_full_ = true;  // SCL held before the ACK bit until RXDR is read
  } else {
    reg(kIsr) |= kOvr;  // lost, and NACKed whatever NACK says
    overrun_nack_ = true;
  }
  const uint32_t cr1 = reg(kCr1);
  const uint32_t cr2 = reg(kCr2);
  if ((cr1 & kSbc) != 0 && (cr2 & kReload) != 0 && bytes_left_ > 0 && --bytes_left_ == 0) {
    reg(kIsr) |= kTcr;  // software decides this byte's ACK, then writes NBYTES
  }
}

bool I2c::acknowledge(Picoseconds) {
  ack_due_ = false;
  if (answer_ != Answer::kData) {
    const bool ack = answer_ == Answer::kAck;
    changed();
    return ack;
  }
  answer_ = Answer::kNack;
  bool ack = phase_ == Phase::kReceiving && !overrun_nack_;
  if ((reg(kCr2) & kNack) != 0) {
    ack = false;
    reg(kCr2) &= ~kNack;  // cleared once the NACK is sent
  }
  if (!ack) phase_ = Phase::kDone;
  changed();
  return ack;
}

uint8_t I2c::readByte(Picoseconds) {
  if (!enabled() || phase_ != Phase::kTransmitting) return 0xFF;
  uint8_t out = 0xFF;
  if ((reg(kIsr) & kTxe) == 0) {
    out = static_cast<uint8_t>(reg(kTxdr));
    reg(kIsr) |= kTxe;
  } else {
    reg(kIsr) |= kOvr;  // underrun (NOSTRETCH): nothing to send
  }
  awaiting_byte_ = false;
  reg(kIsr) |= kTxis;  // TXDR is free for the byte after this one
  changed();
  return out;
}

void I2c::masterAcknowledge(bool ack, Picoseconds) {
  if (!enabled() || phase_ != Phase::kTransmitting) return;
  if (ack) {
    awaiting_byte_ = true;
  } else {
    reg(kIsr) |= kNackf;
    phase_ = Phase::kDone;
  }
  changed();
}

void I2c::changed() {
  updateIrq();
  const bool holding = holdsScl();
  const bool released = holding_ && !holding;
  holding_ = holding;
  if (released && release_listener_) release_listener_(now());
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
