#include "models/i2c_slave.h"

namespace models {

using namespace stm32g070::i2c;
using Reg = I2cSlaveEngine::Register;

bool I2cSlaveEngine::holdsScl() const {
  if (!enabled() || !stretching()) return false;
  const uint32_t isr = slaveRegister(Reg::kIsr);
  // A received byte waits before its ACK bit; ADDR and an empty TXDR hold
  // SCL low after the ACK bit.
  if ((isr & kTcr) != 0 || state_.shift_full) return true;
  if (state_.ack_due) return false;
  if ((isr & kAddr) != 0) return true;
  return state_.phase == Phase::kTransmitting && state_.awaiting_byte && (isr & kTxe) != 0;
}

bool I2cSlaveEngine::interruptLine() const {
  const uint32_t cr1 = slaveRegister(Reg::kCr1);
  const uint32_t isr = slaveRegister(Reg::kIsr);
  return ((cr1 & kTxie) != 0 && (isr & kTxis) != 0) || ((cr1 & kRxie) != 0 && (isr & kRxne) != 0) ||
         ((cr1 & kAddrie) != 0 && (isr & kAddr) != 0) || ((cr1 & kNackie) != 0 && (isr & kNackf) != 0) ||
         ((cr1 & kStopie) != 0 && (isr & kStopf) != 0) || ((cr1 & kTcie) != 0 && (isr & (kTc | kTcr)) != 0) ||
         ((cr1 & kErrie) != 0 && (isr & kErrors) != 0);
}

void I2cSlaveEngine::followSoftware() {
  if (state_.shift_full && (slaveRegister(Reg::kIsr) & kRxne) == 0) {
    // The byte held in the shift register moves up and SCL goes free.
    setSlaveRegister(Reg::kRxdr, state_.shift);
    set(Reg::kIsr, kRxne);
    state_.shift_full = false;
  }
  requestTransmitByte();
}

void I2cSlaveEngine::requestTransmitByte() {
  if (state_.phase == Phase::kTransmitting && state_.awaiting_byte && (slaveRegister(Reg::kIsr) & (kTxe | kAddr)) == kTxe) {
    set(Reg::kIsr, kTxis);
  }
}

void I2cSlaveEngine::byteCountWritten() {
  const uint32_t nbytes = (slaveRegister(Reg::kCr2) & kNbytes) >> kNbytesShift;
  if ((slaveRegister(Reg::kIsr) & kTcr) != 0 && nbytes != 0) {
    clear(Reg::kIsr, kTcr);
    state_.bytes_left = nbytes;
  }
}

void I2cSlaveEngine::resetTransfer() {
  const bool holding = state_.holding;
  state_ = State{};
  state_.holding = holding;  // so that releaseScl still tells the master
}

void I2cSlaveEngine::releaseScl(Picoseconds now) {
  const bool holding = holdsScl();
  const bool released = state_.holding && !holding;
  state_.holding = holding;
  if (released && release_listener_) release_listener_(now);
}

void I2cSlaveEngine::start(Picoseconds now) {
  if (!enabled()) return;
  set(Reg::kIsr, kBusy);
  if (state_.involved && state_.mid_byte) busError();
  state_.mid_byte = state_.ack_due = false;
  state_.answer = Answer::kNack;
  state_.phase = Phase::kAddress;
  busEvent(now);
}

void I2cSlaveEngine::stop(Picoseconds now) {
  if (!enabled()) return;
  if (state_.involved && state_.mid_byte) {
    busError();
  } else if (state_.involved) {
    set(Reg::kIsr, kStopf);
  }
  clear(Reg::kIsr, kBusy);
  endTransfer();
  busEvent(now);
}

void I2cSlaveEngine::endTransfer() {
  // A STOP clears NACK; a transmitter needs no further byte.
  clear(Reg::kCr2, kNack);
  clear(Reg::kIsr, kTxis | kTcr);
  state_.phase = Phase::kIdle;
  state_.involved = state_.mid_byte = state_.ten_bit_written = false;
  state_.answer = Answer::kNack;
  state_.overrun_nack = state_.ack_due = false;
  state_.shift_full = state_.awaiting_byte = false;
}

void I2cSlaveEngine::busError() {
  // The slave lets both lines go and drops out of the transfer (RM0454,
  // bus error); a misplaced START still begins a new transfer.
  set(Reg::kIsr, kBerr);
  endTransfer();
}

void I2cSlaveEngine::writeBits(uint8_t value, int bit_count, Picoseconds now) {
  if (!enabled()) return;
  if (bit_count < 8) {
    state_.mid_byte = true;
    return;
  }
  state_.mid_byte = false;
  state_.answer = Answer::kNack;
  state_.ack_due = true;
  switch (state_.phase) {
    case Phase::kAddress:
      matchAddress(value);
      break;
    case Phase::kTenBitLow: {
      const uint32_t oar1 = slaveRegister(Reg::kOar1);
      if (value == (oar1 & 0xFF)) {
        state_.ten_bit_written = true;
        addressed(static_cast<uint8_t>(0x78 | ((oar1 >> 8) & 0x3)), false);
      } else {
        state_.phase = Phase::kDone;
      }
      break;
    }
    case Phase::kReceiving:
      receive(value);
      break;
    case Phase::kIdle:
    case Phase::kTransmitting:
    case Phase::kDone:
      break;
  }
  busEvent(now);
}

// Where the address match is decided: the byte after a START against OA1,
// OA2 under its mask, and the general call.
void I2cSlaveEngine::matchAddress(uint8_t byte) {
  const auto address7 = static_cast<uint8_t>(byte >> 1);
  const bool read_request = (byte & 1) != 0;
  const uint32_t oar1 = slaveRegister(Reg::kOar1);
  const uint32_t oar2 = slaveRegister(Reg::kOar2);
  state_.phase = Phase::kDone;
  const bool oa1_on = (oar1 & kOaEnable) != 0;
  const bool ten_bit = (oar1 & kOa1Mode) != 0;
  if (oa1_on && ten_bit && (byte & 0xF8) == 0xF0 && ((byte >> 1) & 0x3) == ((oar1 >> 8) & 0x3)) {
    if (!read_request) {
      state_.answer = Answer::kAck;
      state_.phase = Phase::kTenBitLow;
    } else if (state_.ten_bit_written) {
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
  if (!match && byte == 0x00 && (slaveRegister(Reg::kCr1) & kGcen) != 0) match = true;  // general call
  if (match) addressed(address7, read_request);
}

void I2cSlaveEngine::addressed(uint8_t code, bool read_request) {
  // ADDR clears NACK; with NOSTRETCH clear SCL is held until ADDRCF.
  clear(Reg::kCr2, kNack);
  uint32_t isr = slaveRegister(Reg::kIsr) & ~(kDir | kAddcode);
  isr |= kAddr | (uint32_t{code} << kAddcodeShift);
  if (read_request) isr |= kDir;
  setSlaveRegister(Reg::kIsr, isr);
  state_.involved = true;
  state_.answer = Answer::kAck;
  state_.phase = read_request ? Phase::kTransmitting : Phase::kReceiving;
  state_.awaiting_byte = read_request;
  state_.bytes_left = (slaveRegister(Reg::kCr2) & kNbytes) >> kNbytesShift;
  if (read_request && (slaveRegister(Reg::kCr1) & kSbc) != 0) unmodelled("I2C1 slave byte control while transmitting");
  if (!stretching() && read_request && (isr & kTxe) != 0) set(Reg::kIsr, kTxis);
}

void I2cSlaveEngine::receive(uint8_t byte) {
  state_.answer = Answer::kData;
  state_.overrun_nack = false;
  if ((slaveRegister(Reg::kIsr) & kRxne) == 0) {
    setSlaveRegister(Reg::kRxdr, byte);
    set(Reg::kIsr, kRxne);
  } else if (stretching()) {
    state_.shift = byte;
    state_.shift_full = true;  // SCL held before the ACK bit until RXDR is read
  } else {
    set(Reg::kIsr, kOvr);  // lost, and NACKed whatever NACK says
    state_.overrun_nack = true;
  }
  const uint32_t cr1 = slaveRegister(Reg::kCr1);
  const uint32_t cr2 = slaveRegister(Reg::kCr2);
  if ((cr1 & kSbc) != 0 && (cr2 & kReload) != 0 && state_.bytes_left > 0 && --state_.bytes_left == 0) {
    set(Reg::kIsr, kTcr);  // software decides this byte's ACK, then writes NBYTES
  }
}

bool I2cSlaveEngine::acknowledge(Picoseconds now) {
  state_.ack_due = false;
  if (state_.answer != Answer::kData) {
    const bool ack = state_.answer == Answer::kAck;
    busEvent(now);
    return ack;
  }
  state_.answer = Answer::kNack;
  bool ack = state_.phase == Phase::kReceiving && !state_.overrun_nack;
  if ((slaveRegister(Reg::kCr2) & kNack) != 0) {
    ack = false;
    clear(Reg::kCr2, kNack);  // cleared once the NACK is sent
  }
  if (!ack) state_.phase = Phase::kDone;
  busEvent(now);
  return ack;
}

uint8_t I2cSlaveEngine::readByte(Picoseconds now) {
  if (!enabled() || state_.phase != Phase::kTransmitting) return 0xFF;
  uint8_t out = 0xFF;
  if ((slaveRegister(Reg::kIsr) & kTxe) == 0) {
    out = static_cast<uint8_t>(slaveRegister(Reg::kTxdr));
    set(Reg::kIsr, kTxe);
  } else {
    set(Reg::kIsr, kOvr);  // underrun (NOSTRETCH): nothing to send
  }
  state_.awaiting_byte = false;
  set(Reg::kIsr, kTxis);  // TXDR is free for the byte after this one
  busEvent(now);
  return out;
}

void I2cSlaveEngine::masterAcknowledge(bool ack, Picoseconds now) {
  if (!enabled() || state_.phase != Phase::kTransmitting) return;
  if (ack) {
    state_.awaiting_byte = true;
  } else {
    set(Reg::kIsr, kNackf);
    state_.phase = Phase::kDone;
  }
  busEvent(now);
}

}  // namespace models
