#include "emulator/peripherals/spi.h"

#include <algorithm>
#include <string>

#include "models/board_lines.h"
#include "models/stm32g070_reset_values.h"
#include "models/stm32g070_timing.h"

namespace emulator {

namespace {

enum Index : std::size_t { kCr1, kCr2, kSr, kDr, kCrcpr, kRxcrcr, kTxcrcr, kI2scfgr, kI2spr };

namespace reset = models::stm32g070::reset;

// RM0454, SPI/I2S registers.
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CR1", 0, 0xFFFF, 0},
    {0x04, "CR2", reset::kSpiCr2, 0x7FFF, 0},
    {0x08, "SR", reset::kSpiSr, 0x0010, 0x1FEF},
    {0x0C, "DR", 0, 0xFFFF, 0},
    {0x10, "CRCPR", reset::kSpiCrcpr, 0xFFFF, 0},
    {0x14, "RXCRCR", 0, 0, 0xFFFF},
    {0x18, "TXCRCR", 0, 0, 0xFFFF},
    {0x1C, "I2SCFGR", 0, 0x1FBF, 0},
    {0x20, "I2SPR", reset::kSpiI2spr, 0x03FF, 0},
};

// CR1
constexpr uint32_t kMstr = 1u << 2;
constexpr uint32_t kSpe = 1u << 6;
constexpr uint32_t kCpha = 1u << 0;  // CR1.CPHA
constexpr uint32_t kCpol = 1u << 1;  // CR1.CPOL
constexpr uint32_t kLsbFirst = 1u << 7;
constexpr uint32_t kSsi = 1u << 8;
constexpr uint32_t kSsm = 1u << 9;
constexpr uint32_t kRxOnly = 1u << 10;
constexpr uint32_t kCrcEn = 1u << 13;
constexpr uint32_t kBidiMode = 1u << 15;
// CR2
constexpr uint32_t kErrie = 1u << 5;
constexpr uint32_t kRxneie = 1u << 6;
constexpr uint32_t kTxeie = 1u << 7;
constexpr int kDsShift = 8;
constexpr uint32_t kDsMask = 0xFu << kDsShift;
constexpr uint32_t kFrxth = 1u << 12;
// SR
constexpr uint32_t kRxne = 1u << 0;
constexpr uint32_t kTxe = 1u << 1;
constexpr uint32_t kCrcErr = 1u << 4;
constexpr uint32_t kModf = 1u << 5;
constexpr uint32_t kOvr = 1u << 6;
constexpr uint32_t kBsy = 1u << 7;
constexpr int kFrlvlShift = 9;
constexpr int kFtlvlShift = 11;

uint8_t reverseBits(uint8_t value) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<uint8_t>(out | (((value >> i) & 1) << (7 - i)));
  return out;
}

// FIFO level fields: empty, a quarter, a half, full (3 or 4 bytes).
uint32_t fifoLevel(std::size_t bytes) { return bytes >= 3 ? 3u : static_cast<uint32_t>(bytes); }

}  // namespace

Spi::Spi(BoardContext& context, models::SpiDevice& slave, std::function<bool()> selected)
    : RegisterBlock(context, "SPI1", kBase, 0x400, kRegisters), slave_(slave), selected_(std::move(selected)) {}

std::any Spi::saveModelState() const {
  return std::pair(models::valuesOf(members(*this)),
                   std::array{sck_line_.level(), mosi_line_.level(), miso_line_.level()});
}

void Spi::restoreModelState(const std::any& state) {
  using Saved = std::pair<decltype(models::valuesOf(members(*this))), std::array<bool, 3>>;
  const auto& [values, lines] = std::any_cast<const Saved&>(state);
  members(*this) = values;
  sck_line_.restore(lines[0]);
  mosi_line_.restore(lines[1]);
  miso_line_.restore(lines[2]);
}

void Spi::resetState() {
  tx_fifo_.clear();
  rx_fifo_.clear();
  shifting_.clear();
  ovr_ = false;
  modf_ = false;
  ovr_clear_armed_ = false;
}

int Spi::frameBytes() const { return models::stm32g070::spiDataBits(reg(kCr2)) > 8 ? 2 : 1; }

bool Spi::busy() const {
  const bool running = (reg(kCr1) & (kSpe | kMstr)) == (kSpe | kMstr);
  return !shifting_.empty() || (running && !tx_fifo_.empty());
}

Picoseconds Spi::byteTime() const { return models::stm32g070::spiFrameTime(reg(kCr1), 8, context_.pclkHz()); }

uint32_t Spi::status() const {
  const bool rxne = rx_fifo_.size() >= ((reg(kCr2) & kFrxth) != 0 ? 1u : 2u);
  uint32_t sr = reg(kSr) & kCrcErr;
  if (rxne) sr |= kRxne;
  if (tx_fifo_.size() <= kFifoBytes / 2) sr |= kTxe;  // TXE: TX FIFO at most half full
  if (modf_) sr |= kModf;
  if (ovr_) sr |= kOvr;
  if (busy()) sr |= kBsy;
  sr |= fifoLevel(rx_fifo_.size()) << kFrlvlShift;
  sr |= fifoLevel(tx_fifo_.size()) << kFtlvlShift;
  return sr;
}

uint32_t Spi::readRegister(std::size_t index, int bytes) {
  switch (index) {
    case kSr: {
      const uint32_t sr = status();
      // OVR clears with a DR read followed by an SR read; MODF with an SR read
      // followed by a CR1 write (RM0454, SPI error flags).
      if (ovr_clear_armed_) {
        ovr_ = false;
        ovr_clear_armed_ = false;
        updateIrq();
      }
      return sr;
    }
    case kDr: {
      // Data packing: a byte access pops one byte, a halfword or word two.
      const std::size_t wanted = bytes == 1 ? 1 : 2;
      uint32_t value = 0;
      for (std::size_t i = 0; i < wanted && !rx_fifo_.empty(); ++i) {
        value |= uint32_t{rx_fifo_.front()} << (8 * i);
        rx_fifo_.pop_front();
      }
      if (ovr_) ovr_clear_armed_ = true;
      updateIrq();
      return value;
    }
    default:
      return RegisterBlock::readRegister(index, bytes);
  }
}

// DR pops the RX FIFO; SR clears OVR when it follows a DR read.
bool Spi::volatileRegister(std::size_t index) const { return index == kDr || (index == kSr && ovr_clear_armed_); }

void Spi::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  switch (index) {
    case kCr1: {
      store(index, value, lanes);
      const uint32_t cr1 = reg(kCr1);
      if (modf_) modf_ = false;
      if ((cr1 & kMstr) != 0 && (cr1 & kSsm) != 0 && (cr1 & kSsi) == 0) {
        // Master with its internal slave select low: mode fault, the
        // hardware drops SPE and MSTR.
        modf_ = true;
        reg(kCr1) &= ~(kSpe | kMstr);
        reportFirmware("SPI1 master with SSM set and SSI clear: mode fault", 0x00);
      }
      if ((cr1 & kSpe) != 0 && (cr1 & kMstr) == 0) reportGap("SPI1 slave mode", 0x00);
      if ((cr1 & kSpe) != 0 && (cr1 & kMstr) != 0 && (cr1 & kSsm) == 0) reportGap("SPI1 hardware NSS", 0x00);
      if ((cr1 & (kRxOnly | kBidiMode)) != 0) reportGap("SPI1 receive-only or bidirectional mode", 0x00);
      if ((cr1 & kCrcEn) != 0) reportGap("SPI1 CRC", 0x00);
      startNextFrame(now());
      break;
    }
    case kCr2: {
      store(index, value, lanes);
      const uint32_t ds = (reg(kCr2) & kDsMask) >> kDsShift;
      if (ds < 3) {
        // Unused sizes are forced to 8 bits (RM0454, SPIx_CR2 DS).
        reg(kCr2) = (reg(kCr2) & ~kDsMask) | (0x7u << kDsShift);
        reportFirmware("SPI1.CR2 DS = " + std::to_string(ds) + " is not a frame size", 0x04);
      } else if (ds != 7 && ds != 15) {
        reportGap("SPI1 frames of " + std::to_string(ds + 1) + " bits (modelled as whole bytes)", 0x04);
      }
      updateIrq();
      break;
    }
    case kSr:
      if ((lanes & kCrcErr) != 0 && (value & kCrcErr) == 0) reg(kSr) &= ~kCrcErr;
      updateIrq();
      break;
    case kDr: {
      const std::size_t count = bytes == 1 ? 1 : 2;
      const uint32_t data = value >> (8 * __builtin_ctz(lanes));
      for (std::size_t i = 0; i < count; ++i) {
        if (tx_fifo_.size() >= kFifoBytes) {
          reportFirmware("SPI1.DR written with the TX FIFO full: byte lost", 0x0C);
          break;
        }
        tx_fifo_.push_back(static_cast<uint8_t>(data >> (8 * i)));
      }
      startNextFrame(now());
      updateIrq();
      break;
    }
    default:
      RegisterBlock::writeRegister(index, value, lanes, bytes);
      if (index == kI2scfgr && (reg(kI2scfgr) & (1u << 11)) != 0) reportGap("SPI1 I2S mode", 0x1C);
      break;
  }
}

void Spi::startNextFrame(Picoseconds start) {
  if (!shifting_.empty()) return;
  if ((reg(kCr1) & (kSpe | kMstr)) != (kSpe | kMstr)) return;
  const std::size_t count = static_cast<std::size_t>(frameBytes());
  if (tx_fifo_.size() < count) return;
  const uint32_t pclk = context_.pclkHz();
  if (pclk == 0) {
    reportGap("SPI1 without a bus clock frequency", 0x0C);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    shifting_.push_back(tx_fifo_.front());
    tx_fifo_.pop_front();
  }
  // Frames are modelled as whole bytes (frameBytes), one SCK period a bit.
  const int bits = 8 * static_cast<int>(count);
  atCall<Spi, &Spi::finishFrame>(start + models::stm32g070::spiFrameTime(reg(kCr1), bits, pclk));
  updateIrq();
}

void Spi::finishFrame(Picoseconds at) {
  const bool lsb_first = (reg(kCr1) & kLsbFirst) != 0;
  // FIFO order is little-endian; a 16-bit frame goes out MSB first.
  // A frame is one or two bytes (frameBytes): no allocation per frame.
  const std::size_t count = shifting_.size();
  uint8_t wire[2] = {};
  uint8_t received[2] = {};
  uint8_t mosi_bytes[2] = {};
  uint8_t miso_bytes[2] = {};
  std::copy(shifting_.begin(), shifting_.end(), wire);
  if (count == 2 && !lsb_first) std::swap(wire[0], wire[1]);
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t mosi = lsb_first ? reverseBits(wire[i]) : wire[i];
    const bool selected = selected_ && selected_();
    const uint8_t miso = selected ? slave_.transfer(mosi, at) : models::kReleasedMisoByte;
    if (record_trace_) {
      trace_.push_back({at, mosi, miso, selected});
    }
    mosi_bytes[i] = mosi;
    miso_bytes[i] = miso;
    received[i] = lsb_first ? reverseBits(miso) : miso;
  }
  if (sck_line_.observed() || mosi_line_.observed() || miso_line_.observed()) [[unlikely]] {
    drawFrameLines(at, mosi_bytes, miso_bytes, count);
  }
  if (count == 2 && !lsb_first) std::swap(received[0], received[1]);
  shifting_.clear();
  if (rx_fifo_.size() + count > kFifoBytes) {
    ovr_ = true;  // the new frame is lost, the FIFO keeps the older data
  } else {
    for (std::size_t i = 0; i < count; ++i) rx_fifo_.push_back(received[i]);
  }
  startNextFrame(at);
  updateIrq();
}

void Spi::drawFrameLines(Picoseconds end, const uint8_t* mosi, const uint8_t* miso, std::size_t count) {
  // Bits in wire order (mosi/miso hold the bytes as they went out, MSB
  // first); each takes one SCK period. With CPHA = 0 the data changes at the
  // start of a bit and SCK leaves its idle level half a period later; with
  // CPHA = 1 the data changes at that first edge.
  const int bits = 8 * static_cast<int>(count);
  const Picoseconds period = models::stm32g070::spiFrameTime(reg(kCr1), bits, context_.pclkHz()) / bits;
  const Picoseconds start = end - period * bits;
  const bool idle = (reg(kCr1) & kCpol) != 0;
  const bool second_edge = (reg(kCr1) & kCpha) != 0;
  for (int bit = 0; bit < bits; ++bit) {
    const int byte = bit / 8;
    const int shift = 7 - bit % 8;
    const Picoseconds begin = start + period * bit;
    const Picoseconds data_at = second_edge ? begin + period / 2 : begin;
    mosi_line_.set(((mosi[byte] >> shift) & 1u) != 0, data_at);
    miso_line_.set(((miso[byte] >> shift) & 1u) != 0, data_at);
    sck_line_.set(!idle, begin + period / 2);
    sck_line_.set(idle, begin + period);
  }
}

void Spi::updateIrq() {
  const uint32_t cr2 = reg(kCr2);
  if ((cr2 & (kTxeie | kRxneie | kErrie)) == 0) {
    context_.setIrqLevel(kIrq, false);  // polled use: the flags drive no line
    return;
  }
  const uint32_t sr = status();
  const bool line = ((cr2 & kTxeie) != 0 && (sr & kTxe) != 0) || ((cr2 & kRxneie) != 0 && (sr & kRxne) != 0) ||
                    ((cr2 & kErrie) != 0 && (sr & (kOvr | kModf | kCrcErr)) != 0);
  context_.setIrqLevel(kIrq, line);
}

}  // namespace emulator
