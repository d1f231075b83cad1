// The MFRC522 reader IC as seen on its SPI port, with its radio behind it.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "models/radio.h"
#include "models/sim_time.h"
#include "models/spi_device.h"

namespace models {

enum class ReaderFault : uint8_t {
  kNone,
  kAbsent,    // no chip: MISO reads 0x00
  kFloating,  // MISO floats high: 0xFF
  kRandom,    // MISO returns random bytes
  // MISO shorted low or high: the chip still hears every frame (a read pops
  // the FIFO, a write lands), the MCU reads the stuck level.
  kMisoLow,
  kMisoHigh,
};

// Register file (64), FIFO (64 bytes), ComIrq/DivIrq with Set1/Set2 rules,
// ErrorReg, ControlReg RxLastBits, BitFraming StartSend/TxLastBits, commands
// Idle, CalcCRC, Transceive, SoftReset, the timer (TAuto, prescaler, reload,
// TimerIRq) and the antenna drivers. Frames to and from cards take their air
// time: results appear only once virtual time has reached them.
//
// SPI frames: the first byte after select is the address byte (bit 7 read,
// bits 6..1 register). In a write frame every further byte is written to that
// same register. In a read frame each byte returns the value of the register
// named by the byte before it, and a byte with bit 7 set names the next
// register to read. MISO carries 0x00 during the address byte. Bytes clocked
// while not selected reach the chip not at all and read 0xFF (MISO floats).
//
// Evaluation is lazy: every call carries the present time and first plays
// the chip's own events (end of transmission, the card's answer, timer,
// CRC coprocessor) up to it in time order. Times passed in must not go back.
//
// Model choices where the data sheet leaves it open: StartSend stays set
// until the host clears it and starts a transmission only when written as 1
// while Transceive runs; an empty FIFO reads 0x00; a CRC coprocessor byte
// takes kCrcCyclesPerByte carrier cycles; SoftReset takes no time; collided
// bits and all later ones read 0 (ValuesAfterColl is not honoured); CollPos
// counts received data bits from 1, not including the RxAlign offset; RxCRCEn,
// RxMultiple, soft power-down, Mem, Generate RandomID and MFAuthent are not
// modelled (Mem and Generate RandomID end at once, MFAuthent never ends).
class ReaderModel : public SpiDevice {
 public:
  // td = 1024 clocks of 27.12 MHz after NRSTPD rises.
  static constexpr Picoseconds kDefaultPowerUpDelay = carrierCycles(512);
  static constexpr int64_t kCrcCyclesPerByte = 8;

  // The chip starts with NRSTPD low, as the board holds it until the
  // firmware raises it: call setResetLine(true, ...) to power it up.
  explicit ReaderModel(RadioField& field, uint32_t seed = 1);

  // NRSTPD: low holds the chip in hard power-down (MISO 0x00, writes lost,
  // antenna off, so every card loses power); the rising edge resets every
  // register, and the chip ignores its SPI port for powerUpDelay() after it.
  void setResetLine(bool high, Picoseconds now);
  void select(bool selected, Picoseconds now) override;
  uint8_t transfer(uint8_t mosi, Picoseconds now) override;

  // kAbsent, kFloating and kRandom cut the chip off its SPI port: the chip
  // sees nothing (its state and timers go on) and MISO shows the fault's
  // level. kMisoLow and kMisoHigh only pin MISO.
  void setFault(ReaderFault fault) { fault_ = fault; }
  ReaderFault fault() const { return fault_; }
  // Noise on MISO (fuzzing): every byte the chip puts on the line while
  // selected, the address byte's 00h included, passes through `filter`,
  // which returns what the host reads instead. Unset: the chip's bytes.
  void setMisoFilter(std::function<uint8_t(uint8_t)> filter) { miso_filter_ = std::move(filter); }

  void setPowerUpDelay(Picoseconds delay) { power_up_delay_ = delay; }
  Picoseconds powerUpDelay() const { return power_up_delay_; }
  // True once NRSTPD is high and the power-up delay has passed.
  bool ready(Picoseconds now) const { return powered_ && now >= ready_at_; }
  // Register accesses (each byte after the address byte) that the chip lost
  // because it was in hard power-down or still powering up.
  uint64_t droppedAccesses() const { return dropped_accesses_; }

  // A glitch on the chip's supply or reset pin at `now`: while NRSTPD is
  // high, the chip resets every register (the antenna goes off, and a frame
  // on air is lost) and ignores its SPI port for powerUpDelay().
  void powerGlitch(Picoseconds now);
  // The last card has left the field at `now`: an answer on air stops there,
  // and the reader receives the bits that came before (none: no answer).
  void fieldEmptied(Picoseconds now);
  // Start and end on air of each card answer the receiver took in (the end
  // is where a card that left cut it).
  const std::vector<std::pair<Picoseconds, Picoseconds>>& answersOnAir() const { return answers_on_air_; }

  // Plays the chip's events up to `now` (accesses do this themselves).
  void advanceTo(Picoseconds now);
  // Time of the chip's next own event, if one is pending.
  std::optional<Picoseconds> nextEventTime() const;
  // Status1Reg IRq: (ComIrq & ComIEn) or (DivIrq & DivIEn). The IRQ pin is
  // this, inverted when ComIEnReg IRqInv is set.
  bool interruptRequest() const;

  // Test access, no side effects: the value a read would return now (the
  // FIFO's first byte for FIFODataReg, without taking it).
  uint8_t peekRegister(uint8_t reg) const;
  std::size_t fifoLevel() const { return fifo_.size(); }
  bool antennaOn() const;
  uint32_t transceiveCount() const { return transceive_count_; }
  // Every frame the transmitter sent, in order (also those sent with the
  // antenna off, which no card heard).
  const std::vector<RfFrame>& framesSent() const { return frames_sent_; }

  // Snapshots (models/state.h): registers, FIFO, SPI framing, the radio,
  // the timer, the CRC coprocessor and the random source. The field is
  // saved on its own, the MISO filter is wiring.
  std::any saveState() const;
  void restoreState(const std::any& state);

 private:
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.random_, self.fault_, self.regs_, self.fifo_, self.now_, self.advance_target_, self.powered_,
                    self.ready_at_, self.power_up_delay_, self.dropped_accesses_, self.selected_, self.frame_byte_,
                    self.address_, self.frame_ignored_, self.lo_alert_, self.hi_alert_, self.phase_, self.tx_frame_,
                    self.tx_end_at_, self.pending_rx_, self.rx_fifth_bit_at_, self.rx_end_at_,
                    self.rx_fifth_bit_seen_, self.transceive_count_, self.frames_sent_, self.timer_running_,
                    self.timer_started_at_, self.timer_period_cycles_, self.timer_reload_,
                    self.timer_stopped_value_, self.crc_busy_, self.crc_ready_, self.crc_done_at_, self.crc_);
  }
  uint8_t chipTransfer(uint8_t mosi, Picoseconds now);

  enum class Phase : uint8_t { kNone, kWaitingForField, kTransmitting, kReceiving };
  enum class Event : uint8_t { kTxEnd, kRxFifthBit, kRxEnd, kTimer, kCrcDone };

  // The byte at `index` of the SPI frame as the chip takes it; its answer.
  uint8_t exchange(uint8_t mosi, int index, Picoseconds now);
  uint8_t readRegister(uint8_t reg);
  uint8_t registerValue(uint8_t reg) const;
  void writeRegister(uint8_t reg, uint8_t value, Picoseconds now);
  void reset();
  void powerDown();
  void startCommand(uint8_t command, Picoseconds now);
  void endCommand(bool set_idle_irq);
  void startTransmission(Picoseconds now);
  void beginAirTime(Picoseconds now);
  void cancelRadio();
  void syncCarrier();
  void fifoPush(uint8_t value);
  void fifoFlush();
  void updateAlerts();
  void setErrors(uint8_t bits);
  void startTimer(Picoseconds at);
  void stopTimer(Picoseconds at);
  uint16_t timerValue(Picoseconds at) const;
  uint16_t crcPreset() const;
  std::optional<std::pair<Picoseconds, Event>> nextEvent() const;
  void handle(Event event, Picoseconds at);
  uint8_t command() const { return regs_[0x01] & 0x0F; }

  RadioField& field_;
  std::mt19937 random_;
  ReaderFault fault_ = ReaderFault::kNone;
  std::function<uint8_t(uint8_t)> miso_filter_;
  std::array<uint8_t, 64> regs_{};
  std::deque<uint8_t> fifo_;
  Picoseconds now_{0};
  Picoseconds advance_target_{0};

  // Power and SPI framing.
  bool powered_ = false;
  Picoseconds ready_at_{0};
  Picoseconds power_up_delay_ = kDefaultPowerUpDelay;
  uint64_t dropped_accesses_ = 0;
  bool selected_ = false;
  int frame_byte_ = 0;         // position in the current SPI frame
  uint8_t address_ = 0;        // address byte of the current frame, or the next register to read
  bool frame_ignored_ = false;  // the chip was not ready at the address byte

  // FIFO alert levels as last seen (their IRq bits latch rising edges).
  bool lo_alert_ = true;
  bool hi_alert_ = false;

  // Radio.
  Phase phase_ = Phase::kNone;
  RfFrame tx_frame_;
  std::vector<std::pair<Picoseconds, Picoseconds>> answers_on_air_;
  Picoseconds tx_end_at_{0};
  Reception pending_rx_;
  Picoseconds rx_fifth_bit_at_{0};
  Picoseconds rx_end_at_{0};
  bool rx_fifth_bit_seen_ = false;
  uint32_t transceive_count_ = 0;
  std::vector<RfFrame> frames_sent_;

  // Timer.
  bool timer_running_ = false;
  Picoseconds timer_started_at_{0};
  int64_t timer_period_cycles_ = 1;
  uint16_t timer_reload_ = 0;
  uint16_t timer_stopped_value_ = 0;

  // CRC coprocessor.
  bool crc_busy_ = false;
  bool crc_ready_ = true;
  Picoseconds crc_done_at_{0};
  uint16_t crc_ = 0xFFFF;
};

}  // namespace models
