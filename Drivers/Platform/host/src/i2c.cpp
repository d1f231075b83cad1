// I2C1 on the host: initialisation, filters and the interrupt-driven slave
// reception, and the bus to the host controller: the bus master model drives
// I2C1's slave side (i2c_slave.h), which raises the flags and calls the
// firmware's I2C1_IRQHandler(). Tests may also play the peripheral by setting
// ISR flags (and RXDR) and calling the handler themselves.
#include <variant>

#include "board_state.h"
#include "stm32g070_registers.h"

namespace {

host::Board::State& board() {
  return host::Board::instance().state();
}

constexpr uint32_t kCr1Pe = chip::i2c::kEnable;
constexpr uint32_t kCr1RxIe = chip::i2c::kRxInterrupt;
constexpr uint32_t kCr1AddrIe = chip::i2c::kAddressInterrupt;
constexpr uint32_t kCr1NackIe = chip::i2c::kNackInterrupt;
constexpr uint32_t kCr1StopIe = chip::i2c::kStopInterrupt;
constexpr uint32_t kCr1ErrIe = chip::i2c::kErrorInterrupt;
constexpr uint32_t kCr1InterruptMask = chip::i2c::kAllInterrupts;  // TXIE..ERRIE
// On from HAL_I2C_Init, as on the chip: with clock stretching every one of
// these flags holds SCL until a handler serves it.
constexpr uint32_t kCr1Served =
    kCr1AddrIe | chip::i2c::kTxInterrupt | kCr1RxIe | kCr1StopIe | kCr1NackIe | kCr1ErrIe;
constexpr uint8_t kIdleReadByte = 0xFF;  // what a host reads when nothing offers data
constexpr uint32_t kCr1DnfShift = chip::i2c::kDigitalFilter.shift;
constexpr uint32_t kCr1DnfMask = chip::i2c::kDigitalFilter.mask();
constexpr uint32_t kCr1AnfOff = chip::i2c::kAnalogFilterOff;
constexpr uint32_t kCr2Nack = chip::i2c::kNack;
constexpr uint32_t kOar1En = chip::i2c::kOwnAddress1Enable;
constexpr uint32_t kOar1Mode10 = chip::i2c::kOwnAddress1TenBit;
constexpr uint32_t kOar2En = chip::i2c::kOwnAddress2Enable;
constexpr uint32_t kIsrTxe = chip::i2c::kTxEmpty;
constexpr uint32_t kIsrTxis = chip::i2c::kTxRequest;
constexpr uint32_t kIsrDir = chip::i2c::kMasterReads;
constexpr uint32_t kIsrRxne = chip::i2c::kRxNotEmpty;
constexpr uint32_t kIsrAddr = chip::i2c::kAddressMatch;
constexpr uint32_t kIsrNackf = chip::i2c::kNackReceived;
constexpr uint32_t kIsrStopf = chip::i2c::kStopDetected;
constexpr uint32_t kErrorCodeBerr = 0x01;
constexpr uint32_t kErrorCodeArlo = 0x02;
constexpr uint32_t kErrorCodeAf = 0x04;
constexpr uint32_t kErrorCodeOvr = 0x08;

void endTransfer(I2C_HandleTypeDef* hi2c) {
  hi2c->Instance->CR2 = hi2c->Instance->CR2 | kCr2Nack;  // NACK anything further until re-armed
  hi2c->XferISR = nullptr;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
}

// An address match: a reading host gets 0xFF bytes (TXDR flushed and loaded
// before SCL goes free); a writing host with nothing armed gets its first
// data byte NACKed.
void serveAddress(I2C_HandleTypeDef* hi2c, uint32_t isr) {
  I2C_TypeDef& i2c = *hi2c->Instance;
  if ((isr & kIsrDir) != 0) {
    i2c.TXDR = kIdleReadByte;
    i2c.ISR = i2c.ISR & ~kIsrTxe;
  } else if (hi2c->XferISR == nullptr) {
    i2c.CR2 = i2c.CR2 | kCr2Nack;
  }
  i2c.ISR = i2c.ISR & ~kIsrAddr;  // ADDRCF: SCL goes free
}

// The flags every transfer shares: a byte wanted by a reading host, a NACK.
void serveCommon(I2C_TypeDef& i2c, uint32_t isr) {
  if ((isr & kIsrTxis) != 0) {
    i2c.TXDR = kIdleReadByte;
    i2c.ISR = i2c.ISR & ~(kIsrTxis | kIsrTxe);
  }
  if ((isr & kIsrNackf) != 0) {
    i2c.ISR = i2c.ISR & ~kIsrNackf;
  }
}

// Nothing armed: the host is refused and SCL never stays held.
void refuseUnarmed(I2C_HandleTypeDef* hi2c, uint32_t isr) {
  I2C_TypeDef& i2c = *hi2c->Instance;
  if ((isr & kIsrAddr) != 0) {
    serveAddress(hi2c, isr);
  }
  serveCommon(i2c, isr);
  if ((isr & kIsrRxne) != 0) {
    (void)i2c.RXDR;
    i2c.ISR = i2c.ISR & ~kIsrRxne;
  }
  if ((isr & kIsrStopf) != 0) {
    i2c.ISR = i2c.ISR & ~kIsrStopf;
  }
}

// Serves an armed slave reception: address match, data bytes, stop.
HAL_StatusTypeDef slaveReceive(I2C_HandleTypeDef* hi2c, uint32_t isr) {
  I2C_TypeDef& i2c = *hi2c->Instance;
  if ((isr & kIsrAddr) != 0) {
    serveAddress(hi2c, isr);
  }
  serveCommon(i2c, isr);
  if ((isr & kIsrRxne) != 0) {
    const auto byte = static_cast<uint8_t>(i2c.RXDR);
    i2c.ISR = i2c.ISR & ~kIsrRxne;
    if (hi2c->XferCount > 0) {
      *hi2c->pBuffPtr++ = byte;
      hi2c->XferCount = static_cast<uint16_t>(hi2c->XferCount - 1);
    }
  }
  if ((isr & kIsrStopf) != 0) {
    i2c.ISR = i2c.ISR & ~kIsrStopf;
    const bool complete = hi2c->XferCount == 0;
    endTransfer(hi2c);
    if (complete) {
      HAL_I2C_SlaveRxCpltCallback(hi2c);
    } else {
      // The master stopped before the buffer was full.
      hi2c->ErrorCode = hi2c->ErrorCode | kErrorCodeAf;
      HAL_I2C_ErrorCallback(hi2c);
    }
  }
  return HAL_OK;
}

}  // namespace

namespace host {

void Board::State::buildI2cBus() {
  i2c_slave = std::make_unique<I2cSlave>(
      registers::i2c1, [this] { return i2cInterruptDeliverable(); }, [] { I2C1_IRQHandler(); });
  bus_master = std::make_unique<models::I2cBusMaster>(
      *i2c_slave, [this](Picoseconds at, std::function<void(Picoseconds)> callback) {
        // A time already past starts now, as on the emulator's scheduler.
        timers.emplace(std::make_pair(std::max(at, now), timers_asked++), std::move(callback));
      });
  models::connectBusMaster(*world, *bus_master);
}

bool Board::State::i2cInterruptDeliverable() const {
  return !primask && ((nvic_enabled >> I2C1_IRQn) & 1u) != 0;
}

}  // namespace host

extern "C" {
// As the chip's vector table: an image without its own handler has none.
// The chip would take Default_Handler and spin there; nothing can reach that
// thread any more, so the run stops.
__attribute__((weak)) void I2C1_IRQHandler(void) {
  auto& s = board();
  throw host::FirmwareStopped{"I2C1 interrupt without a handler (Default_Handler)", s.now};
}
__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_I2C_SlaveRxCpltCallback(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_I2C_SlaveTxCpltCallback(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_I2C_AddrCallback(I2C_HandleTypeDef* hi2c, uint8_t TransferDirection,
                                                uint16_t AddrMatchCode) {
  (void)hi2c;
  (void)TransferDirection;
  (void)AddrMatchCode;
}
__attribute__((weak)) void HAL_I2C_ListenCpltCallback(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_I2C_ErrorCallback(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
__attribute__((weak)) void HAL_I2C_AbortCpltCallback(I2C_HandleTypeDef* hi2c) { (void)hi2c; }
}  // extern "C"

extern "C" HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* hi2c) {
  auto& s = board();
  return s.call(host::PlatformCall::I2cInit, [&] {
    if (hi2c == nullptr) {
      return HAL_ERROR;
    }
    if (hi2c->State == HAL_I2C_STATE_RESET) {
      hi2c->Lock = HAL_UNLOCKED;
      HAL_I2C_MspInit(hi2c);
    }
    if (hi2c->Instance != I2C1) {
      return HAL_ERROR;  // the only I2C on this board
    }
    hi2c->State = HAL_I2C_STATE_BUSY;
    I2C_TypeDef& i2c = *hi2c->Instance;
    const I2C_InitTypeDef& init = hi2c->Init;
    i2c.CR1 = i2c.CR1 & ~kCr1Pe;
    i2c.TIMINGR = init.Timing & 0xF0FFFFFFu;
    i2c.OAR1 = i2c.OAR1 & ~kOar1En;
    i2c.OAR1 = kOar1En | (init.OwnAddress1 & 0x3FFu) |
               (init.AddressingMode == I2C_ADDRESSINGMODE_7BIT ? 0u : kOar1Mode10);
    i2c.OAR2 = i2c.OAR2 & ~kOar2En;
    i2c.OAR2 = init.DualAddressMode | init.OwnAddress2 | (init.OwnAddress2Masks << 8);
    i2c.CR1 = (i2c.CR1 & ~kCr1InterruptMask) | init.GeneralCallMode | init.NoStretchMode | kCr1Served;
    i2c.CR1 = i2c.CR1 | kCr1Pe;
    hi2c->ErrorCode = 0;
    hi2c->XferISR = nullptr;
    hi2c->State = HAL_I2C_STATE_READY;
    return HAL_OK;
  });
}

namespace {

template <typename Change>
HAL_StatusTypeDef configureFilter(I2C_HandleTypeDef* hi2c, Change&& change) {
  if (hi2c == nullptr || hi2c->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (hi2c->State != HAL_I2C_STATE_READY || hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef& i2c = *hi2c->Instance;
  i2c.CR1 = i2c.CR1 & ~kCr1Pe;  // the filters may change only while the peripheral is off
  change(i2c);
  i2c.CR1 = i2c.CR1 | kCr1Pe;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

}  // namespace

extern "C" HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* hi2c,
                                                          uint32_t AnalogFilter) {
  auto& s = board();
  return s.call(host::PlatformCall::I2cAnalogFilter, [&] {
    return configureFilter(hi2c, [&](I2C_TypeDef& i2c) {
      i2c.CR1 = (i2c.CR1 & ~kCr1AnfOff) | (AnalogFilter & kCr1AnfOff);
    });
  });
}

extern "C" HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* hi2c,
                                                           uint32_t DigitalFilter) {
  auto& s = board();
  return s.call(host::PlatformCall::I2cDigitalFilter, [&] {
    return configureFilter(hi2c, [&](I2C_TypeDef& i2c) {
      i2c.CR1 = (i2c.CR1 & ~kCr1DnfMask) | ((DigitalFilter << kCr1DnfShift) & kCr1DnfMask);
    });
  });
}

extern "C" HAL_StatusTypeDef HAL_I2C_Slave_Receive_IT(I2C_HandleTypeDef* hi2c, uint8_t* pData,
                                                      uint16_t Size) {
  auto& s = board();
  return s.call(host::PlatformCall::I2cSlaveReceiveIt, [&] {
    if (hi2c == nullptr || hi2c->State != HAL_I2C_STATE_READY) {
      return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0) {
      return HAL_ERROR;
    }
    if (hi2c->Lock == HAL_LOCKED) {
      return HAL_BUSY;
    }
    hi2c->Lock = HAL_LOCKED;
    hi2c->State = HAL_I2C_STATE_BUSY_RX;
    hi2c->ErrorCode = 0;
    hi2c->Instance->CR2 = hi2c->Instance->CR2 & ~kCr2Nack;
    hi2c->pBuffPtr = pData;
    hi2c->XferSize = Size;
    hi2c->XferCount = Size;
    hi2c->XferISR = slaveReceive;
    hi2c->Lock = HAL_UNLOCKED;
    return HAL_OK;
  });
}

extern "C" void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef* hi2c) {
  auto& s = board();
  const uint32_t isr = hi2c->Instance->ISR;
  s.i2c_handler_runs.push_back({s.now, host::I2cHandler::Event, isr});
  if (hi2c->XferISR != nullptr) {
    hi2c->XferISR(hi2c, isr);
  } else {
    refuseUnarmed(hi2c, isr);
  }
}

extern "C" void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef* hi2c) {
  auto& s = board();
  I2C_TypeDef& i2c = *hi2c->Instance;
  const uint32_t isr = i2c.ISR;
  s.i2c_handler_runs.push_back({s.now, host::I2cHandler::Error, isr});
  if ((i2c.CR1 & kCr1ErrIe) == 0) {
    return;  // error interrupts off: the flags stay for whoever looks
  }
  uint32_t errors = 0;
  if ((isr & I2C_FLAG_BERR) != 0) {
    errors |= kErrorCodeBerr;
  }
  if ((isr & I2C_FLAG_ARLO) != 0) {
    errors |= kErrorCodeArlo;
  }
  if ((isr & I2C_FLAG_OVR) != 0) {
    errors |= kErrorCodeOvr;
  }
  i2c.ISR = i2c.ISR & ~(I2C_FLAG_BERR | I2C_FLAG_ARLO | I2C_FLAG_OVR);
  if (errors != 0) {
    hi2c->ErrorCode = hi2c->ErrorCode | errors;
    endTransfer(hi2c);
    HAL_I2C_ErrorCallback(hi2c);
  }
}
