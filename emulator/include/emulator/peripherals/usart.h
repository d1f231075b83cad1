// USART2 of the STM32G070 (RM0454, universal synchronous/asynchronous
// receiver transmitter) in asynchronous mode: the transmitter with its
// character time from BRR and the kernel clock, and a receiver that only
// stores what arrives (RDR, RXNE, ORE).
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "emulator/peripherals/register_block.h"
#include "models/console.h"
#include "models/signal.h"

namespace emulator {

class Usart : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40004400;
  static constexpr int kIrq = 28;
  static constexpr std::size_t kFifoDepth = 8;

  // `kernel_hz` gives the kernel clock (RCC CCIPR USART2SEL). `tx_stuck`: the
  // transmitter never shifts, so TXE and TC never come back after a write.
  Usart(BoardContext& context, models::ConsoleRecorder& console, std::function<uint32_t()> kernel_hz,
        bool tx_stuck);

  // Time of one character (start, data, parity, stop bits) at the current
  // settings; zero if the divider or kernel clock makes no sense.
  Picoseconds characterTime() const;
  // Bytes a sender puts on RX back to back from `start` at its own baud rate
  // (8N1), each arriving through the scheduler at the end of its stop bit.
  void injectReceived(const std::vector<uint8_t>& bytes, Picoseconds start, uint32_t baud = 115200);
  // TX and RX as wires, idle high, for observers: a character's bits (start,
  // data LSB first, parity, stop) are drawn with their times when it has
  // been sent or has arrived, and only while someone listens.
  models::Signal& txLine() { return tx_line_; }
  models::Signal& rxLine() { return rx_line_; }

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.tx_queue_, self.rx_queue_, self.shifting_, self.on_line_, self.rdr_, self.tc_, self.ore_, self.teack_,
                    self.reack_, self.tx_epoch_);
  }
  std::any saveModelState() const override { return models::valuesOf(members(*this)); }
  void restoreModelState(const std::any& state) override { models::assignValues(members(*this), state); }
  uint32_t status() const;
  bool fifoMode() const;
  void controlChanged(uint32_t old_cr1);
  void scheduleAcknowledge();
  bool transmitterOn() const;
  void disable();
  void startNextCharacter(Picoseconds at);
  void finishCharacter(Picoseconds at);
  void receive(uint8_t value);
  void updateIrq();
  void drawTransmitted(uint8_t value);

  models::ConsoleRecorder& console_;
  std::function<uint32_t()> kernel_hz_;
  bool tx_stuck_;
  std::deque<uint8_t> tx_queue_;   // TDR, or the TX FIFO in FIFO mode
  std::deque<uint8_t> rx_queue_;   // RDR, or the RX FIFO in FIFO mode
  bool shifting_ = false;          // a character (or the idle preamble) is on the line
  int on_line_ = -1;               // the character being sent; -1 for the idle preamble
  uint16_t rdr_ = 0;               // RDR keeps the last character read
  bool tc_ = true;
  bool ore_ = false;
  bool teack_ = false;
  bool reack_ = false;
  uint64_t tx_epoch_ = 0;          // bumped when the transmitter is stopped
  Picoseconds character_start_{0};  // of the character on the line
  models::Signal tx_line_{true};
  models::Signal rx_line_{true};
};

}  // namespace emulator
