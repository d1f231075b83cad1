// USART2 on the host: transmitter only (the receiver is enabled but nothing
// ever arrives). A character takes the chip's character time for the
// programmed format, divider and kernel clock (models/stm32g070_timing.h) and
// reaches the world's console at the end of its stop bit. No CPU time is added: at 115200 baud the wire dominates
// and the console sees only the ends of the characters.
#include <algorithm>

#include "board_state.h"
#include "stm32g070_registers.h"

namespace {

host::Board::State& board() {
  return host::Board::instance().state();
}

constexpr uint32_t kCr1Ue = chip::usart::kEnable;
constexpr uint32_t kCr1Re = chip::usart::kReceiverEnable;
constexpr uint32_t kCr1Te = chip::usart::kTransmitterEnable;
constexpr uint32_t kCr1Over8 = chip::usart::kOversampling8;
constexpr uint32_t kCr1M0 = chip::usart::kWordLength0;
constexpr uint32_t kCr1M1 = chip::usart::kWordLength1;
constexpr uint32_t kCr1Pce = chip::usart::kParityControl;
constexpr uint32_t kCr1FifoEn = chip::usart::kFifoEnable;
constexpr uint32_t kCr1FormatMask = kCr1M0 | kCr1M1 | kCr1Pce | chip::usart::kParitySelect | kCr1Te | kCr1Re |
                                    kCr1Over8;
constexpr uint32_t kCr2StopShift = chip::usart::kStopBits.shift;
constexpr uint32_t kCr2LinEn = chip::usart::kLinMode;
constexpr uint32_t kCr2ClkEn = chip::usart::kClockEnable;
constexpr uint32_t kCr3IrEn = chip::usart::kIrdaMode;
constexpr uint32_t kCr3HdSel = chip::usart::kHalfDuplex;
constexpr uint32_t kCr3ScEn = chip::usart::kSmartcardMode;
constexpr uint32_t kCr3TxftcfgShift = chip::usart::kTxFifoThreshold.shift;
constexpr uint32_t kCr3RxftcfgShift = chip::usart::kRxFifoThreshold.shift;
constexpr uint32_t kIsrTc = chip::usart::kTransmitComplete;
constexpr uint32_t kIsrTxe = chip::usart::kTxNotFull;
constexpr uint32_t kIsrTeack = chip::usart::kTransmitterAck;
constexpr uint32_t kIsrReack = chip::usart::kReceiverAck;
uint32_t kernelClockHz(const host::Board::State& s) {
  switch (s.usart2_clock) {
    case RCC_USART2CLKSOURCE_SYSCLK: return s.sysclkHz();
    case RCC_USART2CLKSOURCE_HSI: return host::kHsiHz;
    case RCC_USART2CLKSOURCE_PCLK1: return s.pclkHz();
    default: return models::stm32g070::kLseHz;
  }
}

models::Picoseconds characterTime(const host::Board::State& s) {
  const USART_TypeDef& usart = host::registers::usart2;
  return models::stm32g070::usartCharacterTime({usart.CR1, usart.CR2, usart.BRR, usart.PRESC}, kernelClockHz(s));
}

// The settings of a FIFO call are applied with the USART disabled; the
// control register is then restored, so the USART ends as it was.
template <typename Change>
HAL_StatusTypeDef withUsartDisabled(UART_HandleTypeDef* huart, Change&& change) {
  if (huart == nullptr || huart->Instance != USART2) {
    return HAL_ERROR;
  }
  if (huart->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef& usart = host::registers::usart2;
  uint32_t saved_cr1 = usart.CR1;
  usart.CR1 = saved_cr1 & ~kCr1Ue;
  change(usart, saved_cr1);
  usart.CR1 = saved_cr1;
  huart->gState = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace

extern "C" __attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
  (void)huart;
}

extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  auto& s = board();
  return s.call(host::PlatformCall::UartInit, [&] {
    if (huart == nullptr) {
      return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
      huart->Lock = HAL_UNLOCKED;
      HAL_UART_MspInit(huart);
    }
    if (huart->Instance != USART2) {
      return HAL_ERROR;  // the only UART on this board
    }
    huart->gState = HAL_UART_STATE_BUSY;
    USART_TypeDef& usart = host::registers::usart2;
    usart.CR1 = usart.CR1 & ~kCr1Ue;

    const UART_InitTypeDef& init = huart->Init;
    usart.CR1 = (usart.CR1 & ~kCr1FormatMask) |
                ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kCr1FormatMask);
    usart.CR2 = (usart.CR2 & ~(3u << kCr2StopShift)) | init.StopBits;
    usart.PRESC = init.ClockPrescaler & 0xFu;
    if (init.BaudRate == 0) {
      return HAL_ERROR;
    }
    const bool over8 = init.OverSampling != UART_OVERSAMPLING_16;
    const uint32_t clock = kernelClockHz(s) / models::stm32g070::usartPrescalerDivider(usart.PRESC);
    // USARTDIV rounded to nearest: fck / baud, or 2 fck / baud with 8x
    // oversampling.
    const uint32_t divider = ((over8 ? 2 : 1) * clock + init.BaudRate / 2) / init.BaudRate;
    if (divider < UART_BRR_MIN || divider > UART_BRR_MAX) {
      return HAL_ERROR;
    }
    usart.BRR = models::stm32g070::usartBrrFromDivider(divider, over8);

    usart.CR2 = usart.CR2 & ~(kCr2LinEn | kCr2ClkEn);
    usart.CR3 = usart.CR3 & ~(kCr3ScEn | kCr3HdSel | kCr3IrEn);
    usart.CR1 = usart.CR1 | kCr1Ue;
    // TEACK/REACK follow TE/RE within a few kernel clock cycles.
    usart.ISR = (usart.ISR & ~(kIsrTeack | kIsrReack)) |
                ((usart.CR1 & kCr1Te) != 0 ? kIsrTeack : 0u) |
                ((usart.CR1 & kCr1Re) != 0 ? kIsrReack : 0u);
    huart->ErrorCode = 0;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
  });
}

extern "C" HAL_StatusTypeDef HAL_UARTEx_SetTxFifoThreshold(UART_HandleTypeDef* huart,
                                                           uint32_t Threshold) {
  auto& s = board();
  return s.call(host::PlatformCall::UartSetTxFifoThreshold, [&] {
    return withUsartDisabled(huart, [&](USART_TypeDef& usart, uint32_t&) {
      usart.CR3 = (usart.CR3 & ~(7u << kCr3TxftcfgShift)) | ((Threshold & 7u) << kCr3TxftcfgShift);
    });
  });
}

extern "C" HAL_StatusTypeDef HAL_UARTEx_SetRxFifoThreshold(UART_HandleTypeDef* huart,
                                                           uint32_t Threshold) {
  auto& s = board();
  return s.call(host::PlatformCall::UartSetRxFifoThreshold, [&] {
    return withUsartDisabled(huart, [&](USART_TypeDef& usart, uint32_t&) {
      usart.CR3 = (usart.CR3 & ~(7u << kCr3RxftcfgShift)) | ((Threshold & 7u) << kCr3RxftcfgShift);
    });
  });
}

extern "C" HAL_StatusTypeDef HAL_UARTEx_DisableFifoMode(UART_HandleTypeDef* huart) {
  auto& s = board();
  return s.call(host::PlatformCall::UartDisableFifoMode, [&] {
    return withUsartDisabled(huart, [&](USART_TypeDef&, uint32_t& saved_cr1) {
      saved_cr1 &= ~kCr1FifoEn;
      huart->FifoMode = UART_FIFOMODE_DISABLE;
    });
  });
}

extern "C" HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData,
                                               uint16_t Size, uint32_t Timeout) {
  auto& s = board();
  return s.call(host::PlatformCall::UartTransmit, [&] {
    if (huart == nullptr || huart->gState != HAL_UART_STATE_READY) {
      return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0 || huart->Instance != USART2) {
      return HAL_ERROR;
    }
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const uint32_t tickstart = HAL_GetTick();
    USART_TypeDef& usart = host::registers::usart2;
    const auto finish = [&](HAL_StatusTypeDef status) {
      huart->gState = HAL_UART_STATE_READY;
      return status;
    };
    for (uint16_t i = 0; i < Size; ++i) {
      // TXE: the data register is free once the last character written has
      // moved on into the shift register, that is when it started on the
      // wire (the character before it then being done).
      std::optional<models::Picoseconds> txe_at;
      if (!s.uart_stuck) {
        txe_at = std::max(s.now, s.uart_line_free_at - characterTime(s));
      }
      if (s.waitUntil(txe_at, tickstart, Timeout) != HAL_OK) {
        return finish(HAL_TIMEOUT);
      }
      usart.TDR = pData[i];
      const models::Picoseconds start = std::max(s.now, s.uart_line_free_at);
      s.uart_line_free_at = start + characterTime(s);
      s.uart_in_flight.push_back({pData[i], s.uart_line_free_at});
      usart.ISR = usart.ISR & ~(kIsrTc | kIsrTxe);
    }
    std::optional<models::Picoseconds> tc_at;
    if (!s.uart_stuck) {
      tc_at = s.uart_line_free_at;
    }
    if (s.waitUntil(tc_at, tickstart, Timeout) != HAL_OK) {
      return finish(HAL_TIMEOUT);
    }
    usart.ISR = usart.ISR | kIsrTc | kIsrTxe;
    return finish(HAL_OK);
  });
}
