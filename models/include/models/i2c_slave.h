// The STM32G070's I2C peripheral as a slave on the bus (RM0454, I2C slave
// mode): the one place where a byte on the wire becomes the peripheral's
// flags. Here the own addresses (OA1 in 7 or 10 bits, OA2 with its mask) and
// the general call are matched, the addresses the I2C-bus standard reserves
// are refused through a masked OA2, each byte is ACKed or NACKed, a received
// byte waits in the shift register while RXDR is full, SCL is stretched (or,
// with NOSTRETCH, an overrun or underrun is flagged instead), and a misplaced
// START or STOP is a bus error.
//
// Both backends run this engine, each over its own registers:
//   - the emulator's I2C1 block (emulator/src/peripherals/i2c.cpp), whose
//     registers the image reads and writes through the bus, and
//   - the host backend's I2C1 (Drivers/Platform/host/src/i2c_slave.cpp),
//     whose registers are plain memory that the firmware's handler runs on.
// A backend gives the engine its register words (slaveRegister,
// setSlaveRegister) and is told after every bus event (busEvent), when it
// raises the interrupt line, lets the handler run and then calls releaseScl. Bus timing belongs to the
// master (models/i2c_bus.h): each I2cTarget call comes at its bit's time.
#pragma once

#include <cstdint>
#include <functional>

#include "models/i2c_bus.h"
#include "models/sim_time.h"

namespace models {

// The I2C registers' bits the slave side uses (RM0454, I2C registers).
namespace stm32g070::i2c {
// CR1
inline constexpr uint32_t kPe = 1u << 0;
inline constexpr uint32_t kTxie = 1u << 1;
inline constexpr uint32_t kRxie = 1u << 2;
inline constexpr uint32_t kAddrie = 1u << 3;
inline constexpr uint32_t kNackie = 1u << 4;
inline constexpr uint32_t kStopie = 1u << 5;
inline constexpr uint32_t kTcie = 1u << 6;
inline constexpr uint32_t kErrie = 1u << 7;
inline constexpr uint32_t kSbc = 1u << 16;
inline constexpr uint32_t kNoStretch = 1u << 17;
inline constexpr uint32_t kGcen = 1u << 19;
// CR2
inline constexpr uint32_t kNack = 1u << 15;
inline constexpr int kNbytesShift = 16;
inline constexpr uint32_t kNbytes = 0xFFu << kNbytesShift;
inline constexpr uint32_t kReload = 1u << 24;
// OAR1, OAR2
inline constexpr uint32_t kOa1Mode = 1u << 10;
inline constexpr uint32_t kOaEnable = 1u << 15;
// ISR
inline constexpr uint32_t kTxe = 1u << 0;
inline constexpr uint32_t kTxis = 1u << 1;
inline constexpr uint32_t kRxne = 1u << 2;
inline constexpr uint32_t kAddr = 1u << 3;
inline constexpr uint32_t kNackf = 1u << 4;
inline constexpr uint32_t kStopf = 1u << 5;
inline constexpr uint32_t kTc = 1u << 6;
inline constexpr uint32_t kTcr = 1u << 7;
inline constexpr uint32_t kBerr = 1u << 8;
inline constexpr uint32_t kOvr = 1u << 10;
inline constexpr uint32_t kErrors = 0x3F00;  // BERR, ARLO, OVR, PECERR, TIMEOUT, ALERT
inline constexpr uint32_t kBusy = 1u << 15;
inline constexpr uint32_t kDir = 1u << 16;
inline constexpr int kAddcodeShift = 17;
inline constexpr uint32_t kAddcode = 0x7Fu << kAddcodeShift;

// The I2C-bus standard reserves the 7-bit addresses 0000xxx and 1111xxx; with
// OA2MSK set the peripheral does not acknowledge them through OA2 (RM0454,
// I2C_OAR2).
constexpr bool reservedAddress(uint8_t address7) { return (address7 & 0x78) == 0 || (address7 & 0x78) == 0x78; }
}  // namespace stm32g070::i2c

class I2cSlaveEngine : public I2cTarget {
 public:
  enum class Register : uint8_t { kCr1, kCr2, kOar1, kOar2, kIsr, kRxdr, kTxdr };

  enum class Phase : uint8_t {
    kIdle,          // no transfer, or one for another slave
    kAddress,       // the byte after a START is an address
    kTenBitLow,     // 10-bit header matched; the low address byte follows
    kReceiving,     // addressed, the master writes
    kTransmitting,  // addressed, the master reads
    kDone,          // NACK given or received: silent until START or STOP
  };
  // What the ninth clock after the last written byte brings: an address
  // ACK, nothing, or a data byte's ACK that is decided at that clock.
  enum class Answer : uint8_t { kNack, kAck, kData };
  // Everything of the transfer that is not in a register (snapshots).
  struct State {
    Phase phase = Phase::kIdle;
    bool involved = false;         // addressed since the last START/STOP pair began
    bool mid_byte = false;         // fewer than 8 bits of a byte on the wire
    bool ten_bit_written = false;  // matched as a 10-bit writer: a read header may follow
    Answer answer = Answer::kNack;
    bool ack_due = false;          // a written byte is in, its ACK bit not yet clocked
    bool overrun_nack = false;     // that byte was lost (NOSTRETCH overrun)
    bool shift_full = false;       // a received byte waits for RXDR to be read
    uint8_t shift = 0;
    bool awaiting_byte = false;  // transmitter: the next byte is needed from TXDR
    uint32_t bytes_left = 0;     // slave byte control: bytes until TCR
    bool holding = false;        // SCL held at the last releaseScl
  };

  // I2cTarget: the master's side.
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

  // The software's side. The interrupt line: a raised flag whose source is
  // enabled in CR1.
  bool interruptLine() const;
  // The peripheral's answers to what software did: a read RXDR takes the
  // byte waiting in the shift register, a served ADDR or a flushed TXDR asks
  // a transmitter for its next byte. Safe to call at any time.
  void followSoftware();
  // Software wrote a non-zero NBYTES: while TCR stretches (slave byte
  // control), that ends the stretch and counts the next bytes.
  void byteCountWritten();
  // The transfer's state back to reset (reset, or PE cleared); the
  // registers are the backend's to reset.
  void resetTransfer();
  // Tells the master when SCL has just gone free. Backends call it after
  // every change that may release SCL.
  void releaseScl(Picoseconds now);

  const State& transferState() const { return state_; }
  void restoreTransferState(const State& state) { state_ = state; }

 protected:
  I2cSlaveEngine() = default;
  ~I2cSlaveEngine() override = default;

  virtual uint32_t slaveRegister(Register reg) const = 0;
  virtual void setSlaveRegister(Register reg, uint32_t value) = 0;
  // After each bus event that changed something, flags already updated.
  virtual void busEvent(Picoseconds now) = 0;
  // The firmware used a mode this engine does not model.
  virtual void unmodelled(const char* what) { (void)what; }

  bool enabled() const { return (slaveRegister(Register::kCr1) & stm32g070::i2c::kPe) != 0; }
  bool stretching() const { return (slaveRegister(Register::kCr1) & stm32g070::i2c::kNoStretch) == 0; }

 private:
  void set(Register reg, uint32_t bits) { setSlaveRegister(reg, slaveRegister(reg) | bits); }
  void clear(Register reg, uint32_t bits) { setSlaveRegister(reg, slaveRegister(reg) & ~bits); }
  void matchAddress(uint8_t byte);
  void addressed(uint8_t code, bool read_request);
  void receive(uint8_t byte);
  void requestTransmitByte();
  void busError();
  void endTransfer();

  State state_;
  std::function<void(Picoseconds)> release_listener_;
};

}  // namespace models
