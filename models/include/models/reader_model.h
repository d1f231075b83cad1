// The MFRC522 reader IC as seen on its SPI port, with its radio behind it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <random>

#include "models/radio.h"
#include "models/sim_time.h"
#include "models/spi_device.h"

namespace models {

enum class ReaderFault : uint8_t {
  kNone,
  kAbsent,    // no chip: MISO reads 0x00
  kFloating,  // MISO floats high: 0xFF
  kRandom,    // MISO returns random bytes
};

// Register file (64), FIFO (64 bytes), ComIrq/DivIrq with Set1/Set2 rules,
// ErrorReg, ControlReg RxLastBits, BitFraming StartSend/TxLastBits, commands
// Idle, CalcCRC, Transceive, SoftReset, the timer (TAuto, prescaler, reload,
// TimerIRq) and the antenna drivers. Frames to and from cards take their air
// time: results appear only once virtual time has reached them.
class ReaderModel : public SpiDevice {
 public:
  explicit ReaderModel(RadioField& field, uint32_t seed = 1);

  // NRSTPD: low holds the chip in hard power-down (MISO 0x00, writes lost);
  // the rising edge resets every register.
  void setResetLine(bool high, Picoseconds now);
  void select(bool selected, Picoseconds now) override;
  uint8_t transfer(uint8_t mosi, Picoseconds now) override;

  void setFault(ReaderFault fault) { fault_ = fault; }
  ReaderFault fault() const { return fault_; }

  // Test access, no side effects.
  uint8_t peekRegister(uint8_t reg) const { return regs_[reg & 0x3F]; }
  std::size_t fifoLevel() const { return fifo_.size(); }
  bool antennaOn() const;
  uint32_t transceiveCount() const { return transceive_count_; }
  // Every frame the reader put on air, in order.
  const std::vector<RfFrame>& framesSent() const { return frames_sent_; }

 private:
  void advanceTo(Picoseconds now);
  uint8_t readRegister(uint8_t reg, Picoseconds now);
  void writeRegister(uint8_t reg, uint8_t value, Picoseconds now);
  void reset();
  void startCommand(uint8_t command, Picoseconds now);
  void startTransmission(Picoseconds now);

  RadioField& field_;
  std::mt19937 random_;
  ReaderFault fault_ = ReaderFault::kNone;
  std::array<uint8_t, 64> regs_{};
  std::deque<uint8_t> fifo_;
  bool powered_ = false;
  bool selected_ = false;
  int frame_byte_ = 0;       // position in the current SPI frame
  uint8_t address_ = 0;      // address byte of the current frame
  uint32_t transceive_count_ = 0;
  std::vector<RfFrame> frames_sent_;

  // Pending radio events (absolute times; negative = none).
  Picoseconds tx_done_at_{-1};
  Picoseconds rx_done_at_{-1};
  Picoseconds timer_expires_at_{-1};
  Reception pending_rx_;
};

}  // namespace models
