// I2C1 as an interrupt-driven slave (RM0454 section 31).
#include "platform.h"
#include "stm32g070_registers.h"

namespace {

namespace i2c = chip::i2c;

// ErrorCode bits.
constexpr uint32_t kErrorBus = 0x01;           // misplaced start or stop
constexpr uint32_t kErrorArbitration = 0x02;
constexpr uint32_t kErrorShortFrame = 0x04;    // stop before the buffer was full
constexpr uint32_t kErrorOverrun = 0x08;

// Stay on from HAL_I2C_Init onwards, armed or not. With clock stretching an
// address match, a byte wanted by the master or a full RXDR holds SCL low
// until software acts, so every one of them must reach a handler.
constexpr uint32_t kServedInterrupts = i2c::kAddressInterrupt | i2c::kTxInterrupt | i2c::kRxInterrupt |
                                       i2c::kStopInterrupt | i2c::kNackInterrupt | i2c::kErrorInterrupt;

// What a master reads from this slave when nothing offers data: the level
// of a released SDA.
constexpr uint8_t kIdleReadByte = 0xFF;

void end_transfer(I2C_HandleTypeDef *hi2c) {
  // NACK anything further until the next reception is armed.
  hi2c->Instance->CR2 |= i2c::kNack;
  hi2c->XferISR = nullptr;
  hi2c->State = HAL_I2C_STATE_READY;
}

// An address match. A master that reads gets kIdleReadByte bytes: a byte
// left in TXDR from an earlier read is flushed. A master that writes while
// no reception is armed gets the address ACKed (the hardware does that
// before software sees it) and its first data byte NACKed.
void serve_address(I2C_HandleTypeDef *hi2c, uint32_t isr) {
  I2C_TypeDef *regs = hi2c->Instance;
  if ((isr & i2c::kMasterReads) != 0) {
    regs->ISR = i2c::kTxEmpty;
    // Loaded before SCL goes free, so the first byte needs no second stretch.
    regs->TXDR = kIdleReadByte;
  } else if (hi2c->XferISR == nullptr) {
    regs->CR2 |= i2c::kNack;
  }
  // Clearing ADDR releases the stretched clock.
  regs->ICR = i2c::kClearAddress;
}

// The flags every transfer shares, armed or not: a byte to send, a NACK
// from the master.
void serve_common(I2C_HandleTypeDef *hi2c, uint32_t isr) {
  I2C_TypeDef *regs = hi2c->Instance;
  if ((isr & i2c::kTxRequest) != 0) {
    regs->TXDR = kIdleReadByte;
  }
  if ((isr & i2c::kNackReceived) != 0) {
    regs->ICR = i2c::kClearNack;
  }
}

// Nothing armed: refuse the master without ever leaving SCL held.
void refuse_unarmed(I2C_HandleTypeDef *hi2c, uint32_t isr) {
  I2C_TypeDef *regs = hi2c->Instance;
  if ((isr & i2c::kAddressMatch) != 0) {
    serve_address(hi2c, isr);
  }
  serve_common(hi2c, isr);
  if ((isr & i2c::kRxNotEmpty) != 0) {
    (void)regs->RXDR;  // the NACKed byte: reading it frees RXDR for the next transfer
  }
  if ((isr & i2c::kStopDetected) != 0) {
    regs->ICR = i2c::kClearStop;
  }
}

HAL_StatusTypeDef slave_receive_isr(I2C_HandleTypeDef *hi2c, uint32_t isr) {
  I2C_TypeDef *regs = hi2c->Instance;
  if ((isr & i2c::kAddressMatch) != 0) {
    serve_address(hi2c, isr);
  }
  serve_common(hi2c, isr);
  if ((isr & i2c::kRxNotEmpty) != 0) {
    const uint8_t byte = static_cast<uint8_t>(regs->RXDR);
    if (hi2c->XferCount > 0) {
      *hi2c->pBuffPtr++ = byte;
      hi2c->XferCount = static_cast<uint16_t>(hi2c->XferCount - 1u);
    }
    if (hi2c->XferCount == 0) {
      // Full: the master gets a NACK for any byte beyond the buffer.
      regs->CR2 |= i2c::kNack;
    }
  }
  if ((isr & i2c::kStopDetected) != 0) {
    regs->ICR = i2c::kClearStop;
    if (hi2c->XferCount != 0) {
      hi2c->ErrorCode |= kErrorShortFrame;
    }
    end_transfer(hi2c);
    if (hi2c->ErrorCode == 0) {
      HAL_I2C_SlaveRxCpltCallback(hi2c);
    } else {
      HAL_I2C_ErrorCallback(hi2c);
    }
  }
  return HAL_OK;
}

// Runs `change` on CR1 with the peripheral disabled, as RM0454 requires for
// the filter settings.
template <typename Change>
HAL_StatusTypeDef with_peripheral_disabled(I2C_HandleTypeDef *hi2c, Change change) {
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *regs = hi2c->Instance;
  regs->CR1 &= ~i2c::kEnable;
  regs->CR1 = change(regs->CR1);
  regs->CR1 |= i2c::kEnable;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr) {
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *regs = hi2c->Instance;
  const I2C_InitTypeDef &init = hi2c->Init;
  regs->CR1 &= ~i2c::kEnable;

  regs->TIMINGR = init.Timing & i2c::kTimingMask;

  // An own address is changed only while disabled (OA1EN/OA2EN clear).
  regs->OAR1 &= ~i2c::kOwnAddress1Enable;
  if (init.OwnAddress1 != 0) {
    const uint32_t ten_bit = init.AddressingMode == I2C_ADDRESSINGMODE_7BIT ? 0u : i2c::kOwnAddress1TenBit;
    regs->OAR1 = i2c::kOwnAddress1Enable | ten_bit | (init.OwnAddress1 & i2c::kOwnAddress1.mask());
  }
  regs->OAR2 &= ~i2c::kOwnAddress2Enable;
  regs->OAR2 = (init.DualAddressMode & i2c::kOwnAddress2Enable) | (init.OwnAddress2 & i2c::kOwnAddress2.mask()) |
               (init.OwnAddress2Masks & i2c::kOwnAddress2Mask.mask());

  // General call and clock stretching as asked; the served sources on, so
  // that a master is answered even while nothing is armed.
  regs->CR1 = (init.GeneralCallMode & i2c::kGeneralCall) | (init.NoStretchMode & i2c::kNoStretch) | kServedInterrupts;
  regs->CR1 |= i2c::kEnable;

  hi2c->XferISR = nullptr;
  hi2c->ErrorCode = 0;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter) {
  return with_peripheral_disabled(hi2c, [AnalogFilter](uint32_t cr1) {
    return (cr1 & ~i2c::kAnalogFilterOff) | (AnalogFilter & i2c::kAnalogFilterOff);
  });
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter) {
  return with_peripheral_disabled(hi2c,
                                  [DigitalFilter](uint32_t cr1) { return i2c::kDigitalFilter.replace(cr1, DigitalFilter); });
}

HAL_StatusTypeDef HAL_I2C_Slave_Receive_IT(I2C_HandleTypeDef *hi2c, uint8_t *pData, uint16_t Size) {
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  hi2c->State = HAL_I2C_STATE_BUSY_RX;
  hi2c->ErrorCode = 0;
  hi2c->pBuffPtr = pData;
  hi2c->XferSize = Size;
  hi2c->XferCount = Size;
  I2C_TypeDef *regs = hi2c->Instance;
  // Set last: the interrupt may fire at once and needs the fields above.
  hi2c->XferISR = slave_receive_isr;
  regs->CR2 &= ~i2c::kNack;  // acknowledge the bytes to come
  return HAL_OK;
}

void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef *hi2c) {
  const uint32_t isr = hi2c->Instance->ISR;
  if (hi2c->XferISR != nullptr) {
    hi2c->XferISR(hi2c, isr);
  } else {
    refuse_unarmed(hi2c, isr);
  }
}

void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef *hi2c) {
  I2C_TypeDef *regs = hi2c->Instance;
  if ((regs->CR1 & i2c::kErrorInterrupt) == 0) {
    return;
  }
  const uint32_t isr = regs->ISR;
  uint32_t errors = 0;
  if ((isr & i2c::kBusError) != 0) {
    errors |= kErrorBus;
    regs->ICR = i2c::kClearBusError;
  }
  if ((isr & i2c::kArbitrationLost) != 0) {
    errors |= kErrorArbitration;
    regs->ICR = i2c::kClearArbitrationLost;
  }
  if ((isr & i2c::kOverrun) != 0) {
    errors |= kErrorOverrun;
    regs->ICR = i2c::kClearOverrun;
  }
  if (errors == 0) {
    return;
  }
  hi2c->ErrorCode |= errors;
  end_transfer(hi2c);
  HAL_I2C_ErrorCallback(hi2c);
}

}  // extern "C"
