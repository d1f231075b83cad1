/*
 * Models the clock tree: register writes enable oscillators, pick the system clock and gate or
 * reset peripherals. Frequencies are not stored but computed from the registers on each query.
 * Oscillator starts and clock switches take time, so writes schedule callbacks with after(); these
 * look at the current state again when they run, because an enable may have been cleared
 * meanwhile. Ready bits go through setReady(), which also raises interrupt flags and retries a
 * waiting switch. Changes that can affect a clock end in context_.clockChanged().
 */
#include "emulator/peripherals/rcc.h"

#include <string>

#include "models/stm32g070_reset_values.h"

namespace emulator {

namespace {

// The order follows the rows of kRegisters. IOPRSTR to APBRSTR2 must also stay adjacent and in bus
// order, because writeRegister() derives the bus from index - kIoprstr.
enum Index : std::size_t {
  kCr, kIcscr, kCfgr, kPllcfgr, kCier, kCifr, kCicr, kIoprstr, kAhbrstr, kApbrstr1, kApbrstr2,
  kIopenr, kAhbenr, kApbenr1, kApbenr2, kIopsmenr, kAhbsmenr, kApbsmenr1, kApbsmenr2, kCcipr, kCcipr2,
  kBdcr, kCsr,
};

// RM0454, RCC registers. RCC_CR: the 0x63 some register files give sets no
// defined bit. ICSCR: HSITRIM 64, HSICAL a factory value (0 here).
// Bits of larger G0 parts (GPIOE, USART5/6, USB, SPI3, I2C3, DMA2, TIM4,
// MCO2, CCIPR2) are reserved on the G070.
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CR", models::stm32g070::reset::kRccCr, 0x010D'3B00, 0x0202'0400},
    {0x04, "ICSCR", 0x0000'4000, 0x0000'7F00, 0x0000'00FF},
    {0x08, "CFGR", 0x0000'0000, 0xFF00'7F07, 0x0000'0038},
    {0x0C, "PLLCFGR", 0x0000'1000, 0xFF3F'7F73, 0},
    {0x18, "CIER", 0, 0x0000'003B, 0},
    {0x1C, "CIFR", 0, 0, 0x0000'033B},
    {0x20, "CICR", 0, 0x0000'033B, 0},
    {0x24, "IOPRSTR", 0, 0x0000'002F, 0},
    {0x28, "AHBRSTR", 0, 0x0000'1101, 0},
    {0x2C, "APBRSTR1", 0, 0x186E'4032, 0},
    {0x30, "APBRSTR2", 0, 0x0017'D801, 0},
    {0x34, "IOPENR", 0, 0x0000'002F, 0},
    {0x38, "AHBENR", 0x0000'0100, 0x0000'1101, 0},
    {0x3C, "APBENR1", 0, 0x186E'4C32, 0},
    {0x40, "APBENR2", 0, 0x0017'D801, 0},
    {0x44, "IOPSMENR", 0x0000'003F, 0x0000'003F, 0},
    {0x48, "AHBSMENR", 0x0005'1303, 0x0005'1303, 0},
    {0x4C, "APBSMENR1", 0xFFFF'FFB7, 0xFFFF'FFB7, 0},
    {0x50, "APBSMENR2", 0x0017'D801, 0x0017'D801, 0},
    {0x54, "CCIPR", 0, 0xC140'F00F, 0},
    {0x58, "CCIPR2", 0, 0, 0},
    {0x5C, "BDCR", 0, 0x0301'833D, 0x0000'0042},
    {0x60, "CSR", 0, 0x0080'0001, 0xFE00'0002},
};

constexpr uint32_t kHsion = 1u << 8;
constexpr uint32_t kHsirdy = 1u << 10;
constexpr int kHsidivShift = 11;
constexpr uint32_t kHseon = 1u << 16;
constexpr uint32_t kHserdy = 1u << 17;
constexpr uint32_t kPllon = 1u << 24;
constexpr uint32_t kPllrdy = 1u << 25;
constexpr uint32_t kSwMask = 0x7;
constexpr int kSwsShift = 3;
constexpr uint32_t kHsirdyf = 1u << 3;
constexpr uint32_t kHserdyf = 1u << 4;
constexpr uint32_t kPllrdyf = 1u << 5;
constexpr uint32_t kLsion = 1u << 0;
constexpr uint32_t kLsirdy = 1u << 1;
constexpr uint32_t kLsirdyf = 1u << 0;

}  // namespace

Rcc::Rcc(BoardContext& context, bool crystal_fitted)
    : RegisterBlock(context, "RCC", kBase, 0x400, kRegisters), crystal_fitted_(crystal_fitted) {}

// Forgets a switch in progress, so a switch callback from before the reset finds nothing pending.
void Rcc::resetState() {
  pending_sw_ = 0;
  switch_pending_ = false;
  hse_enabled_at_.reset();
  context_.clockChanged();
}

// Reads SWS, the clock in use, not SW, the clock asked for; the two differ while a switch is
// pending.
SystemClockSource Rcc::systemClock() const {
  return static_cast<SystemClockSource>((reg(kCfgr) >> kSwsShift) & kSwMask);
}

bool Rcc::oscillatorReady(SystemClockSource source) const {
  switch (source) {
    case SystemClockSource::kHsiSys: return (reg(kCr) & kHsirdy) != 0;
    case SystemClockSource::kHse: return (reg(kCr) & kHserdy) != 0;
    case SystemClockSource::kPllR: return (reg(kCr) & kPllrdy) != 0;
    case SystemClockSource::kLsi: return (reg(kCsr) & kLsirdy) != 0;
    case SystemClockSource::kLse: return (reg(kBdcr) & 0x2) != 0;
  }
  return false;
}

uint32_t Rcc::sourceHz(SystemClockSource source) const {
  switch (source) {
    case SystemClockSource::kHsiSys: return models::stm32g070::hsiSysHz(reg(kCr) >> kHsidivShift);
    case SystemClockSource::kHse: return kHseHz;
    case SystemClockSource::kPllR: {
      const uint32_t cfg = reg(kPllcfgr);
      const uint32_t input = (cfg & 0x3) == 2 ? kHsi16Hz : (cfg & 0x3) == 3 ? kHseHz : 0;
      const uint64_t m = ((cfg >> 4) & 0x7) + 1;
      const uint64_t n = (cfg >> 8) & 0x7F;
      const uint64_t r = ((cfg >> 29) & 0x7) + 1;
      // The M and R fields hold the divisor minus one. A 16 MHz input with M field 0, N 8 and R
      // field 1 gives 16 / 1 * 8 / 2 = 64 MHz.
      return static_cast<uint32_t>(input / m * n / r);
    }
    case SystemClockSource::kLsi: return kLsiHz;
    case SystemClockSource::kLse: return kLseHz;
  }
  return 0;
}

uint32_t Rcc::sysclkHz() const { return sourceHz(systemClock()); }

uint32_t Rcc::hclkHz() const { return models::stm32g070::ahbClockHz(sysclkHz(), reg(kCfgr) >> 8); }

uint32_t Rcc::pclkHz() const { return models::stm32g070::apbClockHz(hclkHz(), reg(kCfgr) >> 12); }

// The two-bit selector is cast directly, so the values of KernelClock must match the CCIPR
// encoding.
KernelClock Rcc::usart2Clock() const { return static_cast<KernelClock>((reg(kCcipr) >> 2) & 0x3); }

KernelClock Rcc::i2c1Clock() const {
  const uint32_t sel = (reg(kCcipr) >> 12) & 0x3;
  return sel == 3 ? KernelClock::kPclk : static_cast<KernelClock>(sel);  // 11 is reserved for I2C1
}

uint32_t Rcc::kernelClockHz(KernelClock clock) const {
  switch (clock) {
    case KernelClock::kPclk: return pclkHz();
    case KernelClock::kSysclk: return sysclkHz();
    // A kernel clock whose oscillator is not ready counts as 0 Hz.
    case KernelClock::kHsi16: return (reg(kCr) & kHsirdy) != 0 ? kHsi16Hz : 0;
    case KernelClock::kLse: return oscillatorReady(SystemClockSource::kLse) ? kLseHz : 0;
  }
  return 0;
}

// The array order must match RccBus. The result holds the address of the enable register, so its
// holder can test the gate later and see the current value.
ClockGate Rcc::clockGate(RccBit enable) const {
  static constexpr Index kEnableRegisters[] = {kIopenr, kAhbenr, kApbenr1, kApbenr2};
  return {registerAddress(kEnableRegisters[static_cast<std::size_t>(enable.bus)]), 1u << enable.bit};
}

bool Rcc::enabled(RccBit enable) const {
  const ClockGate gate = clockGate(enable);
  return (*gate.enable_register & gate.enable_bit) != 0;
}

uint32_t Rcc::readRegister(std::size_t index, int bytes) {
  if (index == kCicr) return 0;  // write-only
  return RegisterBlock::readRegister(index, bytes);
}

void Rcc::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int /*bytes*/) {
  switch (index) {
    case kCr:
      writeCr(value, lanes);
      break;
    case kCfgr: {
      const uint32_t old_sw = reg(kCfgr) & kSwMask;
      store(index, value, lanes);
      const uint32_t sw = reg(kCfgr) & kSwMask;
      if (sw > 4) reportFirmware("RCC.CFGR SW = " + std::to_string(sw) + " selects no clock", kRegisters[index].offset);
      // Only a changed SW starts a switch; writing the prescalers with the same SW does not.
      if (sw != old_sw) requestSwitch();
      break;
    }
    case kCicr:
      reg(kCifr) &= ~(value & lanes & kRegisters[kCicr].writable);
      updateIrq();
      break;
    case kIoprstr:
    case kAhbrstr:
    case kApbrstr1:
    case kApbrstr2:
    {
      const uint32_t old = reg(index);
      store(index, value, lanes);
      // A block returns to its reset state when its reset bit is set.
      const uint32_t rising = reg(index) & ~old;
      const auto bus = static_cast<RccBus>(index - kIoprstr);
      for (int bit = 0; bit < 32; ++bit) {
        if ((rising & (1u << bit)) == 0) continue;
        // An unset callback counts the same as one that returns false: the reset is reported as a
        // gap.
        if (!reset_block_ || !reset_block_(RccBit{bus, bit})) {
          reportGap("RCC reset of a block without a model", kRegisters[index].offset);
        }
      }
      break;
    }
    case kPllcfgr:
      if ((reg(kCr) & kPllon) != 0 && (value & lanes) != (reg(index) & lanes)) {
        reportFirmware("RCC.PLLCFGR changed while the PLL is on", kRegisters[index].offset);
      }
      store(index, value, lanes);
      break;
    case kCsr: {
      const bool was_on = (reg(kCsr) & kLsion) != 0;
      store(index, value, lanes);
      // The mask includes bit 23, so RMVF itself reads back as 0.
      if ((value & lanes & (1u << 23)) != 0) reg(kCsr) &= ~0xFE80'0000u;  // RMVF clears the reset flags
      const bool on = (reg(kCsr) & kLsion) != 0;
      if (on && !was_on) {
        after(models::stm32g070::kLsiStartup, [this](Picoseconds) {
          if ((reg(kCsr) & kLsion) != 0) setReady(kLsirdy, kLsirdyf, true);
        });
      } else if (!on) {
        reg(kCsr) &= ~kLsirdy;
      }
      break;
    }
    default:
      store(index, value, lanes);
      break;
  }
  // Runs after every register write, since gates, prescalers and selectors all affect clocks.
  context_.clockChanged();
}

void Rcc::writeCr(uint32_t value, uint32_t lanes) {
  const uint32_t old = reg(kCr);
  store(kCr, value, lanes);
  uint32_t now_value = reg(kCr);
  // An oscillator that clocks the system cannot be stopped (RM0454, RCC_CR).
  const SystemClockSource system = systemClock();
  // Puts back an enable bit that the write cleared while its oscillator is in use. With the system
  // on the PLL fed by HSI16, both HSION and PLLON are held.
  auto keep_on = [&](uint32_t bit, bool in_use) {
    if (in_use && (old & bit) != 0 && (now_value & bit) == 0) {
      now_value |= bit;
      reportFirmware("RCC.CR: clearing the enable of the oscillator that clocks the system", 0x00);
    }
  };
  const bool pll_from_hsi = (reg(kPllcfgr) & 0x3) == 2;
  const bool pll_from_hse = (reg(kPllcfgr) & 0x3) == 3;
  keep_on(kHsion, system == SystemClockSource::kHsiSys ||
                      (system == SystemClockSource::kPllR && pll_from_hsi));
  keep_on(kHseon, system == SystemClockSource::kHse || (system == SystemClockSource::kPllR && pll_from_hse));
  keep_on(kPllon, system == SystemClockSource::kPllR);
  reg(kCr) = now_value;

  // Edges come from the corrected value, so an enable that was put back is no falling edge and its
  // ready bit stays set.
  const uint32_t rising = now_value & ~old;
  const uint32_t falling = old & ~now_value;
  if ((rising & kHsion) != 0) {
    after(kHsiStartup, [this](Picoseconds) {
      if ((reg(kCr) & kHsion) != 0) setReady(kHsirdy, kHsirdyf, true);
    });
  }
  if ((falling & kHsion) != 0) setReady(kHsirdy, kHsirdyf, false);
  // The time is kept even without a crystal; in that case no start-up is scheduled and a switch to
  // HSE keeps waiting.
  if ((rising & kHseon) != 0) hse_enabled_at_ = now();
  if ((rising & kHseon) != 0 && crystal_fitted_) {
    after(kHseStartup, [this](Picoseconds) {
      if ((reg(kCr) & kHseon) != 0) setReady(kHserdy, kHserdyf, true);
    });
  }
  if ((falling & kHseon) != 0) setReady(kHserdy, kHserdyf, false);
  if ((rising & kPllon) != 0) {
    after(kPllLock, [this](Picoseconds) {
      const uint32_t source = reg(kPllcfgr) & 0x3;
      // The PLL becomes ready only if its selected input is ready when the delay ends.
      const bool input_ready = (source == 2 && (reg(kCr) & kHsirdy) != 0) || (source == 3 && (reg(kCr) & kHserdy) != 0);
      if ((reg(kCr) & kPllon) != 0 && input_ready) setReady(kPllrdy, kPllrdyf, true);
    });
  }
  if ((falling & kPllon) != 0) setReady(kPllrdy, kPllrdyf, false);
}

// LSIRDY is in CSR, the other ready bits passed here are in CR. A CIFR flag is raised only if its
// CIER bit is set at this moment; dropping a ready bit leaves the flags alone.
void Rcc::setReady(uint32_t ready_bit, uint32_t flag_bit, bool ready) {
  const std::size_t index = ready_bit == kLsirdy ? kCsr : kCr;
  if (ready) {
    reg(index) |= ready_bit;
    if ((reg(kCier) & flag_bit) != 0) reg(kCifr) |= flag_bit;
  } else {
    reg(index) &= ~ready_bit;
  }
  // completeSwitch() leaves the request pending when the source is not ready, so each oscillator
  // that becomes ready starts another attempt. The ready bit has to be set before that.
  if (ready && switch_pending_) requestSwitch();
  updateIrq();
  context_.clockChanged();  // a kernel clock may have started or stopped
}

// A newer request overwrites pending_sw_, so earlier callbacks that are still due act on the
// newest choice.
void Rcc::requestSwitch() {
  pending_sw_ = reg(kCfgr) & kSwMask;
  switch_pending_ = true;
  after(kSwitchDelay, [this](Picoseconds) { completeSwitch(); });
}

void Rcc::completeSwitch() {
  // Several callbacks may be due for one request; the first that succeeds clears switch_pending_
  // and the rest return here. An SW above 4 names no source and stays pending.
  if (!switch_pending_ || pending_sw_ > 4) return;
  // The switch waits until the new source is ready (RM0454, clock switching).
  if (!oscillatorReady(static_cast<SystemClockSource>(pending_sw_))) return;
  // With pending_sw_ 2, bits 5:3 become 010, and systemClock() reports the new source from here
  // on.
  reg(kCfgr) = (reg(kCfgr) & ~(kSwMask << kSwsShift)) | (pending_sw_ << kSwsShift);
  switch_pending_ = false;
  context_.clockChanged();
}

void Rcc::updateIrq() {
  context_.setIrqLevel(kIrq, (reg(kCifr) & reg(kCier)) != 0);
}

}  // namespace emulator
