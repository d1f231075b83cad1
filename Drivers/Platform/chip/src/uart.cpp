// USART2 as a polled console transmitter (RM0454 section 33).
#include "platform.h"
#include "stm32g070_registers.h"
#include "wait.h"

namespace {

namespace usart = chip::usart;

uint32_t usart2_kernel_clock() {
  switch (chip::rcc::kUsart2Kernel.read(chip::rcc_block().CCIPR)) {
    case RCC_USART2CLKSOURCE_SYSCLK:
      return HAL_RCC_GetSysClockFreq();
    case RCC_USART2CLKSOURCE_HSI:
      return HSI_VALUE;
    case 3:
      return LSE_VALUE;
    default:
      return HAL_RCC_GetPCLK1Freq();
  }
}

// Frame format and divider. False if the divider does not fit BRR.
bool set_config(UART_HandleTypeDef *huart) {
  USART_TypeDef *regs = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;

  constexpr uint32_t kFrameBits = usart::kWordLength0 | usart::kWordLength1 | usart::kParityControl |
                                  usart::kParitySelect | usart::kTransmitterEnable |
                                  usart::kReceiverEnable | usart::kOversampling8;
  regs->CR1 = (regs->CR1 & ~kFrameBits) |
              ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kFrameBits);
  regs->CR2 = (regs->CR2 & ~usart::kStopBits.mask()) | (init.StopBits & usart::kStopBits.mask());
  constexpr uint32_t kFlowBits = usart::kRtsEnable | usart::kCtsEnable | usart::kOneBitSampling;
  regs->CR3 = (regs->CR3 & ~kFlowBits) | ((init.HwFlowCtl | init.OneBitSampling) & kFlowBits);
  // Oversampling by 16 and an undivided kernel clock: the only set-up
  // platform.h offers, and the board's.
  const uint32_t baud = init.BaudRate;
  if (baud == 0 || (init.OverSampling & usart::kOversampling8) != 0 ||
      init.ClockPrescaler != UART_PRESCALER_DIV1) {
    return false;
  }
  regs->PRESC = 0;
  const uint32_t clock = usart2_kernel_clock();
  const uint32_t divider = (clock + baud / 2u) / baud;  // rounded to nearest
  if (divider < UART_BRR_MIN || divider > UART_BRR_MAX) {
    return false;
  }
  regs->BRR = divider;
  return true;
}

// Runs `change` with the USART disabled, then restores CR1 as it was.
template <typename Change>
HAL_StatusTypeDef with_usart_disabled(UART_HandleTypeDef *huart, Change change) {
  if (huart->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *regs = huart->Instance;
  uint32_t cr1 = regs->CR1;
  regs->CR1 = cr1 & ~usart::kEnable;
  change(regs, cr1);
  regs->CR1 = cr1;
  huart->gState = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *regs = huart->Instance;
  regs->CR1 &= ~usart::kEnable;
  if (!set_config(huart)) {
    return HAL_ERROR;
  }
  // Plain asynchronous mode. (The advanced features stay at their reset
  // values; this backend implements UART_ADVFEATURE_NO_INIT only.)
  regs->CR2 &= ~(usart::kLinMode | usart::kClockEnable);
  regs->CR3 &= ~(usart::kSmartcardMode | usart::kHalfDuplex | usart::kIrdaMode);
  regs->CR1 |= usart::kEnable;

  // The enables take effect only when TEACK/REACK show them (RM0454).
  huart->ErrorCode = 0;
  const uint32_t start = HAL_GetTick();
  const uint32_t cr1 = regs->CR1;
  const bool acknowledged =
      ((cr1 & usart::kTransmitterEnable) == 0 ||
       chip::wait_until([&] { return (regs->ISR & usart::kTransmitterAck) != 0; }, start,
                        HAL_UART_TIMEOUT_VALUE)) &&
      ((cr1 & usart::kReceiverEnable) == 0 ||
       chip::wait_until([&] { return (regs->ISR & usart::kReceiverAck) != 0; }, start,
                        HAL_UART_TIMEOUT_VALUE));
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return acknowledged ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
  return with_usart_disabled(huart, [Threshold](USART_TypeDef *regs, uint32_t &) {
    const uint32_t field = usart::kTxFifoThreshold.mask();
    regs->CR3 = (regs->CR3 & ~field) | (Threshold & field);
  });
}

HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef *huart, uint32_t Threshold) {
  return with_usart_disabled(huart, [Threshold](USART_TypeDef *regs, uint32_t &) {
    const uint32_t field = usart::kRxFifoThreshold.mask();
    regs->CR3 = (regs->CR3 & ~field) | (Threshold & field);
  });
}

HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef *huart) {
  return with_usart_disabled(huart, [huart](USART_TypeDef *, uint32_t &cr1) {
    cr1 &= ~usart::kFifoEnable;
    huart->FifoMode = UART_FIFOMODE_DISABLE;
  });
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  huart->ErrorCode = 0;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  USART_TypeDef *regs = huart->Instance;
  // One deadline for the whole call, so a slow line cannot stretch it by a
  // full timeout per byte.
  const uint32_t start = HAL_GetTick();
  HAL_StatusTypeDef status = HAL_OK;
  for (uint16_t i = 0; i < Size && status == HAL_OK; ++i) {
    if (chip::wait_until([&] { return (regs->ISR & usart::kTxNotFull) != 0; }, start, Timeout)) {
      regs->TDR = pData[i];  // 8-bit frames only on this board
    } else {
      status = HAL_TIMEOUT;
    }
  }
  if (status == HAL_OK &&
      !chip::wait_until([&] { return (regs->ISR & usart::kTransmitComplete) != 0; }, start, Timeout)) {
    status = HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return status;
}

}  // extern "C"
