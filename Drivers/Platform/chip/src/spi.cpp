// SPI1 as a polled master with 8-bit frames (RM0454 section 32).
#include "platform.h"
#include "stm32g070_registers.h"
#include "wait.h"

namespace {

namespace spi = chip::spi;

// With 8-bit frames the data register is accessed one byte wide: a 16-bit
// access would move two frames through the FIFO (RM0454, data packing).
volatile uint8_t &data_byte(SPI_TypeDef *regs) { return *reinterpret_cast<volatile uint8_t *>(&regs->DR); }

// Ends a transfer the way the next one needs it: nothing left to send, the
// last frame off the wire, the receive FIFO empty and OVR clear.
bool finish_transfer(SPI_TypeDef *regs, uint32_t start, uint32_t timeout) {
  const bool drained =
      chip::wait_until([&] { return spi::kTxFifoLevel.read(regs->SR) == 0; }, start, timeout) &&
      chip::wait_until([&] { return (regs->SR & spi::kBusy) == 0; }, start, timeout);
  uint8_t discarded = 0;
  while ((regs->SR & spi::kRxNotEmpty) != 0) {
    discarded = data_byte(regs);
  }
  // OVR clears by a read of DR followed by a read of SR.
  discarded = data_byte(regs);
  [[maybe_unused]] const uint32_t status = regs->SR;
  static_cast<void>(discarded);
  return drained;
}

bool begin(SPI_HandleTypeDef *hspi, HAL_SPI_StateTypeDef busy) {
  if (hspi->State != HAL_SPI_STATE_READY || hspi->Lock == HAL_LOCKED) {
    return false;
  }
  hspi->Lock = HAL_LOCKED;
  hspi->State = busy;
  hspi->ErrorCode = 0;
  if ((hspi->Instance->CR1 & spi::kEnable) == 0) {
    hspi->Instance->CR1 |= spi::kEnable;
  }
  return true;
}

HAL_StatusTypeDef end(SPI_HandleTypeDef *hspi, HAL_StatusTypeDef status) {
  hspi->State = HAL_SPI_STATE_READY;
  hspi->Lock = HAL_UNLOCKED;
  return status;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
  if (hspi == nullptr) {
    return HAL_ERROR;
  }
  if (hspi->State == HAL_SPI_STATE_RESET) {
    hspi->Lock = HAL_UNLOCKED;
    HAL_SPI_MspInit(hspi);
  }
  hspi->State = HAL_SPI_STATE_BUSY;
  SPI_TypeDef *regs = hspi->Instance;
  regs->CR1 &= ~spi::kEnable;

  const SPI_InitTypeDef &init = hspi->Init;
  // Frames of 8 bits or less raise RXNE at one byte in the FIFO, not two.
  const uint32_t threshold = init.DataSize <= SPI_DATASIZE_8BIT ? spi::kRxThreshold8Bit : 0u;
  regs->CR1 = init.Mode | init.Direction | init.CLKPolarity | init.CLKPhase | (init.NSS & spi::kSoftwareSelect) |
              init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation;
  regs->CR2 = init.TIMode | init.NSSPMode | init.DataSize | threshold;

  hspi->ErrorCode = 0;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  const uint32_t start = HAL_GetTick();
  if (!begin(hspi, HAL_SPI_STATE_BUSY_TX)) {
    return HAL_BUSY;
  }
  SPI_TypeDef *regs = hspi->Instance;
  for (uint16_t i = 0; i < Size; ++i) {
    if (!chip::wait_until([&] { return (regs->SR & spi::kTxEmpty) != 0; }, start, Timeout)) {
      finish_transfer(regs, start, Timeout);
      return end(hspi, HAL_TIMEOUT);
    }
    data_byte(regs) = pData[i];
  }
  // The frames clocked in meanwhile are the reader's answers to a write;
  // nobody wants them, and left in the FIFO they would be taken for the
  // next receive's byte.
  return end(hspi, finish_transfer(regs, start, Timeout) ? HAL_OK : HAL_TIMEOUT);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData, uint8_t *pRxData,
                                          uint16_t Size, uint32_t Timeout) {
  if (pTxData == nullptr || pRxData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  const uint32_t start = HAL_GetTick();
  if (!begin(hspi, HAL_SPI_STATE_BUSY_TX_RX)) {
    return HAL_BUSY;
  }
  SPI_TypeDef *regs = hspi->Instance;
  // One frame in flight at a time: frame i is sent only after frame i - 1 has
  // been stored, so the buffers may be the same one.
  for (uint16_t i = 0; i < Size; ++i) {
    if (!chip::wait_until([&] { return (regs->SR & spi::kTxEmpty) != 0; }, start, Timeout)) {
      finish_transfer(regs, start, Timeout);
      return end(hspi, HAL_TIMEOUT);
    }
    data_byte(regs) = pTxData[i];
    if (!chip::wait_until([&] { return (regs->SR & spi::kRxNotEmpty) != 0; }, start, Timeout)) {
      finish_transfer(regs, start, Timeout);
      return end(hspi, HAL_TIMEOUT);
    }
    pRxData[i] = data_byte(regs);
  }
  return end(hspi, finish_transfer(regs, start, Timeout) ? HAL_OK : HAL_TIMEOUT);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  // A two-line master clocks a frame out for every frame in: the buffer's
  // own content goes out.
  return HAL_SPI_TransmitReceive(hspi, pData, pData, Size, Timeout);
}

}  // extern "C"
