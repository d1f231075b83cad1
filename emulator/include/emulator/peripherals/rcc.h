// RCC of the STM32G070 (RM0454, reset and clock control): oscillators with
// their ready flags, the system clock switch, bus dividers, clock enables and
// kernel clock selection.
#pragma once

#include <functional>
#include <optional>

#include "emulator/peripherals/register_block.h"
#include "models/board_wiring.h"
#include "models/stm32g070_timing.h"

namespace emulator {

enum class SystemClockSource : uint8_t { kHsiSys, kHse, kPllR, kLsi, kLse };
enum class KernelClock : uint8_t { kPclk, kSysclk, kHsi16, kLse };

// Bus clock enables that gate register blocks.
enum class BusClock : uint8_t { kGpioA, kGpioB, kGpioC, kGpioD, kGpioF, kFlash, kPwr, kSyscfg, kSpi1, kUsart2, kI2c1 };

class Rcc : public RegisterBlock {
 public:
  static constexpr uint32_t kBase = 0x40021000;
  static constexpr int kIrq = 4;
  static constexpr uint32_t kHsi16Hz = models::stm32g070::kHsi16Hz;
  static constexpr uint32_t kHseHz = models::kCrystalHz;
  static constexpr uint32_t kLsiHz = models::stm32g070::kLsiHz;
  static constexpr uint32_t kLseHz = models::stm32g070::kLseHz;
  static constexpr Picoseconds kHseStartup = models::stm32g070::kHseStartup;
  static constexpr Picoseconds kHsiStartup = models::stm32g070::kHsiStartup;
  static constexpr Picoseconds kPllLock = models::stm32g070::kPllLock;
  // A switch shows in SWS a few clock cycles of both sources after SW changes.
  static constexpr Picoseconds kSwitchDelay = 1 * models::kMicrosecond;

  // `crystal_fitted` false: HSEON never gives HSERDY (no-crystal fault).
  Rcc(BoardContext& context, bool crystal_fitted);

  uint32_t sysclkHz() const;
  uint32_t hclkHz() const;
  uint32_t pclkHz() const;
  uint32_t hsi16Hz() const { return kHsi16Hz; }
  SystemClockSource systemClock() const;
  KernelClock usart2Clock() const;
  KernelClock i2c1Clock() const;
  uint32_t kernelClockHz(KernelClock clock) const;
  bool enabled(BusClock clock) const;
  // The enable bit of a block's bus clock, for RegisterBlock::setClockGate.
  ClockGate clockGate(BusClock clock) const;
  bool oscillatorReady(SystemClockSource source) const;
  // Resets the block behind bit `bit` of the reset register at `offset`
  // (IOPRSTR, AHBRSTR, APBRSTR1/2); false if no such block is modelled.
  void setBlockReset(std::function<bool(uint32_t offset, int bit)> reset_block) { reset_block_ = std::move(reset_block); }
  // When software last switched the HSE on (HSEON 0 -> 1), if ever.
  std::optional<Picoseconds> hseEnabledAt() const { return hse_enabled_at_; }

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  void writeCr(uint32_t value, uint32_t lanes);
  void requestSwitch();
  void completeSwitch();
  void setReady(uint32_t ready_bit, uint32_t flag_bit, bool ready);
  uint32_t sourceHz(SystemClockSource source) const;
  void updateIrq();

  bool crystal_fitted_;
  uint32_t pending_sw_ = 0;
  bool switch_pending_ = false;
  std::optional<Picoseconds> hse_enabled_at_;
  std::function<bool(uint32_t offset, int bit)> reset_block_;
};

}  // namespace emulator
