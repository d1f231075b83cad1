// SPI1 as a polled master with 8-bit frames (RM0454 section 32).
#include "platform.h"
#include "stm32g070_registers.h"
#include "wait.h"

namespace {

namespace spi = chip::spi;

// With 8-bit frames the data register is accessed one byte wide: a 16-bit
// access would move two frames through the FIFO (RM0454, data packing).
volatile uint8_t &data_byte(SPI_TypeDef *regs) { return *reinterpret_cast<volatile uint8_t *>(&regs->DR); }

// A frame is still on its way out while the TX FIFO holds a byte or the
// shift register runs; one SR read answers both.
constexpr uint32_t kSending = spi::kTxFifoLevel.mask() | spi::kBusy;

// Spins until SR & mask is non-zero and returns SR; 0 if the deadline passed
// first. The flag comes before the tick, so a flag already set costs one read.
[[gnu::always_inline]] inline uint32_t wait_for(SPI_TypeDef *regs, uint32_t mask, uint32_t start,
                                                uint32_t timeout) {
  uint32_t status;
  while (((status = regs->SR) & mask) == 0) {
    if (chip::timed_out(start, timeout)) {
      return 0;
    }
  }
  return status;
}

// Ends a transfer the way the next one needs it: nothing left to send, the
// last frame off the wire, the receive FIFO empty and OVR clear. A reply
// read in full leaves all of that true at the first SR read.
bool finish_transfer(SPI_TypeDef *regs, uint32_t start, uint32_t timeout) {
  bool drained = true;
  uint32_t status = regs->SR;
  while ((status & kSending) != 0) {
    if (chip::timed_out(start, timeout)) {
      drained = false;
      break;
    }
    status = regs->SR;
  }
  // OVR clears by a read of DR followed by a read of SR, which is also the
  // pair that drains the FIFO byte by byte.
  while ((status & (spi::kRxNotEmpty | spi::kOverrun)) != 0) {
    [[maybe_unused]] const uint8_t discarded = data_byte(regs);
    status = regs->SR;
  }
  return drained;
}

[[gnu::always_inline]] inline bool begin(SPI_HandleTypeDef *hspi, HAL_SPI_StateTypeDef busy) {
  // A transfer shows in State alone: any other call sees the handle busy.
  // The lock is left to those who hold it across a call (none here), and
  // two byte stores fewer per call count at this rate.
  if (hspi->State != HAL_SPI_STATE_READY || hspi->Lock == HAL_LOCKED) {
    return false;
  }
  hspi->State = busy;
  // Nothing here sets an error code; the store is needed only after someone
  // else did, and a store costs more than the read.
  if (hspi->ErrorCode != 0) {
    hspi->ErrorCode = 0;
  }
  SPI_TypeDef *regs = hspi->Instance;
  if ((regs->CR1 & spi::kEnable) == 0) {
    regs->CR1 |= spi::kEnable;
  }
  return true;
}

[[gnu::always_inline]] inline HAL_StatusTypeDef end(SPI_HandleTypeDef *hspi, HAL_StatusTypeDef status) {
  hspi->State = HAL_SPI_STATE_READY;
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
  HAL_StatusTypeDef status = HAL_OK;
  for (const uint8_t *const last = pData + Size; pData != last; ++pData) {
    if (wait_for(regs, spi::kTxEmpty, start, Timeout) == 0) {
      status = HAL_TIMEOUT;
      break;
    }
    data_byte(regs) = *pData;
  }
  // The frames clocked in meanwhile are the reader's answers to a write;
  // nobody wants them, and left in the FIFO they would be taken for the
  // next receive's byte.
  if (!finish_transfer(regs, start, Timeout)) {
    status = HAL_TIMEOUT;
  }
  return end(hspi, status);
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
  HAL_StatusTypeDef status = HAL_OK;
  // One frame in flight at a time: frame i is sent only after frame i - 1 has
  // been stored, so the buffers may be the same one.
  for (const uint8_t *const last = pTxData + Size; pTxData != last; ++pTxData, ++pRxData) {
    if (wait_for(regs, spi::kTxEmpty, start, Timeout) == 0) {
      status = HAL_TIMEOUT;
      break;
    }
    data_byte(regs) = *pTxData;
    if (wait_for(regs, spi::kRxNotEmpty, start, Timeout) == 0) {
      status = HAL_TIMEOUT;
      break;
    }
    *pRxData = data_byte(regs);
  }
  if (!finish_transfer(regs, start, Timeout)) {
    status = HAL_TIMEOUT;
  }
  return end(hspi, status);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  // A two-line master clocks a frame out for every frame in: the buffer's
  // own content goes out.
  return HAL_SPI_TransmitReceive(hspi, pData, pData, Size, Timeout);
}

}  // extern "C"
