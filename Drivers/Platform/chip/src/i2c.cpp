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

constexpr uint32_t kSlaveReceiveInterrupts =
    i2c::kAddressInterrupt | i2c::kRxInterrupt | i2c::kStopInterrupt | i2c::kNackInterrupt | i2c::kErrorInterrupt;

void end_transfer(I2C_HandleTypeDef *hi2c) {
  I2C_TypeDef *regs = hi2c->Instance;
  regs->CR1 &= ~kSlaveReceiveInterrupts;
  // NACK anything further until the next reception is armed.
  regs->CR2 |= i2c::kNack;
  hi2c->XferISR = nullptr;
  hi2c->State = HAL_I2C_STATE_READY;
}

HAL_StatusTypeDef slave_receive_isr(I2C_HandleTypeDef *hi2c, uint32_t isr) {
  I2C_TypeDef *regs = hi2c->Instance;
  const uint32_t enabled = regs->CR1;
  if ((isr & i2c::kAddressMatch) != 0 && (enabled & i2c::kAddressInterrupt) != 0) {
    // Clearing ADDR releases the stretched clock and starts the data phase.
    regs->ICR = i2c::kClearAddress;
  }
  if ((isr & i2c::kRxNotEmpty) != 0 && (enabled & i2c::kRxInterrupt) != 0) {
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
  if ((isr & i2c::kNackReceived) != 0 && (enabled & i2c::kNackInterrupt) != 0) {
    regs->ICR = i2c::kClearNack;
  }
  if ((isr & i2c::kStopDetected) != 0 && (enabled & i2c::kStopInterrupt) != 0) {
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

  // Every interrupt source off; general call and clock stretching as asked.
  regs->CR1 = (init.GeneralCallMode & i2c::kGeneralCall) | (init.NoStretchMode & i2c::kNoStretch);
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
  hi2c->XferISR = slave_receive_isr;
  I2C_TypeDef *regs = hi2c->Instance;
  regs->CR2 &= ~i2c::kNack;  // acknowledge the bytes to come
  // Enabled last: the interrupt may fire at once and needs the fields above.
  regs->CR1 |= kSlaveReceiveInterrupts;
  return HAL_OK;
}

void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef *hi2c) {
  if (hi2c->XferISR != nullptr) {
    hi2c->XferISR(hi2c, hi2c->Instance->ISR);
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
