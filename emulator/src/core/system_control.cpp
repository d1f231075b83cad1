/*
 * Emulates the System Control Space of a Cortex-M0+ core: SysTick, the NVIC registers and the
 * system control registers. read and write look the offset up with rowAt and switch on the row;
 * interrupt state lives in exceptions_, the rest in members here. SysTick is not stepped: its
 * value follows from a base time, the value at that base and the clock rate. A change to its
 * settings therefore goes through sysTickRebase, then the change, then sysTickReschedule, which
 * works out when the counter next reaches zero. sysTickZero handles that moment and arms the next
 * one.
 */
#include "emulator/system_control.h"

#include "models/state.h"

#include <algorithm>
#include <iterator>

namespace emulator {
namespace {

using models::Picoseconds;

// Time of `ticks` periods of a clock of `hz`, without rounding drift.
Picoseconds ticksToTime(uint64_t ticks, uint32_t hz) {
  // Multiplying first keeps the error of the whole span under one picosecond: 3 ticks at 48 MHz
  // give 62500 ps, where three rounded periods of 20833 ps would give 62499. The product needs 128
  // bits, as it passes the signed 64-bit range above about 9.2 million ticks.
  const __int128 ps = static_cast<__int128>(ticks) * 1'000'000'000'000 / hz;
  return Picoseconds{static_cast<int64_t>(ps)};
}

uint64_t timeToTicks(Picoseconds time, uint32_t hz) {
  // A negative span cast to unsigned would become a huge tick count.
  if (time.count() <= 0) {
    return 0;
  }
  // Counts completed ticks only: 100000 ps at 48 MHz is 4.8 periods and gives 4.
  return static_cast<uint64_t>(static_cast<__int128>(time.count()) * hz / 1'000'000'000'000);
}

constexpr uint32_t kCountFlag = 1u << 16;  // SYST_CSR.COUNTFLAG
constexpr uint32_t kTickInt = 1u << 1;     // SYST_CSR.TICKINT
constexpr uint32_t kEnable = 1u << 0;      // SYST_CSR.ENABLE
constexpr uint32_t kClockSource = 1u << 2;  // SYST_CSR.CLKSOURCE: processor clock, else HCLK/8

}  // namespace

// The registers the M0+ implements (ARMv6-M ARM, B3.2-B3.4); NVIC_IPR0-7
// share one row.
enum class SystemControl::Row : uint8_t {
  kSystCsr, kSystRvr, kSystCvr, kSystCalib, kIser, kIcer, kIspr, kIcpr, kIpr,
  kCpuid, kIcsr, kVtor, kAircr, kScr, kCcr, kShpr2, kShpr3,
};

const SystemControl::RegisterRow* SystemControl::rowAt(uint32_t offset) {
  static constexpr RegisterRow kRows[] = {
      {0x010, "SYST_CSR", Row::kSystCsr},   {0x014, "SYST_RVR", Row::kSystRvr}, {0x018, "SYST_CVR", Row::kSystCvr},
      {0x01C, "SYST_CALIB", Row::kSystCalib}, {0x100, "NVIC_ISER", Row::kIser}, {0x180, "NVIC_ICER", Row::kIcer},
      {0x200, "NVIC_ISPR", Row::kIspr},     {0x280, "NVIC_ICPR", Row::kIcpr},   {0x400, "NVIC_IPR", Row::kIpr},
      {0xD00, "CPUID", Row::kCpuid},        {0xD04, "ICSR", Row::kIcsr},        {0xD08, "VTOR", Row::kVtor},
      {0xD0C, "AIRCR", Row::kAircr},        {0xD10, "SCR", Row::kScr},          {0xD14, "CCR", Row::kCcr},
      {0xD1C, "SHPR2", Row::kShpr2},        {0xD20, "SHPR3", Row::kShpr3},
  };
  // Reduces an offset to its table key. A byte inside a register finds that register's word, and
  // the priority registers fold onto the first: 0x406 becomes word 0x404, then key 0x400. The
  // table is static, so the returned row stays valid after the call.
  const uint32_t word = offset & ~3u;
  const uint32_t key = word >= 0x400 && word < 0x420 ? 0x400 : word;
  const auto* row = std::find_if(std::begin(kRows), std::end(kRows), [key](const RegisterRow& r) { return r.offset == key; });
  return row == std::end(kRows) ? nullptr : row;
}

const char* SystemControl::registerName(uint32_t offset) {
  const RegisterRow* row = rowAt(offset);
  return row != nullptr ? row->name : nullptr;
}

// Saving and restoring go through the same members(*this) list, so a field added there is covered
// in both directions.
std::any SystemControl::saveState() const { return models::valuesOf(members(*this)); }
void SystemControl::restoreState(const std::any& state) { models::assignValues(members(*this), state); }

void SystemControl::reset() {
  vtor_ = 0;
  scr_ = 0;
  syst_csr_ = 0;
  systick_line_.set(false, core_.deviceTime());
  syst_rvr_ = 0;
  syst_value_at_base_ = 0;
  systick_base_ = core_.now();
  systick_due_ = Picoseconds::max();
}

uint32_t SystemControl::read(uint32_t offset, int /*bytes*/, bool& was_volatile) {
  was_volatile = true;
  const RegisterRow* row = rowAt(offset);
  if (row == nullptr) {
    core_.report(ReportKind::kModelGap, "read of SCS+0x" + std::to_string(offset), kBase + offset);
    return 0;
  }
  switch (row->row) {
    case Row::kSystCsr: {
      // The value is copied first, so the reader still sees the flag that this read clears.
      const uint32_t value = syst_csr_;
      syst_csr_ &= ~kCountFlag;  // COUNTFLAG clears on read
      return value;
    }
    case Row::kSystRvr:
      return syst_rvr_;
    case Row::kSystCvr:
      return sysTickValue();
    case Row::kSystCalib:
      return 1u << 30;  // no exact 10 ms value
    case Row::kIser:
    case Row::kIcer:
      return exceptions_.enabledDeviceMask();
    case Row::kIspr:
    case Row::kIcpr:
      return exceptions_.pendingDeviceMask();
    case Row::kIpr: {
      // Each interrupt has one priority byte, so the offset from 0x400 is also the number of the
      // word's first interrupt. Offset 0x404 covers device interrupts 4 to 7, with number 5 in
      // bits 15 to 8.
      const int first = kFirstDeviceIrq + static_cast<int>((offset & ~3u) - 0x400);
      uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(exceptions_.priorityField(first + i)) << (8 * i);
      }
      return value;
    }
    case Row::kCpuid:
      return kCpuId;
    case Row::kIcsr: {
      const int active = core_.currentException();
      const int pending = exceptions_.highestPending();
      // The active exception number sits in the low bits and the highest pending one starts at bit
      // 12. Bit 22 below reports device interrupts only, not the system exceptions.
      uint32_t icsr = static_cast<uint32_t>(active) | static_cast<uint32_t>(pending) << 12;
      icsr |= exceptions_.pendingDeviceMask() != 0 ? 1u << 22 : 0u;
      icsr |= exceptions_.pending(kNmi) ? 1u << 31 : 0u;
      icsr |= exceptions_.pending(kPendSv) ? 1u << 28 : 0u;
      icsr |= exceptions_.pending(kSysTick) ? 1u << 26 : 0u;
      return icsr;
    }
    case Row::kVtor:
      return vtor_;
    case Row::kAircr:
      // The upper half reads as 0xFA05, which differs from the 0x05FA a write must carry.
      return 0xFA05'0000;
    case Row::kScr:
      return scr_;
    case Row::kCcr:
      return 0x208;  // STKALIGN and UNALIGN_TRP, fixed on this core
    case Row::kShpr2:
      return static_cast<uint32_t>(exceptions_.priorityField(kSvCall)) << 24;
    case Row::kShpr3:
      return static_cast<uint32_t>(exceptions_.priorityField(kPendSv)) << 16 |
             static_cast<uint32_t>(exceptions_.priorityField(kSysTick)) << 24;
  }
  return 0;
}

void SystemControl::write(uint32_t offset, uint32_t value, int /*bytes*/) {
  const RegisterRow* row = rowAt(offset);
  if (row == nullptr) {
    core_.report(ReportKind::kModelGap, "write to SCS+0x" + std::to_string(offset), kBase + offset);
    return;
  }
  core_.exceptionsChanged();
  switch (row->row) {
    case Row::kSystCsr:
      // The count so far has to be fixed under the old enable bit and clock before either changes;
      // otherwise the elapsed time would be reinterpreted under the new ones. COUNTFLAG is carried
      // over, since software cannot set it through the written value.
      sysTickRebase();
      syst_csr_ = (syst_csr_ & kCountFlag) | (value & (kEnable | kTickInt | kClockSource));
      sysTickReschedule();
      return;
    case Row::kSystRvr:
      // Rebased first because sysTickValue wraps with syst_rvr_. A running counter keeps its
      // present value and takes the new reload at its next wrap.
      sysTickRebase();
      syst_rvr_ = value & 0x00FF'FFFF;
      sysTickReschedule();
      return;
    case Row::kSystCvr:
      // Any write clears the counter and COUNTFLAG; it reloads on the next clock.
      sysTickRebase();
      syst_value_at_base_ = 0;
      syst_csr_ &= ~kCountFlag;
      sysTickReschedule();
      return;
    case Row::kIser:
    case Row::kIcer:
      for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
        // Zero bits leave their interrupt alone, and the row decides whether a one sets or clears.
        if ((value >> irq) & 1u) {
          exceptions_.setEnabled(irq, row->row == Row::kIser);
        }
      }
      return;
    case Row::kIspr:
    case Row::kIcpr:
      for (int irq = 0; irq < kDeviceIrqCount; ++irq) {
        if ((value >> irq) & 1u) {
          exceptions_.setPending(kFirstDeviceIrq + irq, row->row == Row::kIspr);
        }
      }
      return;
    case Row::kIpr: {
      const int first = kFirstDeviceIrq + static_cast<int>((offset & ~3u) - 0x400);
      for (int i = 0; i < 4; ++i) {
        exceptions_.setPriorityField(first + i, static_cast<uint8_t>(value >> (8 * i)));
      }
      return;
    }
    case Row::kIcsr:
      if (value & (1u << 31)) exceptions_.setPending(kNmi, true);
      if (value & (1u << 28)) exceptions_.setPending(kPendSv, true);
      // Runs after the set above, so a write with both PendSV bits leaves it not pending.
      if (value & (1u << 27)) exceptions_.setPending(kPendSv, false);
      if (value & (1u << 26)) exceptions_.setPending(kSysTick, true);
      if (value & (1u << 25)) {
        exceptions_.setPending(kSysTick, false);
        systick_line_.set(false, core_.deviceTime());
      }
      return;
    case Row::kVtor:
      // Drops the low seven bits, keeping the table on a 128-byte boundary: 0x080000C4 becomes
      // 0x08000080.
      vtor_ = value & 0xFFFF'FF80;
      return;
    case Row::kAircr:
      if ((value >> 16) != 0x05FA) {
        core_.report(ReportKind::kFirmwareMistake, "AIRCR written without its key", kBase + offset);
      } else if (value & (1u << 2)) {
        core_.report(ReportKind::kFirmwareMistake, "system reset requested (core reset only)", kBase + offset);
        core_.requestCoreReset();
      }
      return;
    case Row::kScr:
      scr_ = value & 0x16;
      return;
    case Row::kShpr2:
      exceptions_.setPriorityField(kSvCall, static_cast<uint8_t>(value >> 24));
      return;
    case Row::kShpr3:
      exceptions_.setPriorityField(kPendSv, static_cast<uint8_t>(value >> 16));
      exceptions_.setPriorityField(kSysTick, static_cast<uint8_t>(value >> 24));
      return;
    case Row::kSystCalib:
    case Row::kCpuid:
    case Row::kCcr:
      core_.report(ReportKind::kFirmwareMistake, std::string("write to read-only ") + row->name, kBase + offset);
      return;
  }
}

// SysTick counts down at its clock; its counter is derived from the time
// since the last rebase rather than stepped, and only the moments it
// reaches zero are events.
uint32_t SystemControl::sysTickClockHz() const {
  const uint32_t hz = core_.coreClockHz();
  return (syst_csr_ & kClockSource) != 0 ? hz : hz / 8;
}

uint32_t SystemControl::sysTickValue() const {
  if ((syst_csr_ & kEnable) == 0 || systick_clock_hz_ == 0) {
    return syst_value_at_base_;
  }
  // Uses the rate stored by the last reschedule, not the current one, so that a rebase after a
  // clock change still counts the past at the old rate.
  const uint64_t ticks = timeToTicks(core_.now() - systick_base_, systick_clock_hz_);
  if (ticks <= syst_value_at_base_) {
    return static_cast<uint32_t>(syst_value_at_base_ - ticks);
  }
  if (syst_rvr_ == 0) {
    return 0;
  }
  // The counter passes through reload + 1 values per cycle. With 2 at the base and a reload of 4,
  // ticks 0 to 2 give 2, 1, 0, tick 3 gives 4, tick 7 gives 0 and tick 8 gives 4 again.
  return syst_rvr_ - static_cast<uint32_t>((ticks - syst_value_at_base_ - 1) % (uint64_t{syst_rvr_} + 1));
}

void SystemControl::sysTickRebase() {
  syst_value_at_base_ = sysTickValue();
  systick_base_ = core_.now();
}

void SystemControl::clockChanged() {
  // Has to run once coreClockHz() already reports the new rate: the rebase works from the stored
  // old one, and the reschedule then fetches the new one.
  sysTickRebase();
  sysTickReschedule();
}

void SystemControl::sysTickReschedule() {
  systick_due_ = Picoseconds::max();
  systick_clock_hz_ = sysTickClockHz();
  if ((syst_csr_ & kEnable) != 0 && systick_clock_hz_ != 0) {
    // From zero the counter first reloads, then counts the reload value down.
    uint64_t ticks = syst_value_at_base_;
    if (ticks == 0) {
      // A reload of 999 takes 1000 ticks from zero to zero.
      ticks = syst_rvr_ == 0 ? 0 : uint64_t{syst_rvr_} + 1;  // a zero reload stops the counter at its next wrap
    }
    if (ticks != 0) {
      // Held at or after the device time, so the event is not placed in the devices' past.
      systick_due_ = std::max(systick_base_ + ticksToTime(ticks, systick_clock_hz_), core_.deviceTime());
    }
  }
  core_.sysTickRescheduled();
}

void SystemControl::sysTickZero() {
  const Picoseconds at = systick_due_;
  // Set at each zero, whether or not TICKINT asks for the exception.
  syst_csr_ |= kCountFlag;
  if ((syst_csr_ & kTickInt) != 0) {
    systick_line_.set(true, at);
    exceptions_.setPending(kSysTick, true);
    core_.exceptionsChanged();
  }
  // The new base is the due time rather than now(), so handling the event late does not lengthen
  // the next period.
  systick_base_ = at;
  syst_value_at_base_ = 0;
  sysTickReschedule();
}

}  // namespace emulator
