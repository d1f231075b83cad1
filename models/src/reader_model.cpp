/*
 * Simulates a contactless reader chip behind its SPI port, register by register. SPI calls first
 * run advanceTo(), which handles the events that have become due in time order, and then act on
 * the registers. A command turns the FIFO content into a frame; when its air time ends the frame
 * goes to the RadioField, and the answer waits in pending_rx_ until its own end, when it reaches
 * the FIFO and raises the interrupt flags. The timer and the CRC unit run on the same event
 * scheme. Power and the antenna bits together decide whether the field has a carrier.
 */
#include "models/reader_model.h"

#include <algorithm>

#include "frame_bits.h"
#include "models/state.h"

namespace models {

namespace {

// Register numbers.
enum : uint8_t {
  kCommandReg = 0x01,
  kComIEnReg = 0x02,
  kDivIEnReg = 0x03,
  kComIrqReg = 0x04,
  kDivIrqReg = 0x05,
  kErrorReg = 0x06,
  kStatus1Reg = 0x07,
  kStatus2Reg = 0x08,
  kFifoDataReg = 0x09,
  kFifoLevelReg = 0x0A,
  kWaterLevelReg = 0x0B,
  kControlReg = 0x0C,
  kBitFramingReg = 0x0D,
  kCollReg = 0x0E,
  kModeReg = 0x11,
  kTxModeReg = 0x12,
  kRxModeReg = 0x13,
  kTxControlReg = 0x14,
  kDemodReg = 0x19,
  kCrcResultMsbReg = 0x21,
  kCrcResultLsbReg = 0x22,
  kTModeReg = 0x2A,
  kTPrescalerReg = 0x2B,
  kTReloadHiReg = 0x2C,
  kTReloadLoReg = 0x2D,
  kTCounterHiReg = 0x2E,
  kTCounterLoReg = 0x2F,
  kTestBusReg = 0x35,
  kVersionReg = 0x37,
  kTestAdcReg = 0x3B,
};

// Command codes (CommandReg[3:0]).
enum : uint8_t {
  kIdle = 0x0,
  kMem = 0x1,
  kGenerateRandomId = 0x2,
  kCalcCrc = 0x3,
  kTransmit = 0x4,
  kNoCmdChange = 0x7,
  kReceive = 0x8,
  kTransceive = 0xC,
  kMfAuthent = 0xE,
  kSoftReset = 0xF,
};

// ComIrqReg bits (ComIEnReg uses the same positions).
constexpr uint8_t kSet1 = 0x80;
constexpr uint8_t kTxIrq = 0x40;
constexpr uint8_t kRxIrq = 0x20;
constexpr uint8_t kIdleIrq = 0x10;
constexpr uint8_t kHiAlertIrq = 0x08;
constexpr uint8_t kLoAlertIrq = 0x04;
constexpr uint8_t kErrIrq = 0x02;
constexpr uint8_t kTimerIrq = 0x01;
// DivIrqReg bits.
constexpr uint8_t kDivIrqBits = 0x14;  // MfinActIRq, CRCIRq
constexpr uint8_t kCrcIrq = 0x04;
// ErrorReg bits.
constexpr uint8_t kWrErr = 0x80;
constexpr uint8_t kTempErr = 0x40;
constexpr uint8_t kBufferOvfl = 0x10;
constexpr uint8_t kCollErr = 0x08;
// Other bits.
constexpr uint8_t kFlushBuffer = 0x80;
constexpr uint8_t kTStopNow = 0x80;
constexpr uint8_t kTStartNow = 0x40;
constexpr uint8_t kStartSend = 0x80;
constexpr uint8_t kValuesAfterColl = 0x80;
constexpr uint8_t kCollPosNotValid = 0x20;
constexpr uint8_t kTxWaitRf = 0x20;
constexpr uint8_t kTxCrcEn = 0x80;
constexpr uint8_t kRfEnableBits = 0x03;  // Tx2RFEn, Tx1RFEn
constexpr uint8_t kTAuto = 0x80;
constexpr uint8_t kTAutoRestart = 0x10;
constexpr uint8_t kTPrescalEven = 0x10;

constexpr std::size_t kFifoSize = 64;

// Reset values; x (undefined) values are taken as 00h, except CollReg, whose
// ValuesAfterColl and CollPosNotValid come up set.
constexpr std::array<uint8_t, 64> kResetValues = [] {
  std::array<uint8_t, 64> values{};
  values[kCommandReg] = 0x20;
  values[kComIEnReg] = 0x80;
  // IdleIRq and LoAlertIRq are set (10h + 04h), in step with the empty FIFO that reset() leaves.
  values[kComIrqReg] = 0x14;
  values[kStatus1Reg] = 0x21;
  values[kWaterLevelReg] = 0x08;
  values[kControlReg] = 0x10;
  values[kCollReg] = 0xA0;
  values[kModeReg] = 0x3F;
  values[kTxControlReg] = 0x80;
  values[0x16] = 0x10;  // TxSelReg
  values[0x17] = 0x84;  // RxSelReg
  values[0x18] = 0x84;  // RxThresholdReg
  values[kDemodReg] = 0x4D;
  values[0x1C] = 0x62;  // MfTxReg
  values[0x1F] = 0xEB;  // SerialSpeedReg
  values[kCrcResultMsbReg] = 0xFF;
  values[kCrcResultLsbReg] = 0xFF;
  values[0x24] = 0x26;  // ModWidthReg
  values[0x26] = 0x48;  // RFCfgReg
  values[0x27] = 0x88;  // GsNReg
  values[0x28] = 0x20;  // CWGsPReg
  values[0x29] = 0x20;  // ModGsPReg
  values[0x33] = 0x80;  // TestPinEnReg
  values[0x36] = 0x40;  // AutoTestReg
  values[kVersionReg] = 0x92;  // version 2.0
  return values;
}();

// Registers the host cannot write (besides those with their own rules).
bool readOnly(uint8_t reg) {
  // writeRegister() drops writes to these silently, without raising an error flag.
  return reg == kErrorReg || reg == kStatus1Reg || reg == kCrcResultMsbReg || reg == kCrcResultLsbReg ||
         reg == kTCounterHiReg || reg == kTCounterLoReg || reg == kTestBusReg || reg == kVersionReg ||
         reg == kTestAdcReg;
}

// Applies the Set1/Set2 rule: bit 7 says whether the bits written as 1 are
// set or cleared; bits written as 0 keep their value.
uint8_t applySetRule(uint8_t current, uint8_t written, uint8_t mask) {
  // With 30h current, writing 20h clears that bit and leaves 10h; writing A0h sets it.
  const uint8_t bits = written & mask;
  return (written & 0x80) != 0 ? static_cast<uint8_t>(current | bits) : static_cast<uint8_t>(current & ~bits);
}

// Whole carrier cycles in `duration` (split so that days do not overflow).
int64_t picosecondsToCycles(Picoseconds duration) {
  // At 13.56 MHz, 25 us hold exactly 339 cycles. Multiplying the full time by 339 would overflow
  // after about 7.5 hours, so whole 25 us blocks are counted first: 30 us gives 339 + 67 = 406.
  const int64_t ps = duration.count();
  return ps / 25'000'000 * 339 + ps % 25'000'000 * 339 / 25'000'000;
}

}  // namespace

// reset() already switches the carrier, so the field must exist before the reader and outlive it.
ReaderModel::ReaderModel(RadioField& field, uint32_t seed) : field_(field), random_(seed) { reset(); }

bool ReaderModel::antennaOn() const { return (regs_[kTxControlReg] & kRfEnableBits) != 0; }

// Restores the registers and running state but not the logs and counters, such as frames_sent_.
// ready_at_ is also left alone: after a soft reset the chip can be used at once, while the
// power-up paths set the delay themselves.
void ReaderModel::reset() {
  regs_ = kResetValues;
  fifo_.clear();
  lo_alert_ = true;
  hi_alert_ = false;
  cancelRadio();
  timer_running_ = false;
  timer_stopped_value_ = 0;
  crc_busy_ = false;
  crc_ready_ = true;
  crc_ = 0xFFFF;
  // The reset value of TxControlReg has both driver bits clear, so this turns the carrier off and
  // the cards lose their state.
  syncCarrier();
}

void ReaderModel::powerDown() {
  cancelRadio();
  timer_running_ = false;
  crc_busy_ = false;
  // Hard power-down also stops the antenna drivers.
  regs_[kTxControlReg] &= static_cast<uint8_t>(~kRfEnableBits);
  syncCarrier();
}

void ReaderModel::powerGlitch(Picoseconds now) {
  if (!powered_) {
    return;  // held in power-down already
  }
  // Events due before the glitch still happen, so a frame that had already ended reaches the
  // cards.
  advanceTo(now);
  powerDown();
  reset();
  ready_at_ = now + power_up_delay_;
}

// Cuts short an answer that is on the air when the cards leave the field. What arrived so far is
// still delivered, through the usual end-of-reception event.
void ReaderModel::fieldEmptied(Picoseconds now) {
  advanceTo(now);
  if (phase_ != Phase::kReceiving || !pending_rx_.any || now >= rx_end_at_) {
    return;
  }
  // Only the end is stored, so the start is worked back from the duration.
  const Picoseconds answer_at = rx_end_at_ - pending_rx_.answer_duration;
  // Whole bit periods on air since the start bit; a parity bit follows every
  // 8 data bits.
  const int64_t on_air = now < answer_at ? 0 : (now - answer_at) / carrierCycles(kCyclesPerEtu) - 1;
  // Nine bit periods carry 8 data bits and a parity bit. After 12 periods, 12 / 9 * 8 + 3 = 11
  // data bits have arrived.
  const int64_t data_bits = on_air <= 0 ? 0 : on_air / 9 * 8 + std::min<int64_t>(on_air % 9, 8);
  detail::Bits bits = detail::toBits(pending_rx_.frame);
  if (data_bits == 0) {
    pending_rx_ = Reception{};  // nothing came: the reader goes on waiting
  } else {
    bits.resize(std::min(bits.size(), static_cast<std::size_t>(data_bits)));
    pending_rx_.frame = detail::fromBits(bits, pending_rx_.frame.first_bit);
    // The reception now ends here, and the fifth-bit event may not lie beyond that end, or it
    // would be lost.
    rx_end_at_ = now;
    rx_fifth_bit_at_ = std::min(rx_fifth_bit_at_, now);
  }
  if (!answers_on_air_.empty()) {
    answers_on_air_.back().second = now;
  }
}

void ReaderModel::setResetLine(bool high, Picoseconds now) {
  if (high == powered_) {
    return;
  }
  // Nothing was running without power, so the clock is just moved on; the chip answers only after
  // the power-up delay.
  if (high) {
    now_ = std::max(now_, now);
    powered_ = true;
    reset();
    ready_at_ = now + power_up_delay_;
  } else {
    // Has to run while powered_ is still true, because nextEvent() reports nothing afterwards.
    advanceTo(now);
    powered_ = false;
    powerDown();
  }
}

// ---------------------------------------------------------------------------
// SPI

void ReaderModel::select(bool selected, Picoseconds now) {
  // Either edge of the select line restarts the byte count, so the next byte is taken as an
  // address.
  advanceTo(now);
  selected_ = selected;
  frame_byte_ = 0;
}

// Both directions use members(), so a field missing from that list would keep its present value on
// a restore.
std::any ReaderModel::saveState() const { return valuesOf(members(*this)); }
void ReaderModel::restoreState(const std::any& state) { assignValues(members(*this), state); }

uint8_t ReaderModel::transfer(uint8_t mosi, Picoseconds now) {
  // Time passes for the chip even if it is not selected.
  advanceTo(now);
  if (!selected_) {
    return 0xFF;
  }
  const uint8_t miso = chipTransfer(mosi, now);
  return miso_filter_ ? miso_filter_(miso) : miso;
}

uint8_t ReaderModel::chipTransfer(uint8_t mosi, Picoseconds now) {
  const int index = frame_byte_++;
  switch (fault_) {
    case ReaderFault::kNone:
      return exchange(mosi, index, now);
    case ReaderFault::kAbsent:
      return 0x00;
    case ReaderFault::kFloating:
      return 0xFF;
    case ReaderFault::kRandom:
      return static_cast<uint8_t>(random_() & 0xFF);
    // In the two stuck-line cases the chip still carries out the access, so writes take effect and
    // FIFO reads consume bytes; only the reply is replaced. The absent, floating and random cases
    // never reach the registers.
    case ReaderFault::kMisoLow:
      exchange(mosi, index, now);
      return 0x00;
    case ReaderFault::kMisoHigh:
      exchange(mosi, index, now);
      return 0xFF;
  }
  return 0x00;
}

// Handles one byte of an SPI frame. The first is the address, and its reply carries no data; the
// bytes after it are written to or read from registers.
uint8_t ReaderModel::exchange(uint8_t mosi, int index, Picoseconds now) {
  if (index == 0) {
    // A frame begun before the chip is ready is ignored to its end, even if the chip becomes ready
    // in between.
    frame_ignored_ = !ready(now);
    address_ = mosi;
    return 0x00;
  }
  if (frame_ignored_ || !ready(now)) {
    ++dropped_accesses_;
    return 0x00;
  }
  // Bit 7 selects reading and bits 6 to 1 hold the register: 12h writes register 09h, 82h reads
  // 01h. Further bytes of a write frame go to the same register, which lets the FIFO be filled in
  // one frame.
  const uint8_t reg = (address_ >> 1) & 0x3F;
  if ((address_ & 0x80) == 0) {
    writeRegister(reg, mosi, now);
    return 0x00;
  }
  // The reply belongs to the address from the previous byte, so it is read before address_ is
  // replaced.
  const uint8_t value = readRegister(reg);
  // Bit 7 set names the next register to read; anything else ends the chain
  // (the closing 00h), and later bytes of the frame read register 0.
  address_ = (mosi & 0x80) != 0 ? mosi : 0x80;
  return value;
}

// ---------------------------------------------------------------------------
// Registers

uint8_t ReaderModel::registerValue(uint8_t reg) const {
  // Works out what a read returns without changing anything; taking a byte off the FIFO is left to
  // readRegister().
  reg &= 0x3F;
  switch (reg) {
    case kComIrqReg:
    case kDivIrqReg:
      // Bit 7 only selects set or clear on a write and reads as 0.
      return regs_[reg] & 0x7F;
    // Built from the live state; the stored register value is not used.
    case kStatus1Reg: {
      uint8_t value = 0;
      // The CRC over data followed by its own CRC is 0, which is what this flag reports.
      if (crc_ready_ && crc_ == 0) value |= 0x40;  // CRCOk
      if (crc_ready_) value |= 0x20;               // CRCReady
      if (interruptRequest()) value |= 0x10;       // IRq
      if (timer_running_) value |= 0x08;           // TRunning
      if (hi_alert_) value |= 0x02;
      if (lo_alert_) value |= 0x01;
      return value;
    }
    case kStatus2Reg: {
      uint8_t modem = 0;  // idle
      const uint8_t running = command();
      if (running == kTransceive || running == kTransmit || running == kReceive) {
        switch (phase_) {
          case Phase::kNone:
            modem = running == kTransceive ? 0b001 : 0b000;  // waiting for StartSend
            break;
          case Phase::kWaitingForField:
            modem = 0b010;
            break;
          case Phase::kTransmitting:
            modem = 0b011;
            break;
          case Phase::kReceiving:
            // 110b once the answer has started at time now_, 101b while the receiver still waits
            // for one.
            modem = (pending_rx_.any && now_ >= tx_end_at_ + pending_rx_.answer_start) ? 0b110 : 0b101;
            break;
        }
      }
      return static_cast<uint8_t>((regs_[reg] & 0xC8) | modem);
    }
    case kFifoDataReg:
      return fifo_.empty() ? 0x00 : fifo_.front();
    case kFifoLevelReg:
      return static_cast<uint8_t>(fifo_.size());
    case kTCounterHiReg:
      return static_cast<uint8_t>(timerValue(now_) >> 8);
    case kTCounterLoReg:
      return static_cast<uint8_t>(timerValue(now_) & 0xFF);
    default:
      return regs_[reg];
  }
}

uint8_t ReaderModel::peekRegister(uint8_t reg) const { return registerValue(reg); }

// Reading the FIFO register consumes a byte and may raise an alert; an empty FIFO reads 00h and
// stays as it is.
uint8_t ReaderModel::readRegister(uint8_t reg) {
  const uint8_t value = registerValue(reg);
  if (reg == kFifoDataReg && !fifo_.empty()) {
    fifo_.pop_front();
    updateAlerts();
  }
  return value;
}

void ReaderModel::writeRegister(uint8_t reg, uint8_t value, Picoseconds now) {
  if (readOnly(reg)) {
    return;
  }
  switch (reg) {
    case kCommandReg: {
      // RcvOff and PowerDown are stored; soft power-down itself is not modelled.
      regs_[reg] = static_cast<uint8_t>((regs_[reg] & 0x0F) | (value & 0x30));
      const uint8_t code = value & 0x0F;
      // NoCmdChange lets the host alter the two upper bits without cancelling the running command.
      if (code != kNoCmdChange) {
        startCommand(code, now);
      }
      return;
    }
    case kComIrqReg:
      // Bit 7 is masked out, so writing 7Fh clears all seven flags and FFh sets them.
      regs_[reg] = applySetRule(regs_[reg], value, static_cast<uint8_t>(~kSet1));
      return;
    case kDivIrqReg:
      regs_[reg] = applySetRule(regs_[reg], value, kDivIrqBits);
      return;
    case kStatus2Reg:
      // TempSensClear and I2CForceHS are written; MFCrypto1On can only be cleared.
      regs_[reg] = static_cast<uint8_t>((value & 0xC0) | (regs_[reg] & value & 0x08));
      return;
    case kFifoDataReg:
      // The error is only reported; the byte still enters the FIFO.
      if (command() == kTransceive && phase_ == Phase::kReceiving) {
        setErrors(kWrErr);  // written between the last bit sent and the last received
      }
      fifoPush(value);
      if (command() == kCalcCrc) {
        // A byte written during a calculation extends it; one written after it has finished starts
        // a new stretch from now. crc_ is not reloaded, so the CRC continues over both.
        crc_done_at_ = (crc_busy_ ? std::max(crc_done_at_, now) : now) + carrierCycles(kCrcCyclesPerByte);
        crc_busy_ = true;
        crc_ready_ = false;
      }
      return;
    case kFifoLevelReg:
      if ((value & kFlushBuffer) != 0) {
        fifoFlush();
      }
      return;
    case kWaterLevelReg:
      regs_[reg] = value & 0x3F;
      updateAlerts();
      return;
    case kControlReg:
      // Stop is handled before start: with both bits set the timer restarts. Neither bit is
      // stored.
      if ((value & kTStopNow) != 0) {
        stopTimer(now);
      }
      if ((value & kTStartNow) != 0) {
        startTimer(now);
      }
      return;
    case kBitFramingReg:
      regs_[reg] = value;
      // StartSend acts only at this write, so Transceive has to be started first; setting the bit
      // earlier sends nothing. During a transmission it is ignored, while during reception it
      // discards the pending answer and sends again.
      if ((value & kStartSend) != 0 && command() == kTransceive && phase_ != Phase::kTransmitting) {
        startTransmission(now);
      }
      return;
    case kCollReg:
      // Only ValuesAfterColl can be written; the collision position belongs to the receiver.
      regs_[reg] = static_cast<uint8_t>((regs_[reg] & ~kValuesAfterColl) | (value & kValuesAfterColl));
      return;
    case kTxControlReg:
      regs_[reg] = value;
      syncCarrier();
      if (!antennaOn() && phase_ == Phase::kReceiving) {
        pending_rx_ = Reception{};  // the answering cards lost their power
      }
      // A transmission held back by TxWaitRF starts as soon as a driver is on.
      if (antennaOn() && phase_ == Phase::kWaitingForField) {
        beginAirTime(now);
      }
      return;
    default:
      regs_[reg] = value;
      return;
  }
}

// ---------------------------------------------------------------------------
// FIFO and flags

void ReaderModel::fifoPush(uint8_t value) {
  // A full FIFO keeps its 64 bytes and drops the new one.
  if (fifo_.size() >= kFifoSize) {
    setErrors(kBufferOvfl);
    return;
  }
  fifo_.push_back(value);
  updateAlerts();
}

void ReaderModel::fifoFlush() {
  fifo_.clear();
  // Flushing clears the overflow error, but ErrIRq stays set until the host clears it.
  regs_[kErrorReg] &= static_cast<uint8_t>(~kBufferOvfl);
  updateAlerts();
}

void ReaderModel::updateAlerts() {
  const uint8_t water_level = regs_[kWaterLevelReg] & 0x3F;
  // With a water level of 8, the low alert holds up to 8 bytes and the high alert from 56 bytes
  // on.
  const bool lo = fifo_.size() <= water_level;
  const bool hi = kFifoSize - fifo_.size() <= water_level;
  // The flags are raised only on entering the alert range. Once cleared by the host they stay
  // clear until the level has left the range and come back.
  if (lo && !lo_alert_) regs_[kComIrqReg] |= kLoAlertIrq;
  if (hi && !hi_alert_) regs_[kComIrqReg] |= kHiAlertIrq;
  lo_alert_ = lo;
  hi_alert_ = hi;
}

void ReaderModel::setErrors(uint8_t bits) {
  regs_[kErrorReg] |= bits;
  regs_[kComIrqReg] |= kErrIrq;
}

bool ReaderModel::interruptRequest() const {
  return (regs_[kComIrqReg] & regs_[kComIEnReg] & 0x7F) != 0 ||
         (regs_[kDivIrqReg] & regs_[kDivIEnReg] & kDivIrqBits) != 0;
}

uint16_t ReaderModel::crcPreset() const {
  static constexpr uint16_t kPresets[] = {0x0000, 0x6363, 0xA671, 0xFFFF};
  // The two lowest mode bits choose the preset; the reset value 3Fh picks the last one, FFFFh.
  return kPresets[regs_[kModeReg] & 0x03];
}

// ---------------------------------------------------------------------------
// Commands

void ReaderModel::endCommand(bool set_idle_irq) {
  // The idle command is code 0, so clearing the low half ends the command and keeps the upper
  // bits.
  regs_[kCommandReg] &= 0xF0;
  if (set_idle_irq) {
    regs_[kComIrqReg] |= kIdleIrq;
  }
}

void ReaderModel::startCommand(uint8_t code, Picoseconds now) {
  // A new command cancels the running one; the timer keeps running.
  cancelRadio();
  crc_busy_ = false;
  // Errors of the previous command are dropped, except the temperature error.
  regs_[kErrorReg] &= kTempErr;
  // Stored before the switch, because beginAirTime() and the event handler look at command() to
  // tell Transmit from Transceive.
  regs_[kCommandReg] = static_cast<uint8_t>((regs_[kCommandReg] & 0xF0) | code);
  switch (code) {
    case kIdle:
      return;  // no IdleIRq when the host stops a command
    case kCalcCrc:
      crc_ = crcPreset();
      crc_busy_ = true;
      crc_ready_ = false;
      // The result appears only when this time is reached. With an empty FIFO it is due at once
      // and equals the preset.
      crc_done_at_ = now + carrierCycles(kCrcCyclesPerByte * static_cast<int64_t>(fifo_.size()));
      return;
    case kTransmit:
      // Unlike Transceive, this needs no StartSend.
      startTransmission(now);
      return;
    case kReceive:
      // The receiver waits; cards answer only frames, so nothing comes.
      phase_ = Phase::kReceiving;
      pending_rx_ = Reception{};
      return;
    case kTransceive:
    case kMfAuthent:
      return;  // waits for StartSend / for a card that never authenticates
    case kSoftReset:
      reset();  // CommandReg back to 20h, ComIrq to 14h (IdleIRq included)
      return;
    case kMem:
    case kGenerateRandomId:
    default:
      // Unknown codes end at once, like the two internal-buffer commands.
      endCommand(true);
      return;
  }
}

// Drops a running transmission or pending answer. A frame cancelled before its end never reaches
// the cards, though it stays in frames_sent_ if it was already logged.
void ReaderModel::cancelRadio() {
  phase_ = Phase::kNone;
  pending_rx_ = Reception{};
  rx_fifth_bit_seen_ = false;
}

// The carrier needs both power and an antenna driver, so changes to either have to be followed by
// this call.
void ReaderModel::syncCarrier() { field_.setCarrier(powered_ && antennaOn()); }

void ReaderModel::startTransmission(Picoseconds now) {
  // The transmitter drains the whole FIFO; TxLastBits applies to its last byte.
  tx_frame_ = RfFrame{};
  tx_frame_.bytes.assign(fifo_.begin(), fifo_.end());
  // The FIFO empties when the transmission starts, not as bytes go out, so the low alert can come
  // before the frame is on the air.
  fifo_.clear();
  updateAlerts();
  if (!tx_frame_.bytes.empty()) {
    tx_frame_.last_bits = regs_[kBitFramingReg] & 0x07;
    if ((regs_[kTxModeReg] & kTxCrcEn) != 0) {
      // Appended low byte first, the order the cards check; the preset comes from ModeReg.
      const uint16_t crc = crcA(tx_frame_.bytes.data(), tx_frame_.bytes.size(), crcPreset());
      tx_frame_.bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
      tx_frame_.bytes.push_back(static_cast<uint8_t>(crc >> 8));
    }
  }
  pending_rx_ = Reception{};
  rx_fifth_bit_seen_ = false;
  // Without TxWaitRF the frame still takes its air time with the antenna off, but it is not handed
  // to the field if the antenna is still off at its end.
  if (!antennaOn() && (regs_[kModeReg] & kTxWaitRf) != 0) {
    phase_ = Phase::kWaitingForField;
    return;
  }
  beginAirTime(now);
}

void ReaderModel::beginAirTime(Picoseconds now) {
  if (command() == kTransceive) {
    ++transceive_count_;
  }
  if (!tx_frame_.bytes.empty()) {
    frames_sent_.push_back(tx_frame_);
  }
  phase_ = Phase::kTransmitting;
  // An empty frame ends at once, and its end is handled at the next advanceTo().
  tx_end_at_ = tx_frame_.bytes.empty() ? now : now + RadioField::readerFrameDuration(tx_frame_);
}

// ---------------------------------------------------------------------------
// Timer

void ReaderModel::startTimer(Picoseconds at) {
  // The prescaler has 12 bits, the upper four from TModeReg. With 0A9h (169) and the odd setting a
  // period is 2 * 169 + 1 = 339 cycles, which is 25 us.
  const int64_t prescaler = ((regs_[kTModeReg] & 0x0F) << 8) | regs_[kTPrescalerReg];
  const bool even = (regs_[kDemodReg] & kTPrescalEven) != 0;
  timer_period_cycles_ = 2 * prescaler + (even ? 2 : 1);
  // Period and reload value are taken over at the start; later register writes count only from the
  // next start, not from an automatic restart.
  timer_reload_ = static_cast<uint16_t>((regs_[kTReloadHiReg] << 8) | regs_[kTReloadLoReg]);
  timer_started_at_ = at;
  timer_running_ = true;
}

void ReaderModel::stopTimer(Picoseconds at) {
  if (timer_running_) {
    // The value is taken while the timer still counts as running; timerValue() would otherwise
    // return the old stopped value.
    timer_stopped_value_ = timerValue(at);
    timer_running_ = false;
  }
}

uint16_t ReaderModel::timerValue(Picoseconds at) const {
  if (!timer_running_) {
    return timer_stopped_value_;
  }
  // Works the count out from the elapsed time, so nothing has to be updated per tick. The last
  // period stays at 0.
  const int64_t ticks = picosecondsToCycles(at - timer_started_at_) / timer_period_cycles_;
  return static_cast<uint16_t>(std::max<int64_t>(0, timer_reload_ - ticks));
}

// ---------------------------------------------------------------------------
// Events

std::optional<std::pair<Picoseconds, ReaderModel::Event>> ReaderModel::nextEvent() const {
  std::optional<std::pair<Picoseconds, Event>> next;
  auto consider = [&](Picoseconds at, Event event) {
    // On equal times the event considered first wins. The fifth bit must precede the end of
    // reception, which would cancel it, and an answer ending exactly at the timeout is handled
    // before the timer.
    if (!next || at < next->first) {
      next = std::make_pair(at, event);
    }
  };
  // Without power nothing happens, and advanceTo() then only moves the clock.
  if (!powered_) {
    return next;
  }
  if (phase_ == Phase::kTransmitting) {
    consider(tx_end_at_, Event::kTxEnd);
  }
  if (phase_ == Phase::kReceiving && pending_rx_.any) {
    if (!rx_fifth_bit_seen_) {
      consider(rx_fifth_bit_at_, Event::kRxFifthBit);
    }
    consider(rx_end_at_, Event::kRxEnd);
  }
  if (timer_running_) {
    // The counter runs from TReloadVal down through 0: (reload + 1) periods.
    consider(timer_started_at_ + carrierCycles((int64_t{timer_reload_} + 1) * timer_period_cycles_), Event::kTimer);
  }
  if (crc_busy_) {
    consider(crc_done_at_, Event::kCrcDone);
  }
  return next;
}

std::optional<Picoseconds> ReaderModel::nextEventTime() const {
  if (auto next = nextEvent()) {
    return next->first;
  }
  return std::nullopt;
}

void ReaderModel::advanceTo(Picoseconds now) {
  // Kept for the timer event, which uses it to skip several restarts in one step.
  advance_target_ = now;
  // The next event is looked up afresh after each one, because handling it can create or cancel
  // others.
  while (auto next = nextEvent()) {
    if (next->first > now) {
      break;
    }
    now_ = std::max(now_, next->first);
    // The handler gets the event's own time, so follow-up times stay exact even if the host looks
    // much later.
    handle(next->second, next->first);
  }
  now_ = std::max(now_, now);
}

void ReaderModel::handle(Event event, Picoseconds at) {
  switch (event) {
    case Event::kTxEnd: {
      regs_[kComIrqReg] |= kTxIrq;
      if ((regs_[kTModeReg] & kTAuto) != 0) {
        // The automatic timer counts from the end of the transmission and so measures the wait for
        // an answer.
        startTimer(at);
      }
      Reception reception;
      if (!tx_frame_.bytes.empty() && antennaOn()) {
        // The cards see the frame at its end. An answer is computed here in full, but is held back
        // until its end time.
        reception = field_.transmit(tx_frame_);
      }
      // Transmit does not listen: the answer is dropped, although the cards have already changed
      // state.
      if (command() == kTransmit) {
        phase_ = Phase::kNone;
        endCommand(true);
        return;
      }
      // If nothing answered, the reader stays here without an event of its own; a running timer is
      // what tells the host.
      phase_ = Phase::kReceiving;
      pending_rx_ = reception;
      rx_fifth_bit_seen_ = false;
      if (reception.any) {
        const Picoseconds answer_at = at + reception.answer_start;
        rx_end_at_ = answer_at + reception.answer_duration;
        answers_on_air_.emplace_back(answer_at, rx_end_at_);
        // Five bit periods are the start bit and four data bits; a shorter answer moves this to
        // its end.
        rx_fifth_bit_at_ = std::min(answer_at + carrierCycles(5 * kCyclesPerEtu), rx_end_at_);
      }
      return;
    }
    case Event::kRxFifthBit:
      rx_fifth_bit_seen_ = true;
      // With TAuto the timer stops once the start bit and 4 data bits are in.
      if ((regs_[kTModeReg] & kTAuto) != 0) {
        stopTimer(at);
      }
      return;
    case Event::kRxEnd: {
      // RxAlign says where the first received bit goes in the first byte.
      const int align = (regs_[kBitFramingReg] >> 4) & 0x07;
      const RfFrame frame = detail::fromBits(detail::toBits(pending_rx_.frame), align);
      for (uint8_t byte : frame.bytes) {
        // An answer longer than the free FIFO space loses its tail and sets the overflow error.
        fifoPush(byte);
      }
      // The number of valid bits in the last byte; 0 means the whole byte is valid.
      regs_[kControlReg] = static_cast<uint8_t>((regs_[kControlReg] & 0xF8) | frame.last_bits);
      uint8_t coll = regs_[kCollReg] & kValuesAfterColl;
      if (pending_rx_.collision) {
        setErrors(kCollErr);
        const int position = pending_rx_.collision_position;
        // The position field has five bits: position 12 is stored as 12 and position 32 as 0.
        // Beyond 32 only the not-valid bit is set.
        coll |= position > 32 ? kCollPosNotValid : static_cast<uint8_t>(position & 0x1F);
      } else {
        coll |= kCollPosNotValid;
      }
      regs_[kCollReg] = coll;
      regs_[kComIrqReg] |= kRxIrq;
      // Transceive goes on: it waits for the next StartSend.
      phase_ = Phase::kNone;
      pending_rx_ = Reception{};
      return;
    }
    case Event::kTimer: {
      regs_[kComIrqReg] |= kTimerIrq;
      if ((regs_[kTModeReg] & kTAutoRestart) != 0) {
        // Reloads and counts on; expiries between here and the target time
        // only set the same sticky flag again, so they are skipped at once.
        const int64_t run_cycles = (int64_t{timer_reload_} + 1) * timer_period_cycles_;
        // With runs of 1000 cycles and a target 3500 cycles after the start, 3 runs are skipped.
        // At least one is taken, because rounding could give 0, and then the same expiry would
        // come up forever.
        const int64_t runs = std::max<int64_t>(1, picosecondsToCycles(advance_target_ - timer_started_at_) / run_cycles);
        timer_started_at_ += runs * carrierCycles(run_cycles);
      } else {
        // A one-shot timer stops and goes on reading 0.
        timer_running_ = false;
        timer_stopped_value_ = 0;
      }
      return;
    }
    case Event::kCrcDone:
      while (!fifo_.empty()) {
        const uint8_t byte = fifo_.front();
        fifo_.pop_front();
        // Continuing from crc_ gives the same result as one pass over all the bytes.
        crc_ = crcA(&byte, 1, crc_);
      }
      updateAlerts();
      regs_[kCrcResultMsbReg] = static_cast<uint8_t>(crc_ >> 8);
      regs_[kCrcResultLsbReg] = static_cast<uint8_t>(crc_ & 0xFF);
      regs_[kDivIrqReg] |= kCrcIrq;
      // CalcCRC stays the active command, so bytes written later carry the same CRC on until the
      // host starts another command.
      crc_busy_ = false;
      crc_ready_ = true;
      return;
  }
}

}  // namespace models
