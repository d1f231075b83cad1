// I2C1's bus side on the host: the slave that the bus master model
// (models/i2c_bus.h) talks to, over the same register block the host
// backend's I2C code serves. It raises the flags the peripheral would raise
// (RM0454, I2C slave mode), calls the firmware's I2C1_IRQHandler while the
// interrupt line is up and deliverable, and reads back what the handler left:
// a cleared ADDR, a loaded TXDR, NACK in CR2, a read RXDR. The register block
// is plain memory, so the handler's side of each flag (clearing it, marking
// TXDR full) is done by the backend's handler code, as it is written for.
//
// 7-bit own addresses (OA1, OA2 with its mask) and the general call; a
// 10-bit own address is not matched. The handler runs in no board time: SCL
// is held only while an interrupt cannot be delivered.
#pragma once

#include <cstdint>
#include <functional>

#include "models/i2c_bus.h"
#include "platform.h"

namespace host {

class I2cSlave final : public models::I2cTarget {
 public:
  // `deliverable`: whether the core would take the I2C1 interrupt now (NVIC
  // enable, PRIMASK). `handler`: the firmware's I2C1_IRQHandler.
  I2cSlave(I2C_TypeDef& registers, std::function<bool()> deliverable, std::function<void()> handler);

  void start(models::Picoseconds now) override;
  void stop(models::Picoseconds now) override;
  void writeBits(uint8_t value, int bit_count, models::Picoseconds now) override;
  bool acknowledge(models::Picoseconds now) override;
  uint8_t readByte(models::Picoseconds now) override;
  void masterAcknowledge(bool ack, models::Picoseconds now) override;
  bool holdsScl() const override;
  void setSclReleaseListener(std::function<void(models::Picoseconds)> listener) override {
    release_listener_ = std::move(listener);
  }

  // Runs the handler while the line is up and deliverable, then tells the
  // master if SCL went free. Called after every bus event and whenever the
  // interrupt may have become deliverable (NVIC enable).
  void serve(models::Picoseconds now);
  // The interrupt line: a raised flag whose source is enabled in CR1.
  bool interruptLine() const;

 private:
  enum class Phase : uint8_t { kIdle, kAddress, kReceiving, kTransmitting, kDone };
  enum class Answer : uint8_t { kNack, kAck, kData };

  bool enabled() const;
  bool stretching() const;
  void matchAddress(uint8_t byte);
  void addressed(uint8_t address7, bool read);
  void receive(uint8_t byte);
  void busError();
  void endTransfer();

  I2C_TypeDef& regs_;
  std::function<bool()> deliverable_;
  std::function<void()> handler_;
  Phase phase_ = Phase::kIdle;
  Answer answer_ = Answer::kNack;
  bool involved_ = false;      // addressed in this transfer
  bool mid_byte_ = false;      // fewer than 8 bits of a byte on the wire
  bool ack_due_ = false;       // a written byte is in, its ACK bit not yet clocked
  bool overrun_nack_ = false;  // that byte was lost (NOSTRETCH overrun)
  bool shift_full_ = false;    // a received byte waits for RXDR to be read
  uint8_t shift_ = 0;
  bool awaiting_byte_ = false;  // transmitter: the next byte comes from TXDR
  bool holding_ = false;
  std::function<void(models::Picoseconds)> release_listener_;
};

}  // namespace host
