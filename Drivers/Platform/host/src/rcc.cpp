// RCC and PWR on the host: oscillators, SYSCLK switch, bus dividers, kernel
// clock selections, regulator range.
#include <algorithm>

#include "board_state.h"
#include "stm32g070_registers.h"

namespace {

host::Board::State& board() {
  return host::Board::instance().state();
}

// HSE counts as ready only once it is on and its start-up time has passed. Without a crystal no
// ready time is set, so it never becomes ready.
bool hseReady(const host::Board::State& s) {
  return s.hse_on && s.hse_ready_at && s.now >= *s.hse_ready_at;
}

constexpr uint32_t kHsiDivShift = chip::rcc::kHsiDivider.shift;  // HSIDiv as RCC_CR HSIDIV
constexpr uint32_t kMaxHsiDiv = 7;
constexpr uint32_t kFlashLatencyMask = chip::flash::kLatency.mask();

}  // namespace

// Handles HSE, then HSI, then the PLL, and returns at the first failure. Steps already done stay
// done: a request for HSE and the PLL starts HSE and still ends in HAL_ERROR.
extern "C" HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
  auto& s = board();
  return s.call(host::PlatformCall::RccOscConfig, [&] {
    if (RCC_OscInitStruct == nullptr) {
      return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0) {
      if (s.sysclk_source == RCC_SYSCLKSOURCE_HSE) {
        // The running SYSCLK source cannot be switched off.
        if (osc.HSEState == RCC_HSE_OFF) {
          return HAL_ERROR;
        }
      } else if (osc.HSEState == RCC_HSE_OFF) {
        s.hse_on = false;
        s.hse_ready_at.reset();
      } else {
        // An HSE that is already on keeps its ready time, so a second call does not start the
        // start-up delay again.
        if (!s.hse_on) {
          s.hse_on = true;
          s.hse_ready_at.reset();
          if (s.crystal_present) {
            s.hse_ready_at = s.now + models::stm32g070::kHseStartup;
          }
        }
        const uint32_t tickstart = HAL_GetTick();
        // A time-out leaves hse_on set and skips the HSI part below.
        if (s.waitUntil(s.hse_ready_at, tickstart, HSE_STARTUP_TIMEOUT) != HAL_OK) {
          return HAL_TIMEOUT;
        }
      }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0) {
      if (osc.HSIState == 0 && s.sysclk_source == RCC_SYSCLKSOURCE_HSI) {
        return HAL_ERROR;
      }
      // Read before the HSI state changes, because clockChanged needs the frequency that applied
      // until now.
      const uint32_t old_hclk = s.hclkHz();
      s.hsi_on = osc.HSIState != 0;
      // HSIDiv arrives in its register position. It is shifted down to a plain code and limited to
      // 7.
      s.hsi_div = std::min<uint32_t>(osc.HSIDiv >> kHsiDivShift, kMaxHsiDiv);
      s.clockChanged(old_hclk);
    }
    if (osc.PLL.PLLState == RCC_PLL_ON) {
      // Not modelled: nothing on this board runs from the PLL.
      return HAL_ERROR;
    }
    return HAL_OK;
  });
}

extern "C" HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct,
                                                 uint32_t FLatency) {
  auto& s = board();
  return s.call(host::PlatformCall::RccClockConfig, [&] {
    if (RCC_ClkInitStruct == nullptr) {
      return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;
    const uint32_t old_hclk = s.hclkHz();
    // Only the latency bits are replaced; the other bits of flash_acr keep their values.
    s.flash_acr = (s.flash_acr & ~kFlashLatencyMask) | (FLatency & kFlashLatencyMask);
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0) {
      s.hpre = clk.AHBCLKDivider & 0xFu;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0) {
      // A source must already be running before SYSCLK moves to it: HSE needs its start-up time
      // behind it, HSI only needs to be on. HAL_RCC_OscConfig therefore comes first when switching
      // to HSE.
      switch (clk.SYSCLKSource) {
        case RCC_SYSCLKSOURCE_HSE:
          if (!hseReady(s)) {
            return HAL_ERROR;
          }
          break;
        case RCC_SYSCLKSOURCE_HSI:
          if (!s.hsi_on) {
            return HAL_ERROR;
          }
          break;
        default:
          return HAL_ERROR;  // the PLL is never ready in this model
      }
      // SWS follows SW within a few cycles of the new clock: no time-out.
      s.sysclk_source = clk.SYSCLKSource;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0) {
      s.ppre = clk.APB1CLKDivider & 0x7u;
    }
    // The order matters: the board first takes in the change from the old HCLK, then
    // SystemCoreClock gets the new value, and only then is the tick set up again. The tick keeps
    // its priority, and its status becomes the result of this call.
    s.clockChanged(old_hclk);
    SystemCoreClock = s.hclkHz();
    return HAL_InitTick(uwTickPrio);
  });
}

// Changes only the clocks whose selection bit is set, so USART2 can be moved without touching
// I2C1. Other selection bits are ignored and still give HAL_OK.
extern "C" HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  auto& s = board();
  return s.call(host::PlatformCall::RccPeriphClkConfig, [&] {
    if (PeriphClkInit == nullptr) {
      return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART2) != 0) {
      s.usart2_clock = PeriphClkInit->Usart2ClockSelection & 0x3u;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_I2C1) != 0) {
      s.i2c1_clock = PeriphClkInit->I2c1ClockSelection & 0x3u;
    }
    return HAL_OK;
  });
}

// This and the two getters below ask the board state, not the SystemCoreClock variable.
extern "C" uint32_t HAL_RCC_GetSysClockFreq(void) {
  return board().sysclkHz();
}

extern "C" uint32_t HAL_RCC_GetHCLKFreq(void) {
  return board().hclkHz();
}

extern "C" uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return board().pclkHz();
}

extern "C" HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  auto& s = board();
  return s.call(host::PlatformCall::PwrVoltageScaling, [&] {
    // Values other than the two scales are refused and leave pwr_vos as it was.
    if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 &&
        VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
      return HAL_ERROR;
    }
    // The regulator starts in range 1 and settles within microseconds; the
    // model has it settled at once.
    s.pwr_vos = VoltageScaling;
    return HAL_OK;
  });
}
