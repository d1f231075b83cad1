#include "i2c_slave.h"

#include "board_state.h"
#include "stm32g070_registers.h"

namespace host {

namespace {

namespace i2c = chip::i2c;

// ISR bits the platform does not name (RM0454, I2C_ISR).
constexpr uint32_t kBusy = 1u << 15;
constexpr int kAddressCodeShift = 17;
constexpr uint32_t kAddressCode = 0x7Fu << kAddressCodeShift;
constexpr uint32_t kErrors = i2c::kBusError | i2c::kArbitrationLost | i2c::kOverrun;

// A handler that leaves its own interrupt raised would keep the core in it
// for ever; this many entries in a row without the line falling count as that.
constexpr int kMaxHandlerEntries = 64;

// The I2C specification reserves 0000xxx and 1111xxx; with OA2MSK set the
// peripheral does not acknowledge them through OA2 (RM0454, I2C_OAR2).
bool reservedAddress(uint8_t address7) { return (address7 & 0x78) == 0 || (address7 & 0x78) == 0x78; }

}  // namespace

I2cSlave::I2cSlave(I2C_TypeDef& registers, std::function<bool()> deliverable, std::function<void()> handler)
    : regs_(registers), deliverable_(std::move(deliverable)), handler_(std::move(handler)) {}

bool I2cSlave::enabled() const { return (regs_.CR1 & i2c::kEnable) != 0; }
bool I2cSlave::stretching() const { return (regs_.CR1 & i2c::kNoStretch) == 0; }

bool I2cSlave::holdsScl() const {
  if (!enabled() || !stretching()) return false;
  const uint32_t isr = regs_.ISR;
  // A received byte waits before its ACK bit; ADDR and an empty TXDR hold
  // SCL low after the ACK bit.
  if (shift_full_) return true;
  if (ack_due_) return false;
  if ((isr & i2c::kAddressMatch) != 0) return true;
  return phase_ == Phase::kTransmitting && awaiting_byte_ && (isr & i2c::kTxEmpty) != 0;
}

bool I2cSlave::interruptLine() const {
  const uint32_t cr1 = regs_.CR1;
  const uint32_t isr = regs_.ISR;
  return ((cr1 & i2c::kTxInterrupt) != 0 && (isr & i2c::kTxRequest) != 0) ||
         ((cr1 & i2c::kRxInterrupt) != 0 && (isr & i2c::kRxNotEmpty) != 0) ||
         ((cr1 & i2c::kAddressInterrupt) != 0 && (isr & i2c::kAddressMatch) != 0) ||
         ((cr1 & i2c::kNackInterrupt) != 0 && (isr & i2c::kNackReceived) != 0) ||
         ((cr1 & i2c::kStopInterrupt) != 0 && (isr & i2c::kStopDetected) != 0) ||
         ((cr1 & i2c::kErrorInterrupt) != 0 && (isr & kErrors) != 0);
}

void I2cSlave::serve(models::Picoseconds now) {
  for (int entries = 0;; ++entries) {
    if (enabled()) {
      // The hardware's own reactions to what the handler did: a read RXDR
      // takes the byte waiting in the shift register, a served ADDR or an
      // emptied TXDR asks a transmitter for its next byte.
      if (shift_full_ && (regs_.ISR & i2c::kRxNotEmpty) == 0) {
        regs_.RXDR = shift_;
        regs_.ISR = regs_.ISR | i2c::kRxNotEmpty;
        shift_full_ = false;
      }
      if (phase_ == Phase::kTransmitting && awaiting_byte_ &&
          (regs_.ISR & (i2c::kTxEmpty | i2c::kAddressMatch)) == i2c::kTxEmpty) {
        regs_.ISR = regs_.ISR | i2c::kTxRequest;
      }
    }
    if (!interruptLine() || !deliverable_()) break;
    if (entries == kMaxHandlerEntries) {
      throw FirmwareStopped{"I2C1_IRQHandler returns with its interrupt still raised", now};
    }
    handler_();
  }
  const bool holding = holdsScl();
  const bool released = holding_ && !holding;
  holding_ = holding;
  if (released && release_listener_) release_listener_(now);
}

void I2cSlave::start(models::Picoseconds now) {
  if (!enabled()) return;
  regs_.ISR = regs_.ISR | kBusy;
  if (involved_ && mid_byte_) busError();
  mid_byte_ = ack_due_ = false;
  answer_ = Answer::kNack;
  phase_ = Phase::kAddress;
  serve(now);
}

void I2cSlave::stop(models::Picoseconds now) {
  if (!enabled()) return;
  if (involved_ && mid_byte_) {
    busError();
  } else if (involved_) {
    regs_.ISR = regs_.ISR | i2c::kStopDetected;
  }
  regs_.ISR = regs_.ISR & ~kBusy;
  endTransfer();
  serve(now);
}

void I2cSlave::endTransfer() {
  // A STOP clears NACK; a transmitter needs no further byte.
  regs_.CR2 = regs_.CR2 & ~i2c::kNack;
  regs_.ISR = regs_.ISR & ~i2c::kTxRequest;
  phase_ = Phase::kIdle;
  answer_ = Answer::kNack;
  involved_ = mid_byte_ = ack_due_ = overrun_nack_ = shift_full_ = awaiting_byte_ = false;
}

void I2cSlave::busError() {
  // The slave lets both lines go and drops out of the transfer.
  regs_.ISR = regs_.ISR | i2c::kBusError;
  endTransfer();
}

void I2cSlave::writeBits(uint8_t value, int bit_count, models::Picoseconds now) {
  if (!enabled()) return;
  if (bit_count < 8) {
    mid_byte_ = true;
    return;
  }
  mid_byte_ = false;
  answer_ = Answer::kNack;
  ack_due_ = true;
  if (phase_ == Phase::kAddress) {
    matchAddress(value);
  } else if (phase_ == Phase::kReceiving) {
    receive(value);
  }
  serve(now);
}

void I2cSlave::matchAddress(uint8_t byte) {
  const auto address7 = static_cast<uint8_t>(byte >> 1);
  const bool read = (byte & 1) != 0;
  const uint32_t oar1 = regs_.OAR1;
  const uint32_t oar2 = regs_.OAR2;
  phase_ = Phase::kDone;
  bool match = (oar1 & i2c::kOwnAddress1Enable) != 0 && (oar1 & i2c::kOwnAddress1TenBit) == 0 &&
               ((oar1 >> 1) & 0x7F) == address7;
  if (!match && (oar2 & i2c::kOwnAddress2Enable) != 0) {
    const uint32_t masked_bits = i2c::kOwnAddress2Mask.read(oar2);  // low address bits not compared
    const uint32_t compare = masked_bits >= 7 ? 0 : (0x7Fu << masked_bits) & 0x7F;
    match = ((i2c::kOwnAddress2.read(oar2) ^ address7) & compare) == 0 &&
            (masked_bits == 0 || !reservedAddress(address7));
  }
  if (!match && byte == 0x00 && (regs_.CR1 & i2c::kGeneralCall) != 0) match = true;
  if (match) addressed(address7, read);
}

void I2cSlave::addressed(uint8_t address7, bool read) {
  // ADDR clears NACK; with stretching SCL is held until ADDR is served.
  regs_.CR2 = regs_.CR2 & ~i2c::kNack;
  uint32_t isr = regs_.ISR & ~(i2c::kMasterReads | kAddressCode);
  isr |= i2c::kAddressMatch | (uint32_t{address7} << kAddressCodeShift);
  if (read) isr |= i2c::kMasterReads;
  regs_.ISR = isr;
  involved_ = true;
  answer_ = Answer::kAck;
  phase_ = read ? Phase::kTransmitting : Phase::kReceiving;
  awaiting_byte_ = read;
}

void I2cSlave::receive(uint8_t byte) {
  answer_ = Answer::kData;
  overrun_nack_ = false;
  if ((regs_.ISR & i2c::kRxNotEmpty) == 0) {
    regs_.RXDR = byte;
    regs_.ISR = regs_.ISR | i2c::kRxNotEmpty;
  } else if (stretching()) {
    shift_ = byte;
    shift_full_ = true;
  } else {
    regs_.ISR = regs_.ISR | i2c::kOverrun;  // lost, and NACKed whatever NACK says
    overrun_nack_ = true;
  }
}

bool I2cSlave::acknowledge(models::Picoseconds now) {
  ack_due_ = false;
  bool ack = answer_ == Answer::kAck;
  if (answer_ == Answer::kData) {
    ack = phase_ == Phase::kReceiving && !overrun_nack_;
    if ((regs_.CR2 & i2c::kNack) != 0) {
      ack = false;
      regs_.CR2 = regs_.CR2 & ~i2c::kNack;  // cleared once the NACK is sent
    }
    if (!ack) phase_ = Phase::kDone;
  }
  answer_ = Answer::kNack;
  serve(now);
  return ack;
}

uint8_t I2cSlave::readByte(models::Picoseconds now) {
  if (!enabled() || phase_ != Phase::kTransmitting) return 0xFF;
  uint8_t out = 0xFF;
  if ((regs_.ISR & i2c::kTxEmpty) == 0) {
    out = static_cast<uint8_t>(regs_.TXDR);
    regs_.ISR = regs_.ISR | i2c::kTxEmpty;
  } else {
    regs_.ISR = regs_.ISR | i2c::kOverrun;  // underrun (NOSTRETCH): nothing to send
  }
  awaiting_byte_ = false;
  regs_.ISR = regs_.ISR | i2c::kTxRequest;  // TXDR is free for the byte after this one
  serve(now);
  return out;
}

void I2cSlave::masterAcknowledge(bool ack, models::Picoseconds now) {
  if (!enabled() || phase_ != Phase::kTransmitting) return;
  if (ack) {
    awaiting_byte_ = true;
  } else {
    regs_.ISR = regs_.ISR | i2c::kNackReceived;
    phase_ = Phase::kDone;
  }
  serve(now);
}

}  // namespace host
