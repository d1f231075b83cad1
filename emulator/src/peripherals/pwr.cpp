#include "emulator/peripherals/pwr.h"

#include <string>

#include "models/stm32g070_reset_values.h"

namespace emulator {

namespace {

enum Index : std::size_t { kCr1, kCr2, kCr3, kCr4, kSr1, kSr2, kScr };

// RM0454, PWR registers. CR3 resets with EIWUL set. CR2 holds nothing on the G070 (USV is a USB part's).
constexpr RegisterInfo kRegisters[] = {
    {0x00, "CR1", models::stm32g070::reset::kPwrCr1, 0x0000'4738, 0},
    {0x04, "CR2", 0, 0, 0},
    {0x08, "CR3", 0x0000'8000, 0x0000'843F, 0},
    {0x0C, "CR4", 0, 0x0000'033F, 0},
    {0x10, "SR1", 0, 0, 0x0000'813F},
    {0x14, "SR2", 0, 0, 0x0000'0780},
    {0x18, "SCR", 0, 0x0000'013F, 0},
    {0x20, "PUCRA", 0, 0xFFFF, 0},
    {0x24, "PDCRA", 0, 0xFFFF, 0},
    {0x28, "PUCRB", 0, 0xFFFF, 0},
    {0x2C, "PDCRB", 0, 0xFFFF, 0},
    {0x30, "PUCRC", 0, 0xFFFF, 0},
    {0x34, "PDCRC", 0, 0xFFFF, 0},
    {0x38, "PUCRD", 0, 0xFFFF, 0},
    {0x3C, "PDCRD", 0, 0xFFFF, 0},
    {0x40, "PUCRE", 0, 0xFFFF, 0},
    {0x44, "PDCRE", 0, 0xFFFF, 0},
    {0x48, "PUCRF", 0, 0x3FFF, 0},
    {0x4C, "PDCRF", 0, 0x3FFF, 0},
};

constexpr int kVosShift = 9;
constexpr uint32_t kVosMask = 0x3u << kVosShift;
constexpr uint32_t kVosf = 1u << 10;
constexpr uint32_t kLpr = 1u << 14;

}  // namespace

Pwr::Pwr(BoardContext& context) : RegisterBlock(context, "PWR", kBase, 0x400, kRegisters) {}

void Pwr::writeRegister(std::size_t index, uint32_t value, uint32_t lanes, int bytes) {
  if (index == kScr) return;  // clears wake-up flags, which never get set here
  if (index != kCr1) {
    RegisterBlock::writeRegister(index, value, lanes, bytes);
    return;
  }
  const uint32_t old = reg(kCr1);
  store(kCr1, value, lanes);
  const uint32_t vos = (reg(kCr1) & kVosMask) >> kVosShift;
  if (vos == 0 || vos == 3) reportFirmware("PWR.CR1 VOS = " + std::to_string(vos) + " is reserved", 0x00);
  if ((reg(kCr1) & kLpr) != 0 && (old & kLpr) == 0) reportGap("low-power run mode", 0x00);
  // The regulator needs a few microseconds for a new range; VOSF shows it.
  if (((old ^ reg(kCr1)) & kVosMask) != 0) {
    reg(kSr2) |= kVosf;
    after(kVosSettle, [this](Picoseconds) { reg(kSr2) &= ~kVosf; });
  }
}

}  // namespace emulator
