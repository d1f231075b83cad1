// I2C1 of the STM32G070 (RM0454, inter-integrated circuit interface) as a
// slave on a bus driven by a master model: own address 1 (7 or 10 bits) and
// 2 (with its mask), general call, ACK and NACK of address and data, clock
// stretching on ADDR, TXIS, a full RXDR and TCR (slave byte control), or with
// NOSTRETCH the overrun and underrun instead, and bus errors on a misplaced
// START or STOP. Bus timing belongs to the master: each call below comes at
// the bus time of its bit, scheduled on the board's scheduler.
#pragma once

#include <functional>

#include "emulator/peripherals/register_block.h"
#include "models/i2c_bus.h"

namespace emulator {

class I2c : public RegisterBlock, public models::I2cTarget {
 public:
  static constexpr uint32_t kBase = 0x40005400;
  static constexpr int kIrq = 23;

  explicit I2c(BoardContext& context);

  // models::I2cTarget
  void start(Picoseconds now) override;
  void stop(Picoseconds now) override;
  void writeBits(uint8_t value, int bit_count, Picoseconds now) override;
  bool acknowledge(Picoseconds now) override;
  uint8_t readByte(Picoseconds now) override;
  void masterAcknowledge(bool ack, Picoseconds now) override;
  bool holdsScl() const override;
  void setSclReleaseListener(std::function<void(Picoseconds)> listener) override {
    release_listener_ = std::move(listener);
  }

 private:
  enum class Phase : uint8_t {
    kIdle,          // no transfer, or one for another slave
    kAddress,       // the byte after a START is an address
    kTenBitLow,     // 10-bit header matched; the low address byte follows
    kReceiving,     // addressed, the master writes
    kTransmitting,  // addressed, the master reads
    kDone,          // NACK given or received: silent until START or STOP
  };

  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.phase_, self.involved_, self.mid_byte_, self.ten_bit_written_, self.answer_, self.ack_due_,
                    self.overrun_nack_, self.shift_full_, self.shift_, self.awaiting_byte_, self.bytes_left_, self.holding_);
  }
  std::any saveModelState() const override { return models::valuesOf(members(*this)); }
  void restoreModelState(const std::any& state) override { models::assignValues(members(*this), state); }
  void softwareReset();
  bool enabled() const;
  bool stretching() const;
  void matchAddress(uint8_t byte);
  void addressed(uint8_t code, bool read);
  void receive(uint8_t byte);
  void requestTransmitByte();
  void busError();
  void endTransfer();
  // After every change: the interrupt line and, when SCL is let go, the master.
  void changed();
  void updateIrq();

  Phase phase_ = Phase::kIdle;
  bool involved_ = false;         // addressed since the last START/STOP pair began
  bool mid_byte_ = false;         // fewer than 8 bits of a byte on the wire
  bool ten_bit_written_ = false;  // matched as a 10-bit writer: a read header may follow
  // What the ninth clock after the last written byte brings: an address
  // ACK, nothing, or a data byte's ACK that is decided at that clock.
  enum class Answer : uint8_t { kNack, kAck, kData };
  Answer answer_ = Answer::kNack;
  bool ack_due_ = false;           // a written byte is in, its ACK bit not yet clocked
  bool overrun_nack_ = false;      // that byte was lost (NOSTRETCH overrun)
  bool shift_full_ = false;        // a received byte waits for RXDR to be read
  uint8_t shift_ = 0;
  bool awaiting_byte_ = false;  // transmitter: the next byte is needed from TXDR
  uint32_t bytes_left_ = 0;     // slave byte control: bytes until TCR
  bool holding_ = false;
  std::function<void(Picoseconds)> release_listener_;
};

}  // namespace emulator
