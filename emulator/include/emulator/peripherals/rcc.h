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

// The buses whose blocks RCC clocks and resets, each with an enable register
// (IOPENR, AHBENR, APBENR1, APBENR2) and a reset register at the same bit
// positions (IOPRSTR, AHBRSTR, APBRSTR1, APBRSTR2).
enum class RccBus : uint8_t { kIoPort, kAhb, kApb1, kApb2 };

// One bit of a bus's enable or reset register.
struct RccBit {
  RccBus bus;
  int bit;
  friend bool operator==(const RccBit&, const RccBit&) = default;
};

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
  bool enabled(RccBit enable) const;
  // A block's bus clock enable bit, for RegisterBlock::setClockGate.
  ClockGate clockGate(RccBit enable) const;
  bool oscillatorReady(SystemClockSource source) const;
  // Called when software sets a reset bit: resets the blocks behind it, and
  // says false if none of them is modelled.
  void setBlockReset(std::function<bool(RccBit reset)> reset_block) { reset_block_ = std::move(reset_block); }
  // When software last switched the HSE on (HSEON 0 -> 1), if ever.
  std::optional<Picoseconds> hseEnabledAt() const { return hse_enabled_at_; }

 private:
  uint32_t readRegister(std::size_t index, int bytes) override;
  void writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) override;
  void resetState() override;
  template <class Self>
  static auto members(Self& self) {
    return std::tie(self.pending_sw_, self.switch_pending_, self.hse_enabled_at_);
  }
  std::any saveModelState() const override { return models::valuesOf(members(*this)); }
  void restoreModelState(const std::any& state) override { models::assignValues(members(*this), state); }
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
  std::function<bool(RccBit reset)> reset_block_;
};

}  // namespace emulator
