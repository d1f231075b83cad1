// SPI1 of the STM32G070 (RM0454, serial peripheral interface) as a master:
// 4-byte TX and RX FIFOs with data packing, the RX threshold, and frames that
// take 8 SCK periods each on the scheduler. The slave sits behind the narrow
// SpiDevice interface; the chip select is a GPIO line the board wires in.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "emulator/peripherals/register_block.h"
#include "models/signal.h"
#include "models/spi_device.h"

namespace emulator {

struct SpiByte {
  Picoseconds at;  // end of the byte's last SCK period
  uint8_t mosi;
  uint8_t miso;
  bool selected;   // the slave's chip select was asserted
};

class Spi : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40013000;
  static constexpr int kIrq = 25;
  static constexpr std::size_t kFifoBytes = 4;

  // The APB clock is taken from the board at the start of each frame;
  // `selected` tells whether the slave's chip select is asserted.
  Spi(BoardContext& context, models::SpiDevice& slave, std::function<bool()> selected);

  // Every byte on the wire, while recording is on (the default). A long run
  // that nobody inspects turns it off: it grows by about 20 KB a board second.
  const std::vector<SpiByte>& trace() const { return trace_; }
  // SCK, MOSI and MISO as wires, for observers: a frame's edges are drawn,
  // with their times, when the frame ends, and only while someone listens.
  models::Signal& sckLine() { return sck_line_; }
  models::Signal& mosiLine() { return mosi_line_; }
  models::Signal& misoLine() { return miso_line_; }
  void setTraceRecording(bool on) { record_trace_ = on; }
  bool busy() const;
  std::size_t txLevel() const { return tx_fifo_.size(); }
  std::size_t rxLevel() const { return rx_fifo_.size(); }
  // Duration of one 8-bit frame at the current BR prescaler and PCLK.
  Picoseconds byteTime() const;

 private:
  // A 4-byte FIFO as a ring: read at every status register access.
  class ByteFifo {
   public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint8_t front() const { return bytes_[head_]; }
    void push_back(uint8_t byte) {
      bytes_[(head_ + count_) % kFifoBytes] = byte;
      ++count_;
    }
    void pop_front() {
      head_ = (head_ + 1) % kFifoBytes;
      --count_;
    }
    void clear() { head_ = count_ = 0; }

   private:
    std::array<uint8_t, kFifoBytes> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  uint32_t readRegister(std::size_t index, int bytes) override;
  bool volatileRegister(std::size_t index) const override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  // The FIFOs, the frame on the wire, the flags, the trace and the levels of the lines.
  std::any saveModelState() const override;
  void restoreModelState(const std::any& state) override;
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.tx_fifo_, self.rx_fifo_, self.shifting_, self.ovr_, self.modf_, self.ovr_clear_armed_,
                    self.trace_);
  }
  uint32_t status() const;
  int frameBytes() const;
  void startNextFrame(Picoseconds start);
  void finishFrame(Picoseconds at);
  void updateIrq();

  models::SpiDevice& slave_;
  std::function<bool()> selected_;
  ByteFifo tx_fifo_;
  ByteFifo rx_fifo_;
  std::vector<uint8_t> shifting_;  // bytes of the frame on the wire
  bool ovr_ = false;
  bool modf_ = false;
  bool ovr_clear_armed_ = false;  // DR was read with OVR set; an SR read clears it
  std::vector<SpiByte> trace_;
  void drawFrameLines(Picoseconds end, const uint8_t* mosi, const uint8_t* miso, std::size_t count);
  models::Signal sck_line_;
  models::Signal mosi_line_;
  models::Signal miso_line_{true};  // released, pulled high
  bool record_trace_ = true;
};

}  // namespace emulator
