// SPI1 on the host: a polled master whose bytes go to the device behind
// RFID_CS (the world's reader unless a test put another one there).
//
// Time per call. Each byte takes its wire time, the chip's frame time at the
// programmed prescaler and data size (2 us for 8 bits at 4 MHz). On top of that the chip backend spends
// CPU time that the host does not: entry checks, the handle's state,
// enabling the peripheral, tick reads for the time-out, and after the last
// byte the wait for FIFO-empty-and-idle, the receive-FIFO drain and the
// overrun clear. The figures below come from the emulator running the real
// image at 8 MHz: the gap between the two bytes of a register read (end of
// the address byte to end of the dummy byte) is 12.125 us = 97 cycles = exit
// of one call + entry of the next + 16 cycles on the wire. The 81 cycles
// split as the instruction path does: about 50 from the call to the DR
// write and 31 from the end of the wire time to the return. The byte loop
// (TXE poll, DR write, RXNE poll, DR read) overlaps the 16 cycles a byte is
// on the wire. A register read (two calls of one byte each) thus takes
// about 2 x 12.125 us = 24.25 us here; the emulator shows 26.75 us for the
// whole rc522_regRead8, the rest being chip select and the caller.
#include "board_state.h"
#include "stm32g070_registers.h"

namespace {

host::Board::State& board() {
  return host::Board::instance().state();
}

constexpr uint32_t kCallEntryCycles = 50;
constexpr uint32_t kCallExitCycles = 31;
constexpr uint32_t kByteLoopCycles = 16;
constexpr uint32_t kCr1Spe = chip::spi::kEnable;
constexpr uint32_t kCr2Frxth = chip::spi::kRxThreshold8Bit;
constexpr uint32_t kSrTxe = chip::spi::kTxEmpty;

models::Picoseconds byteTime(const host::Board::State& s) {
  const SPI_TypeDef& spi = host::registers::spi1;
  const models::Picoseconds wire =
      models::stm32g070::spiFrameTime(spi.CR1, models::stm32g070::spiDataBits(spi.CR2), s.pclkHz());
  return std::max(wire, s.cycles(kByteLoopCycles));
}

uint8_t exchange(host::Board::State& s, uint8_t mosi) {
  s.advanceTo(s.now + byteTime(s));
  uint8_t miso = models::kReleasedMisoByte;
  if (s.cs_selected) {
    miso = s.spiDevice().transfer(mosi, s.now);
  } else if (!s.open_frame || s.open_frame->chip_selected) {
    s.open_frame = host::SpiFrame{s.now, s.now, {}, {}, false};
  }
  s.open_frame->mosi.push_back(mosi);
  s.open_frame->miso.push_back(miso);
  return miso;
}

// Full-duplex transfer of `size` bytes: tx[i] out, rx[i] in (either may be
// null). Unselected bytes are closed into their own frame at the end.
HAL_StatusTypeDef transfer(host::Board::State& s, SPI_HandleTypeDef* hspi, const uint8_t* tx,
                           uint8_t* rx, uint16_t size, HAL_SPI_StateTypeDef busy_state) {
  if (hspi == nullptr || hspi->Instance != SPI1) {
    return HAL_ERROR;
  }
  if (hspi->State != HAL_SPI_STATE_READY || hspi->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  if ((tx == nullptr && rx == nullptr) || size == 0) {
    return HAL_ERROR;
  }
  hspi->State = busy_state;  // as on the chip: State alone marks the transfer
  hspi->ErrorCode = 0;
  host::registers::spi1.CR1 = host::registers::spi1.CR1 | kCr1Spe;
  s.advanceTo(s.now + s.cycles(kCallEntryCycles));
  for (uint16_t i = 0; i < size; ++i) {
    const uint8_t miso = exchange(s, tx != nullptr ? tx[i] : 0xFF);
    if (rx != nullptr) {
      rx[i] = miso;
    }
  }
  if (s.open_frame && !s.open_frame->chip_selected) {
    s.open_frame->end = s.now;
    s.spi_frames.push_back(*s.open_frame);
    s.open_frame.reset();
  }
  s.advanceTo(s.now + s.cycles(kCallExitCycles));
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

}  // namespace

extern "C" __attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
  (void)hspi;
}

extern "C" HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
  auto& s = board();
  return s.call(host::PlatformCall::SpiInit, [&] {
    if (hspi == nullptr) {
      return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
      hspi->Lock = HAL_UNLOCKED;
      HAL_SPI_MspInit(hspi);
    }
    if (hspi->Instance != SPI1) {
      return HAL_ERROR;  // the only SPI on this board
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    SPI_TypeDef& spi = host::registers::spi1;
    const SPI_InitTypeDef& init = hspi->Init;
    spi.CR1 = 0;  // SPE off while configuring
    spi.CR1 = init.Mode | init.Direction | init.CLKPolarity | init.CLKPhase |
              (init.NSS & 0x200u) | init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation;
    // 8-bit frames need the receive threshold at a quarter FIFO (FRXTH).
    spi.CR2 = init.DataSize | init.TIMode | init.NSSPMode |
              (init.DataSize <= SPI_DATASIZE_8BIT ? kCr2Frxth : 0u);
    spi.CRCPR = init.CRCPolynomial;
    spi.SR = kSrTxe;
    hspi->ErrorCode = 0;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
  });
}

extern "C" HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* hspi, uint8_t* pData,
                                              uint16_t Size, uint32_t Timeout) {
  (void)Timeout;  // the model's transfers always complete
  auto& s = board();
  return s.call(host::PlatformCall::SpiTransmit, [&] {
    // What the device returns meanwhile is drained from the receive FIFO.
    return transfer(s, hspi, pData, nullptr, Size, HAL_SPI_STATE_BUSY_TX);
  });
}

extern "C" HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* hspi, uint8_t* pData,
                                             uint16_t Size, uint32_t Timeout) {
  (void)Timeout;
  auto& s = board();
  return s.call(host::PlatformCall::SpiReceive, [&] {
    if (pData == nullptr) {
      return HAL_ERROR;
    }
    // Master, two lines: the buffer is clocked out as it is and each
    // received byte replaces the one sent.
    return transfer(s, hspi, pData, pData, Size, HAL_SPI_STATE_BUSY_RX);
  });
}

extern "C" HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* hspi, uint8_t* pTxData,
                                                     uint8_t* pRxData, uint16_t Size,
                                                     uint32_t Timeout) {
  (void)Timeout;
  auto& s = board();
  return s.call(host::PlatformCall::SpiTransmitReceive, [&] {
    if (pTxData == nullptr || pRxData == nullptr) {
      return HAL_ERROR;
    }
    return transfer(s, hspi, pTxData, pRxData, Size, HAL_SPI_STATE_BUSY_TX_RX);
  });
}
